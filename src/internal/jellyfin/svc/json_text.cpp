/*
 * Appends JSON tokens to one growing text, with a single flag as the only state between calls.
 * Each value first writes the comma it may owe and then sets the flag; opening a container or
 * writing a key clears it. Nesting is not tracked, so the caller must pair begin and end calls and
 * follow each key with one value.
 */
#include "internal/jellyfin/svc/json_text.h"

#include <charconv>

#include "internal/util/text.h"

namespace zelk::svc {
namespace {

// The escaped form of `c`, a byte below 0x20, a quote or a backslash.
void JtEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

}  // namespace

void JsonText::Separate() {
  if (needComma_) out_ += ',';
}

void JsonText::BeginObject() {
  Separate();
  out_ += '{';
  needComma_ = false;
}

void JsonText::EndObject() {
  out_ += '}';
  needComma_ = true;
}

void JsonText::BeginArray() {
  Separate();
  out_ += '[';
  needComma_ = false;
}

void JsonText::EndArray() {
  out_ += ']';
  needComma_ = true;
}

void JsonText::Key(std::string_view key) {
  String(key);
  out_ += ':';
  // String() has just set the flag; clearing it keeps a comma from landing between the colon and
  // the value.
  needComma_ = false;
}

void JsonText::String(std::string_view v) {
  Separate();
  needComma_ = true;
  bool plain = true;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (!plain && !util::IsValidUtf8(v)) {
    // Rare: the document form's printer replaces the invalid bytes.
    out_ +=
        nlohmann::ordered_json(std::string(v)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The printed form already carries its quotes, so nothing more may be added.
    return;
  }
  out_ += '"';
  if (plain) {
    out_ += v;
  } else {
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto c = static_cast<unsigned char>(v[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      // For a"b the quote at index 1 copies a, writes the escape and moves `run` to 2; the append
      // after the loop adds b.
      out_.append(v.data() + run, i - run);
      JtEscape(out_, c);
      run = i + 1;
    }
    out_.append(v.data() + run, v.size() - run);
  }
  out_ += '"';
}

void JsonText::Int(std::int64_t v) {
  Separate();
  needComma_ = true;
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 characters hold every 64-bit value
  out_.append(buf, end);
}

void JsonText::Bool(bool v) {
  Separate();
  needComma_ = true;
  out_ += v ? "true" : "false";
}

void JsonText::Null() {
  Separate();
  needComma_ = true;
  out_ += "null";
}

void JsonText::Number(double v) {
  // The range check comes first because casting a NaN, an infinity or a huge double to an integer
  // is undefined.
  if (IsWholeNumber(v)) return Int(static_cast<std::int64_t>(v));
  Json(nlohmann::ordered_json(v));
}

void JsonText::Json(const nlohmann::ordered_json& v) {
  Separate();
  needComma_ = true;
  out_ += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zelk::svc
