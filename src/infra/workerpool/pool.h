// Thread pools.
//
// Pool runs jobs on threads that it starts on demand and retires after they
// have been idle for a while. With maxWorkers 0 it never refuses and never
// blocks the submitter (the worker pool of the process, WorkerPool()): a
// capped pool would deadlock when its jobs wait on each other. With a cap, Submit waits while
// every worker is busy and TrySubmit drops the job instead.
//
// A job that throws is logged and forgotten; the worker lives on.
// The destructor stops taking jobs, lets running and queued jobs finish and
// joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "infra/syncx/bound.h"

namespace zelk::workerpool {

struct PoolOptions {
  std::string name = "pool";
  std::size_t maxWorkers = 0;  // 0: unbounded
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(1);
  std::size_t warnThreshold = 300;  // live threads above which a warning is logged
};

class Pool {
 public:
  using Job = std::function<void()>;

  explicit Pool(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Unbounded: never blocks. Capped: waits for a free worker.
  // False only when the pool is shutting down.
  bool Submit(Job job);
  // Never blocks; false when every worker is busy or the pool shuts down.
  bool TrySubmit(Job job);

  // Waits until no job is queued or running (the caller's own job aside,
  // when it is one of this pool's), or until `limit` has passed; true when
  // the pool went idle. Jobs that jobs submit count too. An owner that is
  // about to close what jobs may still reach waits here first.
  bool WaitIdle(std::chrono::milliseconds limit);

  // Stops taking jobs (Submit and TrySubmit answer false from now on) and
  // waits, at most `limit`, for the queued and running jobs to finish; true
  // when they did. An owner that is about to take down what the jobs reach
  // stops the pool first, yet keeps it (bound) until its last submitter has
  // gone; the workers retire by themselves and the destructor joins them.
  bool Stop(std::chrono::milliseconds limit);

  std::size_t LiveThreads() const;
  std::size_t Running() const;
  const PoolOptions& Options() const { return options_; }

 private:
  void WorkerLoop(std::list<std::thread>::iterator self);
  // Requires mu_ held through `lock`.
  void EnqueueLocked(std::unique_lock<std::mutex>& lock, Job job);
  void JoinRetired(std::list<std::thread> retired);

  const PoolOptions options_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::deque<Job> jobs_;
  std::list<std::thread> threads_;  // live workers
  std::list<std::thread> retired_;  // exited workers not yet joined
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;  // jobs accepted and not finished (capped pools)
  bool stopping_ = false;
  bool warned_ = false;
  std::condition_variable workAvailable_;
  std::condition_variable slotFree_;
  std::condition_variable allExited_;
  std::condition_variable jobDone_;
};

// The options of the worker pool: unbounded, named "workerPool".
PoolOptions WorkerPoolOptions();

// The worker pool the functions of the packages submit their background jobs
// and task bodies to: the one bound now. Its owner (the process object, the
// main of every other program) builds it from WorkerPoolOptions() and binds
// it for as long as anything may submit; a test that waits for its own jobs
// binds one of its own inside that.
using WorkerPoolBinding = syncx::Bound<Pool>::Binding;
WorkerPoolBinding BindWorkerPool(Pool& pool);

// A worker pool and its binding, as a program's main keeps them.
using BoundWorkerPool = syncx::BoundObject<Pool, BindWorkerPool>;

// The bound worker pool. Reaching it with none bound is a fault of the
// program (its main binds none): logged, and the program aborts, rather than
// running jobs on a pool that nothing stops.
Pool& WorkerPool();
// The bound worker pool; null when none is.
Pool* WorkerPoolIfBound();

// The processor limit of the process (the "-mac-proc" flag). Bounded pools of
// processor-bound work size themselves from it when they are made, so it is
// set once at start-up, before them. 0 (the default) stands for the
// machine's processors. The unbounded worker pool ignores it: capping it
// could deadlock jobs that wait on each other.
void SetProcessorLimit(std::size_t processors);
// At least 1.
std::size_t ProcessorLimit();

// Starts a dedicated, named thread for a permanent loop; its failure is
// logged as a guarded job's. The caller owns the thread: destroying it
// requests stop and joins.
std::jthread Go(std::string name, std::function<void(std::stop_token)> fn);

// Sets the calling thread's name as tools show it (at most 15 characters).
void SetThreadName(const std::string& name);

}  // namespace zelk::workerpool
