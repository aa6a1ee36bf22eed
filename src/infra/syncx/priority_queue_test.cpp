/*
 * Checks the order in which the priority queue hands items out, and the bounding, closing and
 * waiting it shares with the FIFO queue through QueueCore. The order tests push tagged jobs and
 * compare the tags that come out, so a swap between equal priorities shows. The threaded tests
 * check that a blocked push or pop resumes and that several producers and consumers lose no item.
 */
#include "infra/syncx/priority_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::syncx {
namespace {

using namespace std::chrono_literals;

// A job with a priority (smaller first) and a tag that shows push order.
struct Job {
  int priority;
  std::string tag;
};
// Ignores the tag, so jobs of equal priority tie here and only the store's sequence number can
// order them.
struct ByPriority {
  bool operator()(const Job& a, const Job& b) const { return a.priority < b.priority; }
};

// Closes the queue first, so that the last Pop answers nullopt instead of waiting; nothing can be
// pushed to q afterwards.
std::vector<std::string> DrainTags(BoundedPriorityQueue<Job, ByPriority>& q) {
  std::vector<std::string> out;
  q.Close();
  while (auto j = q.Pop()) out.push_back(j->tag);
  return out;
}

TEST(BoundedPriorityQueueTest, SmallestFirstAndPushOrderAmongEquals) {
  BoundedPriorityQueue<Job, ByPriority> q(16);
  const std::vector<Job> pushed = {{5, "e1"}, {1, "a1"}, {3, "c1"}, {1, "a2"}, {5, "e2"},
                                   {3, "c2"}, {1, "a3"}, {0, "z"},  {5, "e3"}, {3, "c3"}};
  for (const auto& j : pushed) ASSERT_TRUE(q.TryPush(j));
  EXPECT_EQ(DrainTags(q), (std::vector<std::string>{"z", "a1", "a2", "a3", "c1", "c2", "c3", "e1", "e2", "e3"}));
}

TEST(BoundedPriorityQueueTest, EqualsStayFifoAcrossInterleavedPops) {
  // Many equal items with pops in between exercise the heap's reshuffles.
  BoundedPriorityQueue<Job, ByPriority> q(64);
  std::vector<std::string> got;
  int next = 0;
  // Each round adds three and takes one, so 40 of the 60 items are left at the end and the
  // capacity of 64 is never reached.
  for (int round = 0; round < 20; ++round) {
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(q.TryPush({7, std::to_string(next++)}));
    got.push_back(q.Pop()->tag);
  }
  for (auto& t : DrainTags(q)) got.push_back(t);
  ASSERT_EQ(got.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(BoundedPriorityQueueTest, BoundRefusesTryPushUntilAPop) {
  BoundedPriorityQueue<int> q(3);
  for (int v : {3, 1, 2}) ASSERT_TRUE(q.TryPush(v));
  EXPECT_FALSE(q.TryPush(0));  // even a higher-priority item waits for room
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(q.TryPush(0));
  EXPECT_EQ(q.Pop(), 0);
}

TEST(BoundedPriorityQueueTest, CloseDrainsThenAnswersNullopt) {
  BoundedPriorityQueue<int> q(4);
  ASSERT_TRUE(q.Push(2));
  ASSERT_TRUE(q.Push(1));
  q.Close();
  EXPECT_FALSE(q.Push(0));
  EXPECT_FALSE(q.TryPush(0));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedPriorityQueueTest, CustomOrderAndStopToken) {
  BoundedPriorityQueue<int, std::greater<int>> q(4);  // largest first
  for (int v : {1, 9, 5}) ASSERT_TRUE(q.Push(v));
  std::stop_source stop;
  stop.request_stop();
  // Pop takes whatever is there after the wait, however the wait ended, so a stopped token gives
  // nullopt only on an empty queue.
  EXPECT_EQ(q.Pop(stop.get_token()), 9);  // items already there still come out
  EXPECT_EQ(q.Pop(), 5);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt);
}

TEST(BoundedPriorityQueueConcurrencyTest, BlockedPushResumesAfterPopAndCloseWakesPopper) {
  BoundedPriorityQueue<int> q(1);
  ASSERT_TRUE(q.Push(5));
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    EXPECT_TRUE(q.Push(1));
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  // Holds whatever the timing: the only slot is taken until the Pop below, so Push(1) cannot have
  // returned.
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.Pop(), 5);
  pusher.join();
  EXPECT_EQ(q.Pop(), 1);

  // The queue is empty again, so only Close can end this Pop.
  std::thread popper([&] { EXPECT_EQ(q.Pop(), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  q.Close();
  popper.join();
}

TEST(BoundedPriorityQueueConcurrencyTest, ProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kPerProducer = 1500;
  // std::less on a pair compares the priority first and then the id, so no two items here are
  // equal.
  BoundedPriorityQueue<std::pair<int, int>> q(10);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop()) seen[static_cast<std::size_t>(v->second)]++;
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int id = p * kPerProducer + i;
        // id % 7 mixes seven priorities, so items leave in another order than they came; the id in
        // second is what the consumers count.
        ASSERT_TRUE(q.Push({id % 7, id}));
      }
    });
  }
  for (auto& t : producers) t.join();
  // All pushes are done by now; closing lets the consumers drain the rest and leave their loops.
  q.Close();
  for (auto& t : consumers) t.join();
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

}  // namespace
}  // namespace zelk::syncx
