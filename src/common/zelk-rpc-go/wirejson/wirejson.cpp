#include "common/zelk-rpc-go/wirejson/wirejson.h"

#include <fmt/format.h>

#include <limits>

namespace zelk::wirejson {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error Mismatch(std::string_view name, std::string_view want, const Json& got) {
  return Error::Plain(
      fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", got.type_name(), name, want));
}

template <typename Int>
Status ReadInt(const Json& object, std::string_view name, Int& out) {
  const Json* v = Member(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(u);
        return {};
      }
    } else {
      auto s = v->get<std::int64_t>();
      if (s >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
          (s < 0 || static_cast<std::uint64_t>(s) <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
        out = static_cast<Int>(s);
        return {};
      }
    }
    return Fail(fmt::format("json: number {} overflows field \"{}\"", v->dump(), name));
  }
  return Fail(Mismatch(name, "integer", *v));
}

}  // namespace

const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Status Read(const Json& object, std::string_view name, std::string& out) {
  const Json* v = Member(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(Mismatch(name, "string", *v));
  out = v->get<std::string>();
  return {};
}

Status Read(const Json& object, std::string_view name, std::int64_t& out) {
  return ReadInt(object, name, out);
}
Status Read(const Json& object, std::string_view name, std::int32_t& out) {
  return ReadInt(object, name, out);
}
Status Read(const Json& object, std::string_view name, std::uint32_t& out) {
  return ReadInt(object, name, out);
}

Status Read(const Json& object, std::string_view name, bool& out) {
  const Json* v = Member(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(Mismatch(name, "bool", *v));
  out = v->get<bool>();
  return {};
}

Expected<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace zelk::wirejson
