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

struct MdbRunningJobs {
  std::mutex mu;
  std::condition_variable idle;
  std::int64_t count = 0;  // guarded by mu
};

MdbRunningJobs& MdbJobs() {
  static auto* jobs = new MdbRunningJobs;
  return *jobs;
}

void MdbJobEnded() {
  auto& jobs = MdbJobs();
  std::lock_guard lock(jobs.mu);
  if (--jobs.count == 0) jobs.idle.notify_all();
}

}  // namespace

void RunInBackground(std::string name, std::function<void()> job) {
  {
    std::lock_guard lock(MdbJobs().mu);
    ++MdbJobs().count;
  }
  const bool queued = workerpool::WorkerPool().Submit([name = std::move(name), job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      zlog::Error("handle({}) recover error : {}", name, e.what());
    } catch (...) {
      zlog::Error("handle({}) recover error : unknown", name);
    }
    MdbJobEnded();
  });
  if (!queued) MdbJobEnded();
}

void WaitIdle() {
  auto& jobs = MdbJobs();
  std::unique_lock lock(jobs.mu);
  jobs.idle.wait(lock, [&] { return jobs.count == 0; });
}

}  // namespace zelk::handler::mdbadmin
