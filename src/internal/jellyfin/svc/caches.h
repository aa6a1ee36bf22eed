// The Jellyfin API's process caches: the kept orders of the libraries' first
// layers and the genre table with the server's language. The process owns
// one for its whole life and binds it (CachesBinding) before the routes
// serve; the package functions that need them (the item lists, ServerLan,
// GenreTable, ClearListOrderCache...) are called from deep in the answers'
// mapping, so they reach the bound one instead of taking it as an argument.
// Tests bind one of their own. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/syncx/bound.h"
#include "infra/zlog/zlog.h"
#include "internal/jellyfin/svc/genre_table.h"
#include "internal/storage/item_media_list.h"
#include "internal/storage/order_reads.h"

namespace zelk::svc {

// The catalogue column and direction of a client's sort.
struct JfSortChoice {
  std::string column;
  std::string order;
};

// The orders of the libraries' first layers per sort, each kept while it is
// current: a page deep in a large library would otherwise sort and count
// every title before it for each request. An order is read at a version of
// the layer (itemDao::FirstLayerVersion: the last commit to the tables its
// statement reads) and serves only while the version holds, so a title
// added, changed or removed shows on the next request. A missing or stale
// order is read again on the worker pool, as storage::OrderReads schedules
// the application API's orders' reads too. The request that asks for a read
// reads its page afresh; those that find it under way wait for it, at most
// kAwaitRead, as a fresh page costs a count of the whole layer. The kept
// orders hold at most `keptKeys` keys together (memory, with a large
// library), the least recently used going first; the order just read is
// kept even alone above it.
class JfLayerOrderCache {
 public:
  static constexpr std::size_t kKeptKeys = 200'000;
  static constexpr int kReadsAtOnce = storage::OrderReads::kAtOnce;
  static constexpr auto kAwaitRead = std::chrono::milliseconds(250);
  using Order = std::shared_ptr<const std::vector<storage::itemDao::ItemMediaKey>>;

  explicit JfLayerOrderCache(std::size_t keptKeys = kKeptKeys) : keptKeys_(keptKeys) {}
  // The reads still running store into this cache: its reads, its last
  // member, go first and wait for them.
  ~JfLayerOrderCache() = default;
  JfLayerOrderCache(const JfLayerOrderCache&) = delete;
  JfLayerOrderCache& operator=(const JfLayerOrderCache&) = delete;

  // The order of the library's first layer in `sort` when it is kept at
  // `version` (after waiting for a read of it under way); otherwise none,
  // and its read is started when it may be.
  Order Current(const std::string& library, const JfSortChoice& sort, std::uint64_t version);
  // Forgets every order; a read still running is waited for and its result
  // dropped, and one waiting its turn is dropped.
  void Clear();
  // Waits until no read is under way or waiting its turn.
  void WaitIdle() { reads_.WaitIdle(); }
  // The keys the kept orders hold together.
  std::size_t KeptKeys() const;

 private:
  struct Entry {
    Order order;
    std::uint64_t version = 0;
    std::uint64_t used = 0;  // the tick of its last use
  };
  // Called with mu_ held: the order of `key` if kept at `version`.
  Order CurrentLocked(const std::string& key, std::uint64_t version);
  // Called with mu_ held; the read itself runs without it.
  void ReadLater(const std::string& key, const std::string& library, const JfSortChoice& sort);
  // Called with mu_ held: drops the least recently used orders but `kept`
  // while the orders hold more than keptKeys_ keys.
  void DropPastBound(const std::string& kept);

  const std::size_t keptKeys_;
  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, Entry> entries_;
  std::size_t keys_ = 0;          // the keys of entries_' orders
  std::uint64_t tick_ = 0;        // counts the uses
  std::uint64_t generation_ = 0;  // counts the clears
  // Last, so that it goes first: its reads store into the members above.
  storage::OrderReads reads_;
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
