// An in-memory key/value cache whose entries expire.
//
// Each entry has its own lifetime: kDefaultLifetime takes the cache's default,
// a positive lifetime expires the entry that long after the write, a negative
// one (kNoExpiry) keeps it until it is deleted. An expired entry is never
// returned, even before the sweeper has removed it.
//
// The cache owns one sweeper thread that removes expired entries every sweep
// interval; the destructor stops and joins it (entries still held are dropped
// without callbacks). The optional eviction callback runs for every entry that
// is deleted or expires, never for an entry that a write replaces while it is
// still alive, so a key written again and again expires only after a quiet
// period. Callbacks run outside the cache's lock: they may block, and they may
// read or write the cache again (re-arm a key). Expiry callbacks run on the
// sweeper thread one after the other; a Delete's callback runs on the caller's
// thread. An expired entry that a write displaces before the sweep still gets
// its expiry callback, at the next sweep.
//
// A callback must not destroy the cache it belongs to. All members are
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"

namespace zelk::expcache {

using Lifetime = std::chrono::milliseconds;
inline constexpr Lifetime kDefaultLifetime{0};
inline constexpr Lifetime kNoExpiry{-1};

enum class EvictReason { Deleted, Expired };

template <typename V, typename K = std::string, typename Hash = std::hash<K>>
class ExpiringCache {
 public:
  using EvictedFn = std::function<void(const K& key, V& value, EvictReason reason)>;

  struct Options {
    Lifetime defaultLifetime = std::chrono::minutes(5);
    // Not positive: the sweeper never runs (expired entries stay hidden until
    // written again or deleted).
    std::chrono::milliseconds sweepInterval = std::chrono::minutes(5);
    // Not owned; nullptr reads the process clock (clock::Default()) at every use.
    const clock::Clock* clock = nullptr;
    EvictedFn onEvicted;
    std::string name = "expcache";  // names the sweeper thread and failure logs
  };

  explicit ExpiringCache(Options options)
      : clock_(options.clock),
        onEvicted_(std::move(options.onEvicted)),
        name_(std::move(options.name)),
        defaultLifetime_(options.defaultLifetime),
        sweepInterval_(options.sweepInterval) {
    sweeper_ = std::jthread([this](std::stop_token stop) { SweepLoop(std::move(stop)); });
  }

