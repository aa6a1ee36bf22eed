// A pool of at most N connections to one SQLite file, and transactions.
//
// Connections are opened on demand and kept open while they are used; those
// left idle for maxIdleTime are closed (with their page caches and files),
// down to one connection, so the memory and handles a burst took are given
// back. Acquire blocks
// while all N are leased. A thread must not hold a lease (or a Tx) while it acquires a
// second one to write: its own file lock would make that second write wait
// for the busy time-out and fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/conn.h"

namespace zelk::db {

inline constexpr int kDefaultMaxOpen = 10;

// The connection limit for a configured value: the value when it is positive,
// else kDefaultMaxOpen. A pool is never unbounded: every connection holds a
// file handle and its own page cache.
int MaxOpenFor(std::int64_t configured);

struct PoolOptions {
  std::string file;
  int maxOpen = kDefaultMaxOpen;
  int busyTimeoutMs = 10000;
  // How long a connection may sit unused before it is closed; zero keeps
  // every connection open.
  std::chrono::milliseconds maxIdleTime = std::chrono::seconds(30);
  zlog::Logger* sqlLog = nullptr;
  // Statements every new connection runs after opening; the first failure
  // refuses the connection.
  std::vector<Sql> onOpen;
  // Runs after onOpen on every new connection, for settings whose values come
  // from configuration rather than program literals; an error refuses the
  // connection.
  std::function<Status(Conn&)> configure = nullptr;
  // Checkpoints off the commit path. When a commit leaves at least this many
  // pages in the write-ahead log, a thread of the pool's own copies them into
  // the database (a passive checkpoint: it waits for no reader or writer),
  // where otherwise the committing thread would, file syncs included, before
  // its commit returns, and while it still holds whatever locks its caller
  // took. Zero leaves the checkpoints to SQLite on commit.
  int checkpointPages = 0;
  // When a checkpoint leaves more than this many pages in the log (readers
  // still needed older pages), the log is copied whole and emptied instead,
  // waiting at most truncateWait for those readers; the log thus stays
  // bounded under a steady stream of readers.
  int walLimitPages = 50000;
  std::chrono::milliseconds truncateWait = std::chrono::milliseconds(200);
  // Tables whose changed rows each commit notes by a key (see
  // TableChanges::KeysSince).
  std::vector<RowKey> rowKeys = {};
};

class Pool;

// A connection lent by the pool; returned when the lease is destroyed.
class Lease {
 public:
  Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) { other.pool_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool {
 public:
  // Opens the first connection at once, so that a file that cannot be opened
  // fails here.
  static Expected<std::unique_ptr<Pool>> Open(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free connection; fails after Close or when a new connection
  // cannot be opened.
  Expected<Lease> Acquire();
  // Closes idle connections now and leased ones when they come back; later
  // Acquire calls fail.
  void Close();
  int OpenCount() const;
  const PoolOptions& Options() const { return options_; }
  // Closes the connections idle since before now - maxIdleTime, keeping one
  // open, whose cached pages are released instead; the number fewer open
  // afterwards. When every connection is idle they all close and a fresh one
  // replaces the kept one, so that SQLite really closes the others' files.
  // The pool's own sweeper calls it.
  int CloseIdle(std::chrono::steady_clock::time_point now);
  // Checkpoints the pool's own thread has run; for tests.
  int Checkpoints() const;
  // The number of the last commit of the pool's connections that changed
  // rows of `table`, of any of `tables`, or of any of them while none of
  // their commits is open (see TableChanges); thread-safe.
  std::uint64_t TableChangeCount(std::string_view table) const { return changes_.Of(table); }
  std::uint64_t LastChangeOf(const std::vector<std::string_view>& tables) const { return changes_.LastOf(tables); }
  std::optional<std::uint64_t> StableChangeOf(const std::vector<std::string_view>& tables) const {
    return changes_.StableOf(tables);
  }
  // The connections' commits by number, with the keys of the rows they
  // changed in the keyed tables (see TableChanges); thread-safe.
  std::uint64_t ChangeMark() const { return changes_.Mark(); }
  std::optional<std::vector<std::string>> KeysChangedSince(std::uint64_t mark,
                                                           const std::vector<std::string_view>& tables,
                                                           std::size_t most,
                                                           std::vector<std::string>* changedTables = nullptr) const {
    return changes_.KeysSince(mark, tables, most, changedTables);
  }

 private:
  friend class Lease;
  explicit Pool(PoolOptions options) : options_(std::move(options)), changes_(options_.rowKeys) {}
  Expected<std::unique_ptr<Conn>> OpenConn();
  void Return(std::unique_ptr<Conn> conn);

  void StartSweeper();
  void StartCheckpointer();
  void Checkpoint();

  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
    bool released = false;  // memory given back since it was returned
  };

  const PoolOptions options_;
  // What the connections' commits changed; before them, so that it outlives
  // every connection the pool still holds.
  TableChanges changes_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  // Guarded by mu_:
  std::vector<Idle> idle_;  // most recently returned last
  int open_ = 0;
  bool closed_ = false;

  mutable std::mutex walMu_;
  std::condition_variable_any walGrew_;
  bool walDue_ = false;  // guarded by walMu_: a commit left checkpointPages or more
  int checkpoints_ = 0;  // guarded by walMu_

  // Last: stopped and joined first.
  std::jthread checkpointer_;
  std::jthread sweeper_;
};

enum class TxMode { Deferred, Immediate };

// A transaction holding one connection from Begin to Commit. Destroying it
// without Commit rolls back. Write transactions begin IMMEDIATE: they take the
// file's write lock (waiting up to the busy time-out) before their first read,
// so a read-then-write never fails on a lock upgrade.
class Tx {
 public:
  static Expected<Tx> Begin(Pool& pool, TxMode mode = TxMode::Immediate);
  Tx(Tx&& other) noexcept : lease_(std::move(other.lease_)), open_(other.open_) { other.open_ = false; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Conn& conn() const { return *lease_; }
  Status Commit();
  Status Rollback();

 private:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool open_ = true;
};

// Runs `body` in a write transaction; commits when it succeeds, rolls back
// (leaving nothing behind) when it fails.
Status InTx(Pool& pool, const std::function<Status(Conn&)>& body);

}  // namespace zelk::db
