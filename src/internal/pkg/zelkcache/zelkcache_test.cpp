/*
 * Checks the process cache and what is built on it: lifetimes, typed reads, binding, forgetting by
 * path, polled locks, directory listings and bounded marks. Most cases run on a fixture that binds
 * its own cache to a fake clock, so expiry is reached by advancing that clock to just before and
 * then exactly onto the limit. Polling and thread waits still use real time, which therefore never
 * moves a lease on. One case runs without the fixture to cover the unbound behaviour.
 */
#include "internal/pkg/zelkcache/zelkcache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/polled_lock.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::zelkcache {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Binds a process cache of its own on a fake clock.
class ProcessCacheTest : public ::testing::Test {
 protected:
  // Declared before the cache, which keeps a pointer to it, so the clock is destroyed after the
  // cache.
  clock::FakeClock clock_;
  BoundProcessCache cache_{{.cacheMinutes = 0, .clock = &clock_}};
};

TEST_F(ProcessCacheTest, DefaultLifetimeComesFromCacheMinutes) {
  struct Case {
    std::int64_t minutes;
    Lifetime expected;
  } cases[] = {{-3, 300s}, {0, 300s}, {1, 60s}, {2, 120s}, {90, 5400s}};
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultLifetime(c.minutes), c.expected) << c.minutes;
    BoundProcessCache built({.cacheMinutes = c.minutes, .clock = &clock_});
    EXPECT_EQ(built.Get().DefaultLifetime(), c.expected) << c.minutes;
    EXPECT_EQ(built.Get().SweepInterval(), c.expected) << c.minutes;
  }
  // Bound after the fixture's cache, so the calls below reach this one and its default of 120 s.
  BoundProcessCache twoMinutes({.cacheMinutes = 2, .clock = &clock_});
  Set("lifetime-default", 1);  // lifetime 0 takes the default
  Set("lifetime-never", 2, kNoExpiry);
  clock_.Advance(119s);
  EXPECT_EQ(Get<int>("lifetime-default"), 1);
  // Now 120 s after the write: an entry is gone at exactly its lifetime, not only past it.
  clock_.Advance(1s);
  EXPECT_FALSE(Get<int>("lifetime-default").has_value());
  clock_.Advance(24h);
  EXPECT_EQ(Get<int>("lifetime-never"), 2);
  Delete("lifetime-never");
  EXPECT_FALSE(Has("lifetime-never"));
}

// The package functions reach the cache bound last, while it lives; with none
// bound nothing is kept and nothing is held.
TEST_F(ProcessCacheTest, FunctionsReachTheBoundCacheOnly) {
  {
    BoundProcessCache inner({.cacheMinutes = 0, .clock = &clock_});
    Set("bound-key", 1);
    EXPECT_TRUE(inner.Get().Get("bound-key").has_value());
    EXPECT_FALSE(cache_.Get().Get("bound-key").has_value());
  }
  EXPECT_FALSE(Has("bound-key"));  // the fixture's cache again
  Set("bound-key", 2);
  EXPECT_EQ(Get<int>("bound-key"), 2);
}

// The key families declared before start-up are forgotten through the cache
// built after them: a listing goes with its folder, a neighbour stays.
TEST_F(ProcessCacheTest, ForgettingAPathDropsTheListingsBelowIt) {
  testsupport::TempDir root;
  const auto dir = root.Path() / "TV" / "S1";
  const auto neighbour = root.Path() / "TV2";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(neighbour);
  // Both folders exist and are empty, so these empty listings are successful reads and are kept.
  // Only a forgotten listing can show the files written next.
  EXPECT_TRUE(ReadDirGetFileNames(dir.string()).empty());
  EXPECT_TRUE(ReadDirGetFileNames(neighbour.string()).empty());
  std::ofstream(dir / "a.srt").put('x');
  std::ofstream(neighbour / "b.srt").put('x');
  // "TV2" begins with the text "TV" but is another path component, so its listing must survive.
  ForgetPath((root.Path() / "TV").string());
  EXPECT_EQ(ReadDirGetFileNames(dir.string()), std::vector<std::string>{"a.srt"});
  EXPECT_TRUE(ReadDirGetFileNames(neighbour.string()).empty());  // still the kept listing
}

