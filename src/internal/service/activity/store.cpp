#include "internal/service/activity/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "infra/clock/clock.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/db/migrate.h"

namespace zelk::activity {

namespace {

// Without "_busy_timeout" a connection still waits a while for another
// writer instead of failing at once.
constexpr std::int64_t kDefaultBusyTimeoutMs = 5000;
constexpr auto kDropLogEvery = std::chrono::minutes(1);
// Under load the writer lets entries gather this long (or until half the
// queue is full) before it takes them; well inside any token's lifetime.
constexpr std::size_t kBusyBatch = 16;
constexpr auto kGatherFor = std::chrono::milliseconds(20);
// A removal of this many rows or more gives the disk back (TruncateWal).
constexpr std::int64_t kLargeRemoval = 1000;

syncx::Bound<Store> boundStore;

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The file is created owner-only before SQLite touches it, so it is never
// readable by others; SQLite gives the -wal and -shm files the same mode.
void PrepareFile(const std::string& file) {
  const auto dir = std::filesystem::path(file).parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void NarrowModes(const std::string& file) {
  for (const std::string& f : {file, file + "-wal", file + "-shm"}) {
    if (::chmod(f.c_str(), 0600) != 0 && errno != ENOENT) {
      zlog::Warn("failed to set activity database file permission {}: {}", f, std::strerror(errno));
    }
  }
}

Status MakeSchema(db::Conn& conn) {
  auto exists = db::TableExists(conn, UserTokenTable().name);
  if (!exists) {
    zlog::Error("migrate user activity error : {}", exists.error().Text());
    return std::unexpected(exists.error());
  }
  if (!*exists) {
    zlog::Debug("begin initialize activity database.....");
    const db::TableDef* first[] = {&UserActivityLogTable(), &UserTokenTable()};
    if (auto r = db::Migrate(conn, first); !r) {
      zlog::Error("migrate user activity error : {}", r.error().Text());
      return std::unexpected(r.error());
    }
  }
  // A token's newest entry is read on every authenticated request; this index
  // answers it without sorting the token's whole history. Files made before it
  // existed get it here, once.
  // Without it reads are slower, not wrong: start-up goes on.
  if (auto r = conn.Exec(db::SqlGen::Make(db::CreateIndexSql(UserActivityLogTable(), TokenTimeIndex()))); !r) {
    zlog::Error("create activity index error : {}", r.error().Text());
  } else {
    // Only once the token index exists, since lookups by token move to it.
    // An old index left in place costs writes, not correctness.
    for (std::string_view name : RetiredLogIndexes()) {
      if (auto d = conn.Exec(db::SqlGen::Make(fmt::format("DROP INDEX IF EXISTS \"{}\"", name))); !d) {
        zlog::Error("drop activity index {} error : {}", name, d.error().Text());
      }
    }
  }
  // Login codes came later than the other two tables, so they are brought up
  // to date on every start. Start-up goes on without them, but not silently.
  const db::TableDef* every[] = {&LoginCodeTable()};
  if (auto r = db::Migrate(conn, every); !r) zlog::Error("migrate login code error : {}", r.error().Text());
  return {};
}

}  // namespace

Dsn ParseDsn(std::string_view text) {
  Dsn dsn;
  const auto q = text.find('?');
  dsn.File = std::string(text.substr(0, q));
  if (q == std::string_view::npos) return dsn;
  std::string_view rest = text.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view option = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = option.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = option.substr(0, eq);
    const auto value = ParseInt(option.substr(eq + 1));
    if (!value) continue;
    if (key == "_cache_size") dsn.CacheSize = *value;
    if (key == "_busy_timeout" && *value >= 0 && *value <= std::numeric_limits<int>::max()) dsn.BusyTimeoutMs = *value;
  }
  return dsn;
}

std::int64_t RetentionSeconds(std::int64_t tokenExpire) {
  constexpr std::int64_t kFloor = 2654400;  // 30 days and 62400 s
  return tokenExpire > kFloor ? tokenExpire + 62400 : kFloor;
}

Store::Store(Options options, std::shared_ptr<zlog::Logger> sqlLog, std::unique_ptr<db::Pool> pool)
    : options_(std::move(options)),
      sqlLog_(std::move(sqlLog)),
      pool_(std::move(pool)),
      activityLogQueue_(options_.QueueCapacity) {}

Expected<std::unique_ptr<Store>> Store::Open(Options options) {
  const Dsn dsn = ParseDsn(options.DsnText);
  if (dsn.File.empty()) return Fail("activity database: no file in dsn \"" + options.DsnText + "\"");
  PrepareFile(dsn.File);

  db::PoolOptions po;
  po.file = dsn.File;
  po.maxOpen = db::MaxOpenFor(options.MaxActive);
  po.busyTimeoutMs = static_cast<int>(dsn.BusyTimeoutMs.value_or(kDefaultBusyTimeoutMs));
  // Failed statements, on standard error; statements that carry a token are
  // logged without their values.
  auto sqlLog = zlog::Logger::Make("zelk-activity-sql");
  sqlLog->SetLevel(zlog::Level::Info);
  po.sqlLog = sqlLog.get();
  if (dsn.CacheSize) {
    po.configure = [size = *dsn.CacheSize](db::Conn& conn) -> Status {
      auto r = conn.Exec(db::SqlGen::Make(fmt::format("PRAGMA cache_size={}", size)));
      if (!r) return std::unexpected(r.error());
      return {};
    };
  }
  auto pool = db::Pool::Open(std::move(po));
  if (!pool) return std::unexpected(pool.error());
  {
    auto lease = (*pool)->Acquire();
    if (!lease) return std::unexpected(lease.error());
    if (auto r = MakeSchema(**lease); !r) return std::unexpected(r.error());
    if (auto r = (*lease)->Exec(db::Sql("PRAGMA journal_mode=WAL")); !r) {
      zlog::Warn("activity database journal mode: {}", r.error().Text());
    }
  }
  NarrowModes(dsn.File);
  return std::unique_ptr<Store>(new Store(std::move(options), std::move(sqlLog), std::move(*pool)));
}

void Store::Start() {
  if (options_.StartWriter) writer_ = workerpool::Go("RunActivity", [this](std::stop_token) { RunActivity(); });
  expiry_ = workerpool::Go("ClearExpireActivityLog", [this](std::stop_token stop) { RunExpiry(stop); });
}

Store::~Store() {
  activityLogQueue_.Close();
  if (writer_.joinable()) writer_.join();
  if (expiry_.joinable()) {
    expiry_.request_stop();
    expiry_.join();
  }
  pool_->Close();
}

bool ActivityQueue::Push(UserActivityLog log) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const bool wasEmpty = items_.empty() && overflow_.empty();
  if (items_.size() < capacity_) {
    items_.push_back(std::move(log));
  } else {
    std::string token = log.Token;
    overflow_.insert_or_assign(std::move(token), std::move(log));
    ++coalesced_;
  }
  if (wasEmpty || items_.size() == gatherAt_) nonEmpty_.notify_one();
  return true;
}

