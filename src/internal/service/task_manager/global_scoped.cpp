/*
 * Works off a queue of requests on the worker pool while showing the whole batch as one listing
 * record. CreateTask adds a request to the total and to the queue, ProcessTasks moves it to the
 * running set and submits a job, and the job books the result as a success or failure. The
 * manager's lock covers the queue and the running set, and the batch state takes its own lock
 * inside it. Stopping empties both sets, which is how a late job finds out that it no longer
 * counts.
 */
#include "internal/service/task_manager/global_scoped.h"

#include <mutex>
#include <utility>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/task_manager/task_manager.h"

namespace zelk::task_manager {

void GlobalTaskState::Reset() {
  bool wasRunning = false;
  {
    std::unique_lock lock(mu_);
    // A batch that reached its total keeps the end time it got then; one cut short ends now.
    if (LastEndTime == 0) LastEndTime = clock::NowMillis();
    wasRunning = TotalCount > 0;
    TotalCount = 0;
    SuccessCount = 0;
    FailedCount = 0;
  }
  if (wasRunning) TaskListChanged();
}

void GlobalTaskState::StartNewBatch() {
  std::unique_lock lock(mu_);
  if (TotalCount == 0) {
    LastStartTime = clock::NowMillis();
    LastEndTime = 0;
  }
}

void GlobalTaskState::IncreaseTotalCount(std::int64_t n) {
  bool turned = false;
  {
    std::unique_lock lock(mu_);
    // Compares the running state before and after: 0 to 1 or 1 to 0 signals a change, 1 to 2 does
    // not.
    turned = (TotalCount > 0) != (TotalCount + n > 0);
    TotalCount += n;
  }
  // The batch starts or stops showing as running.
  if (turned) TaskListChanged();
}

void GlobalTaskState::IncreaseSuccessCount(std::int64_t n) {
  std::unique_lock lock(mu_);
  SuccessCount += n;
  StampEndIfDoneLocked();
}

void GlobalTaskState::IncreaseFailedCount(std::int64_t n) {
  std::unique_lock lock(mu_);
  FailedCount += n;
  StampEndIfDoneLocked();
}

void GlobalTaskState::StampEndIfDoneLocked() {
  // With a total of 4, three successes and one failure stamp the end; a count added after that
  // moves the stamp on.
  if (TotalCount > 0 && SuccessCount + FailedCount >= TotalCount) LastEndTime = clock::NowMillis();
}

TaskInfo GlobalTaskState::CreateTaskInfo(const TaskType& type) const {
  std::shared_lock lock(mu_);
  TaskInfo info;
  info.Guid = type.Name();
  info.Type = type;
  // Depends on the total alone, so a batch with all its results in still shows as running until
  // Reset or a negative increase brings the total to 0.
  info.Status = TotalCount > 0 ? taskstatus::Running : taskstatus::Succeeded;
  info.TotalCount = TotalCount;
  info.SuccessCount = SuccessCount;
  info.FailedCount = FailedCount;
  info.StartTime = LastStartTime;
  info.EndTime = LastEndTime;
  info.Cancellable = true;
  return info;
}

GlobalScopedTaskManager::GlobalScopedTaskManager(TaskType type) : BaseTaskManager(std::move(type), false) {}

Status GlobalScopedTaskManager::CreateTask(std::optional<GlobalTaskRequest> request) {
  if (!request || request->Guid.empty()) return Fail(zelkerror::InvalidParams);
  std::unique_lock lock(Mu);
  const std::string guid = request->Guid;
  if (taskList.contains(guid) || running.contains(guid)) return Fail(zelkerror::TaskDuplicate);
  // Has to come before the total is raised: a new start is stamped only while the total is still
  // 0.
  State.StartNewBatch();
  State.IncreaseTotalCount(1);
  taskList.emplace(guid, std::move(*request));
  zlog::Info("global task {} added to queue", guid);
  return {};
}

void GlobalScopedTaskManager::ProcessTasks(std::int64_t n) {
  std::vector<GlobalTaskRequest> started;
  {
    std::unique_lock lock(Mu);
    // With n = 2 and one request running there is room for one more; when more than n are running
    // the value is negative and the loop starts nothing.
    std::int64_t room = n - static_cast<std::int64_t>(running.size());
    while (room > 0 && !taskList.empty()) {
      auto node = taskList.extract(taskList.begin());
      // The job gets its own copy, so StopAllTasks can clear the running set while the job still
      // reads its request.
      started.push_back(node.mapped());
      running.insert(std::move(node));
      --room;
    }
  }
  // Submitted after the lock is released: the pool never blocks, but a job
  // must not find the manager's lock held by its own submitter for longer
  // than the bookkeeping takes.
  auto self = shared_from_this();
  for (auto& request : started) {
    // The captured pointer keeps the manager alive until the job ends. Submit is given a copy of
    // the job, so a refused one can still be run here on the caller's thread, and its request does
    // not stay in the running set.
    auto job = [self, request = std::move(request)] { self->RunRequest(request); };
    if (!workerpool::WorkerPool().Submit(job)) job();
  }
}

void GlobalScopedTaskManager::RunRequest(const GlobalTaskRequest& request) {
  zlog::Info("processing global task {}", request.Guid);
  std::string failure;
  bool ok = true;
  // An exception must not skip the bookkeeping below, or the request would stay in the running set
  // and take up room for good.
  try {
    ProcessRequest(request);
  } catch (...) {
    ok = false;
    failure = workerpool::DescribeCurrentException();
  }
  if (!ok) zlog::Error("global task {} panicked: {}", request.Guid, failure);
  std::unique_lock lock(Mu);
  // A stop in between reset the batch; the straggler is not counted into
  // the next one.
  if (running.erase(request.Guid) == 0) return;
  if (ok) {
    State.IncreaseSuccessCount(1);
    zlog::Info("global task {} completed with success={}", request.Guid, true);
  } else {
    State.IncreaseFailedCount(1);
  }
}

void GlobalScopedTaskManager::ProcessRequest(const GlobalTaskRequest& /*request*/) {}

Expected<TaskInfo> GlobalScopedTaskManager::GetTask(const std::string& /*guid*/) {
  std::shared_lock lock(Mu);
  return State.CreateTaskInfo(taskType);
}

std::vector<TaskInfo> GlobalScopedTaskManager::ListTasks() {
  std::shared_lock lock(Mu);
  return {State.CreateTaskInfo(taskType)};
}

Status GlobalScopedTaskManager::StopAllTasks() {
  // Held across the reset and both clears, so no request can be queued or counted between them.
  std::unique_lock lock(Mu);
  State.Reset();
  taskList.clear();
  running.clear();
  zlog::Info("all global tasks stopped for type {}", taskType.Name());
  return {};
}

Status GlobalScopedTaskManager::StopTask(const std::string& /*guid*/) {
  return StopAllTasks();
}

std::size_t GlobalScopedTaskManager::QueuedCount() const {
  std::shared_lock lock(Mu);
  return taskList.size();
}

std::size_t GlobalScopedTaskManager::RunningCount() const {
  std::shared_lock lock(Mu);
  return running.size();
}

}  // namespace zelk::task_manager
