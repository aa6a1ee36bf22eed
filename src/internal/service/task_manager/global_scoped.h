// Batch tasks: one batch state per manager (start and end time, total,
// success and failure counts), listed as a single task, with an optional
// request queue worked off on the process worker pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/service/task_manager/base_task.h"
#include "internal/service/task_manager/task_manager.h"

namespace zelk::task_manager {

struct GlobalTaskRequest {
  std::string Guid;
  std::int64_t Priority = 0;  // carried, not used for ordering
  std::map<std::string, Json> Data;
};

// The batch bookkeeping. Thread-safe.
class GlobalTaskState {
 public:
  GlobalTaskState() = default;
  GlobalTaskState(const GlobalTaskState&) = delete;
  GlobalTaskState& operator=(const GlobalTaskState&) = delete;

  // Zeroes the counts; stamps the end time if it is unset.
  void Reset();
  // Stamps a new start (and clears the end) unless a batch is counting.
  void StartNewBatch();
  void IncreaseTotalCount(std::int64_t n);  // n may be negative
  // Add n; stamp the end time once successes and failures reach a positive total.
  void IncreaseSuccessCount(std::int64_t n);
  void IncreaseFailedCount(std::int64_t n);
  // The batch as one listing record: guid and type are `type`, status 2
  // while the total is positive, else 1.
  TaskInfo CreateTaskInfo(const TaskType& type) const;

 private:
  void StampEndIfDoneLocked();
  mutable std::shared_mutex mu_;
  // Guarded by mu_ (times in Unix ms):
  std::int64_t LastStartTime = 0;
  std::int64_t LastEndTime = 0;
  std::int64_t TotalCount = 0;
  std::int64_t SuccessCount = 0;
  std::int64_t FailedCount = 0;
};

// Must be owned by a std::shared_ptr (its jobs keep it alive).
class GlobalScopedTaskManager : public TaskManager,
                                protected BaseTaskManager,
                                public std::enable_shared_from_this<GlobalScopedTaskManager> {
 public:
  explicit GlobalScopedTaskManager(TaskType type);

  // Queues a request: -1 "Invalid Params" without a request or guid, -14
  // "Task duplicate" while the guid is queued or running.
  Status CreateTask(std::optional<GlobalTaskRequest> request);
  // Starts up to n minus the running requests from the queue, one pool job
  // each, in no particular order.
  void ProcessTasks(std::int64_t n);

  // The batch record, whatever guid is asked; never fails.
  Expected<TaskInfo> GetTask(const std::string& guid) override;
  bool IsMdbScoped() const override { return mdbScope; }
  std::vector<TaskInfo> ListTasks() override;
  // Resets the batch and empties the queue and the running set; work already
  // handed out runs on but no longer counts.
  Status StopAllTasks() override;
  Status StopTask(const std::string& guid) override;

  GlobalTaskState State;

  std::size_t QueuedCount() const;
  std::size_t RunningCount() const;

 protected:
  // The work of one request, run on the worker pool outside every lock.
  // Throwing counts the request as failed. The template has no work of its own.
  virtual void ProcessRequest(const GlobalTaskRequest& request);

  // Guarded by Mu:
  std::map<std::string, GlobalTaskRequest> taskList;  // queued
  std::map<std::string, GlobalTaskRequest> running;

 private:
  void RunRequest(const GlobalTaskRequest& request);
};

}  // namespace zelk::task_manager
