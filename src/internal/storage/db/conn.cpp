#include "internal/storage/db/conn.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/storage/db/query.h"

namespace zelk::db {

namespace {

constexpr std::size_t kStatementCacheSize = 256;
// Longer statements (long IN lists, say) vary with their length and are
// rarely run twice; cached, a couple of hundred of them would hold megabytes
// of compiled programs.
constexpr std::size_t kMaxCachedStatementBytes = 16384;
constexpr std::string_view kNotFound = "record not found";

constexpr std::string_view kAnyTable = TableChanges::kAnyTable;

nlohmann::json ToJson(const Value& v) {
  switch (v.index()) {
    case 1:
      return std::get<std::int64_t>(v);
    case 2:
      return std::get<double>(v);
    case 3:
      return std::get<std::string>(v);
    default:
      return nullptr;
  }
}

// `keep` says the text outlives the statement's run (the caller's arguments
// do: bindings are cleared before Run returns), so SQLite need not copy it.
int Bind(sqlite3_stmt* stmt, int pos, const Value& v, bool keep = true) {
  switch (v.index()) {
    case 1:
      return sqlite3_bind_int64(stmt, pos, std::get<std::int64_t>(v));
    case 2:
      return sqlite3_bind_double(stmt, pos, std::get<double>(v));
    case 3: {
      const auto& s = std::get<std::string>(v);
      return sqlite3_bind_text64(stmt, pos, s.data(), s.size(), keep ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default:
      return sqlite3_bind_null(stmt, pos);
  }
}

Value ReadColumn(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_NULL:
      return std::monostate{};
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return std::string(p ? p : "", static_cast<std::size_t>(n));
    }
  }
}

// Statements that may carry a password or a token get logged without their
// values.
bool Sensitive(std::string_view sql) {
  return sql.find("passwd") != std::string_view::npos || sql.find("token") != std::string_view::npos ||
         sql.find("sys_metadata") != std::string_view::npos;
}

}  // namespace

std::int64_t RowView::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double RowView::Real(int column) const {
  return sqlite3_column_double(stmt_, column);
}
std::string_view RowView::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

int Rows::Column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

Error NotFoundError() {
  return Error::Plain(std::string(kNotFound), Error::Cause::NotFound);
}

Error::Cause CauseOf(int rc) {
  switch (rc & 0xff) {  // the primary code of an extended one
    case SQLITE_CONSTRAINT:
      return Error::Cause::Constraint;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::Cause::Busy;
    default:
      return Error::Cause::Other;
  }
}

// A kept prepared statement.
struct Conn::Entry {
  sqlite3_stmt* stmt;
  bool inUse;
  // Column plans of the readers that ran this statement, by plan key.
  std::vector<std::pair<const void*, ColumnPlan>> plans{};
};

// An LRU of prepared statements keyed by their text, and the statements of
// query shapes by slot (a program has few shapes, so they are never evicted).
struct Conn::Cache {
  std::list<std::string> order;  // most recent first
  std::unordered_map<std::string, std::pair<Entry, std::list<std::string>::iterator>> map;
  std::vector<std::unique_ptr<Entry>> slots;  // by shape slot; null until first run

