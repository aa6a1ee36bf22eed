// The scheduling of whole-order reads that the kept list orders share (the
// application API's and the Jellyfin API's): which key's order is read, when,
// and on which thread; what a read keeps is its owner's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk::storage {

// A whole order is read on the worker pool, never on a request's path, and
// each read holds one of the database pool's few connections for as long as
// it runs: so at most kAtOnce run at once, one key's read at a time, and a
// key is read again no sooner than kSpacing times its last read's length
// after that read ended (while commits keep making an order stale, its reads
// take a bounded share of a processor). A read asked while kAtOnce are under
// way waits its turn in a queue (at most kMostPending, one a key) and starts
// when a read ends: after many lists are asked at once, each is kept without
// being asked again. Nothing here blocks the asker. Thread-safe.
//
// A read's job stores what it read into its owner, which keeps this object
// as its last member, so that this object goes first and waits for the jobs
// still running (the pending ones are dropped).
class OrderReads {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads a key's order and keeps it; runs on the worker pool.
  using Job = std::function<void()>;

  static constexpr int kSpacing = 4;
  static constexpr int kAtOnce = 2;
  static constexpr std::size_t kMostPending = 256;

  // What reads' lengths and their spacing are measured by: the steady clock,
  // or a test's that moves only when told.
  using TimeSource = std::function<Clock::time_point()>;

  explicit OrderReads(TimeSource now = Clock::now) : now_(std::move(now)) {}
  ~OrderReads() { Clear(); }
  OrderReads(const OrderReads&) = delete;
  OrderReads& operator=(const OrderReads&) = delete;

  enum class Asked {
    kStarted,  // on the worker pool
    kQueued,   // to start when a read ends
    kRefused,  // under way, too recent, or no worker pool is bound
  };
  // Runs `job` as `key`'s read, as the rules above allow. A queued job
  // replaces the key's job already queued, in its place; past kMostPending
  // the oldest goes. A job still queued when its key comes due again is
  // dropped when its key's read starts in its stead.
  Asked ReadLater(const std::string& key, Job job);

  // Whether a read of `key` is under way.
  bool UnderWay(const std::string& key) const;
  // Waits while a read of `key` is under way, until `until`.
  void Await(const std::string& key, Clock::time_point until);

  // Waits until no read is under way or queued: the queued ones run as
  // slots free (those that can no longer start are dropped).
  void WaitIdle();
  // Drops the queued reads and forgets the spacing (a read under way now
  // sets none when it ends), then waits for the reads under way.
  void Clear();

  // Whether `key` has a read under way or queued, or one too recent to read
  // again: its owner keeps what it notes of the key while this holds.
  bool Holds(const std::string& key) const;

  // The time by the source this object measures with.
  Clock::time_point Now() const { return now_(); }

 private:
  struct Pending {
    std::string key;
    Job job;
  };
  struct Key {
    bool underWay = false;
    Clock::time_point notBefore{};
    std::optional<std::list<Pending>::iterator> pending;
  };

  // A read marked under way, to be submitted off the lock.
  struct Start {
    std::string key;
    Job run;
  };
  // Each called with mu_ held.
  Start StartLocked(const std::string& key, Key& state, Job job);
  // The queued reads that may start now, marked under way.
  std::vector<Start> StartPendingLocked();
  void DropPendingLocked();
  void Unqueue(Key& state);
  bool HoldsLocked(const Key& state, Clock::time_point now) const;

  // Submits `starts` to the worker pool; a read it refuses ends at once.
  void Submit(std::vector<Start> starts);
  // The end of a read begun at `epoch` that took `took`.
  void Ended(const std::string& key, Clock::duration took, std::uint64_t epoch);
  // Called with mu_ held.
  void EndedLocked(const std::string& key);

  const TimeSource now_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  // Guarded by mu_:
  std::unordered_map<std::string, Key> keys_;
  std::list<Pending> pending_;  // oldest first
  int underWay_ = 0;
  std::uint64_t epoch_ = 0;  // counts the clears
};

}  // namespace zelk::storage