std::uint64_t ActivityQueue::TakeAll(std::vector<UserActivityLog>& out, std::chrono::milliseconds gather,
                                     std::size_t gatherAt) {
  out.clear();
  std::unordered_map<std::string, UserActivityLog> overflow;
  std::uint64_t coalesced = 0;
  {
    std::unique_lock lock(mu_);
    nonEmpty_.wait(lock, [&] { return closed_ || !items_.empty() || !overflow_.empty(); });
    if (gather > std::chrono::milliseconds::zero() && gatherAt > 0 && !closed_) {
      gatherAt_ = std::min(gatherAt, capacity_);
      nonEmpty_.wait_for(lock, gather, [&] { return closed_ || items_.size() >= gatherAt_; });
      gatherAt_ = 0;
    }
    out.swap(items_);
    overflow.swap(overflow_);
    coalesced = std::exchange(coalesced_, 0);
  }
  for (auto& [token, log] : overflow) out.push_back(std::move(log));
  return coalesced;
}

void ActivityQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  nonEmpty_.notify_all();
}

std::size_t ActivityQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size() + overflow_.size();
}

void Store::RunActivity() {
  // Ends when the queue is closed and drained. Whatever waits is written in
  // one transaction: one sync for the whole backlog, however long it grew.
  std::vector<UserActivityLog> batch;
  batch.reserve(activityLogQueue_.Capacity());
  std::chrono::milliseconds gather{0};
  for (;;) {
    const std::uint64_t coalesced = activityLogQueue_.TakeAll(batch, gather, activityLogQueue_.Capacity() / 2);
    if (batch.empty()) return;
    // A batch of some size means requests keep coming: the next one gathers
    // for a moment, since a commit costs about the same for ten entries as
    // for hundreds. A lone request's entry is written at once.
    gather = batch.size() >= kBusyBatch ? kGatherFor : std::chrono::milliseconds(0);
    LogCoalesced(coalesced);
    workerpool::RunGuarded("RunActivity", [&] { WriteBatch(batch); });
  }
}

