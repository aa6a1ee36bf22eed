#include "internal/storage/db/pool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <limits>

namespace zelk::db {

int MaxOpenFor(std::int64_t configured) {
  if (configured <= 0) return kDefaultMaxOpen;
  return static_cast<int>(std::min<std::int64_t>(configured, std::numeric_limits<int>::max()));
}

Lease::~Lease() {
  if (pool_ && conn_) pool_->Return(std::move(conn_));
}

Expected<std::unique_ptr<Pool>> Pool::Open(PoolOptions options) {
  if (options.maxOpen < 1) options.maxOpen = 1;
  std::unique_ptr<Pool> pool(new Pool(std::move(options)));
  auto first = pool->OpenConn();
  if (!first) return std::unexpected(first.error());
  pool->idle_.push_back({std::move(*first), std::chrono::steady_clock::now()});
  pool->open_ = 1;
  if (pool->options_.maxIdleTime.count() > 0) pool->StartSweeper();
  if (pool->options_.checkpointPages > 0) pool->StartCheckpointer();
  return pool;
}

Pool::~Pool() {
  for (std::jthread* t : {&sweeper_, &checkpointer_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
  Close();
}

void Pool::StartCheckpointer() {
  checkpointer_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "db-checkpoint");
    for (;;) {
      {
        std::unique_lock lock(walMu_);
        walGrew_.wait(lock, stop, [this] { return walDue_; });
        if (stop.stop_requested()) return;
        walDue_ = false;
      }
      Checkpoint();
    }
  });
}

void Pool::Checkpoint() {
  auto lease = Acquire();
  if (!lease) return;  // closed: nothing left to write
  auto pages = (*lease)->Checkpoint(Conn::CheckpointMode::Passive);
  if (pages && pages->log > options_.walLimitPages) {
    // A failure (readers still busy) is tried again after a later commit.
    pages = (*lease)->Checkpoint(Conn::CheckpointMode::Truncate, options_.truncateWait);
  }
  std::lock_guard lock(walMu_);
  ++checkpoints_;
}

int Pool::Checkpoints() const {
  std::lock_guard lock(walMu_);
  return checkpoints_;
}

void Pool::StartSweeper() {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "db-idle");
    std::mutex m;
    std::condition_variable_any wake;
    const auto period = std::max(options_.maxIdleTime / 2, std::chrono::milliseconds(1));
    std::unique_lock lock(m);
    for (;;) {
      wake.wait_for(lock, stop, period, [] { return false; });  // wakes early only to stop
      if (stop.stop_requested()) return;
      CloseIdle(std::chrono::steady_clock::now());
    }
  });
}

int Pool::CloseIdle(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<Conn>> closing;
  bool released = false;
  bool reopen = false;
  int before = 0;
  {
    std::lock_guard lock(mu_);
    // A closed pool has nothing idle to close; its sweeper keeps running
    // until the pool is destroyed.
    if (closed_) return 0;
    before = open_;
    // The oldest idle connections are at the front.
    std::size_t n = 0;
    while (n < idle_.size() && now - idle_[n].since >= options_.maxIdleTime) ++n;
    // SQLite leaves the descriptor of a closed connection open for as long as
    // another connection of the process holds a lock on the same file (POSIX
    // locks belong to the process), and a WAL connection holds one while it is
    // open: closing some connections beside a kept one would leave their files
    // open. So when every connection is idle they retire together, and one
    // fresh connection is opened in place of the kept one.
    const bool allIdle = static_cast<int>(idle_.size()) == open_;
    if (allIdle && n > 0 && open_ > 1) {
      n = idle_.size();
      reopen = true;
    } else if (static_cast<int>(n) >= open_) {
      n = static_cast<std::size_t>(open_ - 1);  // keep one
    }
    for (std::size_t i = 0; i < n; ++i) closing.push_back(std::move(idle_[i].conn));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
    open_ -= static_cast<int>(n);
    if (reopen) ++open_;  // the keeper's place, taken before the lock is dropped
    for (auto& i : idle_) {
      if (i.released || now - i.since < options_.maxIdleTime) continue;
      i.conn->ReleaseMemory();
      i.released = true;
      released = true;
    }
  }
  closing.clear();  // closed here, outside the lock
  if (reopen) {
    auto keeper = OpenConn();
    std::lock_guard lock(mu_);
    if (keeper && !closed_) {
      idle_.push_back({std::move(*keeper), now, true});
    } else {
      --open_;  // Acquire opens one on demand
    }
  }
  freed_.notify_all();
  const int closed = std::max(0, before - OpenCount());
  // The allocator keeps what the connections freed unless asked to give it
  // back.
  if (closed > 0 || released) ::malloc_trim(0);
  return closed;
}

Expected<std::unique_ptr<Conn>> Pool::OpenConn() {
  auto conn = Conn::Open(options_.file, options_.busyTimeoutMs, options_.sqlLog);
  if (!conn) return conn;
  (*conn)->ReportChangesTo(&changes_);
  for (const Sql& s : options_.onOpen) {
    if (auto r = (*conn)->Exec(s); !r) return std::unexpected(r.error());
  }
  if (options_.configure) {
    if (auto r = options_.configure(**conn); !r) return std::unexpected(r.error());
  }
  if (options_.checkpointPages > 0) {
    (*conn)->OnWalCommit([this](int pages) {
      if (pages < options_.checkpointPages) return;
      {
        std::lock_guard lock(walMu_);
        walDue_ = true;
      }
      walGrew_.notify_one();
    });
  }
  return conn;
}

Expected<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < options_.maxOpen; });
  if (closed_) return Fail("sql: database is closed");
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back().conn);
    idle_.pop_back();
    return Lease(this, std::move(conn));
  }
  ++open_;
  lock.unlock();  // opening runs pragmas: do not hold up other borrowers meanwhile
  auto conn = OpenConn();
  if (!conn) {
    std::lock_guard relock(mu_);
    --open_;
    freed_.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (closed_) {
    --open_;
    conn.reset();
  } else {
    idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  }
  freed_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    for (auto& i : idle_) closing.push_back(std::move(i.conn));
    idle_.clear();
  }
  freed_.notify_all();
  closing.clear();
}

int Pool::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

Expected<Tx> Tx::Begin(Pool& pool, TxMode mode) {
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto r = mode == TxMode::Immediate ? (*lease)->Exec(Sql("BEGIN IMMEDIATE")) : (*lease)->Exec(Sql("BEGIN"));
  if (!r) return std::unexpected(r.error());
  return Tx(std::move(*lease));
}

Tx::~Tx() {
  if (open_) (void)Rollback();
}

Status Tx::Commit() {
  if (!open_) return Fail("sql: transaction has already been committed or rolled back");
  auto r = lease_->Exec(Sql("COMMIT"));
  if (!r) {
    // A failed COMMIT can leave the transaction open; make sure it ends.
    (void)Rollback();
    return std::unexpected(r.error());
  }
  open_ = false;
  return {};
}

Status Tx::Rollback() {
  if (!open_) return {};
  open_ = false;
  auto r = lease_->Exec(Sql("ROLLBACK"));
  if (!r) return std::unexpected(r.error());
  return {};
}

Status InTx(Pool& pool, const std::function<Status(Conn&)>& body) {
  auto tx = Tx::Begin(pool, TxMode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = body(tx->conn()); !r) return r;  // ~Tx rolls back
  return tx->Commit();
}

}  // namespace zelk::db
