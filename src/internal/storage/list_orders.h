// Package-private: the list orders a Library keeps, which only its page
// policy (ListPages, list_pages.h) fills and asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "internal/storage/order_reads.h"

namespace zelk::storage {

class GuidIds;

// Whole orders of recent lists, so that a page of a large library is a slice
// instead of a walk over every title before it, and the lists' counts.
//
// The rule that keeps them true is the commit number (db::TableChanges): the
// pool numbers every commit as it enters, before a reader can see its rows,
// and a list's version is the number of the last commit to the tables its
// statement reads. Whatever a read of a list keeps (its order, its count) is
// read by one function, ReadAtVersion (list_pages.cpp): it takes the version
// while no commit to those tables is open (Pool::StableChangeOf), runs the
// read in a transaction, takes the version again once the read has begun
// (SQLite's snapshot starts at the read's first step, so a commit in between
// may be in what was read), and answers the result with the version it is
// current at, or with none. What it read is kept under that version only; a
// kept order or count is served only while the list's version is the one it
// was kept under, and a fresh page takes a kept count only at the version
// its own read is current at. Hence a page and its total always come from
// one state, and a commit to other tables (a player's progress) keeps the
// order.
//
// A stale order is brought up to date from the items the commits since its
// read changed, under the same rule: those that left are taken out, and those
// that joined or may have moved (new titles, a title renamed or unmarked) are
// placed by the comparison the list's ORDER BY makes, up to kMostPlaced of
// them; a progress report changes no member's place. See StaleOf and
// KeepPatched. A request places them on its own path only while that costs
// less than reading its page afresh (ListPolicy::PlacingDearerThanPage);
// otherwise it reads the page afresh and the placing runs on the worker pool
// (PlaceLater).
//
// A whole order is read on the worker pool, never on a request's path: a
// request whose order is missing or stale reads its own page at its offset.
// An order is read whole only when its list is asked again
// (ListPolicy::AskedAgain), and the orders are kept compactly (an id this
// object gives each guid, 4 bytes a member) within a fixed number of bytes,
// the least recently used going first: so a list's cost grows gently with
// the number of lists in use, without a cliff.
class ListOrders {
 public:
  // A kept order: its members' ids in the list's order, and which ids are
  // members.
  class Kept {
   public:
    Kept(std::shared_ptr<GuidIds> ids, std::vector<std::uint32_t> order);
    std::size_t size() const { return order_.size(); }
    // The guids at [from, to).
    std::vector<std::string> Guids(std::size_t from, std::size_t to) const;
    // The guids at `positions` (each below size()).
    std::vector<std::string> GuidsAt(const std::vector<std::size_t>& positions) const;
    std::vector<std::string> Guids() const { return Guids(0, size()); }
    // How many of `keys` are members.
    std::int64_t CountOf(const std::vector<std::string>& keys) const;
    bool Holds(std::string_view guid) const;
    // This order less `guids` (those of them that are members).
    std::shared_ptr<const Kept> Without(const std::vector<std::string>& guids) const;
    // This order with `guids`, none of them a member, each put before the
    // member at the same index of `at` (at size(): last); `at` does not
    // decrease, and guids at one place keep their order.
    std::shared_ptr<const Kept> With(const std::vector<std::string>& guids, const std::vector<std::size_t>& at) const;
    std::size_t Bytes() const;
    const std::shared_ptr<GuidIds>& Ids() const { return ids_; }

   private:
    std::shared_ptr<GuidIds> ids_;
    std::vector<std::uint32_t> order_;
    std::vector<bool> member_;  // by id
  };
  using Order = std::shared_ptr<const Kept>;
  struct Read {
    // The list's version, taken before the read and unmoved once it began;
    // kNotCurrent otherwise.
    std::uint64_t changes = 0;
    std::uint64_t mark = 0;  // the pool's change mark, taken before the read
    std::string countKey;    // the list's, whatever its sort
    std::vector<std::string> guids;
  };
  // Reads the whole order; nullopt when the read failed.
  using Reader = std::function<std::optional<Read>()>;

  // The kept orders, their guids' ids and the kept counts stay within this
  // many bytes (but for one order that alone is larger); at most kMostKept
  // orders are kept.
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMostKept = 256;
  // The changes of an order that is never current (read while a commit to
  // its tables was under way): it serves only as a list's members.
  static constexpr std::uint64_t kNotCurrent = ~std::uint64_t{0};
  // How whole orders are read: OrderReads.
  static constexpr int kReadSpacing = OrderReads::kSpacing;
  static constexpr int kReadsAtOnce = OrderReads::kAtOnce;

  // `now` measures the whole reads and spaces them (OrderReads).
  explicit ListOrders(OrderReads::TimeSource now = OrderReads::Clock::now);
  // The reads under way store into this object: its reads, its last
  // member, go first and wait for them.
  ~ListOrders() = default;
  ListOrders(const ListOrders&) = delete;
  ListOrders& operator=(const ListOrders&) = delete;

