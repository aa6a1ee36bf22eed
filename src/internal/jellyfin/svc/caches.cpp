#include "internal/jellyfin/svc/caches.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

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
  std::unique_lock lock(mu_);
  auto current = [&]() -> Order {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.version != version) return nullptr;
    it->second.used = ++tick_;
    return it->second.order;
  };
  if (auto order = current()) return order;
  if (reading_.contains(key)) {
    // A fresh page counts the whole layer, which costs about what the read
    // under way costs: wait for that read a little instead.
    idle_.wait_for(lock, kAwaitRead, [&] { return !reading_.contains(key); });
    return current();
  }
  if (inFlight_ >= kReadsAtOnce) return nullptr;
  // An order that changes on every commit of a busy library is read again
  // at most a fifth of the time.
  if (auto last = lastReads_.find(key);
      last != lastReads_.end() && clock::Default().Now() < last->second.ended + 4 * last->second.length)
    return nullptr;
  ReadLater(key, library, sort);
  return nullptr;
}

void JfLayerOrderCache::ReadLater(const std::string& key, const std::string& library, const JfSortChoice& sort) {
  reading_.insert(key);
  ++inFlight_;
  const std::uint64_t generation = generation_;
  auto job = [this, key, library, sort, generation] {
    const auto began = clock::Default().Now();
    std::optional<storage::itemDao::FirstLayerOrder> read;
    try {
      read = storage::itemDao::ReadFirstLayerOrder(library, {.SortColumn = sort.column, .SortType = sort.order});
    } catch (...) {
      zlog::Error("read list order of {} failed", library);
    }
    const auto ended = clock::Default().Now();
    std::lock_guard lock(mu_);
    reading_.erase(key);
    // A clear since the read began makes it too old to keep; an order read
    // while a commit to its tables was under way is not kept either, and
    // neither is one older than the order kept.
    if (generation == generation_) {
      lastReads_[key] = {ended, ended - began};
      auto& entry = entries_[key];
      if (read && read->Version && (!entry.order || entry.version < *read->Version)) {
        if (entry.order) keys_ -= entry.order->size();
        entry.order = std::make_shared<const std::vector<storage::itemDao::ItemMediaKey>>(std::move(read->Keys));
        entry.version = *read->Version;
        entry.used = ++tick_;
        keys_ += entry.order->size();
        DropPastBound(key);
      } else if (!entry.order) {
        entries_.erase(key);
      }
    }
    --inFlight_;
    idle_.notify_all();
  };
  if (!workerpool::WorkerPool().Submit(job)) {
    // The pool is shutting down: the orders stay as they are.
    reading_.erase(key);
    --inFlight_;
    idle_.notify_all();
  }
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
  std::unique_lock lock(mu_);
  ++generation_;
  entries_.clear();
  lastReads_.clear();
  keys_ = 0;
  idle_.wait(lock, [this] { return inFlight_ == 0; });
}

void JfLayerOrderCache::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return inFlight_ == 0; });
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
