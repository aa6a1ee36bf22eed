// The background jobs of the library administration: run on the worker pool
// after the answer, each guarded so a failure is logged under its name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zelk::handler::mdbadmin {

// The jobs started and not yet ended. Thread-safe. A job still running when
// the table goes keeps the count it reports to alive, so a bounded wait at
// the end can give up without leaving the job a dangling counter.
class LibraryJobs {
 public:
  // `stopBound`: the longest the destructor waits for the jobs running.
  explicit LibraryJobs(std::chrono::milliseconds stopBound = std::chrono::seconds(3));
  ~LibraryJobs();
  LibraryJobs(const LibraryJobs&) = delete;
  LibraryJobs& operator=(const LibraryJobs&) = delete;

  // Runs `job` on the worker pool; an exception is logged as
  // "handle(<name>) recover error : <what>".
  void Run(std::string name, std::function<void()> job);
  // Waits until no job runs (tests, and the end of the table).
  void WaitIdle();

 private:
  struct Count {
    std::mutex mu;
    std::condition_variable idle;
    std::int64_t running = 0;  // guarded by mu
  };
  void Ended();

  const std::chrono::milliseconds stopBound_;
  const std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace zelk::handler::mdbadmin
