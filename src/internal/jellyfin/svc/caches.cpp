#include "internal/jellyfin/svc/caches.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::svc {
namespace {

// The caches the owner bound; not owned here.
syncx::Bound<Caches> boundCaches;

[[noreturn]] void CachesMisused(const char* what) {
  std::fprintf(stderr, "jellyfin caches: %s\n", what);
  std::abort();
}

std::string JfOrderKey(const std::string& library, const JfSortChoice& sort) {
  return library + "\n" + sort.column + "\n" + sort.order;
}

}  // namespace

JfLayerOrderCache::Order JfLayerOrderCache::Current(const std::string& library, const JfSortChoice& sort,
                                                    std::uint64_t version) {
  const std::string key = JfOrderKey(library, sort);
  {
    std::lock_guard lock(mu_);
    if (auto order = CurrentLocked(key, version)) return order;
    if (!reads_.UnderWay(key)) {
      ReadLater(key, library, sort);
      return nullptr;
    }
  }
  // A fresh page counts the whole layer, which costs about what the read
  // under way costs: wait for that read a little instead.
  reads_.Await(key, storage::OrderReads::Clock::now() + kAwaitRead);
  std::lock_guard lock(mu_);
  return CurrentLocked(key, version);
}

JfLayerOrderCache::Order JfLayerOrderCache::CurrentLocked(const std::string& key, std::uint64_t version) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.version != version) return nullptr;
  it->second.used = ++tick_;
  return it->second.order;
}

void JfLayerOrderCache::ReadLater(const std::string& key, const std::string& library, const JfSortChoice& sort) {
  reads_.ReadLater(key, [this, key, library, sort, generation = generation_] {
    std::optional<storage::itemDao::FirstLayerOrder> read;
    try {
      read = storage::itemDao::ReadFirstLayerOrder(library, {.SortColumn = sort.column, .SortType = sort.order});
    } catch (...) {
      zlog::Error("read list order of {} failed", library);
    }
    std::lock_guard lock(mu_);
    // A clear since the read began makes it too old to keep; an order read
    // while a commit to its tables was under way is not kept either, and
    // neither is one older than the order kept.
    if (generation != generation_ || !read || !read->Version) return;
    auto& entry = entries_[key];
    if (entry.order && entry.version >= *read->Version) return;
    if (entry.order) keys_ -= entry.order->size();
    entry.order = std::make_shared<const std::vector<storage::itemDao::ItemMediaKey>>(std::move(read->Keys));
    entry.version = *read->Version;
    entry.used = ++tick_;
    keys_ += entry.order->size();
    DropPastBound(key);
  });
}

void JfLayerOrderCache::DropPastBound(const std::string& kept) {
  while (keys_ > keptKeys_ && entries_.size() > 1) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first != kept && (oldest == entries_.end() || it->second.used < oldest->second.used)) oldest = it;
    keys_ -= oldest->second.order->size();
    entries_.erase(oldest);
  }
}

void JfLayerOrderCache::Clear() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    entries_.clear();
    keys_ = 0;
  }
  reads_.Clear();
}

std::size_t JfLayerOrderCache::KeptKeys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

CachesBinding::CachesBinding(Caches& caches) : binding_(boundCaches, caches) {}

Caches& BoundCaches() {
  Caches* caches = boundCaches.Get();
  if (!caches) CachesMisused("used without a binding");
  return *caches;
}

}  // namespace zelk::svc
