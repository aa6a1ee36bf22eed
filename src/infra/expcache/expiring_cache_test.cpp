/*
 * Checks the expiring cache against a fake clock, so tests decide when an entry expires while the
 * sweeper still waits in real time. Caches built by the fixture's Make report every eviction to
 * one shared record and wait group. Tests with a zero sweep interval collect expired entries by
 * hand and read the record at once; those with a real interval arm the wait group before writing,
 * advance the clock and wait for the sweeper's callbacks.
 */
#include "infra/expcache/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/syncx/wait_group.h"

namespace zelk::expcache {
namespace {

using namespace std::chrono_literals;
using Cache = ExpiringCache<int>;

struct Evicted {
  std::string key;
  int value;
  EvictReason reason;
  // Lets EXPECT_EQ compare whole records, and vectors of them in callback order.
  friend bool operator==(const Evicted&, const Evicted&) = default;
};

// A cache on a fake clock that records its evictions.
class ExpiringCacheTest : public ::testing::Test {
 protected:
  // With the default sweep of 0ms the sweeper never collects, so expiry callbacks run only where a
  // test calls DeleteExpired. `extra` is captured by copy because the callback outlives this call.
  std::unique_ptr<Cache> Make(std::chrono::milliseconds sweep = 0ms, Cache::EvictedFn extra = {}) {
    return std::make_unique<Cache>(
        Cache::Options{.defaultLifetime = 10s,
                       .sweepInterval = sweep,
                       .clock = &clock_,
                       .onEvicted =
                           [this, extra](const std::string& key, int& value, EvictReason reason) {
                             {
                               // Expiry callbacks may come on the sweeper thread while the test
                               // thread reads the record.
                               std::lock_guard lock(mu_);
                               evicted_.push_back({key, value, reason});
                             }
                             // Done follows the push, so a test that has waited finds the record
                             // in place. It precedes `extra`, so a callback that throws is still
                             // counted.
                             seen_.Done();
                             if (extra) extra(key, value, reason);
                           },
                       .name = "test-cache"});
  }
  std::vector<Evicted> EvictedSoFar() {
    std::lock_guard lock(mu_);
    return evicted_;
  }