  // The order kept for `key` when it was read at `changes`; null otherwise.
  Order Find(const std::string& key, std::uint64_t changes);

  // When a read of `key`'s order is under way, waits for it (at most `wait`)
  // and answers the order it kept if that was read at `changes`; null
  // otherwise. It does not wait when the last whole read of the order took
  // longer than the last fresh page of it (NotePageRead): the page is read
  // sooner than the order.
  Order AwaitRead(const std::string& key, std::uint64_t changes, std::chrono::milliseconds wait);
  static constexpr std::chrono::milliseconds kAwaitRead{250};

  // A fresh read of a page of a list: how long it took, whether the page
  // was deep (one that may wait for a whole read), and how far into the
  // list it read (its offset and size; 0: not measured by the row).
  struct PageRead {
    std::chrono::steady_clock::duration took{};
    bool deep = false;
    std::size_t rows = 0;
  };
  // Notes a fresh read of a page of `key`: that of a deep page is what a
  // whole read is waited against (the page policy weighs placing against
  // every page's, ListPolicy::NotePageRead).
  void NotePageRead(const std::string& key, PageRead read);

  // The order kept for `key` at an older version of its list (or read while
  // a commit was under way), to be brought up to date from the items the
  // commits since its mark changed.
  struct Stale {
    Order guids;
    std::uint64_t changes = 0;
    std::uint64_t mark = 0;
  };
  std::optional<Stale> StaleOf(const std::string& key) const;
  // Who an order is brought up to date for: a request, whose page is then
  // answered from it (counted as a slice), or the worker pool.
  enum class PatchedFor { kPage, kWorkerPool };
  // Keeps `order`, brought up to date from `from` (`placed` items placed
  // into it), as read at `changes` after `mark`, unless `from` is no longer
  // the order kept for `key`.
  void KeepPatched(const std::string& key, const Order& from, Order order, std::uint64_t changes, std::uint64_t mark,
                   std::size_t placed, PatchedFor patchedFor);
  // The order kept for `key` at `changes` once a wait for it ended (another
  // caller bringing it up to date); null otherwise.
  Order Awaited(const std::string& key, std::uint64_t changes);

  // Items a stale order is brought up to date with by placing them, at most:
  // past that, reading the order whole costs about as much (each costs a
  // lookup per halving of the list).
  static constexpr std::size_t kMostPlaced = 512;

  // Runs `place`, which brings `key`'s stale order up to date, on the worker
  // pool, scheduled as a read is (ReadLater) but spaced after the order's
  // last placing only; false when refused.
  bool PlaceLater(const std::string& key, std::function<void()> place);

  // Reads the order of `key` on the worker pool and keeps it, as OrderReads
  // schedules it: not while a read of it is under way or ended too recently,
  // nor when no worker pool is bound; in its turn when kReadsAtOnce reads
  // are under way.
  void ReadLater(const std::string& key, Reader read);
  // Whether an order of `key` is kept (current or stale).
  bool Keeps(const std::string& key) const;
  // Whether an order of `key` is kept or being read: what was measured of
  // the list still serves.
  bool Serves(const std::string& key) const;

  // A caller's turn to count a list: while it holds it, others asking for
  // the same count at the same changes wait for its count instead of
  // counting the same rows too. Ends when destroyed, counted or not.
  class CountTurn {
   public:
    CountTurn() = default;
    CountTurn(CountTurn&& other) noexcept;
    CountTurn& operator=(CountTurn&&) = delete;
    ~CountTurn();
    // Keeps the count for the callers after this one.
    void Keep(std::int64_t count);

   private:
    friend class ListOrders;
    CountTurn(ListOrders* orders, std::string key, std::uint64_t changes, bool claimed)
        : orders_(orders), key_(std::move(key)), changes_(changes), claimed_(claimed) {}
    ListOrders* orders_ = nullptr;
    std::string key_;
    std::uint64_t changes_ = 0;
    bool claimed_ = false;  // others wait for this turn
  };

  // The count of a list kept for `key` when it was counted at `changes`.
  // A list's count does not depend on its sort, so after a commit one count
  // serves the fresh pages of every sort of the list. When none is kept and
  // another caller is counting the list at the same changes, waits for its
  // count (at most kCountWait); otherwise answers the caller's turn to count.
  std::variant<std::int64_t, CountTurn> CountOf(const std::string& key, std::uint64_t changes);
  // Keeps a count read elsewhere (a whole order's length).
  void KeepCount(const std::string& key, std::uint64_t changes, std::int64_t count);
  static constexpr std::chrono::seconds kCountWait{5};