void Store::LogCoalesced(std::uint64_t coalesced) {
  coalescedSinceLog_ += coalesced;
  if (coalescedSinceLog_ == 0) return;
  const auto t = std::chrono::steady_clock::now();
  if (lastCoalescedLog_ != std::chrono::steady_clock::time_point{} && t - lastCoalescedLog_ < kDropLogEvery) return;
  zlog::Warn("activity log queue full: {} entries merged into their token's newest entry", coalescedSinceLog_);
  coalescedSinceLog_ = 0;
  lastCoalescedLog_ = t;
}

Expected<std::size_t> Store::WriteEntries(db::Conn& conn, std::vector<UserActivityLog> entries,
                                          std::int64_t now) const {
  // Within the batch first: the last entry of a token and route stands for
  // the others (all carry the same time).
  std::vector<UserActivityLog> merged;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& log : entries) {
    log.CreateTime = now;
    log.UpdateTime = now;
    std::string key = log.Token;
    key += '\0';
    key += log.Path;
    if (auto [it, fresh] = at.try_emplace(std::move(key), merged.size()); !fresh) {
      merged[it->second] = std::move(log);
    } else {
      merged.push_back(std::move(log));
    }
  }
  const std::int64_t window = options_.MergeWindow.count();
  std::vector<UserActivityLog> added;
  for (auto& log : merged) {
    if (window > 0) {
      // The token's newest row of the route, when it began inside the
      // window; the token index finds the token's recent rows.
      auto changed = conn.Exec(db::Sql("UPDATE user_activity_log SET update_time = ?, ip = ? WHERE rowid = "
                                       "(SELECT rowid FROM user_activity_log WHERE token = ? AND update_time > ? "
                                       "AND path = ? AND create_time > ? ORDER BY update_time DESC LIMIT 1)"),
                               {db::Value(now), db::Value(log.Ip), db::Value(log.Token), db::Value(now - window),
                                db::Value(log.Path), db::Value(now - window)});
      if (!changed) return std::unexpected(changed.error());
      if (*changed > 0) continue;
    }
    added.push_back(std::move(log));
  }
  const std::size_t count = added.size();
  if (auto r = db::InsertMany(conn, UserActivityLogMapping(), std::move(added)); !r) return std::unexpected(r.error());
  return count;
}

