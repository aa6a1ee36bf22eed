// A JSON writer that appends straight to a text: the answer records of the
// item queries write themselves through it, because building a document of
// nodes first and then printing it cost more than the rest of a page of 100
// items. The text is exactly what printing the equivalent document gives
// (compact, UTF-8 unescaped, invalid UTF-8 replaced by U+FFFD), so the two
// forms can stand in for each other. Not thread-safe; one per answer.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::svc {

// Whether `v` is written as a whole number ("25", not "25.0").
inline bool IsWholeNumber(double v) {
  return std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15;
}

class JsonText {
 public:
  JsonText() = default;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  // Room for `bytes` more characters, to spare regrowth of a large answer.
  void Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; the value follows with one of the calls below.
  void Key(std::string_view key);

  void String(std::string_view v);
  void Int(std::int64_t v);
  void Bool(bool v);
  void Null();
  // A whole value without a fraction ("25", not "25.0"), else as printed by
  // the document form.
  void Number(double v);
  // A value held as a document.
  void Json(const nlohmann::ordered_json& v);

  // Shorthands for one member.
  template <class V>
  void Member(std::string_view key, V&& v) {
    Key(key);
    Value(std::forward<V>(v));
  }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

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
  void Separate();

  std::string out_;
  bool needComma_ = false;
};

}  // namespace zelk::svc
