// The global scan: the library scan of every library at once, waited for at
// most 12 hours (by default) together with the data checks that follow the
// scans. One runs at a time; it is listed as one batch task of type
// "TaskGlobalScan" whose counts are the libraries (a library whose scan could
// not be created is a failure; when everything finished, the rest count as
// successes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/model/model.h"
#include "internal/service/task_manager/global_scoped.h"

namespace zelk::task {

// The library tasks the global scan drives. An empty call logs that the step
// is missing (a library's scan then counts as failed).
struct LibraryScans {
  // Creates the scan task of a library over `folders`; the task releases `wg`
  // once its scan and the data check after it are done. Refused (-14) while
  // the library's scan runs.
  std::function<Expected<std::string>(const std::string& libraryGuid, const std::vector<std::string>& folders,
                                      task_manager::WaitGroupPtr wg)>
      createScanTask{};
  // Stops the library scans and data checks that release `wg` (those one
  // global scan started), releasing their counters; scans a user started
  // on their own run on.
  std::function<void(const task_manager::WaitGroupPtr& wg)> stopStarted{};
};

class GlobalScanTaskManager final : public task_manager::GlobalScopedTaskManager {
 public:
  explicit GlobalScanTaskManager(LibraryScans scans, std::chrono::milliseconds timeout = std::chrono::hours(12));

  // Starts a global scan in the background: data true, or -14 "Task
  // duplicate" (no data) while one runs.
  model::Result StartScan();
  bool IsRunning() const;

  // One record while a global scan runs, else none.
  std::vector<task_manager::TaskInfo> ListTasks() override;
  // Stop the running global scan with the library scans and data checks it
  // started and clear its counts; nothing happens when none runs. Always
  // succeed.
  Status StopAllTasks() override;
  Status StopTask(const std::string& guid) override;

 private:
  void ExecuteGlobalScan(std::uint64_t run, std::stop_token stop, task_manager::WaitGroupPtr wg);
  // Counts a failure into the batch of `run`, unless a stop or a newer scan
  // replaced it.
  void CountFailure(std::uint64_t run);
  Expected<std::string> CreateScanTask(const std::string& libraryGuid, const std::vector<std::string>& folders,
                                       task_manager::WaitGroupPtr wg) const;
  void StopLibraryScans(const task_manager::WaitGroupPtr& started) const;

  const LibraryScans scans_;
  const std::chrono::milliseconds timeout_;
  // Guarded by Mu:
  bool isRunning_ = false;
  std::uint64_t run_ = 0;  // the current global scan
  std::shared_ptr<std::stop_source> cancel_;
  task_manager::WaitGroupPtr started_;  // released by what the current scan started
};

// The global scan's manager, filed under "TaskGlobalScan" in `registry`
// (null: none, which must outlive it) and bound for the package functions
// below while it lives. Its end stops a global scan that runs.
class BoundGlobalScan {
 public:
  explicit BoundGlobalScan(LibraryScans scans, task_manager::GlobalManager* registry = nullptr,
                           std::chrono::milliseconds timeout = std::chrono::hours(12));
  ~BoundGlobalScan();
  BoundGlobalScan(const BoundGlobalScan&) = delete;
  BoundGlobalScan& operator=(const BoundGlobalScan&) = delete;

  GlobalScanTaskManager& Get() { return *manager_; }

 private:
  task_manager::GlobalManager* const registry_;
  // Shared with the scan's job, which may end after it.
  const std::shared_ptr<GlobalScanTaskManager> manager_;
  const syncx::Bound<GlobalScanTaskManager>::Binding binding_;
};

// Starts a global scan on the bound manager (StartScan); -4 "Internal
// Error" without one.
model::Result StartGlobalScan();
// The bound manager; null without one.
std::shared_ptr<GlobalScanTaskManager> GlobalScanManager();

}  // namespace zelk::task
