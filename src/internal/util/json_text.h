// A JSON writer that appends straight to a text: the answer records of the
// item queries write themselves through it, because building a document of
// nodes first and then printing it cost more than the rest of a page of 100
// items. The text is exactly what printing the equivalent document gives
// (compact, UTF-8 unescaped, invalid UTF-8 replaced by U+FFFD), so the two
// forms can stand in for each other. Not thread-safe; one per answer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::util {

// Whether `v` is written as a whole number ("25", not "25.0").
inline bool IsWholeNumber(double v) {
  return std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15;
}

// The key of a member as the records write it: a text of the program's own,
// found when compiled to need no escaping, so writing it is a plain copy.
class JsonKey {
 public:
  template <std::size_t N>
  consteval JsonKey(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit by design
    for (const char ch : text_) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) throw "a key written as it is must need no escaping";
    }
  }
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

class JsonText {
 public:
  JsonText() = default;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  // Room for `bytes` more characters, to spare regrowth of a large answer.
  void Reserve(std::size_t bytes) { Room(bytes); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; the value follows with one of the calls
  // below. DataKey takes a key that comes with the data and escapes it.
  void Key(JsonKey key);
  void DataKey(std::string_view key);

  void String(std::string_view v);
  void Int(std::int64_t v);
  void Bool(bool v);
  void Null();
  // A whole value without a fraction ("25", not "25.0"), else as printed by
  // the document form.
  void Number(double v);
  // A value held as a document.
  void Json(const nlohmann::ordered_json& v);
  // A value already written as JSON text, copied as it is.
  void Raw(std::string_view json) {
    Separate();
    needComma_ = true;
    Put(json);
  }

  // Shorthands for one member.
  template <class V>
  void Member(JsonKey key, V&& v) {
    Key(key);
    Value(std::forward<V>(v));
  }

  std::string_view Text() const { return {out_.data(), used_}; }
  std::string Take() {
    out_.resize(used_);
    used_ = 0;
    return std::move(out_);
  }

 private:
  void Value(std::string_view v) { String(v); }
  void Value(const std::string& v) { String(v); }
  void Value(const char* v) { String(v); }
  void Value(bool v) { Bool(v); }
  void Value(std::int64_t v) { Int(v); }
  void Value(int v) { Int(v); }
  void Value(std::nullptr_t) { Null(); }
  void Value(const nlohmann::ordered_json& v) { Json(v); }
  // A comma before every value but the first of its object or list.
  void Separate() {
    if (needComma_) Put(',');
  }
  // The text is written into out_ past its first used_ characters: out_ is
  // sized ahead, so a value costs one check for room rather than one per
  // character appended.
  char* Room(std::size_t bytes) {
    if (out_.size() - used_ < bytes) Grow(bytes);
    return out_.data() + used_;
  }
  void Grow(std::size_t bytes);
  void Put(char c) {
    *Room(1) = c;
    ++used_;
  }
  void Put(std::string_view v) {
    std::memcpy(Room(v.size()), v.data(), v.size());
    used_ += v.size();
  }

  std::string out_;
  std::size_t used_ = 0;
  bool needComma_ = false;
};

}  // namespace zelk::util
