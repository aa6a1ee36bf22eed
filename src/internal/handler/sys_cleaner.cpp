/*
 * Turns the expiry of a single cache entry into a clean-up run. The constructor and each stream
 * request set the same key again; once it lapses, the eviction callback calls Expired, which
 * decides whether to clean. That can happen on the sweeper's thread or in a caller of Sweep, so
 * the finish time is kept under a mutex.
 */
#include "internal/handler/sys_cleaner.h"

#include <memory>

#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/service/task/task.h"
#include "internal/storage/storage.h"

namespace zelk::handler {
namespace {

constexpr char kDelayCacheCleanKey[] = "delay_cache_clean";

void CleanIdleLeftovers() {
  task::ClearCacheFileTask();
  task::ClearDownloadTask();
  storage::Vacuum();
}

}  // namespace

CacheCleaner::CacheCleaner(Options options)
    : options_(std::move(options)),
      timingMark_({.defaultLifetime = options_.idle,
                   .sweepInterval = options_.sweepInterval,
                   .clock = options_.clock,
                   .onEvicted =
                       [this](const std::string&, bool&, expcache::EvictReason reason) {
                         if (reason == expcache::EvictReason::Expired) Expired();
                       },
                   .name = "cache-cleaner"}) {
  timingMark_.Set(kDelayCacheCleanKey, true);
}

void CacheCleaner::Delay() {
  timingMark_.Set(kDelayCacheCleanKey, true);
}

void CacheCleaner::Sweep() {
  timingMark_.DeleteExpired();
}

clock::TimePoint CacheCleaner::LastCleanTime() const {
  std::lock_guard lock(mu_);
  return lastClean_;
}

void CacheCleaner::Expired() {
  keylock::Handle lock = keylock::New(kDelayCacheCleanKey);
  if (!lock.TryLock()) return;
  const clock::Clock& clock = options_.clock ? *options_.clock : clock::Default();
  // Before the first clean the last time is zero, so the gap has long passed. With a 12 h gap, an
  // expiry 11 h after a clean is dropped, and nothing follows until Delay sets the key again.
  if (clock.Now() - LastCleanTime() < options_.minGap) return;
  zlog::Info(" = == === cache cleaner start === == =");
  if (options_.clean) {
    options_.clean();
  } else {
    CleanIdleLeftovers();
  }
  zlog::Info(" = == === cache cleaner done === == =");
  // Locked only now, so LastCleanTime never waits for a running clean.
  std::lock_guard guard(mu_);
  lastClean_ = clock.Now();
}

httpserver::Handler DelayCleaning(CacheCleaner* cleaner) {
  return [cleaner](httpserver::Context&) {
    if (cleaner) cleaner->Delay();
  };
}

}  // namespace zelk::handler
