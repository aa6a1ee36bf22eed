/*
 * Tests the batch state, the batch manager's queue and the registry functions over both kinds of
 * manager. Time comes from a fake clock where stamps are compared. Pool jobs block on a shared
 * future, so a test can look at the counts while work is known to be unfinished, then open the
 * gate and poll until the jobs are through. The last test uses hooks inside the managers' listings
 * to force one particular interleaving.
 */
#include "internal/service/task_manager/global_scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/task_manager/mdb_scoped.h"
#include "support/eventually.h"

namespace zelk::task_manager {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

GlobalTaskRequest Request(std::string guid) {
  return GlobalTaskRequest{std::move(guid), 0, {}};
}

// A batch manager whose requests wait for the test's gate; "bad" throws.
class GatedManager : public GlobalScopedTaskManager {
 public:
  // Each job of the manager waits on the same shared future, so one set_value lets them all go.
  explicit GatedManager(std::shared_future<void> gate)
      : GlobalScopedTaskManager(TaskType("TestGlobalTask")), gate_(std::move(gate)) {}
  std::atomic<int> started{0};

 protected:
  void ProcessRequest(const GlobalTaskRequest& request) override {
    // Raised before the wait, which tells a test that the job is inside its work and not just
    // submitted.
    ++started;
    gate_.wait();
    if (request.Guid == "bad") throw std::runtime_error("broken request");
  }