  ~Cache() {
    for (auto& [text, e] : map) sqlite3_finalize(e.first.stmt);
    for (auto& e : slots) {
      if (e) sqlite3_finalize(e->stmt);
    }
  }
};

Conn::Conn(sqlite3* handle, zlog::Logger* sqlLog, int busyTimeoutMs)
    : handle_(handle), sqlLog_(sqlLog), busyTimeoutMs_(busyTimeoutMs), cache_(std::make_unique<Cache>()) {
  sqlite3_update_hook(
      handle_,
      [](void* self, int op, const char* file, const char* table, sqlite3_int64 rowid) {
        OnRowChange(self, op, file, table, rowid);
      },
      this);
  sqlite3_commit_hook(handle_, &Conn::OnCommit, this);
  sqlite3_rollback_hook(handle_, &Conn::OnRollback, this);
}

void Conn::ReportChangesTo(TableChanges* changes) {
  changes_ = changes;
  keyColumns_.clear();
  if (changes_ != nullptr) {
    for (const RowKey& key : changes_->Keys()) keyColumns_.push_back(KeyColumn{key.table, key.column});
  }
  // Also keeps SQLite from emptying a table in one step, unseen by the hooks.
  using PreUpdate = void (*)(void*, sqlite3*, int, const char*, const char*, sqlite3_int64, sqlite3_int64);
  PreUpdate hook = [](void* self, sqlite3* handle, int op, const char* file, const char* table, sqlite3_int64 oldRowid,
                      sqlite3_int64 newRowid) { OnPreUpdate(self, handle, op, file, table, oldRowid, newRowid); };
  sqlite3_preupdate_hook(handle_, keyColumns_.empty() ? nullptr : hook, this);
  ResolveKeyColumns();
}

void Conn::ResolveKeyColumns() {
  resolveKeys_ = false;
  for (KeyColumn& key : keyColumns_) {
    key.index = -1;
    key.columns = 0;
    // Straight through SQLite: not a statement of the caller's.
    const std::string text = "PRAGMA main.table_info(\"" + key.table + "\")";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle_, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      continue;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      if (name != nullptr && key.column == name) key.index = key.columns;
      ++key.columns;
    }
    sqlite3_finalize(stmt);
  }
}

void Conn::OnPreUpdate(void* self, sqlite3* handle, int op, const char* file, const char* table, std::int64_t,
                       std::int64_t) {
  auto* conn = static_cast<Conn*>(self);
  if (std::string_view(file) != "main") return;
  for (const KeyColumn& key : conn->keyColumns_) {
    if (key.table != table) continue;
    auto note = [&](int (*read)(sqlite3*, int, sqlite3_value**)) {
      sqlite3_value* value = nullptr;
      const unsigned char* text = nullptr;
      if (read(handle, key.index, &value) != SQLITE_OK || value == nullptr) return false;
      if (sqlite3_value_type(value) == SQLITE_NULL) return true;  // matches no row of another table
      if ((text = sqlite3_value_text(value)) == nullptr) return false;
      conn->changedKeys_.emplace_back(reinterpret_cast<const char*>(text),
                                      static_cast<std::size_t>(sqlite3_value_bytes(value)));
      return true;
    };
    // A table whose columns changed since they were read: its key's place is
    // found again after this statement.
    // A transaction changing more rows than the log keeps notes none.
    bool noted = key.index >= 0 && sqlite3_preupdate_count(handle) == key.columns &&
                 conn->changedKeys_.size() < TableChanges::kLoggedKeys;
    if (noted && op != SQLITE_INSERT) noted = note(&sqlite3_preupdate_old);
    if (noted && op != SQLITE_DELETE) noted = note(&sqlite3_preupdate_new);
    if (!noted) {
      conn->resolveKeys_ = conn->resolveKeys_ || key.index < 0 || sqlite3_preupdate_count(handle) != key.columns;
      auto& keyless = conn->keylessTables_;
      if (std::find(keyless.begin(), keyless.end(), key.table) == keyless.end()) keyless.push_back(key.table);
    }
    return;
  }
}

void Conn::OnRowChange(void* self, int, const char*, const char* table, std::int64_t) {
  auto* conn = static_cast<Conn*>(self);
  ++conn->hookedRows_;
  auto& tables = conn->changedTables_;
  for (const auto& t : tables) {
    if (t == table) return;
  }
  tables.emplace_back(table);
}

