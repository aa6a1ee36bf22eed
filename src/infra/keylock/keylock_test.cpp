/*
 * Googletest cases for the named locks: waiting, trying, releasing, handing over between threads,
 * binding a table and logging. Most make their own Table and check it through HolderCount and
 * Size, where a size of 0 shows that the handles have given up their names. The cases that use the
 * package functions need a table bound by the test main. The last case runs many threads against
 * few names to look for two holders at once.
 */
#include "infra/keylock/keylock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "infra/zlog/zlog.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::keylock {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::Eventually;

TEST(KeyLockTest, SecondLockWaitsForUnlockAndNameIsForgottenAfterBoth) {
  Table table;
  auto first = table.New("item");
  first.Lock();
  std::atomic<bool> secondInside{false};
  std::jthread second([&] {
    auto h = table.New("item");
    h.Lock();
    secondInside = true;
    h.UnLock();
  });
  // A count of 2 shows that the second thread has its handle; the short sleep then gives it time
  // to reach Lock. A slow thread cannot fail the next check, because the flag simply stays false.
  ASSERT_TRUE(Eventually([&] { return table.HolderCount("item") == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(secondInside.load());
  first.UnLock();
  // Joined before the checks, since the thread sets its flag before it unlocks and the table is
  // empty only after that.
  second.join();
  EXPECT_TRUE(secondInside.load());
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.HolderCount("item"), 0);
}

TEST(KeyLockTest, TryLockOnHeldAndFreeNames) {
  Table table;
  auto holder = table.New("k");
  holder.Lock();
  auto other = table.New("k");
  EXPECT_EQ(table.HolderCount("k"), 2);
  // The failed attempt also takes this handle out of the count, which goes from 2 back to 1.
  EXPECT_FALSE(other.TryLock());
  EXPECT_EQ(table.HolderCount("k"), 1);  // as before New
  holder.UnLock();
  EXPECT_EQ(table.Size(), 0u);

  auto fresh = table.New("k");
  EXPECT_TRUE(fresh.TryLock());
  EXPECT_EQ(table.HolderCount("k"), 1);  // stays raised until UnLock
  fresh.UnLock();
  EXPECT_EQ(table.Size(), 0u);
}

TEST(KeyLockTest, UnlockFromAnotherThread) {
  Table table;
  auto handle = table.New("handoff");
  handle.Lock();
  // The lambda is mutable because UnLock changes the handle it owns, and the join ends the release
  // before the next handle tries the name.
  std::jthread([h = std::move(handle)]() mutable { h.UnLock(); }).join();
  auto next = table.New("handoff");
  EXPECT_TRUE(next.TryLock());
}

TEST(KeyLockTest, ReleasingALockNotHeldNeverFreesAnotherHolders) {
  Table table;
  auto first = table.New("k");
  first.Lock();
  first.UnLock();
  auto second = table.New("k");
  second.Lock();
  // The flag now belongs to `second`. The state of `first` is Released, so the call returns before
  // touching the entry.
  first.UnLock();  // second release of the same handle: ignored
  auto failed = table.New("k");
  EXPECT_FALSE(failed.TryLock());
  failed.UnLock();  // after a failed TryLock: ignored
  auto probe = table.New("k");
  // Still refused, so neither stray release freed the lock; the count of 1 below is `second`
  // alone.
  EXPECT_FALSE(probe.TryLock());
  EXPECT_EQ(table.HolderCount("k"), 1);
}

TEST(KeyLockTest, DestroyedHandlesReleaseWhatTheyHold) {
  Table table;
  {
    auto locked = table.New("a");
    locked.Lock();
    // A handle that was never locked counts as a holder too, and its destructor has to take the
    // name out again.
    auto unused = table.New("b");
    EXPECT_EQ(table.Size(), 2u);
  }
  EXPECT_EQ(table.Size(), 0u);
  {
    auto guard = Default().New("guarded");
    guard.Lock();
    EXPECT_FALSE(New("guarded").TryLock());
  }
  // The temporary handle dies at the end of this statement, which empties the table before the
  // next check.
  EXPECT_TRUE(LockNamed("guarded").Holding());
  EXPECT_EQ(Default().Size(), 0u);
}

TEST(KeyLockTest, PackageFunctionsReachTheBoundTableAndAnEndedBindingGivesTheOuterBack) {
  // The test main binds the outer table for the whole run.
  Table& outer = Default();
  {
    // Binding a second table hides the outer one until the end of the block. `held` is declared
    // later and so is destroyed first, releasing its lock before the inner table goes.
    BoundTable inner;
    EXPECT_EQ(&Default(), &inner.Get());
    auto held = LockNamed("bound");
    EXPECT_EQ(inner.Get().HolderCount("bound"), 1);
    EXPECT_EQ(outer.HolderCount("bound"), 0);
  }
  EXPECT_EQ(&Default(), &outer);
}

TEST(KeyLockTest, HandlesAreReleasedAndTakenAgainAfterTheirTableIsGone) {
  auto table = std::make_unique<Table>();
  auto locked = table->New("left");
  locked.Lock();
  auto waiting = table->New("left");
  // Only the Table object goes; both handles share its names, and the entry they have in common is
  // still locked, so the attempt below fails.
  table.reset();
  EXPECT_FALSE(waiting.TryLock());
  locked.UnLock();
  // The earlier failure gave the name up and UnLock erased it, so this call enters it anew in the
  // names the handle keeps alive.
  EXPECT_TRUE(waiting.TryLock());
  waiting.UnLock();
  waiting.Lock();
  EXPECT_TRUE(waiting.Holding());
}

TEST(KeyLockTest, ReleasesLogTheCountDownAndTheFinalRelease) {
  testsupport::TempDir dir;
  const auto path = dir.Path() / "keylock.log";
  // The logger is shared by the whole process, so the level is set back to Info at the end for the
  // tests that follow.
  auto& logger = zlog::Logger::Default();
  ASSERT_TRUE(logger.Open(path.string(), {}));
  logger.SetLevel(zlog::Level::Debug);

  Table table;
  std::vector<Handle> handles;
  // Growing the vector moves the handles; the moved-from ones are Released, so destroying them
  // logs no release and the count stays at 3.
  for (int i = 0; i < 3; ++i) handles.push_back(table.New("three"));
  handles.clear();  // released one by one, first to last

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  const auto two = log.find("sub lock counter: 2, key: three");
  const auto one = log.find("sub lock counter: 1, key: three");
  const auto gone = log.find("release lock: three");
  ASSERT_NE(two, std::string::npos) << log;
  ASSERT_NE(one, std::string::npos) << log;
  ASSERT_NE(gone, std::string::npos) << log;
  // Three holders count down to 2, then 1, and the last release logs the other message because it
  // erases the name.
  EXPECT_LT(two, one);
  EXPECT_LT(one, gone);
  logger.SetLevel(zlog::Level::Info);
  std::filesystem::remove(path);
}

// Many threads on few names: never two holders of one name at once, hand-offs
// across threads, and an empty table at the end.
TEST(KeyLockConcurrencyTest, ManyThreadsOnFewNames) {
  Table table;
  constexpr int kThreads = 16;
  constexpr int kNames = 3;
  constexpr int kRounds = 300;
  std::atomic<int> inside[kNames] = {};
  std::atomic<int> violations{0};
  std::atomic<int> handedOff{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Neighbouring threads start on different names and each moves on every round: thread 4 in
        // round 3 uses (4 + 3) % 3 = 1.
        const int n = (t + r) % kNames;
        auto h = table.New("name-" + std::to_string(n));
        if (r % 5 == 0) {
          // A refused handle has already given up its name, so skipping the round leaves nothing
          // to release.
          if (!h.TryLock()) continue;
        } else {
          h.Lock();
        }
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // is inside under the same name.
        if (inside[n].fetch_add(1) != 0) ++violations;
        inside[n].fetch_sub(1);
        if (r % 7 == 0) {
          // Another thread releases the lock this one took.
          std::jthread([&handedOff, moved = std::move(h)]() mutable {
            moved.UnLock();
            ++handedOff;
          }).join();
        } else {
          h.UnLock();
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the totals below are final.
  threads.clear();
  EXPECT_EQ(violations.load(), 0);
  // Sure to hold: round 7, for one, waits in Lock because 7 is no multiple of 5, and then hands
  // its lock over.
  EXPECT_GT(handedOff.load(), 0);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace zelk::keylock
