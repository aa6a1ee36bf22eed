// The parts every task manager and library task share.
//
// Lock order, everywhere: registry lock -> manager lock (Mu) -> task lock or
// batch-state lock. Never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/syncx/cancel_scope.h"
#include "infra/syncx/wait_group.h"
#include "internal/model/model.h"

namespace zelk::task_manager {

using model::Json;
using model::TaskInfo;
using tasktype::TaskType;

// The completion counter a task's creator may wait on: the creator adds 1
// before CreateTask, the task releases it exactly once.
using WaitGroupPtr = std::shared_ptr<syncx::WaitGroup>;

// A fresh listing record: running (status 2), cancellable, started now.
TaskInfo CreateBaseTaskInfo(std::string guid, TaskType type, std::string ancestor, Json description);

// One running or finished task of a library-scoped manager. Thread-safe.
class BaseTask {
 public:
  // The task's own stop scope follows `parent` (its manager's).
  BaseTask(std::stop_token parent, std::string guid, TaskType type, std::string ancestor, WaitGroupPtr wg,
           Json description);
  BaseTask(const BaseTask&) = delete;
  BaseTask& operator=(const BaseTask&) = delete;
  virtual ~BaseTask() = default;

  // Status 1 (or 0), end time now, and the completion counter released if
  // nothing released it yet.
  void SetSuccess();
  void SetFailed(std::string_view reason);

  void IncreaseTotalCount(std::int64_t n);
  void IncreaseSuccessCount(std::int64_t n);
  void IncreaseFailedCount(std::int64_t n);

  // True when the total is 0, or when successes and failures reach a
  // positive total.
  bool CheckIfFinish() const;
  // True once stopped; otherwise false while the user has to check
  // something; otherwise true once the status is final (below 2).
  bool IsCompleted() const;
  TaskInfo CopyTaskInfo() const;

  // Changes fields of the listing record (need_user_check, waiting_async,
  // description ...) under the task's lock. `f` must not call back into the task.
  template <typename F>
  void UpdateInfo(F&& f) {
    std::unique_lock lock(mu_);
    f(info_);
  }

  // The creator's completion counter, or null; set once at construction.
  const WaitGroupPtr& Waiter() const { return wg_; }
  // Run functions watch this to notice a stop.
  std::stop_token StopToken() const { return scope_.Token(); }
  const std::string& Guid() const { return guid_; }

  // Stops the task (its token) and releases its completion counter if it
  // is still unreleased. Used by the managers' StopTask and StopAllTasks.
  void Cancel();
  taskstatus::TaskStatus Status() const;

 private:
  void Finish(taskstatus::TaskStatus status);
  // Requires mu_ held for writing.
  void ReleaseWaiterLocked();

  const std::string guid_;
  syncx::CancelScope scope_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  TaskInfo info_;
  bool isDone_ = false;  // the counter has been released
  const WaitGroupPtr wg_;
};

// The common part of both manager templates.
class BaseTaskManager {
 public:
  BaseTaskManager(TaskType type, bool mdbScope) : taskType(std::move(type)), mdbScope(mdbScope) {}
  BaseTaskManager(const BaseTaskManager&) = delete;
  BaseTaskManager& operator=(const BaseTaskManager&) = delete;

  const TaskType& Type() const { return taskType; }

 protected:
  // Guards the manager's task list, queue and batch bookkeeping.
  mutable std::shared_mutex Mu;
  const TaskType taskType;
  // Parent of every task's stop scope.
  syncx::CancelScope Ctx;
  const bool mdbScope;
};

}  // namespace zelk::task_manager
