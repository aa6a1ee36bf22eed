#include "internal/handler/sys_cleaner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/eventually.h"

namespace zelk::handler {
namespace {

using namespace std::chrono_literals;

class CacheCleanerTest : public ::testing::Test {
 protected:
  CacheCleanerTest() { clock_.Set(std::chrono::system_clock::time_point{} + 1000h); }

  // Sweeps every 180 s of fake time, calling `beforeSweep` with the time
  // since `from` before each sweep, until `until` has passed; answers the
  // time since `from` of the sweep at which the clean count first rose, or
  // none.
  template <class F>
  std::optional<std::chrono::seconds> RunSweeps(CacheCleaner& cleaner, std::chrono::seconds until, F beforeSweep) {
    const auto from = clock_.Now();
    const int before = cleans_.load();
    for (auto t = 0s; t <= until; t += 60s) {
      beforeSweep(t);
      if (t.count() % 180 == 0) cleaner.Sweep();
      if (cleans_.load() > before) return t;
      clock_.Advance(60s);
    }
    (void)from;
    return std::nullopt;
  }

  CacheCleaner::Options Opts() {
    return {.clock = &clock_, .idle = 600s, .sweepInterval = 0ms, .minGap = 12h, .clean = [this] { ++cleans_; }};
  }

  clock::FakeClock clock_;
  std::atomic<int> cleans_{0};
};

TEST_F(CacheCleanerTest, RunsAfterTenQuietMinutesAtMostEveryTwelveHours) {
  CacheCleaner cleaner(Opts());
  // Once about ten minutes after start.
  auto first = RunSweeps(cleaner, 30min, [](auto) {});
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 600s);
  EXPECT_LE(*first, 780s);
  EXPECT_EQ(cleaner.LastCleanTime(), clock_.Now());

  // Half a day later: streams every five minutes for an hour hold it off;
  // it runs 10 to 13 minutes after the last one.
  clock_.Advance(13h);
  const auto lastStream = 60min;
  auto second = RunSweeps(cleaner, 3h, [&](std::chrono::seconds t) {
    if (t <= lastStream && t.count() % 300 == 0) cleaner.Delay();
  });
  ASSERT_TRUE(second);
  EXPECT_GE(*second - lastStream, 600s);
  EXPECT_LE(*second - lastStream, 780s);
  EXPECT_EQ(cleans_.load(), 2);

  // Within twelve hours of that clean a quiet period cleans nothing, and
  // without a stream request the timer stays off.
  clock_.Advance(1h);
  cleaner.Delay();
  EXPECT_FALSE(RunSweeps(cleaner, 11h, [](auto) {}));
  clock_.Advance(2h);
  EXPECT_FALSE(RunSweeps(cleaner, 1h, [](auto) {}));
  EXPECT_EQ(cleans_.load(), 2);
}

TEST_F(CacheCleanerTest, ConcurrencyOfStreamRequestsAndTheSweeper) {
  auto o = Opts();
  o.sweepInterval = 5ms;
  CacheCleaner cleaner(o);
  std::atomic<bool> stop{false};
  std::thread streams([&] {
    while (!stop.load()) {
      cleaner.Delay();
      std::this_thread::sleep_for(1ms);
    }
  });
  clock_.Advance(599s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(cleans_.load(), 0);
  stop = true;
  streams.join();
  clock_.Advance(601s);
  EXPECT_TRUE(testsupport::Eventually([&] { return cleans_.load() == 1; }, 10s));
}

}  // namespace
}  // namespace zelk::handler
