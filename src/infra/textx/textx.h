// ASCII text helpers shared by every layer: case folding, trimming and
// joining. Only the 128 ASCII characters are ever changed or matched; other
// bytes (UTF-8 sequences included) pass through as they are, whatever the
// process's locale. Text that needs Unicode rules (titles, names) has its own
// helpers beside its users. Header-only; all functions are pure.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::textx {

// The characters std::isspace takes in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// 'A'..'Z' to 'a'..'z'; any other byte as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Equal after folding ASCII letters; other bytes must match exactly.
constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

constexpr bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

// `text` without the characters of `set` at its start, its end or both.
constexpr std::string_view TrimAsciiLeft(std::string_view text, std::string_view set = kAsciiSpace) {
  const std::size_t first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}
constexpr std::string_view TrimAsciiRight(std::string_view text, std::string_view set = kAsciiSpace) {
  const std::size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}
constexpr std::string_view TrimAscii(std::string_view text, std::string_view set = kAsciiSpace) {
  return TrimAsciiRight(TrimAsciiLeft(text, set), set);
}

// The path without trailing '/'; a path of slashes only keeps one ("/").
constexpr std::string_view TrimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The parts with `separator` between each two.
inline std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// Like Join, but the separator goes only after text has been written: empty
// parts at the start leave nothing ({"", "a", "", "b"} -> "a,,b", not
// ",a,,b"). Kept apart because stored values were written this way.
inline std::string JoinSkippingLeadingEmpty(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.append(separator);
    out.append(part);
  }
  return out;
}

}  // namespace zelk::textx
