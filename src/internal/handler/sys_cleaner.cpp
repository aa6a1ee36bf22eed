#include "internal/handler/sys_cleaner.h"

#include <atomic>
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

// Set once by StartCacheCleaner and never destroyed: the stream routes read
// it until the process ends.
std::atomic<CacheCleaner*> processCleaner{nullptr};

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
  if (clock.Now() - LastCleanTime() < options_.minGap) return;
  zlog::Info(" = == === cache cleaner start === == =");
  if (options_.clean) {
    options_.clean();
  } else {
    CleanIdleLeftovers();
  }
  zlog::Info(" = == === cache cleaner done === == =");
  std::lock_guard guard(mu_);
  lastClean_ = clock.Now();
}

void StartCacheCleaner() {
  if (processCleaner.load() != nullptr) return;
  auto* cleaner = new CacheCleaner(CacheCleaner::Options{});
  CacheCleaner* expected = nullptr;
  if (!processCleaner.compare_exchange_strong(expected, cleaner)) delete cleaner;
}

void Delay(httpserver::Context& c) {
  (void)c;
  if (CacheCleaner* cleaner = processCleaner.load()) cleaner->Delay();
}

}  // namespace zelk::handler
