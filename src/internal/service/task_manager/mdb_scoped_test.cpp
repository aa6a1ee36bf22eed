/*
 * Runs the per-library task manager with real run functions on other threads, and checks the
 * BaseTask state rules on their own. The fixture puts each run through body_, counting it in runs_
 * on entry and in finished_ on exit, while Create counts the accepted tasks. Tests hold a run back
 * with a promise or a stop token, act on the manager meanwhile, and then poll with Eventually,
 * since a run ends on its own time. A test sets body_ before it calls Create, and TearDown waits
 * until the finished runs match the created tasks.
 */
#include "internal/service/task_manager/mdb_scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "support/eventually.h"

namespace zelk::task_manager {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// A manager of a task type private to the test, whose run function the test
// steers: it records the task, then runs `body`.
class MdbScopedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bound before any task starts, so that the StartTime a task records and the NowMillis a test
    // compares it with come from the same clock.
    clockBinding_.emplace(clock::BindClock(clock_));
    type_ = TaskType("TestMdbTask-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    manager_ = std::make_unique<MdbScopedTaskManager>(type_, [this](std::shared_ptr<MdbScopedTask> task) {
      ++runs_;
      try {
        // Read here without a lock, so a test assigns body_ before the Create whose run should use
        // it.
        if (body_) body_(*task);
      } catch (...) {
        // A throwing run counts as finished too, otherwise TearDown would wait for it in vain. The
        // rethrow lets the manager see the failure.
        ++finished_;
        throw;
      }
      ++finished_;
    });
  }
  // A stopped task counts here as well: its run function still has to return before the fixture
  // may go.
  void TearDown() override {
    // Run functions use this fixture; none may outlive it.
    EXPECT_TRUE(Eventually([&] { return finished_.load() == created_.load(); }));
    clockBinding_.reset();
  }

  clock::FakeClock clock_;
  // The task list's version moves in the registry bound.
  BoundTaskRegistry registry_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  TaskType type_;
  std::atomic<int> created_{0};
  std::atomic<int> finished_{0};

  // Fixture tests create their tasks through this rather than CreateTask, so that TearDown knows
  // how many runs to wait for. A refused task has no run and is not counted. The counter is atomic
  // because the concurrency test calls this from several threads.
  Expected<std::string> Create(const std::string& guid, std::optional<MdbScopedTaskData> data, WaitGroupPtr wg) {
    auto created = manager_->CreateTask(guid, std::move(data), std::move(wg));
    if (created) ++created_;
    return created;
  }
  std::function<void(MdbScopedTask&)> body_;
  std::atomic<int> runs_{0};
  // Declared last and therefore destroyed first, while body_, the counters and the bound registry
  // still exist.
  std::unique_ptr<MdbScopedTaskManager> manager_;
};

TEST_F(MdbScopedTest, OneRunningTaskPerLibraryAndAFinishedOneNeverBlocks) {
  // One promise gates both libraries' runs: each waits on the same shared state, so the two tasks
  // stay running until set_value below.
  std::promise<void> release;
  auto released = release.get_future().share();
  body_ = [released](MdbScopedTask& task) {
    released.wait();
    task.SetSuccess();
  };
  MdbScopedTaskData data;
  data.Description = Json{{"dir", "/vol1/a"}};
  auto created = Create("lib-1", data, nullptr);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, "lib-1");
  // Refused while the first task is held at the gate. The refusal starts no run, which is why
  // runs_ is 2 further down and not 3.
  auto duplicate = Create("lib-1", std::nullopt, nullptr);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), zelk::Error(zelkerror::TaskDuplicate));
  EXPECT_TRUE(Create("lib-2", std::nullopt, nullptr).has_value());  // another library

  auto info = manager_->GetTask("lib-1");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Ancestor, "lib-1");
  EXPECT_EQ(info->Type, type_);
  EXPECT_EQ(info->Status, taskstatus::Running);
  EXPECT_TRUE(info->Cancellable);
  EXPECT_EQ(info->StartTime, clock::NowMillis());
  EXPECT_EQ(info->Description, (Json{{"dir", "/vol1/a"}}));
  EXPECT_TRUE(manager_->IsRunning("lib-1"));

  release.set_value();
  ASSERT_TRUE(Eventually([&] { return !manager_->IsRunning("lib-1") && !manager_->IsRunning("lib-2"); }));
  EXPECT_EQ(runs_.load(), 2);
  // Finished and not listed since: the next task of the library starts at
  // once and takes the finished one's place.
  EXPECT_EQ(manager_->GetTask("lib-1")->Status, taskstatus::Succeeded);
  body_ = [](MdbScopedTask& task) { task.SetSuccess(); };
  // The version only ever counts up, so any change between this read and the check shows as a
  // different value.
  const auto version = TaskListVersion();
  ASSERT_TRUE(Create("lib-1", std::nullopt, nullptr).has_value());
  EXPECT_NE(TaskListVersion(), version);  // a cached list made before is stale
  // Two gated runs and this one make three.
  ASSERT_TRUE(Eventually([&] { return runs_.load() == 3; }));
  ASSERT_TRUE(Eventually([&] { return !manager_->IsRunning("lib-1"); }));
  EXPECT_TRUE(Create("lib-1", std::nullopt, nullptr).has_value());
}

