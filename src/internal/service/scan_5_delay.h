// The two waits of the scrape bus before a created file is scraped: a file
// being written ("CREATED_SLOW") is scraped only once its modification time
// stood still for a whole wait (10 s by default), and the many events of a
// Blu-ray folder being copied ("CREATED_BDMV_DIR_SLOW") collapse into one,
// passed on after a quiet wait (3 s).
//
// Each wait is an expiring cache keyed by path: a new event for the same path
// replaces the entry and restarts its wait. An entry is passed on at the
// first sweep after its wait ran out, on the cache's sweeper thread, outside
// the cache's lock (the callback may block or arm the wait again); a sweep
// interval that is not positive leaves the sweeps to Sweep(). The destructor
// stops the sweeper; entries still waiting are dropped.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "infra/clock/clock.h"
#include "infra/expcache/expiring_cache.h"
#include "internal/service/model/fnotify.h"

namespace zelk::service {

struct DelayTaskTimings {
  std::chrono::milliseconds singleFileWait = std::chrono::seconds(10);
  std::chrono::milliseconds singleFileSweep = std::chrono::seconds(10);
  std::chrono::milliseconds blueRayWait = std::chrono::seconds(3);
  std::chrono::milliseconds blueRaySweep = std::chrono::seconds(3);
  // What the waits are measured on (not owned); nullptr: the process clock.
  const clock::Clock* clock = nullptr;
};

class DelayTask {
 public:
  using ReadyFn = std::function<void(model::FNotifyMsg msg)>;
  // The wait of growing files ("singleFileDelayTask" + path).
  static std::unique_ptr<DelayTask> SingleFile(const DelayTaskTimings& timings, ReadyFn ready);
  // The wait of Blu-ray folders ("blueRayDelayTask" + folder).
  static std::unique_ptr<DelayTask> BlueRay(const DelayTaskTimings& timings, ReadyFn ready);

  // (Re)starts the wait of the event's path; a growing file's modification
  // time is recorded in ModTimeBefore.
  void AddDelayTask(model::FNotifyMsg msg);

  // Events waiting or being passed on; 0 when nothing is left to come out.
  std::size_t Pending() const { return cache_.PendingCount(); }

  // A sweep now, on the caller's thread: passes on (or arms again) every
  // event whose wait ran out.
  void Sweep() { cache_.DeleteExpired(); }

 private:
  DelayTask(std::string keyPrefix, bool trackModTime, std::chrono::milliseconds wait, std::chrono::milliseconds sweep,
            const clock::Clock* clock, ReadyFn ready);
  void Expired(model::FNotifyMsg& msg);

  const std::string keyPrefix_;
  const bool trackModTime_;
  const std::chrono::milliseconds wait_;
  const ReadyFn ready_;
  expcache::ExpiringCache<model::FNotifyMsg> cache_;  // last: its sweeper calls Expired
};

}  // namespace zelk::service