int Conn::OnCommit(void* self) {
  // Entered now, before any reader can see its rows; closed once done
  // (AfterStatement).
  auto* conn = static_cast<Conn*>(self);
  conn->committing_ = true;
  if (conn->changes_ == nullptr || conn->changedTables_.empty() || conn->entered_ != 0) return 0;
  TableChanges::Commit commit{.tables = conn->changedTables_, .unkeyed = {}, .keys = conn->changedKeys_};
  for (const std::string& table : conn->changedTables_) {
    const bool keyed = std::any_of(conn->keyColumns_.begin(), conn->keyColumns_.end(),
                                   [&](const KeyColumn& key) { return key.table == table; });
    const auto& keyless = conn->keylessTables_;
    if (!keyed || std::find(keyless.begin(), keyless.end(), table) != keyless.end()) commit.unkeyed.push_back(table);
  }
  conn->entered_ = conn->changes_->Enter(std::move(commit));
  return 0;
}

void Conn::OnRollback(void* self) {
  auto* conn = static_cast<Conn*>(self);
  conn->changedTables_.clear();
  conn->changedKeys_.clear();
  conn->keylessTables_.clear();
  conn->committing_ = false;
}

void Conn::AfterStatement(std::int64_t changesBefore, std::int64_t hookedBefore) {
  // Rows the hooks missed (a table emptied in one step) show only in the
  // statement's change count, which SQLite moves after the statement's own
  // commit: a commit entered by then takes "every table" too.
  if (sqlite3_total_changes64(handle_) - changesBefore > hookedRows_ - hookedBefore) {
    OnRowChange(this, 0, nullptr, kAnyTable.data(), 0);
    const std::string any(kAnyTable);
    if (changes_ != nullptr && entered_ != 0) {
      changes_->Widen(entered_, any);
    } else if (changes_ != nullptr && committing_ && sqlite3_get_autocommit(handle_)) {
      entered_ = changes_->Enter({.tables = {any}, .unkeyed = {any}, .keys = {}});
    }
  }
  if (resolveKeys_) ResolveKeyColumns();
  // A commit that failed leaves its transaction open, to be committed or
  // rolled back later: its tables and keys are kept until then.
  if (committing_ && sqlite3_get_autocommit(handle_)) {
    changedTables_.clear();
    changedKeys_.clear();
    keylessTables_.clear();
    committing_ = false;
  }
  if (entered_ != 0) {
    changes_->Close(entered_);
    entered_ = 0;
  }
}

Conn::~Conn() {
  cache_.reset();  // statements first: close fails while any is alive
  sqlite3_close_v2(handle_);
}

Expected<std::unique_ptr<Conn>> Conn::Open(const std::string& file, int busyTimeoutMs, zlog::Logger* sqlLog) {
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation, which every connection's statements then queue on; nothing
  // reads them. Only possible before the library's first use.
  static const bool noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)noMemoryStatistics;
  sqlite3* handle = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return Fail("unable to open database file " + file + ": " + text);
  }
  sqlite3_extended_result_codes(handle, 1);
  // A failing busy time-out is not worth refusing the connection for.
  sqlite3_busy_timeout(handle, busyTimeoutMs);
  return std::unique_ptr<Conn>(new Conn(handle, sqlLog, busyTimeoutMs));
}

