// The job-status book: which jobs belong to which recorded task and how far
// each task has come. Jobs report their final status with SetJobStatus; a job
// or task that was never recorded is ignored, which is the usual case (the
// scrape pipeline reports every file whether or not anyone records it).
// The process owns the book and binds it for the package functions below.
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/syncx/bound.h"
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

struct BookOptions {
  // The time of updates and completions; null: the process clock.
  const clock::Clock* clock = nullptr;
};
class Book {
 public:
  using Options = BookOptions;
  explicit Book(Options options = {});
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Records the status of a known job: 1 counts a success and 0 a failure on
  // its task, which completes when its counts reach its total (status 1 when
  // nothing failed, else 0). The job is forgotten unless its status is 2
  // (still running). Unknown or empty guids change nothing.
  void SetJobStatus(const std::string& jobGuid, taskstatus::TaskStatus status);
  // A copy of the recorded task, if any.
  std::optional<ZelkTask> Task(const std::string& guid) const;
  // Enter a task or a job into the book.
  void PutTask(ZelkTask task);
  void PutJob(const std::string& jobGuid, ZelkJob job);

 private:
  std::int64_t NowMillis() const;

  const clock::Clock* const clock_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<std::string, ZelkTask> tasks_;
  std::unordered_map<std::string, ZelkJob> jobs_;
};

// The book the functions below use, for as long as the binding lives.
using BookBinding = syncx::Bound<Book>::Binding;
BookBinding BindBook(Book& book);

// The book and its binding, as the process keeps them.
using BoundBook = syncx::BoundObject<Book, BindBook>;

// The bound book's. Without one nothing is recorded: a status changes
// nothing, no task is found and what is entered is dropped.
void SetJobStatus(const std::string& jobGuid, taskstatus::TaskStatus status);
std::optional<ZelkTask> GetZelkTaskByGuid(const std::string& guid);
void PutTask(ZelkTask task);
void PutJob(const std::string& jobGuid, ZelkJob job);

}  // namespace zelk::zelktask
