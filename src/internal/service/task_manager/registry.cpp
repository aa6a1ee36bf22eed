#include <atomic>
#include <mutex>
#include <utility>

#include "infra/syncx/wait_group.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/task_manager/task_manager.h"

namespace zelk::task_manager {
namespace {

// The registry the package functions reach; set and cleared by a
// TaskRegistryBinding, never an owner.
syncx::Bound<GlobalManager> boundRegistry;

}  // namespace

void GlobalManager::RegisterTaskManager(const tasktype::TaskType& type, std::shared_ptr<TaskManager> manager) {
  std::unique_lock lock(mu_);
  managers_.insert_or_assign(type, std::move(manager));
}

void GlobalManager::UnregisterTaskManager(const tasktype::TaskType& type, const TaskManager* manager) {
  std::unique_lock lock(mu_);
  if (auto it = managers_.find(type); it != managers_.end() && it->second.get() == manager) managers_.erase(it);
}

std::vector<model::TaskInfo> GlobalManager::ListAllTask() {
  std::vector<std::shared_ptr<TaskManager>> managers;
  {
    std::shared_lock lock(mu_);
    for (const auto& [type, manager] : managers_) managers.push_back(manager);
  }
  // The managers are read one after the other, not at one instant: a task
  // handing over to one of another manager (a scan to its data check) could
  // be read as ended while its successor was not listed yet. Every change is
  // made before the version moves on, so a listing during which the version
  // held still is one that some instant had.
  for (;;) {
    const std::uint64_t version = Version();
    auto result = ListManagers(managers);
    if (Version() == version) return result;
  }
}

std::vector<model::TaskInfo> GlobalManager::ListManagers(const std::vector<std::shared_ptr<TaskManager>>& managers) {
  // The managers are asked side by side; the pool never refuses or blocks,
  // so waiting for its jobs here cannot deadlock.
  std::mutex resultMu;
  std::vector<model::TaskInfo> result;  // guarded by resultMu
  syncx::WaitGroup pending;
  for (const auto& manager : managers) {
    pending.Add(1);
    auto job = [&, manager] {
      workerpool::RunGuarded("ListAllTask", [&] {
        auto tasks = manager->ListTasks();
        std::lock_guard lock(resultMu);
        for (auto& task : tasks) result.push_back(std::move(task));
      });
      pending.Done();
    };
    if (!workerpool::WorkerPool().Submit(job)) job();
  }
  pending.Wait();
  return result;
}

Status GlobalManager::StopTask(const tasktype::TaskType& type, const std::string& guid) {
  std::shared_lock lock(mu_);
  auto it = managers_.find(type);
  if (it == managers_.end()) return Fail(zelkerror::NotFound);
  if (auto stopped = it->second->StopTask(guid); !stopped) {
    zlog::Error("stop task {} {} error: {}", type.Name(), guid, stopped.error().Text());
    return stopped;
  }
  Changed();
  return {};
}

Expected<model::TaskInfo> GlobalManager::GetTask(const tasktype::TaskType& type, const std::string& guid) {
  std::shared_lock lock(mu_);
  auto it = managers_.find(type);
  if (it == managers_.end()) return Fail(zelkerror::NotFound);
  return it->second->GetTask(guid);
}

Expected<std::vector<model::Json>> GlobalManager::GetTaskDetailList(const tasktype::TaskType& type,
                                                                    const std::string& guid, std::int64_t page,
                                                                    std::int64_t pageSize) {
  std::shared_lock lock(mu_);
  auto it = managers_.find(type);
  if (it == managers_.end()) return Fail(zelkerror::NotFound);
  auto* detailed = dynamic_cast<TaskDetailManager*>(it->second.get());
  if (detailed == nullptr) {
    zlog::Error("TaskDetailManager not implemented for type: {}", type.Name());
    return Fail(zelkerror::InternalError);
  }
  return detailed->GetTaskDetailList(guid, page, pageSize);
}

TaskRegistryBinding BindTaskRegistry(GlobalManager& registry) {
  return {boundRegistry, registry};
}

GlobalManager* TaskRegistry() {
  return boundRegistry.Get();
}

std::uint64_t TaskListVersion() {
  GlobalManager* registry = boundRegistry.Get();
  return registry != nullptr ? registry->Version() : 0;
}

void TaskListChanged() {
  if (GlobalManager* registry = boundRegistry.Get()) registry->Changed();
}

std::vector<model::TaskInfo> ListAllTask() {
  GlobalManager* registry = boundRegistry.Get();
  return registry != nullptr ? registry->ListAllTask() : std::vector<model::TaskInfo>{};
}

Status StopTask(const tasktype::TaskType& type, const std::string& guid) {
  GlobalManager* registry = boundRegistry.Get();
  return registry != nullptr ? registry->StopTask(type, guid) : Fail(zelkerror::NotFound);
}

Expected<model::TaskInfo> GetTask(const tasktype::TaskType& type, const std::string& guid) {
  GlobalManager* registry = boundRegistry.Get();
  if (registry == nullptr) return Fail(zelkerror::NotFound);
  return registry->GetTask(type, guid);
}

Expected<std::vector<model::Json>> GetTaskDetailList(const tasktype::TaskType& type, const std::string& guid,
                                                     std::int64_t page, std::int64_t pageSize) {
  GlobalManager* registry = boundRegistry.Get();
  if (registry == nullptr) return Fail(zelkerror::NotFound);
  return registry->GetTaskDetailList(type, guid, page, pageSize);
}

}  // namespace zelk::task_manager
