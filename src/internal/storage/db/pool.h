// A pool of at most N connections to one SQLite file, and transactions.
//
// Connections are opened on demand and kept open. Acquire blocks while all N
// are leased. A thread must not hold a lease (or a Tx) while it acquires a
// second one to write: its own file lock would make that second write wait
// for the busy time-out and fail.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/conn.h"

namespace zelk::db {

struct PoolOptions {
  std::string file;
  int maxOpen = 10;
  int busyTimeoutMs = 10000;
  zlog::Logger* sqlLog = nullptr;
  // Statements every new connection runs after opening; the first failure
  // refuses the connection.
  std::vector<Sql> onOpen;
  // Runs after onOpen on every new connection, for settings whose values come
  // from configuration rather than program literals; an error refuses the
  // connection.
  std::function<Status(Conn&)> configure = nullptr;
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

 private:
  friend class Lease;
  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  Expected<std::unique_ptr<Conn>> OpenConn();
  void Return(std::unique_ptr<Conn> conn);

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  // Guarded by mu_:
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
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
