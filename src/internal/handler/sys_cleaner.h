// The idle cleaner: while nobody streams, it cleans the metadata folder's
// old cache files and download tasks and compacts the library database.
//
// Every stream request re-arms a timer (Delay); when the timer runs out (a
// quiet period of `idle`, noticed at the next sweep) the clean runs, unless
// one finished less than `minGap` ago or one is still running. With the
// defaults it runs 10 to 13 minutes after the last stream request, at most
// every 12 hours, and once about 10 minutes after start. The clean runs on
// the timer's sweeper thread. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "infra/clock/clock.h"
#include "infra/expcache/expiring_cache.h"
#include "infra/httpserver/context.h"

namespace zelk::handler {

class CacheCleaner {
 public:
  struct Options {
    const clock::Clock* clock = nullptr;  // null: the process clock
    std::chrono::milliseconds idle = std::chrono::seconds(600);
    // Not positive: no sweeper; Sweep() alone notices the quiet period.
    std::chrono::milliseconds sweepInterval = std::chrono::seconds(180);
    std::chrono::milliseconds minGap = std::chrono::hours(12);
    std::function<void()> clean;  // empty: the clean-ups and the compaction
  };

  // Arms the timer.
  explicit CacheCleaner(Options options);
  CacheCleaner(const CacheCleaner&) = delete;
  CacheCleaner& operator=(const CacheCleaner&) = delete;

  // Re-arms the timer for a full quiet period.
  void Delay();
  // What the sweeper does every sweep interval.
  void Sweep();
  // When the last clean finished; the zero time before the first.
  clock::TimePoint LastCleanTime() const;

 private:
  void Expired();

  const Options options_;
  mutable std::mutex mu_;
  clock::TimePoint lastClean_{};  // guarded by mu_
  // Last: its sweeper calls Expired, so it must stop before the rest goes.
  expcache::ExpiringCache<bool> timingMark_;
};

// The stream routes' middleware: re-arms `cleaner` (the handler state's; null:
// none) and continues.
httpserver::Handler DelayCleaning(CacheCleaner* cleaner);

}  // namespace zelk::handler
