// The process cache: one expiring key/value cache shared by the whole
// process, in which subsystems keep short-lived values under key prefixes of
// their own. Each key family keeps one value type; reading a key as another
// type is a programming error, logged and answered as "not found".
//
// Lifetimes of writes: expcache::kDefaultLifetime (0) takes the default of
// `cache_minutes` minutes, a positive lifetime expires the entry that long
// after the write, expcache::kNoExpiry keeps it until deleted. Every
// operation is atomic and thread-safe; an expired entry is never returned.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "infra/expcache/expiring_cache.h"

namespace zelk::zelkcache {

using Lifetime = expcache::Lifetime;
using expcache::kDefaultLifetime;
using expcache::kNoExpiry;
using ProcessCache = expcache::ExpiringCache<std::any>;

// Default lifetime and sweep interval for `cache_minutes`: that many minutes,
// or 5 minutes when it is below 1.
Lifetime DefaultLifetime(std::int64_t cacheMinutes);

// Sets the process cache's default lifetime and sweep interval from
// `cache_minutes` and starts its sweeper. Called once at start-up, after the
// databases are open and before the services that use the cache start.
void Init(std::int64_t cacheMinutes);

// The process-wide cache. It reads time through clock::Default(). Using it
// before Init works with the 5-minute default and logs a warning once.
ProcessCache& Process();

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
  bool mismatch = false;
  std::optional<std::optional<R>> value = Process().Read(key, [&](const std::any& v) -> std::optional<R> {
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
  return Process().Get(key).has_value();
}

// Inserts or replaces.
template <typename T>
void Set(const std::string& key, T&& value, Lifetime lifetime = kDefaultLifetime) {
  Process().Set(key, internal::ToAny(std::forward<T>(value)), lifetime);
}

// Inserts only when no unexpired entry exists; false otherwise.
template <typename T>
bool Add(const std::string& key, T&& value, Lifetime lifetime = kDefaultLifetime) {
  return Process().Add(key, internal::ToAny(std::forward<T>(value)), lifetime);
}

inline void Delete(const std::string& key) {
  Process().Delete(key);
}

}  // namespace zelk::zelkcache