 private:
  std::shared_future<void> gate_;
};

class GlobalScopedTest : public ::testing::Test {
 protected:
  void SetUp() override { clockBinding_.emplace(clock::BindClock(clock_)); }
  void TearDown() override { clockBinding_.reset(); }
  // Declared before the binding, so the clock outlives it even if TearDown did not reset it.
  clock::FakeClock clock_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
};

TEST_F(GlobalScopedTest, BatchStateLifecycle) {
  GlobalTaskState state;
  const TaskType type("TaskGlobalScan");
  auto idle = state.CreateTaskInfo(type);
  EXPECT_EQ(idle.Guid, "TaskGlobalScan");
  EXPECT_EQ(idle.Status, taskstatus::Succeeded);
  EXPECT_TRUE(idle.Cancellable);

  state.StartNewBatch();
  const auto start = clock::NowMillis();
  state.IncreaseTotalCount(5);
  clock_.Advance(10s);
  state.StartNewBatch();  // a batch is counting: the start stays
  // Four of five leave the end time at 0; the fifth stamps it, ten seconds after the start.
  state.IncreaseSuccessCount(4);
  EXPECT_EQ(state.CreateTaskInfo(type).EndTime, 0);
  state.IncreaseSuccessCount(1);
  auto done = state.CreateTaskInfo(type);
  EXPECT_EQ(done.Status, taskstatus::Running);  // until Reset
  EXPECT_EQ(done.StartTime, start);
  EXPECT_EQ(done.EndTime, clock::NowMillis());
  EXPECT_EQ(done.SuccessCount, 5);

  // Moves the time on so that a kept end stamp differs from a fresh one.
  clock_.Advance(10s);
  state.Reset();
  auto reset = state.CreateTaskInfo(type);
  EXPECT_EQ(reset.Status, taskstatus::Succeeded);
  EXPECT_EQ(reset.TotalCount, 0);
  EXPECT_EQ(reset.EndTime, done.EndTime);  // already stamped: kept

  // Reset brought the total to 0, so this call clears the old end time, and the following Reset
  // has an unset one to stamp.
  state.StartNewBatch();
  EXPECT_EQ(state.CreateTaskInfo(type).EndTime, 0);
  state.Reset();
  EXPECT_EQ(state.CreateTaskInfo(type).EndTime, clock::NowMillis());  // unset: stamped now
}

TEST_F(GlobalScopedTest, QueueRefusesBadAndDuplicateRequestsAndRespectsRoom) {
  std::promise<void> gate;
  auto manager = std::make_shared<GatedManager>(gate.get_future().share());
  EXPECT_EQ(manager->CreateTask(std::nullopt).error().Code(), zelkerror::InvalidParams.Code);
  EXPECT_EQ(manager->CreateTask(Request("")).error().Code(), zelkerror::InvalidParams.Code);
  // The queue is a map and hands out its smallest key first, so the order is a, b, bad, c.
  for (const char* guid : {"a", "b", "c", "bad"}) ASSERT_TRUE(manager->CreateTask(Request(guid)).has_value());
  EXPECT_EQ(manager->CreateTask(Request("a")).error().Code(), zelkerror::TaskDuplicate.Code);  // queued

  // Starts a and b, which then block on the gate; bad and c stay queued.
  manager->ProcessTasks(2);
  EXPECT_EQ(manager->RunningCount(), 2u);
  manager->ProcessTasks(2);  // no room left
  EXPECT_EQ(manager->RunningCount(), 2u);
  EXPECT_EQ(manager->CreateTask(Request("a")).error().Code(), zelkerror::TaskDuplicate.Code);  // running
  auto info = manager->GetTask("any guid");
  ASSERT_TRUE(info.has_value());
  // The four accepted requests count whether queued or running; the refused ones do not.
  EXPECT_EQ(info->TotalCount, 4);
  EXPECT_EQ(info->Status, taskstatus::Running);

  gate.set_value();
  ASSERT_TRUE(Eventually([&] { return manager->RunningCount() == 0; }));
  // Room for ten takes both remaining requests. The gate is already open, so they run straight
  // through.
  manager->ProcessTasks(10);
  // A job leaves the running set and books its result under one hold of the manager's lock, so
  // once the set is seen empty the counts are final.
  ASSERT_TRUE(Eventually([&] { return manager->RunningCount() == 0 && manager->QueuedCount() == 0; }));
  auto listed = manager->ListTasks();
  ASSERT_EQ(listed.size(), 1u);
  // a, b and c succeed; bad throws and becomes the one failure.
  EXPECT_EQ(listed[0].SuccessCount, 3);
  EXPECT_EQ(listed[0].FailedCount, 1);
  EXPECT_GT(listed[0].EndTime, 0);
  EXPECT_FALSE(manager->IsMdbScoped());
}

TEST_F(GlobalScopedTest, StopResetsTheBatchAndStragglersDoNotCount) {
  std::promise<void> gate;
  auto manager = std::make_shared<GatedManager>(gate.get_future().share());
  ASSERT_TRUE(manager->CreateTask(Request("a")).has_value());
  ASSERT_TRUE(manager->CreateTask(Request("b")).has_value());
  // Takes a and leaves b queued, so the stop below meets one request of each kind.
  manager->ProcessTasks(1);
  // Without this wait the stop could come before the job has entered its work.
  ASSERT_TRUE(Eventually([&] { return manager->started.load() == 1; }));
  ASSERT_TRUE(manager->StopTask("whatever").has_value());
  EXPECT_EQ(manager->QueuedCount(), 0u);
  // The set is empty although the job for a still waits on the gate.
  EXPECT_EQ(manager->RunningCount(), 0u);
  gate.set_value();
  std::this_thread::sleep_for(5ms);
  // The job owns a pointer to the manager. A count of one means that it has been destroyed, so a
  // late success would show in the record by now.
  ASSERT_TRUE(Eventually([&] { return manager.use_count() == 1; }));  // the job has ended
  auto info = manager->ListTasks().at(0);
  EXPECT_EQ(info.TotalCount, 0);
  EXPECT_EQ(info.SuccessCount, 0);
  EXPECT_EQ(info.Status, taskstatus::Succeeded);
}

// The registry, over one library-scoped and one batch manager.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run function blocks until TearDown opens the gate, so library tasks stay running for the
    // whole test body and listing does not drop them as completed.
    scans_ = std::make_shared<MdbScopedTaskManager>(scanType_, [this](std::shared_ptr<MdbScopedTask> task) {
      gate_.wait();
      task->SetSuccess();
      ++finished_;
    });
    batch_ = std::make_shared<GlobalScopedTaskManager>(TaskType("TestRegistryBatch"));
    registry_.Get().RegisterTaskManager(scanType_, scans_);
    registry_.Get().RegisterTaskManager(TaskType("TestRegistryBatch"), batch_);
  }
  void TearDown() override {
    // Opened before the wait, since no run function can finish while the gate is closed.
    open_.set_value();
    // The run functions use members of this fixture, so all of them must have ended before it is
    // destroyed. For this, each test sets created_ to the number of library tasks it started.
    EXPECT_TRUE(Eventually([&] { return finished_.load() == created_; }));
  }

  zelkcache::BoundProcessCache cache_;
  const TaskType scanType_{"TestRegistryScan"};
  std::promise<void> open_;
  // Initialised from open_, which therefore has to be declared first.
  std::shared_future<void> gate_ = open_.get_future().share();
  std::atomic<int> finished_{0};
  int created_ = 0;
  std::shared_ptr<MdbScopedTaskManager> scans_;
  std::shared_ptr<GlobalScopedTaskManager> batch_;
  BoundTaskRegistry registry_;
};

