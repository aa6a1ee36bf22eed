// The task registry: one manager per kind of background task, through which
// the API lists, reads and stops tasks. Nothing is stored; a restart forgets
// every task.
//
// Managers are registered during process initialisation, before start-up;
// registering later is safe but unusual.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/model/model.h"

namespace zelk::task_manager {

// Every manager of the registry. Implementations are thread-safe.
class TaskManager {
 public:
  virtual ~TaskManager() = default;
  virtual Expected<model::TaskInfo> GetTask(const std::string& guid) = 0;
  virtual bool IsMdbScoped() const = 0;
  virtual std::vector<model::TaskInfo> ListTasks() = 0;
  // Stops and forgets every task.
  virtual Status StopAllTasks() = 0;
  // Stops and forgets one task.
  virtual Status StopTask(const std::string& guid) = 0;
};

// A manager that can also page through the details of a task.
class TaskDetailManager : public TaskManager {
 public:
  virtual Expected<std::vector<model::Json>> GetTaskDetailList(const std::string& guid, std::int64_t page,
                                                               std::int64_t pageSize) = 0;
};

// The registry record (one process-wide instance, TaskRegistry()).
class GlobalManager {
 public:
  GlobalManager() = default;
  GlobalManager(const GlobalManager&) = delete;
  GlobalManager& operator=(const GlobalManager&) = delete;

  // Files `manager` under `type`, replacing any earlier one.
  void RegisterTaskManager(const tasktype::TaskType& type, std::shared_ptr<TaskManager> manager);
  // Takes `manager` out of the registry when it is the one filed under
  // `type` (its owner stops it), leaving a later registration alone.
  void UnregisterTaskManager(const tasktype::TaskType& type, const TaskManager* manager);
  // The tasks of every manager, in no fixed order.
  std::vector<model::TaskInfo> ListAllTask();
  // -6 "Not Found" for a type without a manager. On success the task list
  // counts as changed (TaskListChanged).
  Status StopTask(const tasktype::TaskType& type, const std::string& guid);
  Expected<model::TaskInfo> GetTask(const tasktype::TaskType& type, const std::string& guid);
  // -6 for a type without a manager, -4 for a manager without details.
  Expected<std::vector<model::Json>> GetTaskDetailList(const tasktype::TaskType& type, const std::string& guid,
                                                       std::int64_t page, std::int64_t pageSize);

 private:
  mutable std::shared_mutex mu_;
  std::map<tasktype::TaskType, std::shared_ptr<TaskManager>> managers_;  // guarded by mu_
};

// A number that moves on whenever a task is created, finishes or is stopped,
// or a batch starts or ends: a copy of the task list made at one version is
// stale once the version moved, so a cached list never hides a new task.
std::uint64_t TaskListVersion();
void TaskListChanged();

// The process-wide registry (never destroyed).
GlobalManager& TaskRegistry();

// GetTaskDetailList on the process-wide registry.
Expected<std::vector<model::Json>> GetTaskDetailList(const tasktype::TaskType& type, const std::string& guid,
                                                     std::int64_t page, std::int64_t pageSize);

}  // namespace zelk::task_manager