Expected<std::int64_t> Store::TrimLog() {
  if (options_.MaxLogRows <= 0) return 0;
  auto lease = pool_->Acquire();
  if (!lease) return std::unexpected(lease.error());
  db::Conn& conn = **lease;
  auto rows = conn.QueryRow(db::Sql("SELECT count(*) FROM user_activity_log"));
  if (!rows) return std::unexpected(rows.error());
  std::int64_t excess = db::AsInt(rows->front()) - options_.MaxLogRows;
  std::int64_t removed = 0;
  // In steps, so that a file far over its cap (left by an earlier version)
  // does not hold the write lock for one long statement. A row goes only
  // when its token has a newer one (ties go by row order), so every
  // token keeps its newest row whatever the cap.
  constexpr std::int64_t kStep = 5000;
  while (excess > 0) {
    const std::int64_t step = std::min(excess, kStep);
    auto gone = conn.Exec(db::Sql("DELETE FROM user_activity_log WHERE rowid IN (SELECT a.rowid FROM "
                                  "user_activity_log AS a WHERE EXISTS (SELECT 1 FROM user_activity_log AS b "
                                  "WHERE b.token = a.token AND b.update_time >= a.update_time AND "
                                  "(b.update_time > a.update_time OR b.rowid > a.rowid)) "
                                  "ORDER BY a.update_time, a.rowid LIMIT ?)"),
                          {db::Value(step)});
    if (!gone) return std::unexpected(gone.error());
    removed += *gone;
    excess -= *gone;
    if (*gone < step) break;  // the rest are tokens' newest rows
  }
  if (removed >= kLargeRemoval) TruncateWal(conn);
  return removed;
}

Expected<std::vector<std::string>> Store::CapTokens(db::Conn& conn, const UserToken& kept) const {
  struct Cap {
    std::int64_t most;
    std::string where;
    db::Args args;
  };
  std::vector<Cap> caps;
  if (options_.MaxTokensPerDevice > 0) {
    if (!kept.DeviceId.empty()) {
      caps.push_back({options_.MaxTokensPerDevice, "t.device_id = ?", {db::Value(kept.DeviceId)}});
    } else {
      caps.push_back({options_.MaxTokensPerDevice,
                      "coalesce(t.device_id, '') = '' AND coalesce(t.ip, '') = ?",
                      {db::Value(kept.Ip)}});
    }
  }
  if (options_.MaxTokensPerUser > 0) caps.push_back({options_.MaxTokensPerUser, "1", {}});
  std::vector<std::string> removed;
  for (auto& cap : caps) {
    // A token is in use once a use after its login was noted with it, or a
    // request other than a login was logged for it (the Jellyfin API logs
    // none); its last use is the later of the two.
    db::Args args = {db::Value(kept.UserGuid), db::Value(kept.Token)};
    args.insert(args.end(), cap.args.begin(), cap.args.end());
    args.insert(args.end(), {db::Value(std::string(LoginPath)), db::Value(std::string(JellyfinLoginPath)),
                             db::Value(cap.most - 1)});
    auto rows = conn.Query(
        db::SqlGen::Make(fmt::format(
            "SELECT t.token FROM user_token AS t WHERE t.user_guid = ? AND t.token <> ? AND ({}) ORDER BY "
            "(coalesce(t.update_time, 0) > coalesce(t.create_time, 0) OR "
            "EXISTS (SELECT 1 FROM user_activity_log AS l WHERE l.token = t.token AND l.path NOT IN (?, ?))) DESC, "
            "max(coalesce(t.update_time, 0), coalesce((SELECT max(l.update_time) FROM user_activity_log AS l "
            "WHERE l.token = t.token), t.create_time, 0)) DESC, t.rowid DESC LIMIT -1 OFFSET ?",
            cap.where)),
        args);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : rows->rows) {
      const std::string token = db::AsText(row[0]);
      for (db::Sql sql : {db::Sql("DELETE FROM user_token WHERE token = ?"),
                          db::Sql("DELETE FROM user_activity_log WHERE token = ?")}) {
        if (auto r = conn.Exec(sql, {db::Value(token)}); !r) return std::unexpected(r.error());
      }
      removed.push_back(token);
    }
  }
  return removed;
}

void Store::TruncateWal(db::Conn& conn) const {
  if (auto r = conn.Exec(db::Sql("PRAGMA wal_checkpoint(TRUNCATE)")); !r) {
    zlog::Warn("activity database checkpoint: {}", r.error().Text());
  }
}

