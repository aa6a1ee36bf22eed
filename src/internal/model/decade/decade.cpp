/*
 * Turns a release date into a decade tag: the text is checked strictly, its year taken out, and
 * the year placed in a range. Text that fails the check becomes Others, as does a year before
 * 1970.
 */
#include "internal/model/decade/decade.h"

#include <charconv>
#include <ctime>

#include "infra/clock/clock.h"

namespace zelk::decade {
namespace {

// The digit check comes first because from_chars would accept a leading minus sign.
bool ParseFixed(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Strict "YYYY-MM-DD" with a real calendar day.
bool ParseDate(std::string_view s, int& year) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  if (!ParseFixed(s.substr(0, 4), y) || !ParseFixed(s.substr(5, 2), m) || !ParseFixed(s.substr(8, 2), d)) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // February gets its 29th day here: 2024-02-29 passes, 2023-02-29 does not.
  int maxDay = kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  if (d > maxDay) return false;
  year = y;
  return true;
}

}  // namespace

std::optional<int> ParseReleaseYear(std::string_view releaseDate) {
  int year = 0;
  if (!ParseDate(releaseDate, year)) return std::nullopt;
  return year;
}

Decade FromReleaseDate(std::string_view releaseDate, int currentYear) {
  std::optional<int> parsed = ParseReleaseYear(releaseDate);
  if (!parsed) return Others;
  const int year = *parsed;
  if (year >= 1970 && year <= 1979) return D1970s;
  if (year >= 1980 && year <= 1989) return D1980s;
  if (year >= 1990 && year <= 1999) return D1990s;
  if (year >= 2000 && year <= 2009) return D2000s;
  if (year >= 2010 && year <= 2019) return D2010s;
  // Tested after the fixed decades, so 2019 stays "2010s" even when it is the current year, while
  // 2020 in 2020 is "Recent".
  if (year >= currentYear) return Recent;
  if (year < 2020) return Others;
  return D2020s;
}

Decade FromReleaseDate(std::string_view releaseDate) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock::Now());
  std::tm tm{};
  // The year is the UTC one; tm_year counts from 1900.
  gmtime_r(&now, &tm);
  return FromReleaseDate(releaseDate, tm.tm_year + 1900);
}

}  // namespace zelk::decade
