#include "internal/handler/mdb_jobs.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/mdb_admin.h"

namespace zelk::handler::mdbadmin {
namespace {

struct RunningJobs {
  std::mutex mu;
  std::condition_variable idle;
  std::int64_t count = 0;  // guarded by mu
};

RunningJobs& Jobs() {
  static auto* jobs = new RunningJobs;
  return *jobs;
}

void JobEnded() {
  auto& jobs = Jobs();
  std::lock_guard lock(jobs.mu);
  if (--jobs.count == 0) jobs.idle.notify_all();
}

}  // namespace

void RunInBackground(std::string name, std::function<void()> job) {
  {
    std::lock_guard lock(Jobs().mu);
    ++Jobs().count;
  }
  const bool queued = workerpool::WorkerPool().Submit([name = std::move(name), job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      zlog::Error("handle({}) recover error : {}", name, e.what());
    } catch (...) {
      zlog::Error("handle({}) recover error : unknown", name);
    }
    JobEnded();
  });
  if (!queued) JobEnded();
}

void WaitIdle() {
  auto& jobs = Jobs();
  std::unique_lock lock(jobs.mu);
  jobs.idle.wait(lock, [&] { return jobs.count == 0; });
}

}  // namespace zelk::handler::mdbadmin