  // The members of a list as an order of it read them (any sort, current or
  // not), and the pool's change mark taken before that read: with the keys
  // the commits since have changed, the list's count can be brought up to
  // date without counting every member again.
  struct Members {
    Order guids;
    std::uint64_t mark = 0;
  };
  // Of the orders read after marks up to `mark`, the latest: an order read
  // after a reader's snapshot began may hold commits the reader cannot see,
  // which the keys changed since its own mark do not name.
  std::optional<Members> MembersOf(const std::string& countKey, std::uint64_t mark) const;
  // Notes a count brought up to date from the changes since an order's read.
  void NoteCountFromChanges();

  // Waits until no read is under way or waiting its turn.
  void WaitIdle() { reads_.WaitIdle(); }

  struct Counts {
    std::uint64_t slices = 0;             // pages answered from a kept order
    std::uint64_t wholeReads = 0;         // whole orders read
    std::uint64_t countTurns = 0;         // lists counted on their own
    std::uint64_t countsFromChanges = 0;  // of those, brought up to date from changes
    std::uint64_t awaited = 0;            // pages that waited for their order's read
    std::uint64_t waitsSkipped = 0;       // deep pages read afresh: cheaper than the order
    std::uint64_t patched = 0;            // orders brought up to date from a commit's items
    std::uint64_t placed = 0;             // items placed into them
    std::uint64_t placedLater = 0;        // placings left to the worker pool: dearer than the page
    std::uint64_t evicted = 0;            // kept orders pushed out
    std::size_t kept = 0;                 // orders kept now
    std::size_t keptBytes = 0;            // what they, their ids and the counts hold
  };
  Counts Stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Order guids;
    std::uint64_t changes = 0;  // of the list's tables, taken before the read
    std::uint64_t mark = 0;
    std::string countKey;
    std::uint64_t used = 0;
  };
  // The last whole read's length and the last fresh deep page's; zero when
  // none was measured.
  struct Reading {
    Clock::duration whole{};
    Clock::duration page{};
  };
  // Called with mu_ held.
  void PruneReadingsLocked();
  // The order kept for `key` at `changes` once a wait for it ended; called
  // with mu_ held.
  Order AwaitedLocked(const std::string& key, std::uint64_t changes);
  // Called with mu_ held.
  void KeepCountLocked(const std::string& key, std::uint64_t changes, std::int64_t count);
  void EndTurn(const std::string& key);
  // Called with mu_ held.
  void KeepLocked(const std::string& key, Entry entry);
  std::size_t BytesLocked() const;
  void Done(const std::string& key, std::optional<Read> read, Clock::duration took);

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<std::string, Entry> entries_;
  std::size_t entryBytes_ = 0;  // of entries_' orders
  std::shared_ptr<GuidIds> ids_;
  std::unordered_map<std::string, Reading> readings_;
  struct Count {
    std::int64_t count = 0;
    std::uint64_t changes = 0;
  };
  std::unordered_map<std::string, Count> keptCounts_;
  // Lists being counted, by key: the changes each is counted at.
  std::unordered_map<std::string, std::uint64_t> counting_;
  std::condition_variable counted_;
  std::uint64_t uses_ = 0;
  Counts counts_;
  // Last, so that it goes first: its reads store into the members above.
  OrderReads reads_;
};

// The guids' ids, shared by every kept order: the guids end to end in one
// buffer, found by id through a hash set of ids. A table is never emptied
// while an order uses it: a new one replaces it, and the orders on the old
// one go.
class GuidIds {
 public:
  GuidIds() = default;
  // Its set refers to it.
  GuidIds(const GuidIds&) = delete;
  GuidIds& operator=(const GuidIds&) = delete;

  // The ids of `guids`, given to those that have none.
  std::vector<std::uint32_t> IdsOf(const std::vector<std::string>& guids);
  // The id of `guid`, if it has one.
  std::optional<std::uint32_t> Find(std::string_view guid) const;
  // The guids of `ids`.
  std::vector<std::string> GuidsOf(const std::uint32_t* ids, std::size_t n) const;
  std::size_t Size() const;
  // What the table holds, about.
  std::size_t Bytes() const;

 private:
  std::string_view At(std::uint32_t id) const {
    return std::string_view(chars_).substr(starts_[id], starts_[id + 1] - starts_[id]);
  }
  // Hash and compare ids by their guids, and guids as they are.
  struct ByGuid {
    using is_transparent = void;
    const GuidIds* ids;
    std::string_view View(std::uint32_t id) const { return ids->At(id); }
    std::string_view View(std::string_view guid) const { return guid; }
    template <typename T>
    std::size_t operator()(const T& v) const {
      return std::hash<std::string_view>{}(View(v));
    }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a) == View(b);
    }
  };

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::string chars_;
  std::vector<std::uint32_t> starts_{0};  // guid i is chars_[starts_[i], starts_[i + 1])
  std::unordered_set<std::uint32_t, ByGuid, ByGuid> index_{0, ByGuid{this}, ByGuid{this}};
};

}  // namespace zelk::storage
