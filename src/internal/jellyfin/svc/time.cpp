/*
 * Turns time points, Unix milliseconds and catalogue dates into one UTC text form. The texts all
 * come out of DateTimeText, which holds the layout and the 1900 limit, while ParseDate decides for
 * both FormatTimeStr and FormatYearInt64 which dates count.
 */
#include "internal/jellyfin/svc/time.h"

#include <optional>

#include <fmt/format.h>

#include "infra/clock/clock.h"

namespace zelk::svc {
namespace {

constexpr std::chrono::sys_days kEarliest = std::chrono::sys_days{std::chrono::year{1900} / std::chrono::January / 1};

std::optional<std::chrono::year_month_day> ParseDate(const std::string& text) {
  using namespace std::chrono;
  // Exactly four, two and two digits: other spellings are not catalogue dates.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = starts[i]; k < starts[i] + lengths[i]; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (text[k] - '0');
    }
  }
  const year_month_day ymd{year{parts[0]}, month{static_cast<unsigned>(parts[1])},
                           day{static_cast<unsigned>(parts[2])}};
  // ok() has to come first: it refuses 2023-02-29 and month 13, and the sys_days value of an
  // invalid month is unspecified.
  if (!ymd.ok() || sys_days{ymd} < kEarliest) return std::nullopt;
  return ymd;
}

}  // namespace

std::string DateTimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Pins the unit, since system_clock ticks differ between platforms and the division by 100 below
  // expects nanoseconds.
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor, not a truncating cast: one second before 1970 must fall on 1969-12-31 with 23:59:59
  // left over, not on 1970-01-01 with a negative time of day.
  const sys_days day = floor<days>(ns);
  if (day < kEarliest) return {};
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count() / 100);
}

std::string GetNowStr() {
  return DateTimeText(clock::Now());
}

std::string FormatTime(std::int64_t millis) {
  return DateTimeText(std::chrono::system_clock::time_point{std::chrono::seconds{millis / 1000}});
}

std::string FormatTimeStr(const std::string& date) {
  const auto ymd = ParseDate(date);
  return ymd ? DateTimeText(std::chrono::sys_days{*ymd}) : std::string();
}

std::int64_t FormatYearInt64(const std::string& date) {
  const auto ymd = ParseDate(date);
  return ymd ? static_cast<int>(ymd->year()) : 0;
}

}  // namespace zelk::svc
