// The Jellyfin API's process caches: the kept orders of the libraries' first
// layers and the genre table with the server's language. The process owns
// one for its whole life and binds it (CachesBinding) before the routes
// serve; the package functions that need them (the item lists, ServerLan,
// GenreTable, ClearListOrderCache...) are called from deep in the answers'
// mapping, so they reach the bound one instead of taking it as an argument.
// Tests bind one of their own. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/syncx/bound.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/jellyfin/svc/genre_table.h"
#include "internal/storage/item_media_list.h"

namespace zelk::svc {

// The catalogue column and direction of a client's sort.
struct JfSortChoice {
  std::string column;
  std::string order;
};

// The order of a library's first layer per sort, kept a few seconds: a page
// deep in a large library would otherwise count and sort every title of it
// for each request. A title added or changed shows in the lists once its
// entry is refreshed. An expired entry is read again on the worker pool while
// every request goes on with the old one, so no request waits for a refresh
// (it takes a large library's whole order). Only a sort never read before is
// read by the request that asks for it; requests that come meanwhile wait for
// that read.
class JfLayerOrderCache {
 public:
  JfLayerOrderCache() = default;
  // Waits for a refresh still running: it stores into this cache.
  ~JfLayerOrderCache() { WaitIdle(); }
  JfLayerOrderCache(const JfLayerOrderCache&) = delete;
  JfLayerOrderCache& operator=(const JfLayerOrderCache&) = delete;

  static constexpr auto kLifetime = std::chrono::seconds(10);
  using Order = std::shared_ptr<const std::vector<storage::itemDao::ItemMediaKey>>;

  Order Of(const std::string& library, const JfSortChoice& sort) {
    const std::string key = library + "\n" + sort.column + "\n" + sort.order;
    const auto now = clock::Default().Now();
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      generation = generation_;
      if (auto it = entries_.find(key); it != entries_.end()) {
        if (now - it->second.made >= kLifetime && !refreshing_.contains(key)) {
          refreshing_.insert(key);
          ++inFlight_;
          Order kept = it->second.order;
          RefreshLater(key, library, sort, generation);
          return kept;
        }
        return it->second.order;
      }
    }
    std::lock_guard first(firstReadMu_);
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) return it->second.order;
      generation = generation_;
    }
    auto order = Read(library, sort);
    std::lock_guard lock(mu_);
    // A clear since the read began makes it too old to keep.
    if (generation == generation_) entries_[key] = {order, now};
    return order;
  }

  // Forgets every entry; a refresh still running is waited for and its
  // result dropped.
  void Clear() {
    std::unique_lock lock(mu_);
    ++generation_;
    entries_.clear();
    idle_.wait(lock, [this] { return inFlight_ == 0; });
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
  }

 private:
  struct Entry {
    Order order;
    clock::TimePoint made;
  };

  static Order Read(const std::string& library, const JfSortChoice& sort) {
    storage::SqlLimitReq limit{.SortColumn = sort.column, .SortType = sort.order};
    return std::make_shared<const std::vector<storage::itemDao::ItemMediaKey>>(
        storage::itemDao::GetFirstLayerKeys(library, limit));
  }

  // Called with mu_ held; the refresh itself runs without it.
  void RefreshLater(const std::string& key, const std::string& library, const JfSortChoice& sort,
                    std::uint64_t generation) {
    auto job = [this, key, library, sort, generation] {
      const auto made = clock::Default().Now();
      Order order;
      try {
        order = Read(library, sort);
      } catch (...) {
        zlog::Error("refresh list order of {} failed", library);
      }
      std::lock_guard lock(mu_);
      refreshing_.erase(key);
      // An entry that failed to refresh is tried again by the next request.
      if (order && generation == generation_) entries_[key] = {std::move(order), made};
      --inFlight_;
      idle_.notify_all();
    };
    if (!workerpool::WorkerPool().Submit(job)) {
      // The pool is shutting down: the entry stays as it is.
      refreshing_.erase(key);
      --inFlight_;
    }
  }

  std::mutex mu_;           // guards the members below but firstReadMu_
  std::mutex firstReadMu_;  // held while a key without an entry is read
  std::map<std::string, Entry> entries_;
  std::set<std::string> refreshing_;
  std::uint64_t generation_ = 0;  // counts the clears
  int inFlight_ = 0;              // refreshes submitted and not yet stored
  std::condition_variable idle_;  // signalled when inFlight_ drops
};

// The server language and the genre table last read (genre_table.h).
struct JfGenreState {
  std::mutex mu;  // guards the fields
  std::string lan = "zh-CN";
  std::shared_ptr<const GenreNames> table;  // none until read
  clock::TimePoint read{};
};

class Caches {
 public:
  JfLayerOrderCache& Orders() { return orders_; }
  JfGenreState& Genres() { return genres_; }

 private:
  JfGenreState genres_;
  // Last, so that it goes first: it waits for its refreshes.
  JfLayerOrderCache orders_;
};

// Binds `caches` for the binding's lifetime: the package functions use it
// until the binding ends. Bindings nest (syncx::Bound): one made while
// another lives is reached until it ends.
class CachesBinding {
 public:
  explicit CachesBinding(Caches& caches);

 private:
  syncx::Bound<Caches>::Binding binding_;
};

// The bound caches; a call without a binding is a programming error and
// ends the process with a message.
Caches& BoundCaches();

}  // namespace zelk::svc
