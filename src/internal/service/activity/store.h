// Package-private: the owner of the activity database's pool, queue and
// threads, and the table descriptions.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bounded_queue.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/db/pool.h"

namespace zelk::activity {

const db::TableDef& UserTokenTable();
const db::TableDef& LoginCodeTable();
const db::TableDef& UserActivityLogTable();
// The index on (token, update_time) that the last-activity read uses.
const db::IndexDef& TokenTimeIndex();
const db::Mapping<UserToken>& UserTokenMapping();
const db::Mapping<LoginCode>& LoginCodeMapping();
const db::Mapping<UserActivityLog>& UserActivityLogMapping();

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
  // Blocks while the queue is full; false once it is closed.
  bool Push(UserActivityLog log) { return activityLogQueue_.Push(std::move(log)); }
  std::size_t Queued() const { return activityLogQueue_.Size(); }
  // One run of the expiry, and VACUUM (see the free functions).
  Status ClearExpireActivityLog();
  void Vacuum();

 private:
  Store(Options options, std::unique_ptr<db::Pool> pool);
  // The writer: takes the queued entries, stamps them with now and inserts
  // them; entries whose insert fails are dropped.
  void RunActivity();
  // The expiry timer: one ClearExpireActivityLog per interval until stopped.
  void RunExpiry(std::stop_token stop);
  void WriteBatch(std::vector<UserActivityLog> batch);

  const Options options_;
  std::unique_ptr<db::Pool> pool_;
  syncx::BoundedQueue<UserActivityLog> activityLogQueue_;
  // Only the writer thread touches these (rate limit of its failure log).
  std::int64_t droppedSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastDropLog_{};
  std::jthread writer_;
  std::jthread expiry_;
};

// The store opened by Init, or null.
Store* Current();

}  // namespace zelk::activity
