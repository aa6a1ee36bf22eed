// One SQLite connection with its prepared-statement cache.
//
// A Conn is used by one thread at a time (the pool hands it out through a
// Lease); it is not thread-safe by itself. Failed statements are written to
// the SQL log, except "record not found", which is an empty result and never
// an SQLite error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/sql.h"
#include "internal/storage/db/table_changes.h"
#include "internal/storage/db/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::zlog {
class Logger;
}

namespace zelk::db {

// Result rows of a query, fully read: no cursor outlives the call.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // Position of a column by name, or -1.
  int Column(std::string_view name) const;
};

// The error single-row reads use for a missing row (cause NotFound); it is
// never logged.
Error NotFoundError();
// The cause an SQLite result code (primary or extended) gives its error:
// constraint failures are Constraint, a busy or locked database Busy. Every
// failed statement's error is made with it.
Error::Cause CauseOf(int sqliteCode);

// The row a query is at, read in place: valid only inside RowReader::Read.
// Column types convert as SQLite converts them; NULL reads as 0 or "".
class RowView {
 public:
  // The current row of a statement that has just stepped onto one.
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::int64_t Int(int column) const;
  double Real(int column) const;
  std::string_view Text(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// Result columns resolved to a reader's fields: the field of each column, or
// -1 for a column the reader does not take.
using ColumnPlan = std::vector<int>;

// Takes the rows of a query as SQLite steps them, without copying a row
// first. The connection resolves the columns (Plan) once per statement text
// and key, and keeps the plan with the prepared statement.
class RowReader {
 public:
  // The same key must always make the same plan from the same columns (a
  // record mapping's address, say).
  virtual const void* PlanKey() const = 0;
  virtual ColumnPlan Plan(const std::vector<std::string_view>& columns) const = 0;
  virtual void Read(const RowView& row, const ColumnPlan& plan) = 0;

 protected:
  ~RowReader() = default;
};

class Shape;

class Conn {
 public:
  // Opens (creating) the file. `sqlLog` may be null (no SQL log).
  static Expected<std::unique_ptr<Conn>> Open(const std::string& file, int busyTimeoutMs, zlog::Logger* sqlLog);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a statement; answers the number of rows it changed.
  Expected<std::int64_t> Exec(const Statement& sql, const Args& args = {},
                              std::source_location where = std::source_location::current());
  // Runs a query and reads every row.
  Expected<Rows> Query(const Statement& sql, const Args& args = {},
                       std::source_location where = std::source_location::current());
  // Runs a query, handing each row to `reader` in place.
  Expected<std::int64_t> Read(const Statement& sql, const Args& args, RowReader& reader,
                              std::source_location where = std::source_location::current());
  // Runs a query shape with `args` (followed by the shape's own values),
  // handing each row to `reader`; the statement stays prepared in the
  // shape's slot for the life of the connection.
  Expected<std::int64_t> Read(const Shape& shape, const Args& args, RowReader& reader,
                              std::source_location where = std::source_location::current());
  // The first row, or NotFoundError() when there is none.
  Expected<std::vector<Value>> QueryRow(const Statement& sql, const Args& args = {},
                                        std::source_location where = std::source_location::current());

  // Host parameters allowed in one statement (multi-row inserts are cut by it).
  int VariableLimit() const;
  // Statements executed since open; for tests that count statements.
  std::int64_t StatementCount() const { return statementCount_; }
  // Statements the cache holds by text; for tests.
  std::size_t CachedStatements() const;
  // Query shapes prepared on this connection; for tests.
  std::size_t PreparedShapes() const;
  // Gives back the page cache and other memory the connection can do without
  // (it refills on use).
  void ReleaseMemory();

  // Where the commits of this connection are counted from now on; null
  // (the default) counts them nowhere. `changes` must outlive the connection.
  // Its keyed tables' changed rows are noted by their keys.
  void ReportChangesTo(TableChanges* changes);

  // After each commit to the write-ahead log, `onCommit` gets the number of
  // pages the log then holds; it runs on the committing thread, so it must be
  // quick. It replaces SQLite's own checkpoint on commit (as a later
  // "PRAGMA wal_autocheckpoint" would replace it).
  void OnWalCommit(std::function<void(int pages)> onCommit);
  enum class CheckpointMode { Passive, Truncate };
  struct WalPages {
    int log = 0;           // pages in the log
    int checkpointed = 0;  // of those, copied into the database
  };
  // Copies the log's pages into the database. Passive copies what no reader
  // still needs and never waits; Truncate waits up to `wait` for the readers
  // of older pages (holding up writers meanwhile), copies everything and
  // empties the log file, or fails busy.
  Expected<WalPages> Checkpoint(CheckpointMode mode, std::chrono::milliseconds wait = {});

 private:
  struct Cache;
  struct Entry;
  // What to run: a statement text, or a shape's text and slot.
  struct Source {
    const Statement& sql;
    const Shape* shape = nullptr;
  };
  Conn(sqlite3* handle, zlog::Logger* sqlLog, int busyTimeoutMs);
  // The prepared statement for `source`, from the cache or newly prepared;
  // `entry` is set when it is kept (and marked in use), else the caller
  // finalizes it.
  int Prepare(const Source& source, sqlite3_stmt*& stmt, Entry*& entry);
  // Runs `source`, copying rows into `out` or handing them to `reader` (either
  // may be null); answers the rows changed.
  Expected<std::int64_t> Run(const Source& source, const Args& args, std::source_location where, Rows* out,
                             bool firstOnly, RowReader* reader = nullptr);

  // SQLite's hooks, which keep the tables a transaction changes and note its
  // commit.
  static void OnRowChange(void* self, int op, const char* file, const char* table, std::int64_t rowid);
  // Notes the keys of a row about to change in a keyed table.
  static void OnPreUpdate(void* self, sqlite3* handle, int op, const char* file, const char* table,
                          std::int64_t oldRowid, std::int64_t newRowid);
  static int OnCommit(void* self);
  static void OnRollback(void* self);
  static int OnWal(void* self, sqlite3* handle, const char* file, int pages);
  // Notes a statement's changes that the row hook missed, and counts the
  // tables of a finished commit once no transaction is open.
  void AfterStatement(std::int64_t changesBefore, std::int64_t hookedBefore);
  // Finds the key columns' places in their tables (outside SQLite's hooks).
  void ResolveKeyColumns();

  sqlite3* handle_;
  zlog::Logger* sqlLog_;
  int busyTimeoutMs_;
  std::function<void(int)> onWalCommit_;
  std::unique_ptr<Cache> cache_;
  std::int64_t statementCount_ = 0;
  TableChanges* changes_ = nullptr;
  std::vector<std::string> changedTables_;  // by the open transaction
  std::int64_t hookedRows_ = 0;             // rows the row hook reported
  bool committing_ = false;                 // a commit under way, not yet done
  struct KeyColumn {
    std::string table, column;
    int index = -1;   // in the table's columns; -1 until found
    int columns = 0;  // the table's column count when found
  };
  std::vector<KeyColumn> keyColumns_;
  std::vector<std::string> changedKeys_;    // by the open transaction, in keyed tables
  std::vector<std::string> keylessTables_;  // keyed tables it changed without noting keys
  bool resolveKeys_ = false;                // a key column's place is to be found again
  std::uint64_t entered_ = 0;               // the commit under way's number in the log, or 0
};

}  // namespace zelk::db
