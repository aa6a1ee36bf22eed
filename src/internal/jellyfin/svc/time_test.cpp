/*
 * Pins the date-time texts with literal inputs and expected strings. The first test covers the
 * time point, process clock and millisecond forms under a changed TZ, the second the catalogue
 * dates.
 */
#include "internal/jellyfin/svc/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"

namespace zelk::svc {
namespace {

using namespace std::chrono;

TEST(JellyfinTimeTest, TextsAreUtcWithSevenFractionDigits) {
  // A zone far from UTC: a text written in local time would show it.
  const char* oldTz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv returned. Afterwards oldTz only
  // tells whether TZ was set at all.
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // The fraction .123456789 must come out as .1234567; rounding would give .1234568.
  const auto t = sys_days{year{2025} / March / 1} + hours{8} + minutes{15} + seconds{30} + nanoseconds{123456789};
  EXPECT_EQ(DateTimeText(t), "2025-03-01T08:15:30.1234567Z");
  clock::FakeClock fake(t);
  {
    // Bound in a block of its own, so the binding ends while the fake clock still exists.
    const clock::ClockBinding bound = clock::BindClock(fake);
    EXPECT_EQ(GetNowStr(), "2025-03-01T08:15:30.1234567Z");
  }

  struct Case {
    std::int64_t millis;
    const char* text;
  } times[] = {
      {1740816930999, "2025-03-01T08:15:30.0000000Z"},  // cut to whole seconds
      {0, "1970-01-01T00:00:00.0000000Z"},
      {-1000, "1969-12-31T23:59:59.0000000Z"},
      {-2208988800000, "1900-01-01T00:00:00.0000000Z"},
      {-2208988801000, ""},  // before 1900
  };
  for (const auto& c : times) EXPECT_EQ(FormatTime(c.millis), c.text) << c.millis;
  if (oldTz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(JellyfinTimeTest, CatalogueDatesOnlyInTheirOwnForm) {
  struct Case {
    const char* date;
    const char* text;
    std::int64_t year;
  } cases[] = {
      {"2024-02-29", "2024-02-29T00:00:00.0000000Z", 2024},
      {"1900-01-01", "1900-01-01T00:00:00.0000000Z", 1900},
      {"1899-12-31", "", 0},
      {"2023-02-29", "", 0},  // no such day
      {"2023-13-01", "", 0},
      {"2023-1-01", "", 0},
      {"2023-01-01T00:00:00", "", 0},
      {"2023/01/01", "", 0},
      {"", "", 0},
      {"abcd-ef-gh", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimeStr(c.date), c.text) << c.date;
    // Both functions run on each row, so the year must be 0 exactly where the text is empty.
    EXPECT_EQ(FormatYearInt64(c.date), c.year) << c.date;
  }
}

}  // namespace
}  // namespace zelk::svc