void Store::WriteBatch(std::vector<UserActivityLog>& batch) {
  const std::int64_t now = clock::NowSeconds();
  const std::size_t count = batch.size();
  std::size_t added = 0;
  Status r = db::InTx(*pool_, [&](db::Conn& conn) -> Status {
    auto n = WriteEntries(conn, std::move(batch), now);
    if (!n) return std::unexpected(n.error());
    added = *n;
    return {};
  });
  batch.clear();
  if (r) {
    addedSinceTrim_ += static_cast<std::int64_t>(added);
    if (options_.MaxLogRows > 0 && addedSinceTrim_ >= std::max<std::int64_t>(1, options_.MaxLogRows / 100)) {
      addedSinceTrim_ = 0;
      if (auto t = TrimLog(); !t) zlog::Error("trim activity log error : {}", t.error().Text());
    }
    return;
  }
  // A lost entry can end a session early; say so, but do not flood the log
  // while the database is unavailable.
  droppedSinceLog_ += static_cast<std::int64_t>(count);
  const auto t = std::chrono::steady_clock::now();
  if (lastDropLog_ == std::chrono::steady_clock::time_point{} || t - lastDropLog_ >= kDropLogEvery) {
    zlog::Warn("activity log entries dropped: {}, last error : {}", droppedSinceLog_, r.error().Text());
    droppedSinceLog_ = 0;
    lastDropLog_ = t;
  }
}

void Store::RunExpiry(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (true) {
    {
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, options_.ExpiryInterval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // A failing run must not end the timer: the next firing tries again.
    workerpool::RunGuarded("ClearExpireActivityLog", [this] { (void)ClearExpireActivityLog(); });
  }
}

Store* Current() {
  return boundStore.Get();
}

StoreBinding BindStore(Store& store) {
  return StoreBinding(boundStore, store);
}

BoundStore::BoundStore(std::unique_ptr<Store> store) : store_(std::move(store)), binding_(BindStore(*store_)) {}

BoundStore::~BoundStore() = default;

Expected<std::unique_ptr<BoundStore>> Open(Options options) {
  auto store = Store::Open(std::move(options));
  if (!store) return std::unexpected(store.error());
  (*store)->Start();
  return std::make_unique<BoundStore>(std::move(*store));
}

bool IsOpen() {
  return Current() != nullptr;
}

Status Store::ClearExpireActivityLog() {
  const std::int64_t cutoff = clock::NowSeconds() - RetentionSeconds(options_.TokenExpire);
  zlog::Debug("begin clear expire activity logs, expire time : {}", cutoff);
  Status result;
  {
    auto lease = pool_->Acquire();
    if (!lease) {
      result = Fail(lease.error());
    } else if (auto n = db::Delete(**lease, UserActivityLogTable(), db::Filter("update_time < ?", {db::Value(cutoff)}));
               !n) {
      result = Fail(n.error());
    }
  }
  if (!result) zlog::Error("clear activity log error : {}", result.error().Text());
  Vacuum();
  // VACUUM writes the whole file through the write-ahead log.
  if (auto lease = pool_->Acquire()) TruncateWal(**lease);
  return result;
}

void Store::Vacuum() {
  const auto started = std::chrono::steady_clock::now();
  auto lease = pool_->Acquire();
  Status result = lease ? Status{} : Status(Fail(lease.error()));
  if (lease) {
    if (auto r = (*lease)->Exec(db::Sql("VACUUM")); !r) result = Fail(r.error());
  }
  if (!result) {
    zlog::Error("failed to execute activity VACUUM command, error :{}", result.error().Text());
    return;
  }
  zlog::Debug("execute activity VACUUM command waste : {}",
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
}

Status ClearExpireActivityLog() {
  Store* store = Current();
  if (!store) return Fail("activity database is not open");
  return store->ClearExpireActivityLog();
}

void Vacuum() {
  if (Store* store = Current()) store->Vacuum();
}

}  // namespace zelk::activity
