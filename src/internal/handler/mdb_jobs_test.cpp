#include "internal/handler/mdb_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

namespace zelk::handler::mdbadmin {
namespace {

using namespace std::chrono_literals;

// WaitIdle returns once every job ended, a throwing one included.
TEST(LibraryJobsTest, WaitIdleWaitsForEveryJobAndAFailureEndsItsJob) {
  LibraryJobs jobs;
  std::atomic<int> done{0};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (int i = 0; i < 4; ++i) {
    jobs.Run("job", [&done, gate] {
      gate.wait();
      ++done;
    });
  }
  jobs.Run("failing", [gate] {
    gate.wait();
    throw std::runtime_error("boom");
  });
  go.set_value();
  jobs.WaitIdle();
  EXPECT_EQ(done.load(), 4);
}

// The end of the table waits for a job still running no longer than its
// bound; the job then ends against a count that is still there.
TEST(LibraryJobsTest, TheEndGivesUpOnAStuckJobAfterItsBound) {
  std::promise<void> started, release, ended;
  std::shared_future<void> gate = release.get_future().share();
  {
    LibraryJobs jobs(10ms);
    jobs.Run("stuck", [&started, &ended, gate] {
      started.set_value();
      gate.wait();
      ended.set_value();
    });
    started.get_future().wait();
  }  // returns with the job still waiting
  release.set_value();
  ended.get_future().wait();
}

}  // namespace
}  // namespace zelk::handler::mdbadmin