// A finished task whose result waits for the user's decision stays listed
// until then, but a new task of the library replaces it.
TEST_F(MdbScopedTest, ATaskWaitingForTheUserStaysListedWithoutBlocking) {
  std::atomic<int> calls{0};
  body_ = [&](MdbScopedTask& task) {
    // fetch_add returns the old count, so only the first run (0) asks for the user's check and the
    // second (1) does not. The flag is set before SetSuccess, so that no listing can meet a
    // finished task without it and leave it out.
    if (calls.fetch_add(1) == 0) task.UpdateInfo([](TaskInfo& info) { info.NeedUserCheck = true; });
    task.SetSuccess();
  };
  MdbScopedTaskData data;
  data.ExtraInfo = "first";
  ASSERT_TRUE(Create("lib", data, nullptr).has_value());
  ASSERT_TRUE(Eventually([&] { return !manager_->IsRunning("lib"); }));
  for (int i = 0; i < 2; ++i) {  // reading the list does not drop it
    auto listed = manager_->ListTasks();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].NeedUserCheck);
  }
  ASSERT_TRUE(Create("lib", std::nullopt, nullptr).has_value());
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2 && !manager_->IsRunning("lib"); }));
  // Asked before ListTasks: GetTask still finds a finished task that no listing has passed over
  // yet.
  EXPECT_FALSE(manager_->GetTask("lib")->NeedUserCheck);
  EXPECT_TRUE(manager_->ListTasks().empty());
}

// Stopping what one creator started leaves the tasks of others running.
TEST_F(MdbScopedTest, StopTasksWaitedByStopsOnlyThatCreatorsTasks) {
  // The predicate is always false, so the wait returns only when a stop is requested. Each task
  // therefore runs until something stops it.
  body_ = [](MdbScopedTask& task) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, task.StopToken(), [] { return false; });
  };
  auto global = std::make_shared<syncx::WaitGroup>();
  auto user = std::make_shared<syncx::WaitGroup>();
  // Added before the tasks exist, because each task releases its group once and the count must
  // already be there.
  global->Add(2);
  user->Add(1);
  ASSERT_TRUE(Create("started-1", std::nullopt, global).has_value());
  ASSERT_TRUE(Create("started-2", std::nullopt, global).has_value());
  ASSERT_TRUE(Create("by-user", std::nullopt, user).has_value());
  ASSERT_TRUE(Create("no-waiter", std::nullopt, nullptr).has_value());
  // Null matches no task, not even "no-waiter", which was created with a null group.
  EXPECT_EQ(manager_->StopTasksWaitedBy(nullptr), 0u);
  EXPECT_EQ(manager_->StopTasksWaitedBy(global), 2u);
  EXPECT_TRUE(global->WaitFor(5s));
  EXPECT_FALSE(manager_->IsRunning("started-1"));
  EXPECT_TRUE(manager_->IsRunning("by-user"));
  EXPECT_TRUE(manager_->IsRunning("no-waiter"));
  EXPECT_EQ(user->Count(), 1);
  // The two tasks left would wait for a stop for ever, and TearDown with them.
  ASSERT_TRUE(manager_->StopAllTasks().has_value());
}

