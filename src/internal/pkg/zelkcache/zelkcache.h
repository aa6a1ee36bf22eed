// The process cache: one expiring key/value cache shared by the whole
// process, in which subsystems keep short-lived values under key prefixes of
// their own. Each key family keeps one value type; reading a key as another
// type is a programming error, logged and answered as "not found".
//
// The process builds it (BoundProcessCache) before the services that use it
// and binds it for the functions below; tests build their own. Without a
// bound cache nothing is kept: reads find nothing, writes are dropped and
// Add always succeeds (so a polled lock or a debounce mark holds nothing).
//
// Lifetimes of writes: expcache::kDefaultLifetime (0) takes the default of
// `cache_minutes` minutes, a positive lifetime expires the entry that long
// after the write, expcache::kNoExpiry keeps it until deleted. Every
// operation is atomic and thread-safe; an expired entry is never returned.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "infra/clock/clock.h"
#include "infra/expcache/expiring_cache.h"
#include "infra/syncx/bound.h"

namespace zelk::zelkcache {

using Lifetime = expcache::Lifetime;
using expcache::kDefaultLifetime;
using expcache::kNoExpiry;
using ProcessCache = expcache::ExpiringCache<std::any>;

// Default lifetime and sweep interval for `cache_minutes`: that many minutes,
// or 5 minutes when it is below 1.
Lifetime DefaultLifetime(std::int64_t cacheMinutes);

struct CacheOptions {
  // `cache_minutes`: the default lifetime and the sweep interval (see
  // DefaultLifetime).
  std::int64_t cacheMinutes = 0;
  // Not owned; null reads the process clock.
  const clock::Clock* clock = nullptr;
};

// The process cache with what belongs to it (the forgetting of keyed entries,
// keyed.h; the thumbnail-request marks, file_cache.h), bound for the
// functions of this package for its lifetime. The process keeps one from
// before the services that use it until after they stopped.
class BoundProcessCache {
 public:
  struct State;
  explicit BoundProcessCache(CacheOptions options = {});
  ~BoundProcessCache();
  BoundProcessCache(const BoundProcessCache&) = delete;
  BoundProcessCache& operator=(const BoundProcessCache&) = delete;

  ProcessCache& Get();

 private:
  std::unique_ptr<State> state_;
  syncx::Bound<State>::Binding binding_;
};

// The bound process cache; null when none is bound.
ProcessCache* Process();

namespace internal {
void LogTypeMismatch(const std::string& key);
template <typename T>
std::any ToAny(T&& value) {
  // Texts are always kept as std::string, so that Get<std::string> finds
  // what was written from a literal or a view.
  if constexpr (std::is_convertible_v<T, std::string_view> && !std::is_same_v<std::decay_t<T>, std::string>) {
    return std::any(std::string(std::string_view(value)));
  } else {
    return std::any(std::forward<T>(value));
  }
}
}  // namespace internal

// What `read` answers for the value under `key` when it is present,
// unexpired and of type T; none otherwise. `read` runs under the cache's
// lock, so only what it answers is copied: for readers that need a part of
// a value. It must be brief and must not use the cache.
template <typename T, typename F>
auto Read(const std::string& key, F&& read) -> std::optional<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  ProcessCache* cache = Process();
  if (cache == nullptr) return std::nullopt;
  bool mismatch = false;
  std::optional<std::optional<R>> value = cache->Read(key, [&](const std::any& v) -> std::optional<R> {
    const T* typed = std::any_cast<T>(&v);
    if (!typed) {
      mismatch = true;
      return std::nullopt;
    }
    return std::invoke(read, *typed);
  });
  if (mismatch) internal::LogTypeMismatch(key);
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

// The value under `key` when present, unexpired and of type T.
template <typename T>
std::optional<T> Get(const std::string& key) {
  return Read<T>(key, [](const T& value) { return value; });
}

// True when `key` holds an unexpired entry of any type.
inline bool Has(const std::string& key) {
  ProcessCache* cache = Process();
  return cache != nullptr && cache->Get(key).has_value();
}

// Inserts or replaces.
template <typename T>
void Set(const std::string& key, T&& value, Lifetime lifetime = kDefaultLifetime) {
  if (ProcessCache* cache = Process()) cache->Set(key, internal::ToAny(std::forward<T>(value)), lifetime);
}

// Inserts only when no unexpired entry exists; false otherwise.
template <typename T>
bool Add(const std::string& key, T&& value, Lifetime lifetime = kDefaultLifetime) {
  ProcessCache* cache = Process();
  return cache == nullptr || cache->Add(key, internal::ToAny(std::forward<T>(value)), lifetime);
}

inline void Delete(const std::string& key) {
  if (ProcessCache* cache = Process()) cache->Delete(key);
}

}  // namespace zelk::zelkcache
