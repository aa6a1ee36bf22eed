// The direct links handed to players, by play path (the media service's play
// link without a leading "/v"). An entry lives until it is older than its
// interval plus 120 s (swept every 3 minutes); beyond maxSize entries the
// oldest go first. Thread-safe.
//
// The process keeps one (BoundDirectLinkCache); the play and play-record
// handlers reach it through GetDirectLinkManager.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infra/clock/clock.h"
#include "infra/expcache/expiring_cache.h"
#include "infra/syncx/bound.h"

namespace zelk::cloudstorage {

struct DirectLinkInfo {
  std::string URL;
  std::string Header;  // "Name: value\r\n" per header
  std::string Path;
  clock::TimePoint UpdatedAt;
  std::chrono::seconds Interval{0};
};

class DirectLinkCache {
 public:
  static constexpr std::chrono::seconds kGrace{120};

  struct Options {
    std::size_t maxSize = 5000;
    std::chrono::milliseconds sweepInterval = std::chrono::minutes(3);
    const clock::Clock* clock = nullptr;  // not owned; nullptr: the process clock
  };
  explicit DirectLinkCache(Options options);
  DirectLinkCache(const DirectLinkCache&) = delete;
  DirectLinkCache& operator=(const DirectLinkCache&) = delete;

  std::optional<DirectLinkInfo> Get(std::string_view playPath) const;
  // Stores a new entry, replacing any for the path.
  void Set(std::string_view playPath, std::string url, std::string header, std::string path,
           std::chrono::seconds interval);
  // Removes the entries past their lifetime now (the sweeper does it too).
  void Sweep();
  std::size_t Size() const;

 private:
  clock::TimePoint Now() const;
  void OnExpired(const std::string& key, const DirectLinkInfo& info);

  const Options options_;
  mutable std::mutex mu_;
  // Guarded by mu_: the write time of every entry, for trimming oldest first.
  std::multimap<clock::TimePoint, std::string> byAge_;
  std::map<std::string, clock::TimePoint, std::less<>> ages_;
  expcache::ExpiringCache<DirectLinkInfo> cache_;  // last: its sweeper calls OnExpired
};

// The process's cache, bound for GetDirectLinkManager while it lives (its
// sweeper ends with it); a test binds its own.
using DirectLinkCacheBinding = syncx::Bound<DirectLinkCache>::Binding;
[[nodiscard]] DirectLinkCacheBinding BindDirectLinkCache(DirectLinkCache& cache);
using BoundDirectLinkCache = syncx::BoundObject<DirectLinkCache, BindDirectLinkCache>;

// The bound cache; null when none is (no link is kept or renewed then).
DirectLinkCache* GetDirectLinkManager();

}  // namespace zelk::cloudstorage
