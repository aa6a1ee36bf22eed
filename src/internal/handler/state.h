// The handler layer's process objects: the library jobs, the single-flight
// tables of image resizes and of the running-task list, the locks and marks
// that keep administrative changes one at a time, the login throttle and the
// bound on password checks, the User-Agent lists and the idle cleaner. The
// process builds one before it registers the routes and keeps it until
// serving ended; route registration hands it to the handlers (the routes
// capture a reference). Tests build their own, with the options they need.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/singleflight.h"
#include "infra/workerpool/pool.h"
#include "internal/handler/login_throttle.h"
#include "internal/handler/mdb_jobs.h"
#include "internal/handler/media_delivery.h"
#include "internal/handler/password_gate.h"
#include "internal/handler/settings.h"
#include "internal/handler/sys_cleaner.h"
#include "internal/handler/sys_scrap.h"
#include "internal/handler/useragent.h"
#include "internal/handler/wp_relay.h"
#include "internal/model/model.h"
#include "internal/pkg/zelkimage/zelkimage.h"

namespace zelk::handler {

// What one image resize run found; every request that shared the run
// answers it (media_image.cpp).
struct ResizeOutcome;

struct HandlerOptions {
  // The configuration values the handlers read; bound while the state lives.
  HandlerSettings settings{};
  LoginLimits loginLimits{};
  // The password checks of the logins that run and wait at once; none: for
  // the processor limit (PasswordGate::ForProcessors).
  std::optional<PasswordGate::Limits> passwordChecks;
  PasswordGate::Hooks passwordCheckHooks{};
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
  // The idle cleaner the stream requests re-arm, started by StartCleaner;
  // none: no cleaner (tests).
  std::optional<CacheCleaner::Options> cleaner;
  // Encodes a library's collage for the Jellyfin API's image route; empty:
  // JPEG at quality 85.
  std::function<Status(const zelkimage::Image&, std::string& out)> collageEncoder;
};

class HandlerState {
 public:
  explicit HandlerState(HandlerOptions options = {})
      : options_(std::move(options)),
        settingsBinding_(BindSettings(options_.settings)),
        logins_(options_.loginLimits, options_.clock),
        passwordChecks_(options_.passwordChecks.value_or(PasswordGate::ForProcessors(workerpool::ProcessorLimit())),
                        options_.passwordCheckHooks),
        libraryJobs_(options_.jobsStopBound) {}
  HandlerState(const HandlerState&) = delete;
  HandlerState& operator=(const HandlerState&) = delete;

  const HandlerOptions& Options() const { return options_; }
  mdbadmin::LibraryJobs& LibraryJobs() { return libraryJobs_; }
  LoginThrottle& Logins() { return logins_; }
  PasswordGate& PasswordChecks() { return passwordChecks_; }
  syncx::SingleFlight<std::shared_ptr<const ResizeOutcome>>& Resizes() { return resizes_; }
  syncx::SingleFlight<std::vector<model::TaskInfo>>& RunningTasks() { return runningTasks_; }
  // Held while the task switch is read and written.
  std::mutex& TaskSwitchMu() { return taskSwitchMu_; }
  // Held by a server-settings update from start to end: they run one at a
  // time.
  std::mutex& ServerSettingsMu() { return serverSettingsMu_; }
  // Held by a user deletion, so that two administrators deleting each other
  // at once cannot both pass the last-administrator check.
  std::mutex& UserDeleteMu() { return userDeleteMu_; }
  // Set while an initialisation runs; a second one is refused, never queued.
  std::atomic<bool>& SysInitiating() { return sysInitiating_; }
  // Set from the moment an index rebuild is accepted until it has ended;
  // shared with the rebuild, which may outlive the state.
  const std::shared_ptr<std::atomic<bool>>& SearchRebuildAccepted() { return searchRebuildAccepted_; }
  UserAgentLists& UserAgents() { return userAgents_; }
  // Arms the idle cleaner of the options (none: nothing). Called before the
  // routes are registered, which capture Cleaner(); the process calls it as
  // its last step before serving, so the first quiet period begins then.
  void StartCleaner() {
    if (options_.cleaner && !cleaner_) cleaner_.emplace(*options_.cleaner);
  }
  // The idle cleaner; null before StartCleaner or without one.
  CacheCleaner* Cleaner() { return cleaner_ ? &*cleaner_ : nullptr; }
  // Counts the library collages composed (the cache keeps each a while).
  std::atomic<int>& CollagesComposed() { return collagesComposed_; }

 private:
  const HandlerOptions options_;
  SettingsBinding settingsBinding_;
  LoginThrottle logins_;
  // After the throttle: the logins it still hands on use it.
  PasswordGate passwordChecks_;
  syncx::SingleFlight<std::shared_ptr<const ResizeOutcome>> resizes_;
  syncx::SingleFlight<std::vector<model::TaskInfo>> runningTasks_;
  std::mutex taskSwitchMu_;
  std::mutex serverSettingsMu_;
  std::mutex userDeleteMu_;
  std::atomic<bool> sysInitiating_{false};
  const std::shared_ptr<std::atomic<bool>> searchRebuildAccepted_ = std::make_shared<std::atomic<bool>>(false);
  UserAgentLists userAgents_;
  std::optional<CacheCleaner> cleaner_;
  std::atomic<int> collagesComposed_{0};
  // Declared last, so that it goes first: its end waits for the jobs.
  mdbadmin::LibraryJobs libraryJobs_;
};

}  // namespace zelk::handler
