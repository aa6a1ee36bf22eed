// Reading JSON answers of outside services.
//
// Services are lenient about the letter case of member names and add members
// over time, so answers are read the way a lenient decoder would: a member is
// found by its exact name first, then by a name equal to it ignoring ASCII
// case; members nobody asks for are ignored; a member that is absent or null
// leaves the target unchanged. A member of the wrong type (text where a
// number belongs, a number out of the target's range) is an error, never a
// silently wrapped or defaulted value.
//
//   struct Answer { std::string result; std::int64_t errCode = 0; };
//   void ReadJson(jsonx::Reader& r, Answer& a) {
//     r.Field("result", a.result);
//     r.Field("errno", a.errCode);
//   }
//   Answer a;
//   if (auto s = jsonx::Decode(value, a); !s) ...
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::jsonx {

// The member `name` of `object`: exact match first, else the first member
// whose name equals it ignoring ASCII case. Null when `object` is not an
// object or has no such member.
const nlohmann::json* FindCi(const nlohmann::json& object, std::string_view name);

// The first JSON value of `text`; bytes after it are ignored. Empty or
// malformed text is an error, and so is a value nesting deeper than
// kMaxClientDepth: an outside service's answer is held to a client's bound.
Expected<nlohmann::json> ParseFirst(std::string_view text);

// How deep a client's JSON may nest. Every body the APIs take nests a few
// levels; the bound keeps each later walk of a parsed value (copies,
// comparisons, dumps, which recurse per level) far inside a handler
// thread's stack, also under the sanitizers.
inline constexpr int kMaxClientDepth = 256;

// Whether no array or object in `text` lies more than `maxDepth` levels
// deep (a top-level object is one level). Reads only as far as the first
// level past the bound; text that is not JSON may pass, and then fails to
// parse.
bool NestsWithin(std::string_view text, int maxDepth);

// `text` parsed whole as one JSON value, for text a client sent: malformed
// text and text nesting deeper than `maxDepth` are errors, and nothing of it
// is kept for the error (the text is the client's).
template <typename J = nlohmann::json>
Expected<J> ParseClient(std::string_view text, int maxDepth = kMaxClientDepth) {
  if (!NestsWithin(text, maxDepth)) return Fail("JSON nests deeper than " + std::to_string(maxDepth) + " levels");
  J value = J::parse(text, nullptr, false);
  if (value.is_discarded()) return Fail("not JSON");
  return value;
}

// A short view of a value for a message or a log line: its JSON text cut
// to at most `limit` characters (then "..." follows). Builds no more than
// that, whatever the value's size or depth.
std::string Preview(const nlohmann::json& value, std::size_t limit = 64);
std::string Preview(const nlohmann::ordered_json& value, std::size_t limit = 64);

class Reader;

// A record type T is readable when `void ReadJson(Reader&, T&)` is found by
// argument-dependent lookup.
template <typename T>
concept Readable = requires(Reader& r, T& t) {
  ReadJson(r, t);
};

// Reads the members of one JSON object into a record. The first failure is
// kept (later fields are still read, as lenient decoders do) and reported by
// Result().
class Reader {
 public:
  // A value that is neither an object nor null makes Result() an error.
  explicit Reader(const nlohmann::json& object, std::string context = {});

  template <typename T>
  Reader& Field(std::string_view name, T& out) {
    if (const nlohmann::json* v = FindCi(object_, name))
      Read(*v, out, context_.empty() ? std::string(name) : context_ + "." + std::string(name));
    return *this;
  }
  // The raw member (case-insensitive), or null.
  const nlohmann::json* Member(std::string_view name) const { return FindCi(object_, name); }
  const nlohmann::json& Object() const { return object_; }

  Status Result() const { return error_ ? Status(Fail(*error_)) : Status(); }

  // Converts one value into `out`, recording a type error under `where`.
  template <typename T>
  void Read(const nlohmann::json& v, T& out, const std::string& where);

 private:
  void Mismatch(const nlohmann::json& v, std::string_view want, const std::string& where);

  const nlohmann::json& object_;
  std::string context_;
  std::optional<Error> error_;
};

// Decodes `value` into `out` (null leaves it unchanged).
template <typename T>
Status Decode(const nlohmann::json& value, T& out) {
  static const nlohmann::json kNoMembers = nlohmann::json::object();
  Reader r(kNoMembers);
  r.Read(value, out, "value");
  return r.Result();
}

// Decodes a JSON object (a request body) into a fresh record; a value that is
// not an object is an error.
template <typename T>
Expected<T> DecodeObject(const nlohmann::json& value) {
  if (!value.is_object()) return Fail("request must be an object");
  T out{};
  if (auto s = Decode(value, out); !s) return Fail(s.error());
  return out;
}

// ---- implementation -------------------------------------------------------

namespace detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename U, typename A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename U, typename C, typename A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};
}  // namespace detail

template <typename T>
void Reader::Read(const nlohmann::json& v, T& out, const std::string& where) {
  if (v.is_null()) return;  // null leaves the target as it was
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Mismatch(v, "bool", where);
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // get<T>() would wrap out-of-range numbers silently.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Mismatch(v, "integer in range", where);
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return Mismatch(v, "unsigned integer", where);
        if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
          return Mismatch(v, "integer in range", where);
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return Mismatch(v, "integer in range", where);
      }
      out = static_cast<T>(i);
    } else {
      return Mismatch(v, "integer", where);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Mismatch(v, "number", where);
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Mismatch(v, "string", where);
    out = v.get<std::string>();
  } else if constexpr (detail::IsOptional<T>::value) {
    typename T::value_type inner = out.value_or(typename T::value_type{});
    auto before = error_.has_value();
    Read(v, inner, where);
    if (error_.has_value() == before) out = std::move(inner);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return Mismatch(v, "array", where);
    T items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      Read(v[i], item, where + "[" + std::to_string(i) + "]");
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!v.is_object()) return Mismatch(v, "object", where);
    for (const auto& [key, member] : v.items()) {
      typename T::mapped_type item{};
      if (auto it = out.find(key); it != out.end()) item = it->second;
      // The key is the client's too: only its start names the place.
      Read(member, item, where + "." + (key.size() > 64 ? key.substr(0, 64) + "..." : key));
      out[key] = std::move(item);
    }
  } else if constexpr (Readable<T>) {
    if (!v.is_object()) return Mismatch(v, "object", where);
    Reader nested(v, where);
    ReadJson(nested, out);
    if (!error_ && nested.error_) error_ = nested.error_;
  } else {
    static_assert(sizeof(T) == 0, "jsonx::Reader cannot read this type; give it a ReadJson overload");
  }
}

}  // namespace zelk::jsonx
