/*
 * Runs the FIFO queue first from one thread, then with real threads. The single-threaded tests fix
 * what the push and pop forms answer when the queue is full, empty, closed or given a stopped
 * token. The threaded tests check that Close or a stop request releases waiters, and that items
 * arrive once and, with one producer and one consumer, in order. Consumers there loop until Pop
 * answers nullopt, so they end only after a Close.
 */
#include "infra/syncx/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace zelk::syncx {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, FifoAndTryPushRefusesWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

// The constructor raises 0 to 1; with a capacity of 0, Size() < capacity_ could never hold and
// Push would wait until Close.
TEST(BoundedQueueTest, ZeroCapacityHoldsOne) {
  BoundedQueue<int> q(0);
  EXPECT_EQ(q.Capacity(), 1u);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
}

TEST(BoundedQueueTest, CloseRefusesPushesAndDrainsBeforeNullopt) {
  // A move-only item type proves that pushing and popping move items and never copy them.
  BoundedQueue<std::unique_ptr<int>> q(3);
  ASSERT_TRUE(q.Push(std::make_unique<int>(1)));
  ASSERT_TRUE(q.Push(std::make_unique<int>(2)));
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Push(std::make_unique<int>(3)));
  EXPECT_FALSE(q.TryPush(std::make_unique<int>(3)));
  EXPECT_EQ(*q.Pop().value(), 1);
  EXPECT_EQ(*q.PopFor(1ms).value(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopFor(1ms), std::nullopt);
}

TEST(BoundedQueueTest, PopForTimesOutOnEmptyQueue) {
  BoundedQueue<int> q(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PopFor(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(BoundedQueueTest, StopTokenEndsWaitsWithoutClosing) {
  BoundedQueue<int> q(1);
  std::stop_source stopped;
  // Stopped before any wait begins, so no second thread is needed: the wait just checks its
  // condition and returns.
  stopped.request_stop();
  EXPECT_EQ(q.Pop(stopped.get_token()), std::nullopt);
  ASSERT_TRUE(q.Push(1));
  // Full: a stopped push gives up; an item already there is still handed out.
  EXPECT_FALSE(q.Push(2, stopped.get_token()));
  EXPECT_EQ(q.Pop(stopped.get_token()), 1);
  EXPECT_FALSE(q.Closed());
}

// Three poppers wait on an empty queue and three pushers on a full one, so six refusals are
// expected.
TEST(BoundedQueueConcurrencyTest, CloseWakesBlockedPoppersAndPushers) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (!empty.Pop()) ++woken;
    });
    threads.emplace_back([&] {
      if (!full.Push(1)) ++woken;
    });
  }
  std::this_thread::sleep_for(20ms);  // let them block; Close must wake them wherever they are
  empty.Close();
  full.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 6);
  EXPECT_EQ(full.Pop(), 0);  // the item pushed before Close survives it
}

TEST(BoundedQueueConcurrencyTest, StopRequestWakesBlockedWaiters) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  std::thread popper([&] { EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt); });
  // Gives the popper time to block; if the stop comes first, Pop still answers nullopt.
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  popper.join();
}

TEST(BoundedQueueConcurrencyTest, ProducersAndConsumersDeliverEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  BoundedQueue<int> q(8);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop()) {
        seen[static_cast<std::size_t>(*v)]++;
        sum += *v;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Each producer owns its own range: p = 1, i = 5 gives 2005, so no two push the same
        // value.
        int v = p * kPerProducer + i;
        // Mix the blocking and non-blocking forms.
        if (i % 2 == 0) {
          ASSERT_TRUE(q.Push(v));
        } else {
          while (!q.TryPush(v)) std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Close must follow the producers' joins, or a late push would be refused, and precede the
  // consumers' joins, or they would wait forever.
  q.Close();
  for (auto& t : consumers) t.join();
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
  const long n = kProducers * kPerProducer;
  // The values are 0 to 7999, so the sum is 8000 * 7999 / 2 = 31996000.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(BoundedQueueConcurrencyTest, OneProducerKeepsOrder) {
  BoundedQueue<int> q(4);
  std::thread producer([&] {
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(q.Push(i));
    // The producer closes the queue itself, because the main thread must keep popping: joining
    // first would leave both stuck once four items wait.
    q.Close();
  });
  int expected = 0;
  while (auto v = q.Pop()) ASSERT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 5000);
}

}  // namespace
}  // namespace zelk::syncx