// Without a bound cache nothing is kept, nothing forgotten and no lock held.
TEST(ProcessCacheUnbound, KeepsNothing) {
  // An assertion that stops the case, because the checks below mean nothing if some cache is still
  // bound.
  ASSERT_EQ(Process(), nullptr);
  Set("unbound-key", 1);
  EXPECT_FALSE(Get<int>("unbound-key").has_value());
  EXPECT_FALSE(Has("unbound-key"));
  EXPECT_TRUE(Add("unbound-key", 1));
  EXPECT_TRUE(Add("unbound-key", 1));
  EXPECT_FALSE(HaveRequestThumbRecently("unbound-thumb"));
  EXPECT_FALSE(HaveRequestThumbRecently("unbound-thumb"));
  SetPathCanRead("/unbound");
  EXPECT_FALSE(PathCanRead("/unbound"));
  ForgetItem("unbound-item");
  ForgetPath("/unbound");
  auto first = GetLock("unbound-lock", {.pollInterval = std::chrono::milliseconds(1)});
  // Granted while the first lock is still in scope; if the key were held, this call would go on
  // polling.
  auto second = GetLock("unbound-lock", {.pollInterval = std::chrono::milliseconds(1)});
  EXPECT_TRUE(ClearLock("unbound-lock", first.Token()).has_value());
}

TEST_F(ProcessCacheTest, TypedReadsAndTexts) {
  // The literal is stored as std::string, which is why the typed read finds it.
  Set("typed-text", "literal");
  EXPECT_EQ(Get<std::string>("typed-text"), "literal");
  EXPECT_FALSE(Get<int>("typed-text").has_value());  // another type: not found
  EXPECT_TRUE(Has("typed-text"));
  EXPECT_TRUE(Add("typed-add", 5));
  // The refused Add must leave the first value, 5, in place.
  EXPECT_FALSE(Add("typed-add", 6));
  EXPECT_EQ(Get<int>("typed-add"), 5);
}

// Read answers a part of a value in place, under the same rules as Get.
TEST_F(ProcessCacheTest, ReadsAPartInPlace) {
  struct Pair {
    std::string name;
    std::int64_t time = 0;
  };
  Set("read-pair", Pair{.name = "n", .time = 42}, 10s);
  Set("read-text", "t");
  auto timeOf = [](const Pair& p) { return p.time; };
  // The callable returns only the number, so the name is not copied out.
  EXPECT_EQ(Read<Pair>("read-pair", timeOf), 42);
  EXPECT_FALSE(Read<Pair>("read-missing", timeOf).has_value());
  EXPECT_FALSE(Read<Pair>("read-text", timeOf).has_value());  // another type
  clock_.Advance(10s);
  EXPECT_FALSE(Read<Pair>("read-pair", timeOf).has_value());  // expired
}

TEST_F(ProcessCacheTest, PolledLockWaitsForReleaseThenHandsOver) {
  const PolledLockOptions fast{.pollInterval = 1ms};
  auto first = GetLock("plock-handover", fast);  // free key: at once
  std::atomic<bool> secondHolds{false};
  std::jthread second([&] {
    auto lock = GetLock("plock-handover", fast);
    secondHolds = true;
  });
  // Real time for about twenty polls of 1 ms. The fake clock stands still, so the 60 s lease
  // cannot end and let the second thread in.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(secondHolds.load());
  first.Release();
  // Joining waits for the thread's lock to be destroyed as well, so the key must be free by the
  // last check.
  second.join();
  EXPECT_TRUE(secondHolds.load());
  EXPECT_FALSE(Has("plock-handover"));  // the second holder cleared on leaving
}

TEST_F(ProcessCacheTest, PolledLockLeaseEndsAndALateReleaseKeepsTheNextHoldersLock) {
  const PolledLockOptions fast{.pollInterval = 1ms};
  auto stale = GetLock("plock-lease", fast);
  clock_.Advance(59s);
  // At 59 s of the 60 s lease the key is still taken; had it been free, this Add would have
  // inserted its own value.
  EXPECT_FALSE(Add("plock-lease", 1));  // still leased
  clock_.Advance(1s);
  auto next = GetLock("plock-lease", fast);  // the lease ran out: taken over
  stale.Release();                           // the old holder clears late
  EXPECT_TRUE(Has("plock-lease"));
  // Clearing with a token that no longer owns the key reports success and leaves the entry alone.
  EXPECT_TRUE(ClearLock("plock-lease", stale.Token()).has_value());
  EXPECT_TRUE(Has("plock-lease"));

  // A third caller shows that the next holder's lock still excludes others after both late clears,
  // not merely that the key exists.
  std::atomic<bool> thirdHolds{false};
  std::jthread third([&] {
    auto lock = GetLock("plock-lease", fast);
    thirdHolds = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(thirdHolds.load());
  next.Release();
  third.join();
  EXPECT_TRUE(thirdHolds.load());
}

// Six threads take the same lock 20 times each, 120 turns in all.
TEST_F(ProcessCacheTest, PolledLockConcurrencyNeverTwoHolders) {
  const PolledLockOptions fast{.pollInterval = 1ms};
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 20; ++r) {
        auto lock = GetLock("plock-race", fast);
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // was inside at that moment.
        if (inside.fetch_add(1) != 0) ++violations;
        std::this_thread::yield();
        // Counted out before `lock` is destroyed at the end of the round, or the next holder could
        // see a count that is not yet back to 0.
        inside.fetch_sub(1);
      }
    });
  }
  // Destroying a jthread joins it, so the counters are final below.
  threads.clear();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_FALSE(Has("plock-race"));
}

