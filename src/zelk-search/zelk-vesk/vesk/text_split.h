// Small text helpers shared by the dictionary and stop-word readers.
#pragma once

#include <string_view>
#include <vector>

namespace zelk::vesk {

inline constexpr std::string_view kSpace = " \t\n\v\f\r";

inline std::string_view TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Every piece between separators, empty pieces included.
inline std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    std::size_t p = s.find(sep, at);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, p - at));
    at = p + sep.size();
  }
}

}  // namespace zelk::vesk