TEST_F(RegistryTest, UnknownTypesAreNotFoundAndDetailsAreUnsupported) {
  const TaskType unknown("TaskProgressThumb");
  EXPECT_EQ(GetTask(unknown, "g").error().Code(), zelkerror::NotFound.Code);
  EXPECT_EQ(StopTask(unknown, "g").error().Code(), zelkerror::NotFound.Code);
  EXPECT_EQ(GetTaskDetailList(unknown, "g", 1, 10).error().Code(), zelkerror::NotFound.Code);
  // This type is registered, so the answer is an internal error and not the not-found of an
  // unknown type.
  EXPECT_EQ(GetTaskDetailList(scanType_, "g", 1, 10).error().Code(), zelkerror::InternalError.Code);
}

// A registry reached through the package functions only while it is bound;
// without one nothing is listed and every type is unknown.
TEST_F(RegistryTest, TheFunctionsReachTheBoundRegistryOnly) {
  ASSERT_TRUE(scans_->CreateTask("lib-1", std::nullopt, nullptr).has_value());
  created_ = 1;
  EXPECT_EQ(TaskRegistry(), &registry_.Get());
  {
    // Takes the place of the fixture's registry until the end of this block and has no managers of
    // its own, so the running task cannot be reached through it.
    BoundTaskRegistry inner;
    EXPECT_EQ(TaskRegistry(), &inner.Get());
    EXPECT_TRUE(ListAllTask().empty());
    EXPECT_EQ(GetTask(scanType_, "lib-1").error().Code(), zelkerror::NotFound.Code);
  }
  // The batch manager contributes its record even with no request queued.
  EXPECT_EQ(ListAllTask().size(), 2u);  // the library task and the batch record
  EXPECT_EQ(GetTask(scanType_, "lib-1")->Guid, "lib-1");
}

TEST_F(RegistryTest, ListsGetsAndStopsThroughTheManagers) {
  ASSERT_TRUE(scans_->CreateTask("lib-1", std::nullopt, nullptr).has_value());
  ASSERT_TRUE(scans_->CreateTask("lib-2", std::nullopt, nullptr).has_value());
  created_ = 2;
  // ProcessTasks is not called, so x stays queued; it still makes the total 1 below.
  ASSERT_TRUE(batch_->CreateTask(Request("x")).has_value());

  auto all = ListAllTask();
  EXPECT_EQ(all.size(), 3u);  // two library tasks and the batch record
  EXPECT_EQ(GetTask(scanType_, "lib-1")->Guid, "lib-1");
  EXPECT_EQ(GetTask(TaskType("TestRegistryBatch"), "?")->TotalCount, 1);

  // Read after the creations, which change the version themselves. With the gate closed no task
  // can finish, so what changes it from here on is the stop.
  const auto version = TaskListVersion();
  auto failed = StopTask(scanType_, "no-such-lib");
  EXPECT_EQ(failed.error().Code(), zelkerror::NotFound.Code);
  EXPECT_EQ(TaskListVersion(), version);  // unchanged on failure
  // The stopped task's run function still waits on the gate and finishes in TearDown, so created_
  // stays 2.
  ASSERT_TRUE(StopTask(scanType_, "lib-1").has_value());
  EXPECT_NE(TaskListVersion(), version);
  EXPECT_EQ(scans_->ListTasks().size(), 1u);
}