  ~ExpiringCache() {
    sweeper_.request_stop();
    sweeper_.join();
  }

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // The value of an unexpired entry.
  std::optional<V> Get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, Now())) return std::nullopt;
    return it->second.value;
  }

  // Calls `read` with the value of an unexpired entry, under the cache's
  // lock, and answers what it returns; none without such an entry. Nothing
  // is copied but that answer. `read` must be brief and must not use the cache.
  template <typename F>
  auto Read(const K& key, F&& read) const -> std::optional<std::invoke_result_t<F&, const V&>> {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, Now())) return std::nullopt;
    return std::invoke(read, std::as_const(it->second.value));
  }

  // Inserts or replaces.
  void Set(const K& key, V value, Lifetime lifetime = kDefaultLifetime) {
    std::lock_guard lock(mu_);
    const auto now = Now();
    auto it = items_.find(key);
    if (it != items_.end()) {
      if (Expired(it->second, now)) DisplaceExpiredLocked(it);
      it->second = Item{std::move(value), ExpiryLocked(now, lifetime)};
    } else {
      items_.emplace(key, Item{std::move(value), ExpiryLocked(now, lifetime)});
    }
  }

  // Inserts only when the key has no unexpired entry; the test and the
  // insert are one step. False when an unexpired entry exists.
  bool Add(const K& key, V value, Lifetime lifetime = kDefaultLifetime) {
    std::lock_guard lock(mu_);
    const auto now = Now();
    auto it = items_.find(key);
    if (it != items_.end()) {
      if (!Expired(it->second, now)) return false;
      DisplaceExpiredLocked(it);
      it->second = Item{std::move(value), ExpiryLocked(now, lifetime)};
      return true;
    }
    items_.emplace(key, Item{std::move(value), ExpiryLocked(now, lifetime)});
    return true;
  }

  // Removes the entry, expired or not, and runs the callback for it. False
  // when there was none.
  bool Delete(const K& key) {
    return DeleteIf(key, [](const V&) { return true; });
  }

  // Removes the entry only when `pred(value)` holds (compare-and-delete).
  // An expired entry is still offered to `pred`.
  template <typename Pred>
  bool DeleteIf(const K& key, Pred pred) {
    std::optional<std::pair<K, V>> removed;
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(key);
      if (it == items_.end() || !pred(std::as_const(it->second.value))) return false;
      removed.emplace(it->first, std::move(it->second.value));
      items_.erase(it);
      if (onEvicted_) ++notifying_;
    }
    Notify(*removed, EvictReason::Deleted);
    return true;
  }

  // Removes every entry for which `pred(key, value)` holds, expired or not,
  // and runs the callbacks for them; answers how many went. `pred` runs under
  // the cache's lock: it must be brief and must not use the cache.
  template <typename Pred>
  std::size_t DeleteWhere(Pred pred) {
    std::vector<std::pair<K, V>> removed;
    {
      std::lock_guard lock(mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (!pred(std::as_const(it->first), std::as_const(it->second.value))) {
          ++it;
          continue;
        }
        removed.emplace_back(it->first, std::move(it->second.value));
        it = items_.erase(it);
      }
      if (onEvicted_) notifying_ += removed.size();
    }
    for (auto& entry : removed) Notify(entry, EvictReason::Deleted);
    return removed.size();
  }

  // Removes every expired entry now and runs their callbacks on this thread
  // (the sweeper does the same every sweep interval).
  void DeleteExpired() {
    std::vector<std::pair<K, V>> expired;
    {
      std::lock_guard lock(mu_);
      expired = CollectExpiredLocked();
    }
    for (auto& entry : expired) Notify(entry, EvictReason::Expired);
  }

  // Entries held, including expired ones the sweeper has not removed yet.
  std::size_t ItemCount() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Entries held or handed to the eviction callback and not yet done with it:
  // an entry on its way from the cache to its callback is always counted, so
  // zero means nothing is left to come out of the cache.
  std::size_t PendingCount() const {
    std::lock_guard lock(mu_);
    return items_.size() + displaced_.size() + notifying_;
  }

  // Changes the default lifetime (for later writes) and the sweep interval.
  void SetDefaults(Lifetime defaultLifetime, std::chrono::milliseconds sweepInterval) {
    {
      std::lock_guard lock(mu_);
      defaultLifetime_ = defaultLifetime;
      sweepInterval_ = sweepInterval;
      ++configGeneration_;
    }
    wake_.notify_all();
  }

  Lifetime DefaultLifetime() const {
    std::lock_guard lock(mu_);
    return defaultLifetime_;
  }
  std::chrono::milliseconds SweepInterval() const {
    std::lock_guard lock(mu_);
    return sweepInterval_;
  }

 private:
  struct Item {
    V value;
    std::optional<clock::TimePoint> expiresAt;  // none: never expires
  };

  clock::TimePoint Now() const { return clock_ != nullptr ? clock_->Now() : clock::Now(); }

  static bool Expired(const Item& item, clock::TimePoint now) {
    return item.expiresAt.has_value() && now >= *item.expiresAt;
  }

  // Requires mu_.
  std::optional<clock::TimePoint> ExpiryLocked(clock::TimePoint now, Lifetime lifetime) const {
    if (lifetime == kDefaultLifetime) lifetime = defaultLifetime_;
    if (lifetime < Lifetime::zero()) return std::nullopt;
    return now + std::chrono::duration_cast<clock::TimePoint::duration>(lifetime);
  }

  // Requires mu_. Keeps the expired value for the next sweep's callbacks, so
  // that an overwrite between expiry and sweep does not swallow the expiry.
  void DisplaceExpiredLocked(typename std::unordered_map<K, Item, Hash>::iterator it) {
    if (onEvicted_) displaced_.emplace_back(it->first, std::move(it->second.value));
  }

  // Requires mu_.
  std::vector<std::pair<K, V>> CollectExpiredLocked() {
    std::vector<std::pair<K, V>> expired = std::move(displaced_);
    displaced_.clear();
    const auto now = Now();
    for (auto it = items_.begin(); it != items_.end();) {
      if (Expired(it->second, now)) {
        if (onEvicted_) expired.emplace_back(it->first, std::move(it->second.value));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    if (onEvicted_) notifying_ += expired.size();
    return expired;
  }

  // Runs the callback without any lock held; a failure is logged and the
  // sweeper goes on.
  void Notify(std::pair<K, V>& entry, EvictReason reason) {
    if (!onEvicted_) return;
    workerpool::RunGuarded(name_, [&] { onEvicted_(entry.first, entry.second, reason); });
    std::lock_guard lock(mu_);
    --notifying_;
  }

  void SweepLoop(std::stop_token stop) {
    workerpool::SetThreadName(name_);
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      const auto interval = sweepInterval_;
      const auto generation = configGeneration_;
      auto reconfigured = [&] { return configGeneration_ != generation; };
      bool woken = interval <= std::chrono::milliseconds::zero() ? wake_.wait(lock, stop, reconfigured)
                                                                 : wake_.wait_for(lock, stop, interval, reconfigured);
      if (stop.stop_requested()) break;
      if (woken) continue;  // new interval: start waiting afresh
      auto expired = CollectExpiredLocked();
      lock.unlock();
      // Callbacks may block or write to this cache, so the lock is released.
      for (auto& entry : expired) Notify(entry, EvictReason::Expired);
      lock.lock();
    }
  }

  const clock::Clock* const clock_;
  const EvictedFn onEvicted_;
  const std::string name_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<K, Item, Hash> items_;
  std::vector<std::pair<K, V>> displaced_;  // expired values overwritten before their sweep
  std::size_t notifying_ = 0;               // removed entries whose callback has not returned
  Lifetime defaultLifetime_;
  std::chrono::milliseconds sweepInterval_;
  std::uint64_t configGeneration_ = 0;
  std::condition_variable_any wake_;

  // Last member: started after and stopped before everything it uses.
  std::jthread sweeper_;
};

}  // namespace zelk::expcache
