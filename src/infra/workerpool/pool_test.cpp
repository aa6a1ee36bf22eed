#include "infra/workerpool/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "infra/syncx/wait_group.h"
#include "infra/workerpool/guarded.h"
#include "infra/zlog/zlog.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::workerpool {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// The process log goes to a temporary file for the whole binary, so that
// the tests can read what the pool and the guard logged.
const std::string& LogPath() {
  static const std::string path = [] {
    static const testsupport::TempDir dir;
    std::string p = dir / "test.log";
    std::string error;
    if (!zlog::Logger::Default().Open(p, zlog::RotationOptions{.maxBytes = 0}, &error)) {
      ADD_FAILURE() << "open log: " << error;
    }
    return p;
  }();
  // Another suite of this binary may have pointed the process log elsewhere.
  if (zlog::Logger::Default().Path() != path) zlog::Logger::Default().Open(path, zlog::RotationOptions{.maxBytes = 0});
  return path;
}

std::string ReadLog() {
  std::ifstream in(LogPath());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A gate that jobs wait on until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(PoolConcurrencyTest, UnboundedPoolGrowsWhenJobsWaitOnEachOther) {
  // Each job waits until all 50 have started: a pool with fewer threads
  // than jobs would never get there.
  constexpr int kJobs = 50;
  Pool pool(PoolOptions{.name = "grow"});
  syncx::WaitGroup started, finished;
  started.Add(kJobs);
  finished.Add(kJobs);
  std::atomic<int> allSawEveryone{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      started.Done();
      if (started.WaitFor(10s)) ++allSawEveryone;
      finished.Done();
    }));
  }
  ASSERT_TRUE(finished.WaitFor(20s));
  EXPECT_EQ(allSawEveryone.load(), kJobs);
  EXPECT_GE(pool.LiveThreads(), static_cast<std::size_t>(kJobs));
}

TEST(PoolConcurrencyTest, IdleThreadsAreReusedThenRetire) {
  Pool pool(PoolOptions{.name = "idle", .idleTimeout = 50ms});
  // Sequential jobs reuse one idle thread instead of starting new ones.
  for (int i = 0; i < 5; ++i) {
    syncx::WaitGroup done;
    done.Add();
    ASSERT_TRUE(pool.Submit([&] { done.Done(); }));
    ASSERT_TRUE(done.WaitFor(5s));
    // Back in its idle wait once the job is no longer counted.
    ASSERT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  }
  EXPECT_EQ(pool.LiveThreads(), 1u);

  Gate gate;
  syncx::WaitGroup running;
  running.Add(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      running.Done();
      gate.Wait();
    }));
  }
  ASSERT_TRUE(running.WaitFor(5s));
  EXPECT_GE(pool.LiveThreads(), 4u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.LiveThreads() == 0; })) << pool.LiveThreads() << " still live";
  EXPECT_EQ(pool.Running(), 0u);

  // A retired pool starts threads again on demand.
  syncx::WaitGroup again;
  again.Add();
  ASSERT_TRUE(pool.Submit([&] { again.Done(); }));
  EXPECT_TRUE(again.WaitFor(5s));
}

TEST(PoolConcurrencyTest, CappedPoolBlocksSubmitAndDropsTrySubmitWhileFull) {
  Pool pool(PoolOptions{.name = "capped", .maxWorkers = 2});
  Gate gate;
  syncx::WaitGroup running;
  running.Add(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      running.Done();
      gate.Wait();
    }));
  }
  ASSERT_TRUE(running.WaitFor(5s));
  EXPECT_EQ(pool.Running(), 2u);

  std::atomic<bool> dropped{false};
  EXPECT_FALSE(pool.TrySubmit([&] { dropped = true; }));

  std::atomic<bool> submitReturned{false};
  std::atomic<bool> thirdRan{false};
  std::thread submitter([&] {
    EXPECT_TRUE(pool.Submit([&] { thirdRan = true; }));
    submitReturned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(submitReturned.load()) << "Submit must wait while every worker is busy";
  gate.Open();
  submitter.join();
  EXPECT_TRUE(Eventually([&] { return thirdRan.load(); }));
  EXPECT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  EXPECT_LE(pool.LiveThreads(), 2u);
  EXPECT_FALSE(dropped.load());
  // Room again: TrySubmit takes the job.
  std::atomic<bool> accepted{false};
  EXPECT_TRUE(pool.TrySubmit([&] { accepted = true; }));
  EXPECT_TRUE(Eventually([&] { return accepted.load(); }));
}

TEST(PoolConcurrencyTest, ThrowingJobIsLoggedAndWorkerLivesOn) {
  LogPath();
  Pool pool(PoolOptions{.name = "throwpool", .maxWorkers = 1});
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("job exploded"); }));
  syncx::WaitGroup done;
  done.Add();
  ASSERT_TRUE(pool.Submit([&] { done.Done(); }));
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_NE(ReadLog().find("handle(throwpool) recover error : std::runtime_error: job exploded"), std::string::npos)
      << ReadLog();
}

TEST(PoolConcurrencyTest, DestructorFinishesQueuedJobsAndJoins) {
  std::atomic<int> ran{0};
  {
    Pool pool(PoolOptions{.name = "dtor", .maxWorkers = 2});
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        std::this_thread::sleep_for(5ms);
        ++ran;
      }));
    }
  }
  EXPECT_EQ(ran.load(), 6);

  // An unbounded pool with idle threads parked in their wait.
  std::atomic<int> ran2{0};
  {
    Pool pool(PoolOptions{.name = "dtor2"});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran2; }));
    ASSERT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  }
  EXPECT_EQ(ran2.load(), 3);
}

