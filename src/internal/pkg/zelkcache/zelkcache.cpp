#include "internal/pkg/zelkcache/zelkcache.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::zelkcache {
namespace {

constexpr Lifetime kFallbackLifetime = std::chrono::minutes(5);

std::atomic<bool> initialised{false};
std::atomic<bool> warnedEarlyUse{false};

ProcessCache& Instance() {
  // Never destroyed: other threads may still use it while the process ends.
  static ProcessCache* cache = [] {
    ProcessCache::Options options;
    options.defaultLifetime = kFallbackLifetime;
    options.sweepInterval = kFallbackLifetime;
    options.name = "processCache";
    return new ProcessCache(std::move(options));
  }();
  return *cache;
}

}  // namespace

Lifetime DefaultLifetime(std::int64_t cacheMinutes) {
  if (cacheMinutes < 1) return kFallbackLifetime;
  return std::chrono::duration_cast<Lifetime>(std::chrono::minutes(cacheMinutes));
}

void Init(std::int64_t cacheMinutes) {
  const Lifetime lifetime = DefaultLifetime(cacheMinutes);
  Instance().SetDefaults(lifetime, lifetime);
  initialised.store(true);
}

ProcessCache& Process() {
  // Loads before the exchange: every request reads the cache, and a write to
  // a shared line on each call would be felt by all threads.
  if (!initialised.load(std::memory_order_relaxed) && !warnedEarlyUse.load(std::memory_order_relaxed) &&
      !warnedEarlyUse.exchange(true)) {
    zlog::Warn("process cache used before Init, default lifetime {} s",
               std::chrono::duration_cast<std::chrono::seconds>(kFallbackLifetime).count());
  }
  return Instance();
}

namespace internal {
void LogTypeMismatch(const std::string& key) {
  zlog::Error("process cache key {} holds a value of another type", key);
}
}  // namespace internal

}  // namespace zelk::zelkcache
