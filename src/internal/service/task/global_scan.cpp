/*
 * Runs one background job that creates a scan task for each library and waits until all of them
 * have released a shared wait group, a stop is requested or time runs out. StartScan sets up the
 * run's state under Mu and hands ExecuteGlobalScan to the worker pool; StopAllTasks may end the
 * run at any time. Each run has a number, and the job checks it under Mu before changing shared
 * state, so a late job cannot disturb a newer run. BoundGlobalScan makes the manager reachable for
 * the free functions at the end.
 */
#include "internal/service/task/global_scan.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/model/tasktype/tasktype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/setting/setting.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/storage/library.h"

namespace zelk::task {
namespace {

syncx::Bound<GlobalScanTaskManager> boundScan;

// The time limit as the warning names it: "12 hours" for the shipped one; a
// limit of no whole hours (a test's) in milliseconds.
std::string LimitText(std::chrono::milliseconds limit) {
  // 43200000 ms gives "12 hours", 3600000 ms "1 hour" and 5400000 ms, which is no whole number of
  // hours, "5400000 ms". The test for a positive count sends zero to the millisecond form.
  if (limit.count() > 0 && limit % std::chrono::hours(1) == std::chrono::milliseconds::zero()) {
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(limit).count();
    return fmt::format("{} hour{}", hours, hours == 1 ? "" : "s");
  }
  return fmt::format("{} ms", limit.count());
}

// Set once every library's count is released; the global scan waits on it
// together with its stop and its time limit.
struct AllDone {
  std::mutex mu;
  // The _any variant is needed because its waits can take a stop_token.
  std::condition_variable_any cv;
  bool done = false;      // guarded by mu
  bool finished = false;  // guarded by mu: the global scan stopped waiting
};

}  // namespace

GlobalScanTaskManager::GlobalScanTaskManager(LibraryScans scans, std::chrono::milliseconds timeout)
    : GlobalScopedTaskManager(tasktype::TaskGlobalScan), scans_(std::move(scans)), timeout_(timeout) {}

Expected<std::string> GlobalScanTaskManager::CreateScanTask(const std::string& libraryGuid,
                                                            const std::vector<std::string>& folders,
                                                            task_manager::WaitGroupPtr wg) const {
  // A missing call is turned into an ordinary failure, so ExecuteGlobalScan counts the library as
  // failed and goes on with the next.
  if (!scans_.createScanTask) {
    zlog::Warn("library scan of {} skipped: not installed", libraryGuid);
    return Fail("library scan not installed");
  }
  return scans_.createScanTask(libraryGuid, folders, std::move(wg));
}

// The wait group also serves as the identity of a run: it is the pointer that CreateScanTask
// handed to each scan. StopAllTasks calls this with Mu held, so stopStarted must not call back
// into this manager.
void GlobalScanTaskManager::StopLibraryScans(const task_manager::WaitGroupPtr& started) const {
  if (!scans_.stopStarted) {
    zlog::Info("stop of the library scans skipped: not installed");
    return;
  }
  if (started) scans_.stopStarted(started);
}

model::Result GlobalScanTaskManager::StartScan() {
  std::unique_lock lock(Mu);
  if (isRunning_) return model::NewZelkError(zelkerror::TaskDuplicate.Code, zelkerror::TaskDuplicate.Msg);
  isRunning_ = true;
  // If run 1 is stopped and run 2 started before the job of run 1 ends, that job finds run_ at 2
  // and leaves the state alone.
  const std::uint64_t run = ++run_;
  State.Reset();
  State.StartNewBatch();
  cancel_ = std::make_shared<std::stop_source>();
  auto wg = std::make_shared<syncx::WaitGroup>();
  started_ = wg;
  // The job holds its own reference, so the manager outlives a BoundGlobalScan that ends first.
  // The manager must therefore be owned by a shared_ptr.
  auto self = std::static_pointer_cast<GlobalScanTaskManager>(shared_from_this());
  auto body = [self, run, stop = cancel_->get_token(), wg] { self->ExecuteGlobalScan(run, stop, wg); };
  // Mu is released before the change is announced, since ListTasks takes the same mutex.
  lock.unlock();
  task_manager::TaskListChanged();
  if (!workerpool::WorkerPool().Submit([body] { workerpool::RunGuarded("executeGlobalScan", body); })) {
    zlog::Error("failed to submit global scan: worker pool stopped");
    std::unique_lock again(Mu);
    // Mu was free in between, so a stop and a new start may have replaced this run; only its own
    // state is taken back.
    if (run_ == run) {
      isRunning_ = false;
      started_.reset();
    }
    task_manager::TaskListChanged();
    return model::NewZelkError(zelkerror::InternalError.Code, zelkerror::InternalError.Msg);
  }
  return model::Success(true);
}

bool GlobalScanTaskManager::IsRunning() const {
  std::shared_lock lock(Mu);
  return isRunning_;
}

void GlobalScanTaskManager::CountFailure(std::uint64_t run) {
  std::unique_lock lock(Mu);
  if (isRunning_ && run_ == run) State.IncreaseFailedCount(1);
}

void GlobalScanTaskManager::ExecuteGlobalScan(std::uint64_t run, std::stop_token stop, task_manager::WaitGroupPtr wg) {
  const std::vector<storage::Item> libraries = storage::GetALlMediaDB();
  {
    std::unique_lock lock(Mu);
    if (isRunning_ && run_ == run) State.IncreaseTotalCount(static_cast<std::int64_t>(libraries.size()));
  }

  bool startedAll = true;
  for (const auto& library : libraries) {
    if (stop.stop_requested()) {
      zlog::Info("Global scan cancelled before starting all mdb tasks");
      startedAll = false;
      break;
    }
    const std::vector<std::string> folders = setting::SplitLibraryFolders(library.Path);
    zlog::Info("global scan: processing mdb {}, path: {}", library.Guid, fmt::join(folders, ","));
    // Add comes before the task is created, because the task may call Done on its own thread at
    // once. When creation fails no task will release the count, so it is given back here.
    wg->Add(1);
    if (auto created = CreateScanTask(library.Guid, folders, wg); !created) {
      wg->Done();
      CountFailure(run);
      zlog::Error("Failed to create scan task for {}: {}", library.Guid, created.error().Text());
    }
  }

  bool completed = false;
  if (startedAll) {
    // The counts are released by the scans and data checks on their own
    // threads; one waiting job turns the count reaching zero into a signal.
    // It ends with the global scan even when the count never drops.
    auto allDone = std::make_shared<AllDone>();
    (void)workerpool::WorkerPool().Submit([wg, allDone] {
      // The one-second limit lets the job look at finished regularly; after a stop or timeout it
      // leaves within about a second instead of holding a pool thread.
      while (!wg->WaitFor(std::chrono::seconds(1))) {
        std::lock_guard lock(allDone->mu);
        if (allDone->finished) return;
      }
      std::lock_guard lock(allDone->mu);
      allDone->done = true;
      allDone->cv.notify_all();
    });
    // The clock starts after the last scan task was created, so the time spent creating them does
    // not count. A steady clock keeps changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::unique_lock lock(allDone->mu);
    // Returns the value of done, so a finished count wins even if a stop or the deadline arrives
    // at the same moment. False means one of those two, told apart below.
    const bool signalled = allDone->cv.wait_until(lock, stop, deadline, [&] { return allDone->done; });
    allDone->finished = true;
    lock.unlock();
    if (signalled) {
      zlog::Info("All scan tasks completed");
      completed = true;
    } else if (stop.stop_requested()) {
      // The library scans are not stopped here, because StopAllTasks, which requested the stop,
      // does that itself. After a timeout nobody else would.
      zlog::Info("Global scan cancelled by context");
    } else {
      zlog::Warn("Global scan timed out after {}", LimitText(timeout_));
      StopLibraryScans(wg);
    }
  }

  std::unique_lock lock(Mu);
  if (!isRunning_ || run_ != run) return;  // stopped (or replaced) meanwhile
  isRunning_ = false;
  cancel_.reset();
  started_.reset();
  if (completed) {
    const auto info = State.CreateTaskInfo(taskType);
    // Whatever has not failed becomes a success: with 5 libraries, 1 failure and no successes yet,
    // 5 - 0 - 1 = 4 are added.
    State.IncreaseSuccessCount(info.TotalCount - info.SuccessCount - info.FailedCount);
    zlog::Info("Global scan completed successfully");
  }
  lock.unlock();
  task_manager::TaskListChanged();
}

std::vector<task_manager::TaskInfo> GlobalScanTaskManager::ListTasks() {
  std::shared_lock lock(Mu);
  if (!isRunning_) return {};
  return {State.CreateTaskInfo(taskType)};
}

Status GlobalScanTaskManager::StopAllTasks() {
  std::unique_lock lock(Mu);
  if (!isRunning_) return {};
  // Wakes the job if it is waiting. Its last step needs Mu, so it runs only after this method has
  // cleared isRunning_, and then returns without announcing the change a second time.
  if (cancel_) cancel_->request_stop();
  cancel_.reset();
  StopLibraryScans(std::exchange(started_, nullptr));
  isRunning_ = false;
  State.Reset();
  lock.unlock();
  task_manager::TaskListChanged();
  zlog::Info("Global scan task manager stopped all tasks");
  return {};
}

// At most one global scan runs at a time, so the guid is not needed to find it.
Status GlobalScanTaskManager::StopTask(const std::string& /*guid*/) {
  return StopAllTasks();
}

BoundGlobalScan::BoundGlobalScan(LibraryScans scans, task_manager::GlobalManager* registry,
                                 std::chrono::milliseconds timeout)
    : registry_(registry),
      manager_(std::make_shared<GlobalScanTaskManager>(std::move(scans), timeout)),
      binding_(boundScan, *manager_) {
  if (registry_ != nullptr) registry_->RegisterTaskManager(tasktype::TaskGlobalScan, manager_);
}

BoundGlobalScan::~BoundGlobalScan() {
  // Taken out of the registry first, then stopped. The members go in reverse order after that, so
  // binding_ ends before manager_ gives up the object it refers to.
  if (registry_ != nullptr) registry_->UnregisterTaskManager(tasktype::TaskGlobalScan, manager_.get());
  (void)manager_->StopAllTasks();
}

model::Result StartGlobalScan() {
  GlobalScanTaskManager* manager = boundScan.Get();
  if (manager == nullptr) return model::NewZelkError(zelkerror::InternalError.Code, zelkerror::InternalError.Msg);
  return manager->StartScan();
}

std::shared_ptr<GlobalScanTaskManager> GlobalScanManager() {
  GlobalScanTaskManager* manager = boundScan.Get();
  // Turns the bound raw pointer into shared ownership, so a caller can keep using the manager
  // after its BoundGlobalScan has ended.
  return manager == nullptr ? nullptr : std::static_pointer_cast<GlobalScanTaskManager>(manager->shared_from_this());
}

}  // namespace zelk::task