TEST_F(ProcessCacheTest, DirectoryListingIsCachedForAMinuteAndFailuresAreNot) {
  testsupport::TempDir root;
  const auto dir = root.Path() / "listed";
  // Had this empty answer been kept, the listing read after the folder is created would still be
  // empty, as the clock has not moved.
  EXPECT_TRUE(ReadDirGetFileNames(dir.string()).empty());  // missing: empty, not kept
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "b.srt").put('x');
  std::ofstream(dir / "B.ass").put('x');
  const std::vector<std::string> first{"B.ass", "b.srt", "sub"};
  EXPECT_EQ(ReadDirGetFileNames(dir.string()), first);
  std::ofstream(dir / "a.srt").put('x');
  // At 59 s the kept listing answers without a.srt; one second later the folder is read again and
  // a.srt appears between the upper-case and the other lower-case names.
  clock_.Advance(59s);
  EXPECT_EQ(ReadDirGetFileNames(dir.string()), first);
  clock_.Advance(1s);
  EXPECT_EQ(ReadDirGetFileNames(dir.string()), (std::vector<std::string>{"B.ass", "a.srt", "b.srt", "sub"}));
}

TEST_F(ProcessCacheTest, PathMarksExpire) {
  EXPECT_FALSE(PathCanRead("/vol1/a"));
  SetPathCanRead("/vol1/a");
  EXPECT_TRUE(PathCanRead("/vol1/a"));
  EXPECT_FALSE(PathCanRead("/vol1/b"));
  EXPECT_FALSE(HaveRequestThumbRecently("t1"));
  clock_.Advance(179s);
  EXPECT_TRUE(PathCanRead("/vol1/a"));
  // A repeated request is refused by the cache and does not extend the mark, which still ends 600
  // s after the first one.
  EXPECT_TRUE(HaveRequestThumbRecently("t1"));
  clock_.Advance(1s);
  EXPECT_FALSE(PathCanRead("/vol1/a"));
  // 179 + 1 + 420 makes 600 s since the first request, so the next call counts as a first one
  // again and sets a new mark.
  clock_.Advance(420s);
  EXPECT_FALSE(HaveRequestThumbRecently("t1"));
  EXPECT_TRUE(HaveRequestThumbRecently("t1"));
}

// Marks set once per file stay within their limit, the oldest going first;
// the thumbnail requests' marks are such a family.
TEST_F(ProcessCacheTest, BoundedMarksKeepTheLatest) {
  BoundedMarks marks(2);
  EXPECT_TRUE(marks.Add("m1", 60s));
  EXPECT_FALSE(marks.Add("m1", 60s));
  marks.Set("m2", 60s);
  // The third mark exceeds the limit of 2 and pushes out m1; adding m1 again then pushes out m2
  // and leaves m3 and m1.
  EXPECT_TRUE(marks.Add("m3", 60s));
  EXPECT_FALSE(Has("m1"));
  EXPECT_TRUE(Has("m2"));
  EXPECT_TRUE(marks.Add("m1", 60s));
  EXPECT_FALSE(Has("m2"));
  EXPECT_TRUE(Has("m3"));
  clock_.Advance(60s);
  EXPECT_FALSE(Has("m3"));
  EXPECT_TRUE(marks.Add("m3", 60s));

  // The loop asks for 5001 keys, many0 to many5000, one more than the limit, so the last one
  // pushes out many0.
  for (std::size_t i = 0; i <= kMaxThumbRequestMarks; ++i)
    EXPECT_FALSE(HaveRequestThumbRecently("many" + std::to_string(i)));
  // many0 counts as new again, and its fresh mark pushes out many1, while the latest key,
  // many5000, is still marked.
  EXPECT_FALSE(HaveRequestThumbRecently("many0"));
  EXPECT_TRUE(HaveRequestThumbRecently(std::string("many") + std::to_string(kMaxThumbRequestMarks)));
}

TEST_F(ProcessCacheTest, ThumbRequestConcurrencyOnlyOneFirstCaller) {
  std::atomic<int> firsts{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // A false answer means this caller was the first; of the eight threads exactly one may get
      // it.
      if (!HaveRequestThumbRecently("race")) ++firsts;
    });
  }
  threads.clear();
  EXPECT_EQ(firsts.load(), 1);
}

}  // namespace
}  // namespace zelk::zelkcache
