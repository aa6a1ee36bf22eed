// The task registry: one manager per kind of background task, through which
// the API lists, reads and stops tasks. Nothing is stored; a restart forgets
// every task.
//
// The process builds one registry before the managers that file themselves
// in it and binds it for the package functions below (TaskRegistry and the
// forwards after it); a test builds and binds its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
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

// The registry record, with the version of its task list.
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
  // The tasks of every manager, in no fixed order, as they all stood at one
  // instant.
  std::vector<model::TaskInfo> ListAllTask();
  // -6 "Not Found" for a type without a manager. On success the task list
  // counts as changed (TaskListChanged).
  Status StopTask(const tasktype::TaskType& type, const std::string& guid);
  Expected<model::TaskInfo> GetTask(const tasktype::TaskType& type, const std::string& guid);
  // -6 for a type without a manager, -4 for a manager without details.
  Expected<std::vector<model::Json>> GetTaskDetailList(const tasktype::TaskType& type, const std::string& guid,
                                                       std::int64_t page, std::int64_t pageSize);

  // A number that moves on whenever a task is created, finishes or is
  // stopped, or a batch starts or ends: a copy of the task list made at one
  // version is stale once the version moved, so a cached list never hides a
  // new task.
  // It starts at 0, the same in every run: the process keeps one registry
  // for as long as it serves the list.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  void Changed() { version_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  static std::vector<model::TaskInfo> ListManagers(const std::vector<std::shared_ptr<TaskManager>>& managers);

  mutable std::shared_mutex mu_;
  std::map<tasktype::TaskType, std::shared_ptr<TaskManager>> managers_;  // guarded by mu_
  std::atomic<std::uint64_t> version_{0};
};

// The functions below reach the registry bound now: the process binds its
// own before the first manager files itself; a test binds the one it builds.
using TaskRegistryBinding = syncx::Bound<GlobalManager>::Binding;
[[nodiscard]] TaskRegistryBinding BindTaskRegistry(GlobalManager& registry);

// A registry bound while it lives.
using BoundTaskRegistry = syncx::BoundObject<GlobalManager, BindTaskRegistry>;

// The registry bound now; null when none is.
GlobalManager* TaskRegistry();

// A package's manager while it lives: filed in a registry under its type and
// bound for the package's forwards; taken out of both, in reverse, when this
// goes. The manager itself goes with the last of its holders.
template <typename M>
class FiledManager {
 public:
  // `registry` (null: none) must outlive this.
  FiledManager(std::shared_ptr<M> manager, syncx::Bound<M>& slot, GlobalManager* registry, tasktype::TaskType type)
      : manager_(std::move(manager)), registry_(registry), type_(std::move(type)) {
    if (registry_ != nullptr) registry_->RegisterTaskManager(type_, manager_);
    binding_.emplace(slot, *manager_);
  }
  ~FiledManager() {
    binding_.reset();
    if (registry_ != nullptr) registry_->UnregisterTaskManager(type_, manager_.get());
  }
  FiledManager(const FiledManager&) = delete;
  FiledManager& operator=(const FiledManager&) = delete;

  M& Get() { return *manager_; }

 private:
  std::shared_ptr<M> manager_;
  GlobalManager* const registry_;
  const tasktype::TaskType type_;
  std::optional<typename syncx::Bound<M>::Binding> binding_;
};

// The version of the bound registry's list (0 without one), and the change
// of it that the managers and their tasks report (nothing without one).
std::uint64_t TaskListVersion();
void TaskListChanged();

// The registry's calls on the bound one. Without one: no tasks, and -6 "Not
// Found" for every type.
std::vector<model::TaskInfo> ListAllTask();
Status StopTask(const tasktype::TaskType& type, const std::string& guid);
Expected<model::TaskInfo> GetTask(const tasktype::TaskType& type, const std::string& guid);
Expected<std::vector<model::Json>> GetTaskDetailList(const tasktype::TaskType& type, const std::string& guid,
                                                     std::int64_t page, std::int64_t pageSize);

}  // namespace zelk::task_manager
