// The handler layer's process objects: the library jobs, the single-flight
// tables of image resizes and of the running-task list, the task switch's
// lock and the login throttle. The process builds one before it registers
// the routes and keeps it until serving ended; route registration hands it
// to the handlers (the routes capture a reference). Tests build their own,
// with the options they need. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "infra/syncx/singleflight.h"
#include "internal/handler/login_throttle.h"
#include "internal/handler/mdb_jobs.h"
#include "internal/handler/media_delivery.h"
#include "internal/handler/sys_scrap.h"
#include "internal/handler/wp_relay.h"
#include "internal/model/model.h"

namespace zelk::handler {

// What one image resize run found; every request that shared the run
// answers it (media_image.cpp).
struct ResizeOutcome;

struct HandlerOptions {
  LoginLimits loginLimits{};
  // The login throttle's clock; null: the process clock.
  const clock::Clock* clock = nullptr;
  // The longest the end waits for the library jobs still running.
  std::chrono::milliseconds jobsStopBound = std::chrono::seconds(3);
  // Called by every image resize run before it decodes its image, on the
  // request's thread (tests hold a run there); empty: nothing.
  std::function<void()> resizeHook;
  // The web playlist relay's limits and address check.
  WpOptions wp{};
  // A cloud drive that sends nothing for this long is given up.
  std::chrono::seconds driveStall = kDriveStall;
  // Where a manual identification's reset hands each file back; empty: the
  // scrape pipeline.
  FileHandBack resetFile;
};

class HandlerState {
 public:
  explicit HandlerState(HandlerOptions options = {})
      : options_(std::move(options)),
        logins_(options_.loginLimits, options_.clock),
        libraryJobs_(options_.jobsStopBound) {}
  HandlerState(const HandlerState&) = delete;
  HandlerState& operator=(const HandlerState&) = delete;

  const HandlerOptions& Options() const { return options_; }
  mdbadmin::LibraryJobs& LibraryJobs() { return libraryJobs_; }
  LoginThrottle& Logins() { return logins_; }
  syncx::SingleFlight<std::shared_ptr<const ResizeOutcome>>& Resizes() { return resizes_; }
  syncx::SingleFlight<std::vector<model::TaskInfo>>& RunningTasks() { return runningTasks_; }
  // Held while the task switch is read and written.
  std::mutex& TaskSwitchMu() { return taskSwitchMu_; }

 private:
  const HandlerOptions options_;
  LoginThrottle logins_;
  syncx::SingleFlight<std::shared_ptr<const ResizeOutcome>> resizes_;
  syncx::SingleFlight<std::vector<model::TaskInfo>> runningTasks_;
  std::mutex taskSwitchMu_;
  // Declared last, so that it goes first: its end waits for the jobs.
  mdbadmin::LibraryJobs libraryJobs_;
};

}  // namespace zelk::handler