TEST(PoolConcurrencyTest, JobsMaySubmitToTheirOwnPool) {
  Pool pool(PoolOptions{.name = "nested", .idleTimeout = 20ms});
  syncx::WaitGroup done;
  done.Add(10);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      // Inner jobs started from a worker, while other workers retire.
      pool.Submit([&] { done.Done(); });
    }));
  }
  EXPECT_TRUE(done.WaitFor(5s));
}

TEST(PoolConcurrencyTest, WaitIdleWaitsForJobsAndTheJobsTheySubmit) {
  Pool pool(PoolOptions{.name = "idle"});
  std::atomic<int> finished{0};
  std::atomic<bool> release{false};
  // A job that, once released, hands over to a second one that ends last.
  ASSERT_TRUE(pool.Submit([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    pool.Submit([&] {
      std::this_thread::sleep_for(50ms);
      ++finished;
    });
    ++finished;
  }));
  EXPECT_FALSE(pool.WaitIdle(30ms)) << "a job still runs";
  release = true;
  EXPECT_TRUE(pool.WaitIdle(10s));
  EXPECT_EQ(finished.load(), 2);

  // A job that waits does not wait for itself.
  std::atomic<bool> idleFromJob{false};
  syncx::WaitGroup done;
  done.Add(1);
  ASSERT_TRUE(pool.Submit([&] {
    idleFromJob = pool.WaitIdle(5s);
    done.Done();
  }));
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_TRUE(idleFromJob.load());
}

TEST(PoolConcurrencyTest, WarnsOnceWhenLiveThreadsPassTheThreshold) {
  LogPath();
  const auto before = ReadLog().size();
  Pool pool(PoolOptions{.name = "warnpool", .warnThreshold = 3});
  Gate gate;
  syncx::WaitGroup running;
  running.Add(6);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      running.Done();
      gate.Wait();
    }));
  }
  ASSERT_TRUE(running.WaitFor(5s));  // never refused, all run at once
  gate.Open();
  std::string log = ReadLog().substr(before);
  auto first = log.find("worker pool warnpool has 4 live threads");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("worker pool warnpool has", first + 1), std::string::npos) << "warned more than once";
}

TEST(PoolConcurrencyTest, GoRunsANamedThreadThatStopsOnDestruction) {
  LogPath();
  std::atomic<bool> sawStop{false};
  std::string name;
  std::mutex mu;
  {
    std::jthread t = Go("permanent-loop-name", [&](std::stop_token stop) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      {
        std::lock_guard lock(mu);
        name = buf;
      }
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      sawStop = true;
    });
  }
  EXPECT_TRUE(sawStop.load());
  EXPECT_EQ(name, "permanent-loop-");  // cut to the 15 characters the kernel keeps

  {
    std::jthread t = Go("failing-loop", [](std::stop_token) { throw std::logic_error("listener broke"); });
  }
  EXPECT_NE(ReadLog().find("handle(failing-loop) recover error : std::logic_error: listener broke"), std::string::npos);
}

TEST(PoolTest, WorkerPoolIsOneUnboundedPool) {
  EXPECT_EQ(&WorkerPool(), &WorkerPool());
  EXPECT_EQ(WorkerPool().Options().maxWorkers, 0u);
  EXPECT_EQ(WorkerPool().Options().name, "workerPool");
  EXPECT_EQ(WorkerPool().Options().idleTimeout, std::chrono::minutes(1));
}

TEST(PoolTest, WorkerPoolReachesTheBindingNowAndAnEndedOneGivesTheOuterBack) {
  // The test main binds the outer pool for the whole run.
  Pool* outer = WorkerPoolIfBound();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(&WorkerPool(), outer);
  {
    BoundWorkerPool first(WorkerPoolOptions());
    EXPECT_EQ(&WorkerPool(), &first.Get());
    {
      BoundWorkerPool second(PoolOptions{.name = "second"});
      EXPECT_EQ(WorkerPoolIfBound(), &second.Get());
      // A job submitted through the forward runs on the pool bound now.
      Gate gate;
      ASSERT_TRUE(WorkerPool().Submit([&] { gate.Wait(); }));
      EXPECT_EQ(second.Get().Running(), 1u);
      EXPECT_EQ(first.Get().Running(), 0u);
      gate.Open();
      EXPECT_TRUE(second.Get().WaitIdle(20s));
    }
    EXPECT_EQ(&WorkerPool(), &first.Get());
  }
  EXPECT_EQ(&WorkerPool(), outer);
}

TEST(PoolTest, StopRefusesNewJobsAndFinishesThoseTaken) {
  for (const std::size_t maxWorkers : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(maxWorkers == 0 ? "unbounded" : "capped");
    Pool pool(PoolOptions{.name = "stop", .maxWorkers = maxWorkers});
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.Submit([&] {
      gate.Wait();
      ++ran;
    }));
    if (maxWorkers == 0) {
      ASSERT_TRUE(pool.Submit([&] { ++ran; }));
    }
    const int taken = maxWorkers == 0 ? 2 : 1;
    // A job is held: the stop is not done within no time at all.
    EXPECT_FALSE(pool.Stop(0ms));
    EXPECT_FALSE(pool.Submit([&] { ++ran; }));
    EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));
    gate.Open();
    EXPECT_TRUE(pool.Stop(20s));
    EXPECT_EQ(ran.load(), taken);
    EXPECT_EQ(pool.Running(), 0u);
  }
}

}  // namespace
}  // namespace zelk::workerpool
