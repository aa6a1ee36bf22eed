#include "internal/storage/order_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/workerpool/pool.h"

namespace zelk::storage {
namespace {

using namespace std::chrono_literals;
using Asked = OrderReads::Asked;

// The reads' jobs as they ran: which, and how many at once at most. Jobs
// "held" wait until Release; the others take `takes`.
class Runs {
 public:
  OrderReads::Job Job(std::string name, bool held = false, std::chrono::milliseconds takes = 2ms) {
    return [this, name = std::move(name), held, takes] {
      {
        std::lock_guard lock(mu_);
        most_ = std::max(most_, ++running_);
      }
      if (held) {
        released_.wait();
      } else {
        std::this_thread::sleep_for(takes);
      }
      std::lock_guard lock(mu_);
      --running_;
      ran_.push_back(name);
    };
  }
  // Takes every read slot of `reads` with a held job.
  void Hold(OrderReads& reads) {
    for (int i = 0; i < OrderReads::kAtOnce; ++i) {
      const std::string key = "held " + std::to_string(i);
      ASSERT_EQ(reads.ReadLater(key, Job(key, true)), Asked::kStarted);
    }
  }
  void Release() { release_.set_value(); }
  // Waits, at most 10 s, until `n` jobs ran.
  bool Ran(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Names().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return Names().size() >= n;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return ran_;
  }
  bool RanOne(const std::string& name) const {
    const auto names = Names();
    return std::ranges::find(names, name) != names.end();
  }
  int Most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ran_;
  int running_ = 0;
  int most_ = 0;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Reads asked while every slot is taken wait their turn and run as reads
// end, without being asked again and never more than kAtOnce at once; a
// key's newer job takes its older one's place.
TEST(OrderReadsConcurrencyTest, ReadsPastTheLimitRunInTurnWithoutBeingAskedAgain) {
  Runs runs;
  OrderReads reads;
  runs.Hold(reads);
  constexpr int kKeys = 10;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "key " + std::to_string(i);
    EXPECT_EQ(reads.ReadLater(key, runs.Job(key)), Asked::kQueued) << key;
  }
  EXPECT_EQ(reads.ReadLater("key 3", runs.Job("key 3 asked again")), Asked::kQueued);
  EXPECT_EQ(reads.ReadLater("held 0", runs.Job("held 0 again")), Asked::kRefused) << "under way";
  EXPECT_TRUE(runs.Names().empty());
  runs.Release();
  ASSERT_TRUE(runs.Ran(OrderReads::kAtOnce + kKeys)) << runs.Names().size();
  EXPECT_LE(runs.Most(), OrderReads::kAtOnce);
  EXPECT_TRUE(runs.RanOne("key 3 asked again"));
  EXPECT_FALSE(runs.RanOne("key 3"));
  EXPECT_FALSE(runs.RanOne("held 0 again"));
  reads.WaitIdle();
  EXPECT_EQ(runs.Names().size(), OrderReads::kAtOnce + kKeys);
}

// At most kMostPending reads wait, the oldest going first; WaitIdle waits
// for those that wait too.
TEST(OrderReadsConcurrencyTest, TheOldestWaitingReadsGoPastTheBound) {
  Runs runs;
  OrderReads reads;
  runs.Hold(reads);
  constexpr std::size_t kPast = 3;
  for (std::size_t i = 0; i < OrderReads::kMostPending + kPast; ++i) {
    const std::string key = "key " + std::to_string(i);
    EXPECT_EQ(reads.ReadLater(key, runs.Job(key)), Asked::kQueued) << key;
  }
  runs.Release();
  reads.WaitIdle();
  EXPECT_EQ(runs.Names().size(), OrderReads::kAtOnce + OrderReads::kMostPending);
  for (std::size_t i = 0; i < kPast; ++i) EXPECT_FALSE(runs.RanOne("key " + std::to_string(i)));
  EXPECT_TRUE(runs.RanOne("key " + std::to_string(kPast)));
}

// Whether `reads` let go of the queued read of `key` within 10 s: a clear
// (or the destructor's) drops the queue under the lock it then waits with,
// so once this holds the clear is waiting for the reads under way.
bool Dropped(const OrderReads& reads, const std::string& key) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (reads.Holds(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return !reads.Holds(key);
}

// Going (as its owner goes) or cleared, the reads wait for those under way
// and drop those waiting their turn: no job is left to reach the owner. A
// clear forgets the spacing, and a read under way through it sets none.
TEST(OrderReadsConcurrencyTest, GoingOrClearedTheReadsWaitForThoseUnderWayAndDropTheRest) {
  {
    Runs runs;
    auto reads = std::make_unique<OrderReads>();
    runs.Hold(*reads);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(reads->ReadLater("key " + std::to_string(i), runs.Job("queued")), Asked::kQueued);
    OrderReads* going = reads.get();
    auto gone = std::async(std::launch::async, [&] { reads.reset(); });
    // Going, it has dropped the queued reads and waits for those under way.
    ASSERT_TRUE(Dropped(*going, "key 0"));
    EXPECT_EQ(gone.wait_for(0s), std::future_status::timeout) << "waits for the reads under way";
    runs.Release();
    gone.get();
    EXPECT_EQ(runs.Names().size(), static_cast<std::size_t>(OrderReads::kAtOnce));
    EXPECT_FALSE(runs.RanOne("queued"));
  }
  {
    Runs runs;
    // The reads' clock moves only as the spaced read runs, which takes 100 ms
    // by it: that read is held back for 4 × 100 ms after it ends, however
    // long the test takes.
    std::atomic<OrderReads::Clock::rep> ticks{0};
    OrderReads reads([&] { return OrderReads::Clock::time_point(OrderReads::Clock::duration(ticks.load())); });
    ASSERT_EQ(reads.ReadLater("spaced",
                              [&] { ticks += std::chrono::duration_cast<OrderReads::Clock::duration>(100ms).count(); }),
              Asked::kStarted);
    reads.WaitIdle();
    EXPECT_EQ(reads.ReadLater("spaced", runs.Job("spaced")), Asked::kRefused);
    runs.Hold(reads);
    EXPECT_EQ(reads.ReadLater("queued", runs.Job("queued")), Asked::kQueued);
    auto cleared = std::async(std::launch::async, [&] { reads.Clear(); });
    ASSERT_TRUE(Dropped(reads, "queued"));
    EXPECT_EQ(cleared.wait_for(0s), std::future_status::timeout) << "waits for the reads under way";
    runs.Release();
    cleared.get();
    EXPECT_FALSE(runs.RanOne("queued"));
    for (const char* key : {"spaced", "held 0", "queued"}) {
      EXPECT_EQ(reads.ReadLater(key, runs.Job(key)), Asked::kStarted) << key;
      reads.WaitIdle();
    }
  }
}

// With the worker pool shutting down, a read ends at once, keeps nothing
// waiting, and holds no key back.
TEST(OrderReadsConcurrencyTest, AReadThePoolRefusesEndsAtOnce) {
  Runs runs;
  OrderReads reads;
  {
    workerpool::BoundWorkerPool stopped(workerpool::WorkerPoolOptions());
    ASSERT_TRUE(stopped.Get().Stop(0ms));
    (void)reads.ReadLater("key", runs.Job("key"));
    reads.WaitIdle();
    EXPECT_FALSE(reads.UnderWay("key"));
    EXPECT_FALSE(reads.Holds("key"));
  }
  EXPECT_EQ(reads.ReadLater("key", runs.Job("key")), Asked::kStarted);
  reads.WaitIdle();
  EXPECT_EQ(runs.Names(), std::vector<std::string>{"key"});
}

}  // namespace
}  // namespace zelk::storage
