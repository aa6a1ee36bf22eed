/*
 * Binds one process cache for the package's free functions and derives its settings from the
 * configured minutes. BoundProcessCache owns the state, made of the entries, the forget hooks and
 * the thumbnail marks, and publishes it through a single binding that Process and BoundState read
 * on each call. The pointers they return are not owning and are good only while that cache lives.
 */
#include "internal/pkg/zelkcache/zelkcache.h"

#include <chrono>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/pkg/zelkcache/state.h"

namespace zelk::zelkcache {
namespace {

constexpr Lifetime kFallbackLifetime = std::chrono::minutes(5);

syncx::Bound<BoundProcessCache::State> boundState;

ProcessCache::Options EntryOptions(const CacheOptions& options) {
  const Lifetime lifetime = DefaultLifetime(options.cacheMinutes);
  ProcessCache::Options out;
  out.defaultLifetime = lifetime;
  out.sweepInterval = lifetime;
  out.clock = options.clock;
  out.name = "processCache";
  return out;
}

}  // namespace

Lifetime DefaultLifetime(std::int64_t cacheMinutes) {
  // Zero and negative minutes take the fallback, so -3 gives 5 minutes and 2 gives 2 minutes.
  if (cacheMinutes < 1) return kFallbackLifetime;
  return std::chrono::duration_cast<Lifetime>(std::chrono::minutes(cacheMinutes));
}

// The hooks are copied here once; a declaration made later would not reach this cache.
BoundProcessCache::State::State(CacheOptions options)
    : entries(EntryOptions(options)), forgetters(internal::DeclaredForgetHooks()) {}

// The state is built before it is bound, and as the later member the binding is destroyed first,
// so the functions stop reaching the state before it goes.
BoundProcessCache::BoundProcessCache(CacheOptions options)
    : state_(std::make_unique<State>(options)), binding_(boundState, *state_) {}

BoundProcessCache::~BoundProcessCache() = default;

// Reaches this object's own entries, even while another cache is the bound one.
ProcessCache& BoundProcessCache::Get() {
  return state_->entries;
}

ProcessCache* Process() {
  BoundProcessCache::State* state = boundState.Get();
  return state != nullptr ? &state->entries : nullptr;
}

namespace internal {

BoundProcessCache::State* BoundState() {
  return boundState.Get();
}

// Read calls this after the cache's own read has returned, so the log is not written under the
// cache's lock.
void LogTypeMismatch(const std::string& key) {
  zlog::Error("process cache key {} holds a value of another type", key);
}

}  // namespace internal

}  // namespace zelk::zelkcache
