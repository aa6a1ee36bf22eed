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
#include "internal/model/model.h"
#include "internal/service/task_manager/global_scoped.h"

namespace zelk::task {

// The library tasks the global scan drives, installed by start-up once they
// exist. Until then each call logs that the step is not installed (a
// library's scan then counts as failed).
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
void InstallLibraryScans(LibraryScans scans);

class GlobalScanTaskManager final : public task_manager::GlobalScopedTaskManager {
 public:
  explicit GlobalScanTaskManager(std::chrono::milliseconds timeout = std::chrono::hours(12));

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

  const std::chrono::milliseconds timeout_;
  // Guarded by Mu:
  bool isRunning_ = false;
  std::uint64_t run_ = 0;  // the current global scan
  std::shared_ptr<std::stop_source> cancel_;
  task_manager::WaitGroupPtr started_;  // released by what the current scan started
};

// The process-wide manager, registered under "TaskGlobalScan" on first use
// (start-up uses it).
std::shared_ptr<GlobalScanTaskManager> GlobalScanManager();

}  // namespace zelk::task
