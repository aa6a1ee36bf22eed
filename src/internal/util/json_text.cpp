#include "internal/util/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/util/text.h"

namespace zelk::util {
namespace {

// Writes the escaped form of `c`, a byte below 0x20, a quote or a
// backslash, at `out` (room for 6 characters); answers its length.
std::size_t JtEscape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char short_ = 0;
  switch (c) {
    case '\b':
      short_ = 'b';
      break;
    case '\t':
      short_ = 't';
      break;
    case '\n':
      short_ = 'n';
      break;
    case '\f':
      short_ = 'f';
      break;
    case '\r':
      short_ = 'r';
      break;
    case '"':
    case '\\':
      short_ = static_cast<char>(c);
      break;
    default:
      std::memcpy(out, "\\u00", 4);
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      return 6;
  }
  out[0] = '\\';
  out[1] = short_;
  return 2;
}

// Whether `v` is written as it is between quotes: no byte to escape and
// nothing but ASCII (other text is checked for valid UTF-8 first).
bool JtPlain(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

void JsonText::Grow(std::size_t bytes) {
  out_.resize(std::max({used_ + bytes, out_.size() * 2, std::size_t{256}}));
}

void JsonText::BeginObject() {
  Separate();
  Put('{');
  needComma_ = false;
}

void JsonText::EndObject() {
  Put('}');
  needComma_ = true;
}

void JsonText::BeginArray() {
  Separate();
  Put('[');
  needComma_ = false;
}

void JsonText::EndArray() {
  Put(']');
  needComma_ = true;
}

void JsonText::Key(JsonKey key) {
  // Separator, quotes and colon written with the key in one go.
  const std::string_view k = key.Text();
  char* out = Room(k.size() + 4);
  std::size_t n = 0;
  if (needComma_) out[n++] = ',';
  out[n++] = '"';
  std::memcpy(out + n, k.data(), k.size());
  n += k.size();
  out[n++] = '"';
  out[n++] = ':';
  used_ += n;
  needComma_ = false;
}

void JsonText::DataKey(std::string_view key) {
  String(key);
  Put(':');
  needComma_ = false;
}

void JsonText::String(std::string_view v) {
  Separate();
  needComma_ = true;
  const bool plain = JtPlain(v);
  if (!plain && !util::IsValidUtf8(v)) {
    // Rare: the document form's printer replaces the invalid bytes.
    Put(nlohmann::ordered_json(std::string(v)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return;
  }
  if (plain) {
    char* out = Room(v.size() + 2);
    out[0] = '"';
    std::memcpy(out + 1, v.data(), v.size());
    out[v.size() + 1] = '"';
    used_ += v.size() + 2;
    return;
  }
  // At most 6 characters for each byte, and the quotes.
  char* const begin = Room(v.size() * 6 + 2);
  char* out = begin;
  *out++ = '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    std::memcpy(out, v.data() + run, i - run);
    out += i - run;
    out += JtEscape(out, c);
    run = i + 1;
  }
  std::memcpy(out, v.data() + run, v.size() - run);
  out += v.size() - run;
  *out++ = '"';
  used_ += static_cast<std::size_t>(out - begin);
}

void JsonText::Int(std::int64_t v) {
  Separate();
  needComma_ = true;
  char* out = Room(24);
  auto [end, ec] = std::to_chars(out, out + 24, v);
  (void)ec;  // 24 characters hold every 64-bit value
  used_ += static_cast<std::size_t>(end - out);
}

void JsonText::Bool(bool v) {
  Separate();
  needComma_ = true;
  Put(v ? std::string_view("true") : std::string_view("false"));
}

void JsonText::Null() {
  Separate();
  needComma_ = true;
  Put(std::string_view("null"));
}

void JsonText::Number(double v) {
  if (IsWholeNumber(v)) return Int(static_cast<std::int64_t>(v));
  Json(nlohmann::ordered_json(v));
}

void JsonText::Json(const nlohmann::ordered_json& v) {
  Separate();
  needComma_ = true;
  Put(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace zelk::util
