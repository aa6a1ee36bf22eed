/*
 * Holds one task per library guid and runs the manager's function for it on the worker pool.
 * CreateTask lists the task before its job is submitted, and the job keeps its own pointer, so a
 * task that is stopped, replaced or dropped from the map lives on until its run function returns.
 * The manager's lock guards the map, and each task's own lock is taken inside it. Finished tasks
 * stay in the map until a listing, a stop or a newer task removes them.
 */
#include "internal/service/task_manager/mdb_scoped.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::task_manager {
namespace {

// The task data as a log field; the seen-path set is summarised by its size,
// since a scan's set can hold every file of a library.
std::string Describe(const MdbScopedTaskData& data) {
  Json j;
  j["extra_info"] = data.ExtraInfo;
  j["scrap_dir_list"] = data.ScrapDirList;
  j["exist_file_paths"] = data.ExistFilePathSet.size();
  j["need_check"] = data.MapNeedCheckList.size();
  j["rescrap_req"] = data.ReScrapReq;
  j["description"] = data.Description;
  return j.dump();
}

}  // namespace

// The guid is also the ancestor. The base class is built before Data, so the description is copied
// out before the rest of the data is moved.
MdbScopedTask::MdbScopedTask(std::stop_token parent, std::string guid, TaskType type, WaitGroupPtr wg,
                             MdbScopedTaskData data)
    : BaseTask(std::move(parent), guid, std::move(type), guid, std::move(wg), data.Description),
      Data(std::move(data)) {}

MdbScopedTaskManager::MdbScopedTaskManager(TaskType type, TaskRunFunc run)
    : BaseTaskManager(std::move(type), true), run_(std::move(run)) {}

Expected<std::string> MdbScopedTaskManager::CreateTask(const std::string& guid, std::optional<MdbScopedTaskData> data,
                                                       WaitGroupPtr wg) {
  if (!data) data.emplace();
  // Built up front because it describes the data, which is moved into the task further down.
  const auto log = zlog::Entry()
                       .WithField("id", guid)
                       .WithField("data", Describe(*data))
                       .WithField("func_name", "MdbScopedTaskManager.CreateTask");
  std::shared_ptr<MdbScopedTask> task;
  {
    std::unique_lock lock(Mu);
    // Only a running task blocks the library: a finished one (a data check
    // whose list waits for the user included) is replaced, since a newer
    // run's result supersedes it.
    if (auto it = TaskList.find(guid); it != TaskList.end() && it->second->Status() == taskstatus::Running) {
      lock.unlock();
      log.Error("task already exists");
      return Fail(zelkerror::TaskDuplicate);
    }
    if (!run_) {
      // Listing a task that nothing would ever finish would block the
      // library and its waiters for good.
      lock.unlock();
      log.Error("no run function for task type {}", taskType.Name());
      return Fail(zelkerror::InternalError);
    }
    // The token ties the task to the manager's scope, while the task can still be cancelled alone.
    task = std::make_shared<MdbScopedTask>(Ctx.Token(), guid, taskType, std::move(wg), std::move(*data));
    TaskList.insert_or_assign(guid, task);
  }
  TaskListChanged();
  log.Info("task created");

  // Captures the task and a copy of the run function but not the manager, so the job does not
  // depend on the manager's lifetime.
  auto job = [task, run = run_, name = taskType.Name() + " " + guid] {
    // A throwing run function leaves the task unfinished; marking it failed releases a creator
    // waiting on the counter.
    if (!workerpool::RunGuarded(name, [&] { run(task); })) task->SetFailed("run function failed");
  };
  // A refused job will not run, so the task is ended here. The caller still gets the guid and
  // finds the failure in the task's status.
  if (!workerpool::WorkerPool().Submit(std::move(job))) task->SetFailed("worker pool stopped");
  return guid;
}

bool MdbScopedTaskManager::IsRunning(const std::string& guid) const {
  std::shared_lock lock(Mu);
  auto it = TaskList.find(guid);
  return it != TaskList.end() && it->second->Status() == taskstatus::Running;
}

Expected<TaskInfo> MdbScopedTaskManager::GetTask(const std::string& guid) {
  std::shared_lock lock(Mu);
  auto it = TaskList.find(guid);
  if (it == TaskList.end()) {
    zlog::Error("task {} not found", guid);
    return Fail(zelkerror::NotFound);
  }
  return it->second->CopyTaskInfo();
}

std::vector<TaskInfo> MdbScopedTaskManager::ListTasks() {
  {
    std::unique_lock lock(Mu);
    // Needs the exclusive lock, whereas copying the records below needs just a shared one. The
    // lock is free in between, so a task that completes at that moment is still listed and goes at
    // the next listing.
    std::erase_if(TaskList, [](const auto& entry) {
      if (!entry.second->IsCompleted()) return false;
      zlog::Info("task {} is completed, cleaning up", entry.first);
      return true;
    });
  }
  std::shared_lock lock(Mu);
  std::vector<TaskInfo> tasks;
  tasks.reserve(TaskList.size());
  for (const auto& [guid, task] : TaskList) tasks.push_back(task->CopyTaskInfo());
  return tasks;
}

std::size_t MdbScopedTaskManager::StopTasksWaitedBy(const WaitGroupPtr& wg) {
  // Tasks created without a counter hold null as well, so a null argument would match and stop all
  // of those.
  if (!wg) return 0;
  std::size_t stopped = 0;
  {
    std::unique_lock lock(Mu);
    std::erase_if(TaskList, [&](const auto& entry) {
      if (entry.second->Waiter() != wg) return false;
      // A finished task has already released its counter and is just forgotten, though it is
      // included in the answer.
      if (entry.second->Status() == taskstatus::Running) entry.second->Cancel();
      ++stopped;
      return true;
    });
  }
  if (stopped > 0) TaskListChanged();
  zlog::Info("{} tasks of type {} stopped with their creator", stopped, taskType.Name());
  return stopped;
}

Status MdbScopedTaskManager::StopAllTasks() {
  std::unique_lock lock(Mu);
  for (const auto& [guid, task] : TaskList) {
    // Cancels task by task and leaves the manager's own scope alone, since tasks created later
    // take their token from it.
    if (task->Status() == taskstatus::Running) task->Cancel();
  }
  TaskList.clear();
  zlog::Info("all tasks stopped for type {}", taskType.Name());
  return {};
}

Status MdbScopedTaskManager::StopTask(const std::string& guid) {
  std::unique_lock lock(Mu);
  auto it = TaskList.find(guid);
  if (it == TaskList.end()) {
    zlog::Error("task {} not found", guid);
    return Fail(zelkerror::NotFound);
  }
  // Taken out of the map first, so the task stays alive for the steps after its entry is erased.
  auto task = std::move(it->second);
  TaskList.erase(it);
  if (task->Status() == taskstatus::Running) {
    task->Cancel();
    zlog::Info("task {} canceled", guid);
  }
  zlog::Info("task {} stopped", guid);
  return {};
}

}  // namespace zelk::task_manager
