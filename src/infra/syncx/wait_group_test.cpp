/*
 * Covers two helpers: the counter of outstanding work and the cancellation scopes. The counter
 * tests check its floor at zero and that work added during a Wait is waited for too. The scope
 * tests build parents and children from tokens and check that a stop travels down but never up or
 * sideways, also to threads blocked on a child's token.
 */
#include "infra/syncx/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/syncx/cancel_scope.h"

namespace zelk::syncx {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, CountsAndNeverGoesBelowZero) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  wg.Add(3);
  EXPECT_EQ(wg.Count(), 3);
  EXPECT_FALSE(wg.WaitFor(5ms));
  wg.Done();
  wg.Add(-2);
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Done();  // an extra Done stays at zero instead of wrapping negative
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroupConcurrencyTest, WaitReturnsAfterEveryWorkerAndCountMayGrow) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::thread extra;  // started by worker 0 while Wait already runs
  std::vector<std::thread> threads;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i == 0) {
        // Added before worker 0 calls its own Done, so the count cannot touch zero before the
        // extra thread is counted.
        wg.Add(1);
        extra = std::thread([&] {
          std::this_thread::sleep_for(5ms);
          ++finished;
          wg.Done();
        });
      }
      std::this_thread::sleep_for(1ms);
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  // Eight workers and the extra thread; each raises finished before its Done, so a zero count
  // means all nine have.
  EXPECT_EQ(finished.load(), 9);
  for (auto& t : threads) t.join();
  extra.join();
}

TEST(CancelScopeTest, ChildFollowsParentButNotTheOtherWay) {
  CancelScope root;
  CancelScope child(root.Token());
  CancelScope grandchild(child.Token());
  CancelScope sibling(root.Token());

  EXPECT_TRUE(grandchild.Cancel());
  EXPECT_FALSE(grandchild.Cancel());  // only the first request reports true
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(child.Cancelled());
  EXPECT_FALSE(root.Cancelled());

  // The stop callbacks run inside this call, so the children are already stopped when it returns
  // and no waiting is needed.
  root.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_TRUE(child.Token().stop_requested());
}

TEST(CancelScopeTest, ScopeOfStoppedParentStartsStoppedAndTokenlessParentNever) {
  CancelScope parent;
  parent.Cancel();
  // A stop callback made from an already stopped token runs at once, in the constructor.
  CancelScope late(parent.Token());
  EXPECT_TRUE(late.Cancelled());

  // An empty token can never be stopped, so no link is made, yet the scope's own source still
  // works.
  CancelScope detached{std::stop_token()};
  EXPECT_FALSE(detached.Cancelled());
  EXPECT_TRUE(detached.Token().stop_possible());
  detached.Cancel();
  EXPECT_TRUE(detached.Cancelled());
}

TEST(CancelScopeTest, DestroyedChildDoesNotBreakParent) {
  CancelScope parent;
  std::stop_token childToken;
  {
    CancelScope child(parent.Token());
    // The token shares ownership of the stop state and so stays valid after the child is gone.
    childToken = child.Token();
  }
  parent.Cancel();  // the child's link is gone; this must not touch it
  EXPECT_FALSE(childToken.stop_requested());
}

TEST(CancelScopeConcurrencyTest, CancelReachesWaitersInChildScopes) {
  CancelScope root;
  std::vector<std::unique_ptr<CancelScope>> scopes;
  for (int i = 0; i < 4; ++i) scopes.push_back(std::make_unique<CancelScope>(root.Token()));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (auto& s : scopes) {
    waiters.emplace_back([&, token = s->Token()] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The condition is never true and nobody notifies cv, so only the stop request can end this
      // wait.
      cv.wait(lock, token, [] { return false; });
      ++woke;
    });
  }
  std::this_thread::sleep_for(10ms);
  root.Cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
}

}  // namespace
}  // namespace zelk::syncx