  clock::FakeClock clock_;
  std::mutex mu_;
  std::vector<Evicted> evicted_;
  syncx::WaitGroup seen_;  // Add(n) before expecting n callbacks
};

TEST_F(ExpiringCacheTest, LifetimeTable) {
  struct Case {
    const char* name;
    Lifetime lifetime;
    std::chrono::seconds advance;
    bool present;
  } cases[] = {
      {"default before", kDefaultLifetime, 9s, true},
      {"default at end", kDefaultLifetime, 10s, false},
      {"positive before", 30s, 29s, true},
      {"positive after", 30s, 31s, false},
      {"never", kNoExpiry, 24h * 365, true},
  };
  // The clock runs on from case to case, but each case has its own cache and an expiry counted
  // from its own write. The end is exclusive: with the 10s default an entry is present after 9s
  // and hidden after exactly 10s.
  for (const auto& c : cases) {
    auto cache = Make();
    cache->Set("k", 1, c.lifetime);
    clock_.Advance(c.advance);
    EXPECT_EQ(cache->Get("k").has_value(), c.present) << c.name;
    // Nothing swept yet: the entry is hidden, not gone.
    EXPECT_EQ(cache->ItemCount(), 1u) << c.name;
  }
}

TEST_F(ExpiringCacheTest, AddRefusesLiveEntryButTakesExpiredOne) {
  auto cache = Make();
  EXPECT_TRUE(cache->Add("k", 1, 5s));
  EXPECT_FALSE(cache->Add("k", 2, 5s));
  EXPECT_EQ(cache->Get("k"), 1);
  clock_.Advance(5s);
  // Nothing has swept the first entry; Add itself sees that its 5s are over and overwrites it.
  EXPECT_TRUE(cache->Add("k", 3, 5s));
  EXPECT_EQ(cache->Get("k"), 3);
}

TEST_F(ExpiringCacheTest, CallbacksFireOnDeleteAndExpiryNeverOnLiveReplace) {
  auto cache = Make();
  cache->Set("a", 1);
  cache->Set("a", 2);  // replaces a live entry: no callback
  cache->Set("b", 3, 1s);
  cache->Set("keep", 4, kNoExpiry);
  EXPECT_TRUE(cache->Delete("a"));
  EXPECT_FALSE(cache->Delete("a"));
  clock_.Advance(2s);
  cache->DeleteExpired();
  // The order is fixed because both callbacks run on this thread: Delete calls back at once, "b"
  // only when DeleteExpired collects it. Only "keep" remains.
  EXPECT_EQ(EvictedSoFar(), (std::vector<Evicted>{{"a", 2, EvictReason::Deleted}, {"b", 3, EvictReason::Expired}}));
  EXPECT_EQ(cache->ItemCount(), 1u);
}

TEST_F(ExpiringCacheTest, OverwrittenExpiredEntryStillGetsItsExpiryCallback) {
  auto cache = Make();
  cache->Set("k", 1, 1s);
  clock_.Advance(2s);
  cache->Set("k", 2, 1s);  // the first value expired before anyone swept it
  // Overwriting parks the expired value without calling back; the next collection delivers it.
  EXPECT_TRUE(EvictedSoFar().empty());
  cache->DeleteExpired();
  // Only value 1 is reported: value 2 was written at 2s and lives until 3s, while the clock still
  // stands at 2s.
  EXPECT_EQ(EvictedSoFar(), (std::vector<Evicted>{{"k", 1, EvictReason::Expired}}));
  EXPECT_EQ(cache->Get("k"), 2);
}

TEST_F(ExpiringCacheTest, DeleteIfComparesBeforeDeleting) {
  auto cache = Make();
  cache->Set("k", 7);
  EXPECT_FALSE(cache->DeleteIf("k", [](int v) { return v == 8; }));
  EXPECT_EQ(cache->Get("k"), 7);
  EXPECT_TRUE(cache->DeleteIf("k", [](int v) { return v == 7; }));
  EXPECT_FALSE(cache->Get("k").has_value());
}

TEST_F(ExpiringCacheTest, SweeperRunsCallbacksThatMayReArmTheCache) {
  // The callback must be handed to Make before the cache exists, so it reaches the cache through
  // this pointer, set before the first write gives the sweeper anything to evict.
  Cache* self = nullptr;
  std::atomic<int> calls{0};
  auto cache = Make(2ms, [&](const std::string& key, int& value, EvictReason) {
    // Writing back from the callback would deadlock if the lock were held.
    if (calls++ == 0) self->Set(key, value + 1, 1s);
  });
  self = cache.get();
  seen_.Add(2);
  cache->Set("k", 1, 1s);
  clock_.Advance(1s);
  // The sweeper expires "k", the callback re-arms it with 2; advancing again
  // expires that one too.
  for (int i = 0; i < 2000 && cache->Get("k") != 2; ++i) std::this_thread::sleep_for(1ms);
  // The re-armed entry must be in before the clock moves again. Written at 1s it expires at 2s;
  // had the clock already reached 2s, it would expire at 3s, and the second callback would never
  // come.
  ASSERT_EQ(cache->Get("k"), 2);
  clock_.Advance(1s);
  ASSERT_TRUE(seen_.WaitFor(5s));
  EXPECT_EQ(EvictedSoFar(), (std::vector<Evicted>{{"k", 1, EvictReason::Expired}, {"k", 2, EvictReason::Expired}}));
  EXPECT_EQ(cache->ItemCount(), 0u);
}

TEST_F(ExpiringCacheTest, ThrowingCallbackDoesNotStopTheSweeper) {
  auto cache = Make(2ms, [](const std::string& key, int&, EvictReason) {
    if (key == "bad") throw std::runtime_error("boom");
  });
  seen_.Add(2);
  cache->Set("bad", 1, 1s);
  clock_.Advance(1s);
  // Waits for "bad" to be recorded before "good" is written, so that "good" is the last record and
  // its arrival proves the sweeper survived the exception.
  for (int i = 0; i < 2000 && EvictedSoFar().empty(); ++i) std::this_thread::sleep_for(1ms);
  cache->Set("good", 2, 1s);
  clock_.Advance(1s);
  ASSERT_TRUE(seen_.WaitFor(5s));
  EXPECT_EQ(EvictedSoFar().back(), (Evicted{"good", 2, EvictReason::Expired}));
}

TEST_F(ExpiringCacheTest, SetDefaultsWakesAnIdleSweeperAndDestructorDoesNotWait) {
  auto cache = Make(24h);  // would never sweep within the test
  seen_.Add(1);
  cache->Set("k", 1, 1s);
  clock_.Advance(1s);
  // Only the configuration change can end the 24h wait early; the sweeper then starts a 2ms wait
  // and finds "k" expired.
  cache->SetDefaults(20s, 2ms);
  EXPECT_EQ(cache->DefaultLifetime(), 20s);
  ASSERT_TRUE(seen_.WaitFor(5s));
  // The default is looked up at the write, so the new 20s apply: written at 1s, the entry is still
  // there at 20s, where the old 10s would have hidden it.
  cache->Set("long", 1, kDefaultLifetime);
  clock_.Advance(19s);
  EXPECT_TRUE(cache->Get("long").has_value());
  // Its sweep is a day off by the test's clock, which does not move: a
  // destructor that waited for it would never return. Destroyed on a thread
  // of its own, so that the test fails rather than hangs.
  auto idle = Make(24h);
  // Shared with the detached thread, which may still need the promise after this test has given up
  // waiting.
  auto gone = std::make_shared<std::promise<void>>();
  auto ended = gone->get_future();
  std::thread([gone, idle = std::move(idle)]() mutable {
    idle.reset();
    gone->set_value();
  }).detach();
  EXPECT_EQ(ended.wait_for(60s), std::future_status::ready) << "the destructor waited for the idle sweep";
}

TEST_F(ExpiringCacheTest, ConcurrencyAddIsAtomicAndCallbacksSeeEveryEntryOnce) {
  auto cache = Make(1ms);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> winners{0};
  seen_.Add(kRounds);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // The clock stands still during the race, so no entry can expire and let a second Add
        // succeed: each of the 200 keys has exactly one winner among the 8 threads.
        if (cache->Add("round-" + std::to_string(r), t, 1s)) ++winners;
        cache->Get("round-" + std::to_string(r));
      }
    });
  }
  // Joins the threads, so the clock moves only after the last Add.
  threads.clear();
  EXPECT_EQ(winners.load(), kRounds);
  clock_.Advance(1s);
  ASSERT_TRUE(seen_.WaitFor(5s));
  EXPECT_EQ(EvictedSoFar().size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace zelk::expcache
