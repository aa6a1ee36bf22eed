/*
 * Checks activation times and the scheduler's behaviour against written-out UTC times. Tables of
 * expression, starting time and expected result go through Parse and Next, first at fixed offsets
 * and then under POSIX TZ rules with clock changes, and are compared as text so that a mismatch
 * prints readable dates. The scheduler runs on a fake clock: one test calls RunDue by hand with
 * jobs run inline, the other lets the scheduler thread work while a second thread adds and removes
 * entries.
 */
#include "internal/pkg/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace zelk::cron {
namespace {

using namespace std::chrono_literals;

// "YYYY-MM-DD hh:mm:ss[.mmm]" as UTC.
TimePoint Utc(const std::string& text) {
  // Fields that the text leaves out stay zero, so a time without a fraction gets 0 ms. The
  // fraction is read as a plain count of milliseconds: ".500" is 500 ms, but ".5" would be 5 ms,
  // so write all three digits.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
  const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month(static_cast<unsigned>(mo)) /
                                  std::chrono::day(static_cast<unsigned>(d))};
  return TimePoint(day) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
         std::chrono::milliseconds(ms);
}

// Renders a time in the form the tables use, cut down to whole seconds, with "never" for no
// activation. Because the fraction is dropped here, a comparison of this text cannot tell 12:00:10
// from 12:00:10.500.
std::string Show(std::optional<TimePoint> t) {
  if (!t) return "never";
  const auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

struct NextCase {
  const char* expr;
  const char* now;   // UTC
  const char* next;  // UTC, or "never"
};

// Each row is independent: Next gets the row's time directly and keeps no state between calls. For
// example "10-20/5" selects seconds 10, 15 and 20, so after second 16 it answers 20, and after
// second 21 it answers second 10 of the next minute.
TEST(CronTest, NextActivationInUtc) {
  const FixedZone utc(0);
  const NextCase cases[] = {
      // The nightly form: second, minute, hour, then "* * ?".
      {"45 07 03 * * ?", "2026-12-14 10:00:00", "2026-12-15 03:07:45"},
      {"45 07 03 * * ?", "2026-12-14 03:07:44", "2026-12-14 03:07:45"},
      {"45 07 03 * * ?", "2026-12-14 03:07:45", "2026-12-15 03:07:45"},  // strictly after
      {"00 00 01 * * ?", "2026-12-31 23:59:59", "2027-01-01 01:00:00"},
      {"57 57 04 * * ?", "2026-12-14 04:57:58", "2026-12-15 04:57:57"},
      // Every ten seconds.
      {"*/10 * * * * *", "2026-12-14 12:00:00", "2026-12-14 12:00:10"},
      {"*/10 * * * * *", "2026-12-14 12:00:05.500", "2026-12-14 12:00:10"},
      {"*/10 * * * * *", "2026-12-14 12:00:59", "2026-12-14 12:01:00"},
      {"*/10 * * * * *", "2026-12-31 23:59:55", "2027-01-01 00:00:00"},
      // Ranges, steps and lists.
      {"10-20/5 * * * * *", "2026-12-14 12:00:16", "2026-12-14 12:00:20"},
      {"10-20/5 * * * * *", "2026-12-14 12:00:21", "2026-12-14 12:01:10"},
      {"5/20 * * * * *", "2026-12-14 12:00:46", "2026-12-14 12:01:05"},
      {"0 0,30 8-9 * * *", "2026-12-14 09:30:00", "2026-12-15 08:00:00"},
      // Months and days of the week (2026-12-19 is a Saturday).
      {"0 0 12 * * MON-FRI", "2026-12-19 13:00:00", "2026-12-21 12:00:00"},
      {"0 0 0 * * 7", "2026-12-14 00:00:00", "2026-12-20 00:00:00"},
      {"0 30 9 * JAN,jul SUN", "2026-12-14 00:00:00", "2027-01-03 09:30:00"},
      {"0 0 0 31 * *", "2026-04-01 00:00:00", "2026-05-31 00:00:00"},
      {"0 0 0 29 2 *", "2026-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 0 30 2 *", "2026-03-01 00:00:00", "never"},
      // Both day fields restricted: either may match; "?" or "*" in one: both.
      {"0 0 0 13 * FRI", "2026-12-14 00:00:00", "2026-12-18 00:00:00"},
      {"0 0 0 13 * ?", "2026-12-14 00:00:00", "2027-01-13 00:00:00"},
      {"0 0 0 13 * *", "2026-12-14 00:00:00", "2027-01-13 00:00:00"},
      // Descriptors.
      {"@hourly", "2026-12-14 10:20:00", "2026-12-14 11:00:00"},
      {"@daily", "2026-12-14 10:20:00", "2026-12-15 00:00:00"},
      {"@weekly", "2026-12-14 10:20:00", "2026-12-20 00:00:00"},
      {"@monthly", "2026-12-14 10:20:00", "2027-01-01 00:00:00"},
      {"@yearly", "2026-12-14 10:20:00", "2027-01-01 00:00:00"},
      {"@every 1h30m", "2026-12-14 10:20:30.700", "2026-12-14 11:50:30"},
  };
  for (const auto& c : cases) {
    auto schedule = Parse(c.expr, utc);
    // The message is evaluated only when the assertion fails, so error() is not called on a
    // schedule that parsed.
    ASSERT_TRUE(schedule.has_value()) << c.expr << ": " << schedule.error().Text();
    EXPECT_EQ(Show((*schedule)->Next(Utc(c.now))), c.next) << c.expr << " after " << c.now;
  }
}

TEST(CronTest, NextActivationInAnOffsetZone) {
  // 12:00 UTC is 20:00 on this wall clock, so the next 02:30 belongs to the following wall day.
  // Subtracting the eight hours brings it back to 18:30 UTC on the starting date.
  const FixedZone plus8(8 * 3600);
  auto s = Parse("00 30 02 * * ?", plus8);
  ASSERT_TRUE(s.has_value());
  // 02:30 at +08:00 is 18:30 UTC the day before.
  EXPECT_EQ(Show((*s)->Next(Utc("2026-12-14 12:00:00"))), "2026-12-14 18:30:00");
}

// Sets TZ for the test's lifetime (rules in the POSIX form need no zone files).
class ZoneEnv {
 public:
  explicit ZoneEnv(const char* tz) {
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts the environment back and calls tzset again, since the C library would otherwise keep
  // using the test's rules for later tests in this process.
  ~ZoneEnv() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor restores by unsetting it; that differs
  // from TZ set to an empty string.
  std::optional<std::string> old_;
};

TEST(CronTest, ClockChangesRunSkippedTimesOnceAndRepeatedTimesOnce) {
  const NextCase central[] = {
      // 2026-03-29: 02:00 CET becomes 03:00 CEST. 02:30 does not exist that
      // night: the job runs when the clock jumps, 03:00 CEST (01:00 UTC).
      {"00 30 02 * * ?", "2026-03-28 12:00:00", "2026-03-29 01:00:00"},
      {"00 30 02 * * ?", "2026-03-29 01:00:00", "2026-03-30 00:30:00"},
      {"*/10 * * * * *", "2026-03-29 00:59:55", "2026-03-29 01:00:00"},
      // 2026-10-25: 03:00 CEST becomes 02:00 CET. 02:30 comes twice and runs
      // at the first (00:30 UTC) only; the next run is the following night.
      {"00 30 02 * * ?", "2026-10-24 12:00:00", "2026-10-25 00:30:00"},
      {"00 30 02 * * ?", "2026-10-25 00:30:00", "2026-10-26 01:30:00"},
      {"0 */30 * * * *", "2026-10-25 00:30:00", "2026-10-25 02:00:00"},
      // Added during the repeated hour: its next wall time is still ahead.
      {"0 20 2 * * *", "2026-10-25 01:10:00", "2026-10-25 01:20:00"},
  };
  // In March the skipped 02:30 runs at 03:00 EDT, 07:00 UTC. In November the first 01:30 is EDT,
  // 05:30 UTC, and the next night's is EST, 06:30 UTC.
  const NextCase eastern[] = {
      // 2026-03-08 and 2026-11-01 in a North American zone.
      {"0 30 2 * * ?", "2026-03-07 12:00:00", "2026-03-08 07:00:00"},
      {"0 30 1 * * ?", "2026-10-31 12:00:00", "2026-11-01 05:30:00"},
      {"0 30 1 * * ?", "2026-11-01 05:30:00", "2026-11-02 06:30:00"},
  };
  for (auto [tz, cases] : {std::pair{"CET-1CEST,M3.5.0,M10.5.0/3", std::span<const NextCase>(central)},
                           std::pair{"EST5EDT,M3.2.0,M11.1.0", std::span<const NextCase>(eastern)}}) {
    // Must live through the calls to Next below, not just Parse: the local zone looks up offsets
    // while it searches. Its destructor restores TZ before the next set of cases.
    ZoneEnv env(tz);
    for (const auto& c : cases) {
      auto schedule = Parse(c.expr);
      ASSERT_TRUE(schedule.has_value()) << c.expr;
      EXPECT_EQ(Show((*schedule)->Next(Utc(c.now))), c.next) << tz << ": " << c.expr << " after " << c.now;
    }
  }
}

// Only the refusal is checked, not the wording of the error. The list covers a wrong number of
// fields, values outside each field's range, zero steps, reversed ranges, empty list items,
// unknown names and descriptors, and durations that are missing, zero or without a valid unit.
TEST(CronTest, BadExpressionsAreRefused) {
  for (const char* expr : {"",
                           "* * * * *",
                           "* * * * * * *",
                           "60 * * * * *",
                           "* 60 * * * *",
                           "* * 24 * * *",
                           "* * * 0 * *",
                           "* * * 32 * *",
                           "* * * * 13 *",
                           "* * * * * 8",
                           "*/0 * * * * *",
                           "5-1 * * * * *",
                           "? * * * * *",
                           "? * * * * ?/2",
                           "a * * * * *",
                           "1-2-3 * * * * *",
                           "1/2/3 * * * * *",
                           "* * * * FOO *",
                           "@often",
                           "@every",
                           "@every 0s",
                           "@every 5",
                           "@every 5x",
                           "1,,2 * * * * *"}) {
    EXPECT_FALSE(Parse(expr).has_value()) << '"' << expr << '"';
  }
}

// A scheduler on a clock that moves only when told, with jobs run inline.
struct Fixture {
  // The order of the members matters: the scheduler holds pointers to clock and utc and its jobs
  // write to ran, so it is declared last and destroyed first. Jobs run on the thread that calls
  // RunDue, so ran needs no lock.
  clock::FakeClock clock{Utc("2026-12-14 12:00:00")};
  FixedZone utc{0};
  std::vector<std::string> ran;
  Scheduler scheduler{Scheduler::Options{
      .clock = &clock, .zone = &utc, .runJob = [this](const std::string&, std::function<void()> job) { job(); }}};
};

TEST(CronTest, DueJobsRunOnceAndMoveOn) {
  Fixture f;
  auto every10 = f.scheduler.AddFunc("*/10 * * * * *", [&] { f.ran.push_back("every10"); });
  auto nightly = f.scheduler.AddFunc("45 07 03 * * ?", [&] { f.ran.push_back("nightly"); });
  ASSERT_TRUE(every10.has_value() && nightly.has_value());
  EXPECT_FALSE(f.scheduler.AddFunc("bad", [] {}).has_value());

  // Entries are sorted by next activation, so index 0 is the ten-second job. The size of two also
  // shows that the refused expression left no entry behind.
  auto entries = f.scheduler.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Show(entries[0].next), "2026-12-14 12:00:10");
  EXPECT_EQ(Show(entries[1].next), "2026-12-15 03:07:45");

  // At 12:00:09 the activation at 12:00:10 is still ahead. One second later it is exactly due and
  // starts, and the second call finds it already moved on to 12:00:20.
  f.clock.Advance(9s);
  EXPECT_EQ(f.scheduler.RunDue(), 0);
  f.clock.Advance(1s);
  EXPECT_EQ(f.scheduler.RunDue(), 1);
  EXPECT_EQ(f.scheduler.RunDue(), 0);
  // Three activations missed (a suspended machine): one run, then on from now.
  f.clock.Advance(35s);
  // The clock is now at 12:00:45, past the activations at :20, :30 and :40. They collapse into one
  // start, and the next activation is counted from :45, giving :50.
  EXPECT_EQ(f.scheduler.RunDue(), 1);
  EXPECT_EQ(Show(f.scheduler.Entries()[0].next), "2026-12-14 12:00:50");

  f.scheduler.Remove(*every10);
  f.scheduler.Remove(12345);  // unknown: nothing
  f.clock.Set(Utc("2026-12-15 03:07:45"));
  EXPECT_EQ(f.scheduler.RunDue(), 1);
  EXPECT_EQ(f.ran, (std::vector<std::string>{"every10", "every10", "nightly"}));
  EXPECT_EQ(Show(f.scheduler.Entries()[0].next), "2026-12-16 03:07:45");
}

// The scheduler thread follows the clock it is given, and entries may be
// added and removed while it runs; a job that throws ends alone.
TEST(CronConcurrencyTest, ThreadRunsJobsWhileEntriesChange) {
  clock::FakeClock clock(Utc("2026-12-14 12:00:00"));
  FixedZone utc(0);
  // No runJob is given, so jobs take the default path through the worker pool and its guard. The
  // wait is measured in real time while the clock is fake, so the short maxSleep is what lets the
  // thread notice an Advance quickly.
  Scheduler scheduler(Scheduler::Options{.clock = &clock, .zone = &utc, .maxSleep = 2ms});
  // Atomic because jobs increment it on pool threads while the test thread reads it.
  std::atomic<int> runs{0};
  ASSERT_TRUE(scheduler.AddFunc("* * * * * *", [] { throw std::runtime_error("job failed"); }).has_value());
  ASSERT_TRUE(scheduler.AddFunc("*/10 * * * * *", [&] { runs.fetch_add(1); }).has_value());
  scheduler.Start();
  scheduler.Start();  // a second start does nothing

  std::atomic<bool> stop{false};
  // Competes with the scheduler thread for the entry table, and each add or remove also wakes its
  // wait.
  std::thread churn([&] {
    while (!stop.load()) {
      auto id = scheduler.AddFunc("*/5 * * * * *", [] {});
      if (id) scheduler.Remove(*id);
      (void)scheduler.Entries();
    }
  });
  // The clock starts on a ten-second boundary, so each step of 10 s reaches exactly one activation
  // of the counted job. Waiting for the count to grow before the next Advance keeps two
  // activations from merging into one run.
  for (int i = 0; i < 3; ++i) {
    const int before = runs.load();
    clock.Advance(10s);
    EXPECT_TRUE(testsupport::Eventually([&] { return runs.load() > before; }));
  }
  stop = true;
  churn.join();
  scheduler.Stop();
  // Stop has joined the thread, so nothing calls RunDue any more and the new activation must not
  // start. The pause of 20 ms spans ten waits of maxSleep, time enough for a loop still alive to
  // show itself.
  const int after = runs.load();
  clock.Advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), after);
}

}  // namespace
}  // namespace zelk::cron
