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

std::atomic<std::uint64_t>& ListVersion() {
  static std::atomic<std::uint64_t> version{0};
  return version;
}

}  // namespace

std::uint64_t TaskListVersion() {
  return ListVersion().load(std::memory_order_acquire);
}

void TaskListChanged() {
  ListVersion().fetch_add(1, std::memory_order_acq_rel);
}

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
  TaskListChanged();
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

GlobalManager& TaskRegistry() {
  static GlobalManager* registry = new GlobalManager();  // never destroyed
  return *registry;
}

Expected<std::vector<model::Json>> GetTaskDetailList(const tasktype::TaskType& type, const std::string& guid,
                                                     std::int64_t page, std::int64_t pageSize) {
  return TaskRegistry().GetTaskDetailList(type, guid, page, pageSize);
}

}  // namespace zelk::task_manager
