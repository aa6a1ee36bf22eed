#include "internal/pkg/zelktask/zelktask.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "infra/clock/clock.h"

namespace zelk::zelktask {
namespace {

struct Book {
  std::mutex mu;
  // Guarded by mu:
  std::unordered_map<std::string, ZelkTask> tasks;
  std::unordered_map<std::string, ZelkJob> jobs;
};

Book& TheBook() {
  static Book* book = new Book();  // never destroyed: jobs report until the process ends
  return *book;
}

}  // namespace

void SetJobStatus(const std::string& jobGuid, taskstatus::TaskStatus status) {
  if (jobGuid.empty()) return;
  Book& book = TheBook();
  std::lock_guard lock(book.mu);
  auto job = book.jobs.find(jobGuid);
  if (job == book.jobs.end()) return;
  job->second.Status = status;
  auto task = book.tasks.find(job->second.TaskGuid);
  if (task != book.tasks.end() && !task->second.Finished) {
    ZelkTask& t = task->second;
    const std::int64_t now = clock::NowMillis();
    if (status == taskstatus::Succeeded) ++t.SuccessCount;
    if (status == taskstatus::Failed) ++t.FailedCount;
    t.LastUpdateTime = now;
    if (t.TotalCount > 0 && t.SuccessCount + t.FailedCount >= t.TotalCount) {
      t.Finished = true;
      t.EndTime = now;
      t.Status = t.FailedCount == 0 ? taskstatus::Succeeded : taskstatus::Failed;
      t.StatusQueue.push_back({t.TaskGuid, t.Status});
    }
  }
  if (status != taskstatus::Running) book.jobs.erase(job);
}

std::optional<ZelkTask> GetZelkTaskByGuid(const std::string& guid) {
  Book& book = TheBook();
  std::lock_guard lock(book.mu);
  auto it = book.tasks.find(guid);
  if (it == book.tasks.end()) return std::nullopt;
  return it->second;
}

void PutTask(ZelkTask task) {
  Book& book = TheBook();
  std::lock_guard lock(book.mu);
  std::string guid = task.TaskGuid;
  book.tasks.insert_or_assign(std::move(guid), std::move(task));
}

void PutJob(const std::string& jobGuid, ZelkJob job) {
  Book& book = TheBook();
  std::lock_guard lock(book.mu);
  book.jobs.insert_or_assign(jobGuid, std::move(job));
}

}  // namespace zelk::zelktask
