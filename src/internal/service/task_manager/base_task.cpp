/*
 * Keeps one task's listing record and brings the task to its end. Counts, status and end time
 * change under the task's own lock, and the completion counter is released under it too, by
 * whichever comes first, finishing or cancelling. The list-changed signal goes out after that lock
 * is dropped. Cancelling leaves the status untouched, so a stopped task is recognised by its
 * scope.
 */
#include "internal/service/task_manager/base_task.h"

#include <mutex>
#include <utility>

#include "infra/clock/clock.h"
#include "internal/service/task_manager/task_manager.h"

namespace zelk::task_manager {

TaskInfo CreateBaseTaskInfo(std::string guid, TaskType type, std::string ancestor, Json description) {
  TaskInfo info;
  info.Guid = std::move(guid);
  info.Type = std::move(type);
  info.Ancestor = std::move(ancestor);
  info.Description = std::move(description);
  info.Status = taskstatus::Running;
  info.Cancellable = true;
  info.StartTime = clock::NowMillis();
  return info;
}

// guid_ is declared before info_ and so copies the guid before the record's initialiser moves it
// away.
BaseTask::BaseTask(std::stop_token parent, std::string guid, TaskType type, std::string ancestor, WaitGroupPtr wg,
                   Json description)
    : guid_(guid),
      scope_(std::move(parent)),
      info_(CreateBaseTaskInfo(std::move(guid), std::move(type), std::move(ancestor), std::move(description))),
      wg_(std::move(wg)) {}

void BaseTask::SetSuccess() {
  Finish(taskstatus::Succeeded);
}

void BaseTask::SetFailed(std::string_view /*reason*/) {
  Finish(taskstatus::Failed);
}

void BaseTask::Finish(taskstatus::TaskStatus status) {
  {
    std::unique_lock lock(mu_);
    info_.Status = status;
    info_.EndTime = clock::NowMillis();
    ReleaseWaiterLocked();
  }
  TaskListChanged();
}

void BaseTask::ReleaseWaiterLocked() {
  // A run function may still report its end after Cancel; isDone_ keeps that second release from
  // lowering the counter twice.
  if (wg_ && !isDone_) {
    wg_->Done();
    isDone_ = true;
  }
}

void BaseTask::Cancel() {
  scope_.Cancel();
  {
    std::unique_lock lock(mu_);
    ReleaseWaiterLocked();
  }
  TaskListChanged();
}

taskstatus::TaskStatus BaseTask::Status() const {
  std::shared_lock lock(mu_);
  return info_.Status;
}

void BaseTask::IncreaseTotalCount(std::int64_t n) {
  std::unique_lock lock(mu_);
  info_.TotalCount += n;
}

void BaseTask::IncreaseSuccessCount(std::int64_t n) {
  std::unique_lock lock(mu_);
  info_.SuccessCount += n;
}

void BaseTask::IncreaseFailedCount(std::int64_t n) {
  std::unique_lock lock(mu_);
  info_.FailedCount += n;
}

bool BaseTask::CheckIfFinish() const {
  std::shared_lock lock(mu_);
  if (info_.TotalCount == 0) return true;
  // With a total of 3, two successes and one failure give 3 >= 3, so true; a negative total gives
  // false.
  return info_.TotalCount > 0 && info_.SuccessCount + info_.FailedCount >= info_.TotalCount;
}

bool BaseTask::IsCompleted() const {
  // Asked first because Cancel leaves the status at Running.
  if (scope_.Cancelled()) return true;
  std::shared_lock lock(mu_);
  if (info_.NeedUserCheck) return false;
  return info_.Status < taskstatus::Running;
}

TaskInfo BaseTask::CopyTaskInfo() const {
  std::shared_lock lock(mu_);
  return info_;
}

}  // namespace zelk::task_manager
