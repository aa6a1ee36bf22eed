/*
 * Runs submitted jobs on threads started on demand, with one mutex guarding the queue, the thread
 * lists and the counters. A submission goes through EnqueueLocked, which wakes a parked worker or
 * starts a new one. The worker takes jobs in order and runs them unlocked through RunGuarded;
 * after an idle timeout it moves its own handle to a list that a later thread start or the
 * destructor joins. The rest reaches the bound process-wide pool, holds the processor limit and
 * starts named threads.
 */
#include "infra/workerpool/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "infra/workerpool/guarded.h"
#include "infra/zlog/zlog.h"

namespace zelk::workerpool {

namespace {
// The pool whose job the calling thread runs, if any.
thread_local const Pool* runningIn = nullptr;
}  // namespace

Pool::Pool(PoolOptions options) : options_(std::move(options)) {}

Pool::~Pool() {
  std::list<std::thread> retired;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    workAvailable_.notify_all();
    slotFree_.notify_all();
    // On a stop a worker leaves its loop only once the queue is empty, so this also waits for the
    // jobs already accepted.
    allExited_.wait(lock, [&] { return threads_.empty(); });
    retired.swap(retired_);
  }
  JoinRetired(std::move(retired));
}

bool Pool::Submit(Job job) {
  std::unique_lock lock(mu_);
  if (options_.maxWorkers > 0) {
    slotFree_.wait(lock, [&] { return stopping_ || busy_ < options_.maxWorkers; });
  }
  if (stopping_) return false;
  EnqueueLocked(lock, std::move(job));
  return true;
}

bool Pool::TrySubmit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_ || (options_.maxWorkers > 0 && busy_ >= options_.maxWorkers)) return false;
  EnqueueLocked(lock, std::move(job));
  return true;
}

// Returns with the lock still held when an idle worker takes the job, but released when a thread
// was started, so callers must touch nothing guarded afterwards.
void Pool::EnqueueLocked(std::unique_lock<std::mutex>& lock, Job job) {
  ++busy_;
  jobs_.push_back(std::move(job));
  // The new job is already in the queue, and a notified worker counts as idle until it wakes: with
  // one idle worker and an earlier job still queued, 1 < 2 starts a thread.
  if (idle_ >= jobs_.size()) {
    workAvailable_.notify_one();
    return;
  }
  // The node comes first so that the worker knows its own place in the list; it needs mu_ before
  // using it, and by then the handle is stored.
  auto it = threads_.emplace(threads_.end());
  *it = std::thread([this, it] { WorkerLoop(it); });
  // With the default threshold of 300 the warning comes at 301 threads and is armed again only
  // when a thread start finds at most 150.
  if (threads_.size() > options_.warnThreshold && !warned_) {
    warned_ = true;
    zlog::Warn("worker pool {} has {} live threads", options_.name, threads_.size());
  } else if (threads_.size() <= options_.warnThreshold / 2) {
    warned_ = false;
  }
  std::list<std::thread> retired;
  retired.swap(retired_);
  lock.unlock();
  JoinRetired(std::move(retired));
}

void Pool::JoinRetired(std::list<std::thread> retired) {
  for (auto& t : retired) {
    if (t.joinable()) t.join();
  }
}

void Pool::WorkerLoop(std::list<std::thread>::iterator self) {
  SetThreadName(options_.name);
  runningIn = this;
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = workAvailable_.wait_for(lock, options_.idleTimeout, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke) break;  // idle for too long: retire
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    RunGuarded(options_.name, job);
    job = nullptr;  // release captured state outside the lock
    lock.lock();
    // Counted down after the captures are gone, so a true answer from WaitIdle covers their
    // destructors too.
    --busy_;
    slotFree_.notify_one();
    // One, not zero, because a job that calls WaitIdle is itself counted.
    if (busy_ <= 1) jobDone_.notify_all();
  }
  // Hand our own handle to the retired list so that someone joins it; the
  // thread touches nothing of the pool after the lock is released.
  retired_.splice(retired_.end(), threads_, self);
  if (threads_.empty()) allExited_.notify_all();
}

bool Pool::Stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workAvailable_.notify_all();
    slotFree_.notify_all();
  }
  return WaitIdle(limit);
}

bool Pool::WaitIdle(std::chrono::milliseconds limit) {
  const std::size_t own = runningIn == this ? 1 : 0;
  std::unique_lock lock(mu_);
  return jobDone_.wait_for(lock, limit, [&] { return busy_ <= own; });
}

std::size_t Pool::LiveThreads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t Pool::Running() const {
  std::lock_guard lock(mu_);
  return busy_;
}

namespace {
// Process-wide: a number set once by start-up, before the pools that size
// themselves from it are made; the pools are their owners'.
std::atomic<std::size_t> processorLimit{0};
}  // namespace

void SetProcessorLimit(std::size_t processors) {
  processorLimit.store(processors);
}

std::size_t ProcessorLimit() {
  if (const std::size_t n = processorLimit.load(); n > 0) return n;
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
syncx::Bound<Pool> boundWorkerPool;
}  // namespace

PoolOptions WorkerPoolOptions() { return PoolOptions{.name = "workerPool"}; }

WorkerPoolBinding BindWorkerPool(Pool& pool) { return {boundWorkerPool, pool}; }

Pool& WorkerPool() {
  if (Pool* pool = boundWorkerPool.Get()) return *pool;
  constexpr const char* kNoneBound = "the worker pool is reached with none bound: the program's main binds one";
  zlog::Error("{}", kNoneBound);
  std::fprintf(stderr, "%s\n", kNoneBound);
  std::abort();
}

Pool* WorkerPoolIfBound() { return boundWorkerPool.Get(); }

void SetThreadName(const std::string& name) {
  // Linux refuses a longer name and keeps the old one, so it is cut first.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::jthread Go(std::string name, std::function<void(std::stop_token)> fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) {
    SetThreadName(name);
    RunGuarded(name, [&] { fn(stop); });
  });
}

}  // namespace zelk::workerpool
