// Library-scoped tasks: at most one task per library guid, each running the
// manager's run function on the process worker pool.
//
// Calling order: a creator that wants to wait adds 1 to its completion
// counter, then calls CreateTask; the run function reports counts, watches
// IsCompleted (or the stop token) to notice a stop and ends with SetSuccess or
// SetFailed; the creator waits on the counter. A run function that throws
// ends its task as failed, so nobody waits on it forever.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/service/task_manager/base_task.h"
#include "internal/service/task_manager/task_manager.h"

namespace zelk::task_manager {

// Input and output of a library task; each run function uses its own fields.
struct MdbScopedTaskData {
  std::string ExtraInfo;
  std::vector<std::string> ScrapDirList;             // folders to walk
  std::unordered_set<std::string> ExistFilePathSet;  // paths a scan saw, for the data check
  // The guids of the library's media rows when the scan began, for the data
  // check it starts; none for a check of its own (every row stood before it).
  std::optional<std::unordered_set<std::string>> MediaBeforeScan;
  // Items a data check found missing, as their list records.
  std::vector<Json> MapNeedCheckList;
  Json ReScrapReq;   // the rescrape request
  Json Description;  // copied into the task's listing record
};

class MdbScopedTask : public BaseTask {
 public:
  MdbScopedTask(std::stop_token parent, std::string guid, TaskType type, WaitGroupPtr wg, MdbScopedTaskData data);
  // Owned by the run function while it runs; not guarded by the task's lock.
  MdbScopedTaskData Data;
};

using TaskRunFunc = std::function<void(std::shared_ptr<MdbScopedTask>)>;

class MdbScopedTaskManager : public TaskManager, protected BaseTaskManager {
 public:
  // Runs `run` for each task; an empty one refuses every task.
  MdbScopedTaskManager(TaskType type, TaskRunFunc run);

  // Lists a new task for library `guid` and starts its run function; answers
  // the guid. -14 "Task duplicate" while the library's task runs; a finished
  // one still listed (a data check waiting for the user's decision included)
  // is replaced. -4 "Internal Error" without a run function. The
  // counter is not added to here.
  Expected<std::string> CreateTask(const std::string& guid, std::optional<MdbScopedTaskData> data, WaitGroupPtr wg);
  // True when the library's task is listed and running.
  bool IsRunning(const std::string& guid) const;

  Expected<TaskInfo> GetTask(const std::string& guid) override;
  bool IsMdbScoped() const override { return mdbScope; }
  // Drops completed tasks first, then lists the rest (no fixed order).
  std::vector<TaskInfo> ListTasks() override;
  // Stops every running task and releases the counters of their creators.
  Status StopAllTasks() override;
  // Forgets the task; a running one is stopped and its creator released.
  Status StopTask(const std::string& guid) override;
  // Stops and forgets the tasks whose completion counter is `wg` (the work
  // one creator started), leaving every other task alone; answers how many.
  std::size_t StopTasksWaitedBy(const WaitGroupPtr& wg);

 protected:
  // Guarded by Mu.
  std::map<std::string, std::shared_ptr<MdbScopedTask>> TaskList;

 private:
  const TaskRunFunc run_;
};

}  // namespace zelk::task_manager
