// Nightly jobs and clean-ups.
//
// Two time-table entries run every night, each at its own random time between
// 01:00:00 and 04:57:57 drawn when the entry is added: the global scan
// ("scanAllMDBTask") and the subtitle-extraction scan
// ("scanAllSubtitleExtraTask"). The metadata key "global_task_switch" turns
// both on ("1", also when the key is missing) or off ("2"); the task API
// turns them on and off through RegisterFuncWithSwitch and
// UnRegisterFuncWithSwitch, which reach the Nightly its owner bound.
//
// The clean-ups are run by the idle cleaner: cache files older than 30 days,
// download tasks older than 3 days with their output files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "infra/clock/clock.h"
#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/pkg/cron/cron.h"

namespace zelk::task {

inline constexpr const char* kGlobalTaskSwitchKey = "global_task_switch";
inline constexpr const char* kScanAllMDBTask = "scanAllMDBTask";
inline constexpr const char* kScanAllSubtitleExtraTask = "scanAllSubtitleExtraTask";

struct NightlyOptions {
  const clock::Clock* clock = nullptr;  // null: the process clock
  const cron::Zone* zone = nullptr;     // null: local time
  std::chrono::milliseconds maxSleep = std::chrono::seconds(60);
  // A uniform random integer in [0, n); null: a seeded engine.
  std::function<std::int64_t(std::int64_t n)> random{};
  // Starts a due job; null: on the worker pool.
  std::function<void(const std::string& name, std::function<void()> job)> runJob{};
  // The subtitle-extraction scan of every library; null: the nightly entry
  // logs that it is not installed.
  std::function<void()> subtitleScanAll{};
};

// The time of a nightly entry: hour 1-4, minute 0-57, second 0-57.
struct NightlyTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
};
// The entry's expression: "%02d %02d %02d * * ?" with second, minute, hour.
std::string NightlyExpression(const NightlyTime& t);

// The scheduler of the nightly entries. Thread-safe.
class Nightly {
 public:
  // Reads the switch (creating it as "1" when missing), makes the scheduler,
  // adds the nightly entries when the switch is on and starts the scheduler.
  explicit Nightly(NightlyOptions options = {});
  // Stops the scheduler and waits for its thread (a job it handed to the
  // worker pool goes on there).
  ~Nightly();
  Nightly(const Nightly&) = delete;
  Nightly& operator=(const Nightly&) = delete;

  // Adds the nightly entries that are not present yet, each at a new random
  // time.
  void RegisterFuncWithSwitch();
  // Removes the nightly entries that are present.
  void UnRegisterFuncWithSwitch();
  // The present nightly entries by name, with their scheduler ids.
  std::map<std::string, cron::EntryID> Entries();
  cron::Scheduler& Scheduler() { return *scheduler_; }
  // A time drawn as an entry's is.
  NightlyTime RandTime();

 private:
  NightlyTime RandTimeLocked();

  std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, cron::EntryID> entries_;
  const std::function<std::int64_t(std::int64_t)> random_;
  std::mt19937_64 engine_;  // without `random_`
  const std::function<void()> subtitleScanAll_;
  // Last, so that it stops first.
  std::unique_ptr<cron::Scheduler> scheduler_;
};

// The functions below reach the Nightly bound now: the process binds its own
// from the nightly step on; a test binds the one it builds.
using NightlyBinding = syncx::Bound<Nightly>::Binding;
[[nodiscard]] NightlyBinding BindNightly(Nightly& nightly);

// A Nightly bound while it lives.
using BoundNightly = syncx::BoundObject<Nightly, BindNightly>;

// On the bound Nightly; nothing without one.
void RegisterFuncWithSwitch();
void UnRegisterFuncWithSwitch();
// The bound Nightly's entries (none without one), and its scheduler (null
// without one).
std::map<std::string, cron::EntryID> NightlyEntries();
cron::Scheduler* NightlyScheduler();

// Deletes the files of the metadata directory's "cache" folder (links
// included, never followed) modified more than 30 days ago.
void ClearCacheFileTask();
// Deletes up to 200 download tasks created more than 72 hours ago, with their
// transcoded output files, then returns freed memory to the system.
void ClearDownloadTask();

}  // namespace zelk::task
