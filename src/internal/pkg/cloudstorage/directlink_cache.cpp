/*
 * Keeps direct links by normalized play path in an expiring cache, beside two indexes of write
 * times that bound its size. Set updates the cache and both indexes under one mutex and then trims
 * the oldest; Get reads only the cache. Entries that expire come back through the eviction
 * callback, so that OnExpired can drop their index records.
 */
#include "internal/pkg/cloudstorage/directlink_cache.h"

namespace zelk::cloudstorage {

namespace {

// Get and Set both key through here, so "/v/a/1" and "/a/1" meet at the key "/a/1".
std::string Normalize(std::string_view playPath) {
  if (playPath.size() >= 2 && playPath.starts_with("/v")) playPath.remove_prefix(2);
  return std::string(playPath);
}

}  // namespace

DirectLinkCache::DirectLinkCache(Options options)
    : options_(options),
      cache_({.defaultLifetime = expcache::kNoExpiry,
              .sweepInterval = options.sweepInterval,
              .clock = options.clock,
              .onEvicted =
                  [this](const std::string& key, DirectLinkInfo& info, expcache::EvictReason reason) {
                    // Other evictions need no cleanup, as Set adjusts the indexes itself;
                    // OnExpired would also block on mu_, which Set holds while it calls cache_.
                    if (reason == expcache::EvictReason::Expired) OnExpired(key, info);
                  },
              .name = "directlink-cache"}) {}

clock::TimePoint DirectLinkCache::Now() const {
  return options_.clock ? options_.clock->Now() : clock::Now();
}

std::optional<DirectLinkInfo> DirectLinkCache::Get(std::string_view playPath) const {
  return cache_.Get(Normalize(playPath));
}

void DirectLinkCache::Set(std::string_view playPath, std::string url, std::string header, std::string path,
                          std::chrono::seconds interval) {
  const std::string key = Normalize(playPath);
  const auto now = Now();
  std::lock_guard lock(mu_);
  // Kept while its age is at most interval + grace.
  cache_.Set(key, DirectLinkInfo{std::move(url), std::move(header), std::move(path), now, interval},
             std::chrono::duration_cast<expcache::Lifetime>(interval + kGrace) + std::chrono::milliseconds(1));
  // A replaced key must lose its old time, or trimming would pick it by its former age. Keys can
  // share a time, so the range is searched for this one.
  if (auto it = ages_.find(key); it != ages_.end()) {
    for (auto [b, e] = byAge_.equal_range(it->second); b != e; ++b) {
      if (b->second == key) {
        byAge_.erase(b);
        break;
      }
    }
  }
  ages_[key] = now;
  byAge_.emplace(now, key);
  // Trimmed at once rather than at the next sweep, so the table never grows
  // past its bound.
  while (ages_.size() > options_.maxSize) {
    auto oldest = byAge_.begin();
    const std::string victim = oldest->second;
    const auto at = oldest->first;
    byAge_.erase(oldest);
    ages_.erase(victim);
    // The time check spares an entry that no longer matches the index record just removed.
    cache_.DeleteIf(victim, [&](const DirectLinkInfo& info) { return info.UpdatedAt == at; });
  }
}

// Expiry can be reported after Set has stored a newer entry under the same key. The differing
// write times show this, and the index records then belong to the new entry and stay.
void DirectLinkCache::OnExpired(const std::string& key, const DirectLinkInfo& info) {
  std::lock_guard lock(mu_);
  auto it = ages_.find(key);
  if (it == ages_.end() || it->second != info.UpdatedAt) return;  // replaced since
  for (auto [b, e] = byAge_.equal_range(it->second); b != e; ++b) {
    if (b->second == key) {
      byAge_.erase(b);
      break;
    }
  }
  ages_.erase(it);
}

void DirectLinkCache::Sweep() {
  cache_.DeleteExpired();
}

// Counts index records, so an expired entry is included until OnExpired has run for it.
std::size_t DirectLinkCache::Size() const {
  std::lock_guard lock(mu_);
  return ages_.size();
}

namespace {
syncx::Bound<DirectLinkCache> boundCache;
}  // namespace

DirectLinkCacheBinding BindDirectLinkCache(DirectLinkCache& cache) {
  return {boundCache, cache};
}

DirectLinkCache* GetDirectLinkManager() {
  return boundCache.Get();
}

}  // namespace zelk::cloudstorage