TEST_F(MdbScopedTest, StopReleasesTheWaiterOnceAndTheRunFunctionSeesIt) {
  std::promise<void> stopped;
  auto stoppedFuture = stopped.get_future().share();
  std::atomic<bool> sawStop{false};
  body_ = [&](MdbScopedTask& task) {
    // Held until the test has called StopTask, so what the run sees here is always the state after
    // the stop.
    stoppedFuture.wait();
    sawStop = task.IsCompleted() && task.StopToken().stop_requested();
    task.SetSuccess();
  };
  auto wg = std::make_shared<syncx::WaitGroup>();
  wg->Add(2);  // one for this task, one that nobody else may release
  ASSERT_TRUE(Create("lib", std::nullopt, wg).has_value());
  ASSERT_TRUE(manager_->StopTask("lib").has_value());
  // Down from 2 to 1 while the run function is still blocked: the stop itself releases the waiter,
  // without waiting for the run to end.
  EXPECT_EQ(wg->Count(), 1);
  stopped.set_value();
  ASSERT_TRUE(Eventually([&] { return runs_.load() == 1 && sawStop.load(); }));
  // sawStop is set before SetSuccess is called, so the run may not have got there yet. The pause
  // gives a second release time to show.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(wg->Count(), 1);  // SetSuccess after the stop releases nothing more
  // The first stop also forgot the task, so a second one finds nothing.
  auto missing = manager_->StopTask("lib");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), zelkerror::NotFound.Code);
  EXPECT_EQ(manager_->GetTask("lib").error().Code(), zelkerror::NotFound.Code);
}

TEST_F(MdbScopedTest, StoppingAFinishedTaskReleasesNothing) {
  body_ = [](MdbScopedTask& task) { task.SetSuccess(); };
  auto wg = std::make_shared<syncx::WaitGroup>();
  wg->Add(1);
  ASSERT_TRUE(Create("lib", std::nullopt, wg).has_value());
  ASSERT_TRUE(wg->WaitFor(5s));
  // The finish brought the group to 0. Raised to 1 again, it would show a second release by the
  // stop.
  wg->Add(1);
  ASSERT_TRUE(manager_->StopTask("lib").has_value());
  EXPECT_EQ(wg->Count(), 1);
  EXPECT_TRUE(manager_->ListTasks().empty());
}

TEST_F(MdbScopedTest, AThrowingRunFunctionEndsFailedAndReleasesItsWaiter) {
  body_ = [](MdbScopedTask&) { throw std::runtime_error("scan broke"); };
  auto wg = std::make_shared<syncx::WaitGroup>();
  wg->Add(1);
  ASSERT_TRUE(Create("lib", std::nullopt, wg).has_value());
  ASSERT_TRUE(wg->WaitFor(5s));
  // The exception ends the task as Failed, and like any finished task it can be read by guid until
  // a listing leaves it out.
  EXPECT_EQ(manager_->GetTask("lib")->Status, taskstatus::Failed);
  EXPECT_TRUE(manager_->ListTasks().empty());
  EXPECT_TRUE(Create("lib", std::nullopt, nullptr).has_value());
}

TEST_F(MdbScopedTest, StopAllTasksCancelsAndReleasesEveryWaiter) {
  std::promise<void> gate;
  auto open = gate.get_future().share();
  body_ = [open](MdbScopedTask& task) {
    open.wait();
    task.SetSuccess();
  };
  auto wg = std::make_shared<syncx::WaitGroup>();
  for (const char* lib : {"a", "b", "c"}) {
    wg->Add(1);
    ASSERT_TRUE(Create(lib, std::nullopt, wg).has_value());
  }
  // Returns although all three runs are still held at the gate, so the groups are released by the
  // stop and not by SetSuccess.
  ASSERT_TRUE(manager_->StopAllTasks().has_value());
  EXPECT_TRUE(wg->WaitFor(5s));
  EXPECT_TRUE(manager_->ListTasks().empty());
  gate.set_value();
  // Each run function is still expected to run, whether or not it had begun when the stop came.
  ASSERT_TRUE(Eventually([&] { return runs_.load() == 3; }));
}

TEST_F(MdbScopedTest, ManagerWithoutRunFunctionIsRefused) {
  MdbScopedTaskManager orphan(TaskType("TestTypeWithoutRunFunction"), nullptr);
  // Calls CreateTask directly: the manager is not the fixture's, and no run will follow for
  // TearDown to count.
  auto created = orphan.CreateTask("lib", std::nullopt, nullptr);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Code(), zelkerror::InternalError.Code);
  EXPECT_TRUE(orphan.ListTasks().empty());
  EXPECT_TRUE(orphan.IsMdbScoped());
}