// A manager listing the guids the test sets, each as a running task; the
// test's one-shot hooks run on its next listing before and after it reads them.
class HookedManager final : public TaskManager {
 public:
  explicit HookedManager(TaskType type) : type_(std::move(type)) {}

  void Set(std::vector<std::string> guids) {
    std::lock_guard lock(mu_);
    guids_ = std::move(guids);
  }
  void OnNextListing(std::function<void()> beforeRead, std::function<void()> afterRead) {
    std::lock_guard lock(mu_);
    beforeRead_ = std::move(beforeRead);
    afterRead_ = std::move(afterRead);
  }

  Expected<TaskInfo> GetTask(const std::string&) override { return Fail(zelkerror::NotFound); }
  bool IsMdbScoped() const override { return true; }
  std::vector<TaskInfo> ListTasks() override {
    std::function<void()> before, after;
    {
      std::lock_guard lock(mu_);
      // Taking the hooks out under the lock makes them run once; a repeated listing finds none.
      before = std::exchange(beforeRead_, {});
      after = std::exchange(afterRead_, {});
    }
    // Called without the lock, because a hook may call Set, which locks the same mutex.
    if (before) before();
    std::vector<TaskInfo> tasks;
    {
      std::lock_guard lock(mu_);
      // The guid also serves as the ancestor, which is how the test recognises the library.
      for (const auto& guid : guids_) tasks.push_back(CreateBaseTaskInfo(guid, type_, guid, {}));
    }
    if (after) after();
    return tasks;
  }
  Status StopAllTasks() override { return {}; }
  Status StopTask(const std::string&) override { return {}; }

 private:
  const TaskType type_;
  std::mutex mu_;
  std::vector<std::string> guids_;                // guarded by mu_
  std::function<void()> beforeRead_, afterRead_;  // guarded by mu_
};

// A scan hands over to its data check (the check listed first, then the scan
// marked done) between the reading of the checks and that of the scans: the
// listing shows the library busy all the same, never idle.
TEST(RegistryConcurrency, AHandOverBetweenManagersIsNeverListedAsNeitherSide) {
  BoundTaskRegistry registry;
  auto scans = std::make_shared<HookedManager>(TaskType("TestScan"));
  auto checks = std::make_shared<HookedManager>(TaskType("TestCheck"));
  registry.Get().RegisterTaskManager(TaskType("TestScan"), scans);
  registry.Get().RegisterTaskManager(TaskType("TestCheck"), checks);
  scans->Set({"lib"});
  std::promise<void> handOver;
  std::shared_future<void> handedOver = handOver.get_future().share();
  // Runs after this listing has read its empty set, so the first reading of the checks misses the
  // new one. The check is set before the scan is cleared, so one side holds the library at each
  // moment.
  checks->OnNextListing({}, [&] {
    checks->Set({"lib"});
    TaskListChanged();
    scans->Set({});
    TaskListChanged();
    // Comes last, so the waiting scan listing reads its guids only after they were cleared.
    handOver.set_value();
  });
  // Both first readings thus come out empty.
  scans->OnNextListing([handedOver] { handedOver.wait(); }, {});
  const auto listed = ListAllTask();
  // The hooks are spent by then, so this one record can only come from a further reading of the
  // checks.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Type, TaskType("TestCheck"));
  EXPECT_EQ(listed[0].Ancestor, "lib");
}

}  // namespace
}  // namespace zelk::task_manager
