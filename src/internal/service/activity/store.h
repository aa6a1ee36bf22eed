// Package-private: the owner of the activity database's pool, queue and
// threads, and the table descriptions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/zlog/zlog.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/db/pool.h"

namespace zelk::activity {

const db::TableDef& UserTokenTable();
const db::TableDef& LoginCodeTable();
const db::TableDef& UserActivityLogTable();
// The index on (token, update_time) that the last-activity read uses.
const db::IndexDef& TokenTimeIndex();
// Indexes of the log that files made by earlier versions have and no read
// uses; dropped on open, since each costs every insert.
const std::vector<std::string_view>& RetiredLogIndexes();
const db::Mapping<UserToken>& UserTokenMapping();
const db::Mapping<LoginCode>& LoginCodeMapping();
const db::Mapping<UserActivityLog>& UserActivityLogMapping();

// The entries waiting for the writer. A push never waits for the writer: up
// to `capacity` entries wait in order; past that, an entry takes the place of
// the waiting overflow entry of the same token. Only a token's newest entry
// decides whether the token is still alive, so coalescing sheds per-request
// rows under load but never a token's keep-alive. The overflow holds at most
// one entry per token in use.
//
// Thread-safe. The lock is held only to append or to swap the contents out,
// never while the writer writes.
class ActivityQueue {
 public:
  explicit ActivityQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ActivityQueue(const ActivityQueue&) = delete;
  ActivityQueue& operator=(const ActivityQueue&) = delete;

  // False once closed (the entry is dropped).
  bool Push(UserActivityLog log);
  // Waits for entries, then moves every waiting one to `out` (cleared first)
  // and answers how many pushes were coalesced since the last take. `out`
  // stays empty only once the queue is closed and drained. With `gather`,
  // once entries wait it waits up to that long more for `gatherAt` of them,
  // so that under steady load one write carries many.
  std::uint64_t TakeAll(std::vector<UserActivityLog>& out, std::chrono::milliseconds gather = {},
                        std::size_t gatherAt = 0);
  void Close();
  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable nonEmpty_;
  // Guarded by mu_:
  std::vector<UserActivityLog> items_;
  std::unordered_map<std::string, UserActivityLog> overflow_;  // by token
  std::uint64_t coalesced_ = 0;
  std::size_t gatherAt_ = 0;  // while the taker gathers: the count that wakes it
  bool closed_ = false;
};

// Owns the pool, `activityLogQueue` and the two permanent threads. The
// destructor closes the queue (the writer drains what is left and ends),
// stops the expiry timer, joins both threads and closes the pool.
class Store {
 public:
  // Opens the file and makes the schema; the threads are not started yet.
  static Expected<std::unique_ptr<Store>> Open(Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Start();
  db::Pool& Pool() const { return *pool_; }
  const Options& Opts() const { return options_; }
  // Never waits; false once the queue is closed.
  bool Push(UserActivityLog log) { return activityLogQueue_.Push(std::move(log)); }
  std::size_t Queued() const { return activityLogQueue_.Size(); }
  // One run of the expiry, and VACUUM (see the free functions).
  Status ClearExpireActivityLog();
  void Vacuum();
  // Writes entries stamped `now`, each merged into its token's row of the
  // same route begun within the merge window when there is one; answers
  // how many rows were added. Run it in a transaction for several.
  Expected<std::size_t> WriteEntries(db::Conn& conn, std::vector<UserActivityLog> entries, std::int64_t now) const;
  Expected<std::int64_t> TrimLog();
  // Removes the user's tokens past the caps of Options, with their log
  // rows, after `kept` was added: past MaxTokensPerDevice of its device
  // (without a device id: of its address, device-less), then past
  // MaxTokensPerUser of the user. Tokens never used since their login go
  // first, then those used longest ago (by log rows and the use noted with
  // the token); never `kept`. Answers the tokens
  // removed. Run it in the transaction that added `kept`.
  Expected<std::vector<std::string>> CapTokens(db::Conn& conn, const UserToken& kept) const;

 private:
  Store(Options options, std::shared_ptr<zlog::Logger> sqlLog, std::unique_ptr<db::Pool> pool);
  // The writer: takes the queued entries, stamps them with now and inserts
  // them; entries whose insert fails are dropped.
  void RunActivity();
  // The expiry timer: one ClearExpireActivityLog per interval until stopped.
  void RunExpiry(std::stop_token stop);
  void WriteBatch(std::vector<UserActivityLog>& batch);  // leaves batch empty
  void LogCoalesced(std::uint64_t coalesced);
  // Gives the disk back after a large removal: the write-ahead log is
  // checkpointed and cut to nothing.
  void TruncateWal(db::Conn& conn) const;

  const Options options_;
  // The pool's statement log; outlives the pool.
  std::shared_ptr<zlog::Logger> sqlLog_;
  std::unique_ptr<db::Pool> pool_;
  ActivityQueue activityLogQueue_;
  // Only the writer thread touches these (rate limits of its logs).
  std::int64_t droppedSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastDropLog_{};
  std::uint64_t coalescedSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastCoalescedLog_{};
  // Rows added since the row cap was last checked; starts due, so that a
  // file left over its cap is brought under it by the first write.
  std::int64_t addedSinceTrim_ = std::numeric_limits<std::int64_t>::max() / 2;
  std::jthread writer_;
  std::jthread expiry_;
};

// The store bound now, or null.
Store* Current();

}  // namespace zelk::activity
