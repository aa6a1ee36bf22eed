// The two waits of the scrape bus before a created file is scraped: a file
// being written is scraped only once its modification time stood still for
// a whole wait (10 s by default), and the many events of a Blu-ray folder
// being copied collapse into one, passed on after a quiet wait (3 s).
//
// Each wait is an expiring cache keyed by path: a new event for the same path
// replaces the entry and restarts its wait. An entry is passed on at the
// first sweep after its wait ran out, on the cache's sweeper thread, outside
// the cache's lock (the callback may block or arm the wait again). The
// destructor stops the sweeper; entries still waiting are dropped.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "infra/expcache/expiring_cache.h"
#include "internal/service/model/fnotify.h"

namespace zelk::service {

struct DelayTaskTimings {
  std::chrono::milliseconds singleFileWait = std::chrono::seconds(10);
  std::chrono::milliseconds singleFileSweep = std::chrono::seconds(10);
  std::chrono::milliseconds blueRayWait = std::chrono::seconds(3);
  std::chrono::milliseconds blueRaySweep = std::chrono::seconds(3);
};

// A file that may still grow ("CREATED_SLOW").
class SingleFileDelay {
 public:
  using ReadyFn = std::function<void(model::FNotifyMsg msg)>;
  SingleFileDelay(const DelayTaskTimings& timings, ReadyFn ready);
  // Records the file's modification time and (re)starts its wait.
  void AddDelayTask(model::FNotifyMsg msg);

 private:
  void Expired(model::FNotifyMsg& msg);

  const std::chrono::milliseconds wait_;
  const ReadyFn ready_;
  expcache::ExpiringCache<model::FNotifyMsg> cache_;  // last: its sweeper calls Expired
};

// A Blu-ray folder ("CREATED_BDMV_DIR_SLOW"), keyed by the folder.
class BlueRayDelay {
 public:
  using ReadyFn = std::function<void(model::FNotifyMsg msg)>;
  BlueRayDelay(const DelayTaskTimings& timings, ReadyFn ready);
  void AddDelayTask(model::FNotifyMsg msg);

 private:
  const std::chrono::milliseconds wait_;
  const ReadyFn ready_;
  expcache::ExpiringCache<model::FNotifyMsg> cache_;  // last: its sweeper calls ready_
};

}  // namespace zelk::service