int Conn::VariableLimit() const {
  return sqlite3_limit(handle_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}
std::size_t Conn::CachedStatements() const {
  return cache_->map.size();
}
std::size_t Conn::PreparedShapes() const {
  return static_cast<std::size_t>(
      std::count_if(cache_->slots.begin(), cache_->slots.end(), [](const auto& e) { return e != nullptr; }));
}

void Conn::ReleaseMemory() {
  sqlite3_db_release_memory(handle_);
}

void Conn::OnWalCommit(std::function<void(int pages)> onCommit) {
  onWalCommit_ = std::move(onCommit);
  sqlite3_wal_hook(handle_, onWalCommit_ ? &Conn::OnWal : nullptr, this);
}

int Conn::OnWal(void* self, sqlite3*, const char*, int pages) {
  static_cast<Conn*>(self)->onWalCommit_(pages);
  return SQLITE_OK;
}

Expected<Conn::WalPages> Conn::Checkpoint(CheckpointMode mode, std::chrono::milliseconds wait) {
  WalPages pages;
  const bool truncate = mode == CheckpointMode::Truncate;
  if (truncate) sqlite3_busy_timeout(handle_, static_cast<int>(wait.count()));
  const int rc =
      sqlite3_wal_checkpoint_v2(handle_, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                &pages.log, &pages.checkpointed);
  if (truncate) sqlite3_busy_timeout(handle_, busyTimeoutMs_);
  if (rc != SQLITE_OK) return Fail(Error::Plain(sqlite3_errmsg(handle_), CauseOf(rc)));
  return pages;
}

Expected<std::int64_t> Conn::Exec(const Statement& sql, const Args& args, std::source_location where) {
  return Run({sql}, args, where, nullptr, false);
}

Expected<Rows> Conn::Query(const Statement& sql, const Args& args, std::source_location where) {
  Rows rows;
  auto r = Run({sql}, args, where, &rows, false);
  if (!r) return std::unexpected(r.error());
  return rows;
}

Expected<std::int64_t> Conn::Read(const Statement& sql, const Args& args, RowReader& reader,
                                  std::source_location where) {
  return Run({sql}, args, where, nullptr, false, &reader);
}

Expected<std::int64_t> Conn::Read(const Shape& shape, const Args& args, RowReader& reader, std::source_location where) {
  return Run({shape.Query(), &shape}, args, where, nullptr, false, &reader);
}

Expected<std::vector<Value>> Conn::QueryRow(const Statement& sql, const Args& args, std::source_location where) {
  Rows rows;
  auto r = Run({sql}, args, where, &rows, true);
  if (!r) return std::unexpected(r.error());
  if (rows.rows.empty()) return Fail(NotFoundError());
  return std::move(rows.rows.front());
}

int Conn::Prepare(const Source& source, sqlite3_stmt*& stmt, Entry*& entry) {
  const std::string& text = source.sql.Text();
  stmt = nullptr;
  entry = nullptr;
  // Take the kept statement unless a caller up the stack is still using it;
  // then a statement of its own is prepared for this run.
  if (source.shape) {
    auto& slots = cache_->slots;
    const std::size_t slot = source.shape->Slot();
    if (slot >= slots.size()) slots.resize(slot + 1);
    if (slots[slot] && !slots[slot]->inUse) {
      entry = slots[slot].get();
      entry->inUse = true;
      stmt = entry->stmt;
      return SQLITE_OK;
    }
    const int rc = sqlite3_prepare_v3(handle_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc == SQLITE_OK && stmt && !slots[slot]) {
      slots[slot] = std::make_unique<Entry>(Entry{stmt, true});
      entry = slots[slot].get();
    }
    return rc;
  }
  if (auto it = cache_->map.find(text); it != cache_->map.end() && !it->second.first.inUse) {
    cache_->order.splice(cache_->order.begin(), cache_->order, it->second.second);
    entry = &it->second.first;
    entry->inUse = true;
    stmt = entry->stmt;
    return SQLITE_OK;
  }
  const bool shortText = text.size() <= kMaxCachedStatementBytes;
  const int rc = sqlite3_prepare_v3(handle_, text.data(), static_cast<int>(text.size()),
                                    shortText ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc == SQLITE_OK && stmt && shortText && !cache_->map.contains(text)) {
    if (cache_->map.size() >= kStatementCacheSize) {
      auto victim = cache_->map.find(cache_->order.back());
      if (!victim->second.first.inUse) {
        sqlite3_finalize(victim->second.first.stmt);
        cache_->map.erase(victim);
        cache_->order.pop_back();
      }
    }
    if (cache_->map.size() < kStatementCacheSize) {
      cache_->order.push_front(text);
      auto [it, added] = cache_->map.emplace(text, std::make_pair(Entry{stmt, true}, cache_->order.begin()));
      entry = &it->second.first;
    }
  }
  return rc;
}

Expected<std::int64_t> Conn::Run(const Source& source, const Args& args, std::source_location where, Rows* out,
                                 bool firstOnly, RowReader* reader) {
  const auto started = std::chrono::steady_clock::now();
  ++statementCount_;
  const std::int64_t changesBefore = sqlite3_total_changes64(handle_), hookedBefore = hookedRows_;
  const std::string& text = source.sql.Text();

  sqlite3_stmt* stmt = nullptr;
  Entry* entry = nullptr;
  int rc = Prepare(source, stmt, entry);

  std::int64_t changes = 0;
  auto finish = [&] {
    if (!stmt) return;
    if (entry) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      entry->inUse = false;
    } else {
      sqlite3_finalize(stmt);
    }
  };

  if (rc == SQLITE_OK && stmt) {
    int pos = 1;
    auto bindAll = [&](const Args& values) {
      for (const auto& arg : values) {
        if (const auto* v = std::get_if<Value>(&arg)) {
          rc = Bind(stmt, pos++, *v);
        } else {
          nlohmann::json array = nlohmann::json::array();
          for (const auto& item : std::get<List>(arg).items) array.push_back(ToJson(item));
          rc = Bind(stmt, pos++, Value(array.dump()), false);
        }
        if (rc != SQLITE_OK) return;
      }
    };
    bindAll(args);
    if (rc == SQLITE_OK && source.shape) bindAll(source.shape->Trailing());
    if (rc == SQLITE_OK && pos - 1 != sqlite3_bind_parameter_count(stmt)) rc = SQLITE_RANGE;
  }

  // The reader's plan: made once per statement and kept with it, so a row
  // goes straight into its record without looking up a column name.
  ColumnPlan localPlan;
  const ColumnPlan* plan = nullptr;
  if (rc == SQLITE_OK && stmt && reader) {
    const void* key = reader->PlanKey();
    if (entry) {
      for (const auto& [k, p] : entry->plans) {
        if (k == key) plan = &p;
      }
    }
    if (!plan) {
      const int n = sqlite3_column_count(stmt);
      std::vector<std::string_view> names;
      names.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
      if (entry) {
        plan = &entry->plans.emplace_back(key, reader->Plan(names)).second;
      } else {
        localPlan = reader->Plan(names);
        plan = &localPlan;
      }
    }
  }

  if (rc == SQLITE_OK && stmt) {
    if (out) {
      const int n = sqlite3_column_count(stmt);
      out->columns.clear();
      for (int i = 0; i < n; ++i) out->columns.emplace_back(sqlite3_column_name(stmt, i));
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (reader) reader->Read(RowView(stmt), *plan);
      if (!out) continue;
      const int n = sqlite3_column_count(stmt);
      std::vector<Value> row;
      row.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) row.push_back(ReadColumn(stmt, i));
      out->rows.push_back(std::move(row));
      if (firstOnly) {
        rc = SQLITE_DONE;
        break;
      }
    }
    if (rc == SQLITE_DONE) {
      rc = SQLITE_OK;
      changes = sqlite3_changes64(handle_);
    }
  }

  if (rc == SQLITE_OK) {
    finish();
    AfterStatement(changesBefore, hookedBefore);
    return changes;
  }

  // The one place where SQLite failures become errors and reach the SQL log.
  std::string message = sqlite3_errmsg(handle_);
  if (rc == SQLITE_RANGE && message.find("range") == std::string::npos) message = "bind parameter count mismatch";
  Error error = Error::Plain(message, CauseOf(rc));
  if (sqlLog_ && sqlLog_->Enabled(zlog::Level::Info)) {
    std::string shown = text;
    if (stmt && !Sensitive(text)) {
      if (char* expanded = sqlite3_expanded_sql(stmt)) {
        shown = expanded;
        sqlite3_free(expanded);
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    zlog::Entry(*sqlLog_).Info("{}:{} {} [{:.3f}ms] [rows:{}] {}", where.file_name(), where.line(), message, ms,
                               sqlite3_changes64(handle_), shown);
  }
  finish();
  AfterStatement(changesBefore, hookedBefore);
  return std::unexpected(std::move(error));
}

}  // namespace zelk::db
