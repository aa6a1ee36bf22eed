/*
 * Keeps jobs and tasks in two maps under one mutex and turns each job's final status into a count
 * on its task. The free functions at the end forward to the book bound at the time of the call. A
 * task must be entered before its jobs report, since a final status uses up the job even when its
 * task is absent.
 */
#include "internal/pkg/zelktask/zelktask.h"

#include <chrono>
#include <utility>

namespace zelk::zelktask {
namespace {

syncx::Bound<Book> boundBook;

}  // namespace

Book::Book(Options options) : clock_(options.clock) {}

std::int64_t Book::NowMillis() const {
  if (clock_ == nullptr) return clock::NowMillis();
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
}

void Book::SetJobStatus(const std::string& jobGuid, taskstatus::TaskStatus status) {
  if (jobGuid.empty()) return;
  std::lock_guard lock(mu_);
  auto job = jobs_.find(jobGuid);
  if (job == jobs_.end()) return;
  job->second.Status = status;
  auto task = tasks_.find(job->second.TaskGuid);
  // A finished task is frozen: late reports leave its counts and end time alone and queue no
  // second message.
  if (task != tasks_.end() && !task->second.Finished) {
    ZelkTask& t = task->second;
    const std::int64_t now = NowMillis();
    if (status == taskstatus::Succeeded) ++t.SuccessCount;
    if (status == taskstatus::Failed) ++t.FailedCount;
    // A Running report counts nothing but still moves this time.
    t.LastUpdateTime = now;
    // With a total of 3, two successes and one failure complete the task as Failed. A total of 0
    // never completes.
    if (t.TotalCount > 0 && t.SuccessCount + t.FailedCount >= t.TotalCount) {
      t.Finished = true;
      t.EndTime = now;
      t.Status = t.FailedCount == 0 ? taskstatus::Succeeded : taskstatus::Failed;
      t.StatusQueue.push_back({t.TaskGuid, t.Status});
    }
  }
  // With the entry gone, a repeated final report returns early and cannot count twice.
  if (status != taskstatus::Running) jobs_.erase(job);
}

std::optional<ZelkTask> Book::Task(const std::string& guid) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(guid);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

void Book::PutTask(ZelkTask task) {
  std::lock_guard lock(mu_);
  // Copied out first, so the key does not refer into the task being moved from.
  std::string guid = task.TaskGuid;
  tasks_.insert_or_assign(std::move(guid), std::move(task));
}

void Book::PutJob(const std::string& jobGuid, ZelkJob job) {
  std::lock_guard lock(mu_);
  jobs_.insert_or_assign(jobGuid, std::move(job));
}

BookBinding BindBook(Book& book) { return {boundBook, book}; }

void SetJobStatus(const std::string& jobGuid, taskstatus::TaskStatus status) {
  if (Book* book = boundBook.Get()) book->SetJobStatus(jobGuid, status);
}

std::optional<ZelkTask> GetZelkTaskByGuid(const std::string& guid) {
  Book* book = boundBook.Get();
  if (book == nullptr) return std::nullopt;
  return book->Task(guid);
}

void PutTask(ZelkTask task) {
  if (Book* book = boundBook.Get()) book->PutTask(std::move(task));
}

void PutJob(const std::string& jobGuid, ZelkJob job) {
  if (Book* book = boundBook.Get()) book->PutJob(jobGuid, std::move(job));
}

}  // namespace zelk::zelktask