// A task is finished once successes and failures together reach the total: 2 + 1 reaches 3, 2 + 0
// does not, and 5 + 0 passes it and still counts. A total of 0 is finished at once, but a negative
// one is not, although 0 is above -1.
TEST(BaseTaskTest, CheckIfFinishTable) {
  struct Case {
    std::int64_t total, success, failed;
    bool finished;
  } cases[] = {{0, 0, 0, true}, {3, 2, 1, true}, {3, 2, 0, false}, {3, 5, 0, true}, {-1, 0, 0, false}};
  for (const auto& c : cases) {
    BaseTask task({}, "g", TaskType("T"), "g", nullptr, nullptr);
    task.IncreaseTotalCount(c.total);
    task.IncreaseSuccessCount(c.success);
    task.IncreaseFailedCount(c.failed);
    EXPECT_EQ(task.CheckIfFinish(), c.finished) << c.total << "/" << c.success << "/" << c.failed;
  }
}

// A cancelled task is completed whatever else holds. Otherwise it needs a final status and no
// pending user check, so Succeeded with NeedUserCheck set is not completed.
TEST(BaseTaskTest, IsCompletedTable) {
  struct Case {
    bool cancelled, needUserCheck;
    taskstatus::TaskStatus status;
    bool completed;
  } cases[] = {
      {true, true, taskstatus::Running, true},    {false, true, taskstatus::Succeeded, false},
      {false, false, taskstatus::Running, false}, {false, false, taskstatus::Succeeded, true},
      {false, false, taskstatus::Failed, true},   {true, false, taskstatus::Running, true},
  };
  for (const auto& c : cases) {
    BaseTask task({}, "g", TaskType("T"), "g", nullptr, nullptr);
    task.UpdateInfo([&](TaskInfo& info) { info.NeedUserCheck = c.needUserCheck; });
    if (c.status == taskstatus::Succeeded) task.SetSuccess();
    if (c.status == taskstatus::Failed) task.SetFailed("x");
    if (c.cancelled) task.Cancel();
    EXPECT_EQ(task.IsCompleted(), c.completed) << c.cancelled << c.needUserCheck << c.status;
  }
}

TEST(BaseTaskTest, ParentStopReachesTheTask) {
  std::stop_source manager;
  // The task itself is never cancelled here; the stop can reach it only through the parent's
  // token.
  BaseTask task(manager.get_token(), "g", TaskType("T"), "g", nullptr, nullptr);
  EXPECT_FALSE(task.IsCompleted());
  manager.request_stop();
  EXPECT_TRUE(task.IsCompleted());
}

// Creators, stoppers and listers race on a few libraries: every waiter is
// released exactly once, whoever gets there first.
TEST_F(MdbScopedTest, ConcurrencyEveryWaiterReleasedExactlyOnce) {
  // Each run counts 1 of 1, so CheckIfFinish holds and the run ends its own task unless a stop
  // came first.
  body_ = [](MdbScopedTask& task) {
    task.IncreaseTotalCount(1);
    task.IncreaseSuccessCount(1);
    if (task.CheckIfFinish()) task.SetSuccess();
  };
  std::atomic<int> created{0};
  std::vector<std::shared_ptr<syncx::WaitGroup>> waiters;
  std::mutex waitersMu;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 100; ++r) {
        // Library and action both come from t + r, and as 3 and 4 share no factor, twelve
        // successive sums pair every library with every action: 4 creates on lib-1, 6 stops lib-0.
        const std::string lib = "lib-" + std::to_string((t + r) % 3);
        switch ((t + r) % 4) {
          case 0:
          case 1: {
            auto wg = std::make_shared<syncx::WaitGroup>();
            wg->Add(1);
            // Only an accepted task's group is kept. A refused one stays at 1, as no task will
            // release it.
            if (Create(lib, std::nullopt, wg).has_value()) {
              ++created;
              std::lock_guard lock(waitersMu);
              waiters.push_back(wg);
            }
            break;
          }
          case 2:
            (void)manager_->StopTask(lib);
            break;
          default:
            manager_->ListTasks();
            // Needs t + r to leave 3 when divided by 4 while r is a multiple of 20, so only
            // threads 3 and 7 get here, at r = 0, 20, 40, 60 and 80.
            if (r % 20 == 0) (void)manager_->StopAllTasks();
        }
      }
    });
  }
  // Destroying a jthread joins it, so waiters can be read below without its mutex.
  threads.clear();
  EXPECT_GT(created.load(), 0);
  for (auto& wg : waiters) {
    EXPECT_TRUE(wg->WaitFor(5s));
    EXPECT_EQ(wg->Count(), 0);
  }
  ASSERT_TRUE(Eventually([&] { return runs_.load() == created.load(); }));
}

}  // namespace
}  // namespace zelk::task_manager
