// The job-status book: which jobs belong to which recorded task and how far
// each task has come. Jobs report their final status with SetJobStatus; a job
// or task that was never recorded is ignored, which is the usual case (the
// scrape pipeline reports every file whether or not anyone records it).
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/taskstatus/taskstatus.h"

namespace zelk::zelktask {

struct ZelkTaskMsg {
  std::string TaskGuid;
  taskstatus::TaskStatus TaskStatus = taskstatus::Running;
  friend bool operator==(const ZelkTaskMsg&, const ZelkTaskMsg&) = default;
};

struct ZelkTask {
  std::int64_t TotalCount = 0;
  std::int64_t SuccessCount = 0;
  std::int64_t FailedCount = 0;
  std::string ScheduleGuid;
  std::string TaskGuid;
  std::string Type;
  taskstatus::TaskStatus Status = taskstatus::Running;
  bool NeedUserCheck = false;
  std::int64_t StartTime = 0;  // Unix ms
  std::int64_t EndTime = 0;
  std::int64_t LastUpdateTime = 0;
  bool Finished = false;
  std::deque<ZelkTaskMsg> StatusQueue;  // one message when the task completes
  std::vector<std::string> Records;
};

struct ZelkJob {
  std::string TaskGuid;
  taskstatus::TaskStatus Status = taskstatus::Running;
};

// Records the status of a known job: 1 counts a success and 0 a failure on
// its task, which completes when its counts reach its total (status 1 when
// nothing failed, else 0). The job is forgotten unless its status is 2
// (still running). Unknown or empty guids change nothing.
void SetJobStatus(const std::string& jobGuid, taskstatus::TaskStatus status);

// A copy of the recorded task, if any.
std::optional<ZelkTask> GetZelkTaskByGuid(const std::string& guid);

// Enter a task or a job into the book.
void PutTask(ZelkTask task);
void PutJob(const std::string& jobGuid, ZelkJob job);

}  // namespace zelk::zelktask
