/*
 * Counts jobs from before they enter the shared worker pool until they end or are refused, so that
 * waiters can sleep until the count is zero.
 */
#include "internal/handler/mdb_jobs.h"

#include <exception>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::handler::mdbadmin {

LibraryJobs::LibraryJobs(std::chrono::milliseconds stopBound) : stopBound_(stopBound) {}

LibraryJobs::~LibraryJobs() {
  std::unique_lock lock(count_->mu);
  if (!count_->idle.wait_for(lock, stopBound_, [&] { return count_->running == 0; })) {
    zlog::Warn("{} library jobs still running at stop", count_->running);
  }
}

void LibraryJobs::Run(std::string name, std::function<void()> job) {
  {
    std::lock_guard lock(count_->mu);
    // Counted before Submit: a fast job would otherwise take the count below zero, and WaitIdle
    // could miss a queued one.
    ++count_->running;
  }
  // Captures the shared count, not `this`, which may be destroyed before the job ends.
  const bool queued = workerpool::WorkerPool().Submit([count = count_, name = std::move(name), job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      zlog::Error("handle({}) recover error : {}", name, e.what());
    } catch (...) {
      zlog::Error("handle({}) recover error : unknown", name);
    }
    std::lock_guard lock(count->mu);
    if (--count->running == 0) count->idle.notify_all();
  });
  // A refused job never reaches its own decrement, so its count is taken back here.
  if (!queued) Ended();
}

void LibraryJobs::Ended() {
  std::lock_guard lock(count_->mu);
  if (--count_->running == 0) count_->idle.notify_all();
}

void LibraryJobs::WaitIdle() {
  std::unique_lock lock(count_->mu);
  count_->idle.wait(lock, [&] { return count_->running == 0; });
}

}  // namespace zelk::handler::mdbadmin
