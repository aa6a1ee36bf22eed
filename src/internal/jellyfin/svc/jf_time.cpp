/*
 * Turns stored milliseconds, stored dates and the current clock into UTC text. The millisecond
 * path divides down to seconds and the date path parses strictly to a day count; both end in the
 * same stamp routine, which also prints the current time with its fraction. Input that cannot be
 * used gives an empty text or a zero year, so callers check the result instead of catching an
 * error.
 */
#include "internal/jellyfin/svc/jf_time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "infra/clock/clock.h"

namespace zelk::svc {
namespace {

// 1900-01-01T00:00:00Z.
constexpr std::int64_t kJfEarliestSecond = -2208988800;

// `fraction7` counts units of 100 ns and must stay within 0 to 9,999,999: the format pads to seven
// digits but does not cut.
std::string JfStamp(std::int64_t seconds, std::int64_t fraction7) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction7);
}

// Days of "YYYY-MM-DD" since 1970-01-01; false when it is not a real date.
bool JfParseDate(std::string_view s, std::int64_t& year, std::int64_t& days) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return false;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Digits alone would let 2023-02-29 or month 13 through. The output parameters are still
  // untouched when this refuses them.
  if (!ymd.ok()) return false;
  year = y;
  days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return true;
}

}  // namespace

std::string FormatTime(std::int64_t millis) {
  const std::int64_t seconds = millis / 1000;
  if (seconds < kJfEarliestSecond) return {};
  return JfStamp(seconds, 0);
}

std::string FormatTimeStr(std::string_view date) {
  std::int64_t year = 0, days = 0;
  if (!JfParseDate(date, year, days) || year < 1900) return {};
  // 1970-01-02 is day 1, so 86400 seconds, printed as 1970-01-02T00:00:00.0000000Z.
  return JfStamp(days * 86400, 0);
}

std::int64_t FormatYearInt64(std::string_view date) {
  std::int64_t year = 0, days = 0;
  if (!JfParseDate(date, year, days) || year < 1900) return 0;
  return year;
}

std::string GetNowStr() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Default().Now().time_since_epoch()).count();
  // A remainder of 123,456,789 ns becomes 1,234,567 units of 100 ns.
  return JfStamp(ns / 1'000'000'000, (ns % 1'000'000'000) / 100);
}

std::string NowTag() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Default().Now().time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns % 1'000'000'000);
}

}  // namespace zelk::svc
