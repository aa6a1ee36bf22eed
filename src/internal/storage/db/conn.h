// One SQLite connection with its prepared-statement cache.
//
// A Conn is used by one thread at a time (the pool hands it out through a
// Lease); it is not thread-safe by itself. Failed statements are written to
// the SQL log, except "record not found", which is an empty result and never
// an SQLite error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/sql.h"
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
  // The first row, or NotFoundError() when there is none.
  Expected<std::vector<Value>> QueryRow(const Statement& sql, const Args& args = {},
                                        std::source_location where = std::source_location::current());

  // Host parameters allowed in one statement (multi-row inserts are cut by it).
  int VariableLimit() const;
  // Statements executed since open; for tests that count statements.
  std::int64_t StatementCount() const { return statementCount_; }
  // Statements the cache holds; for tests.
  std::size_t CachedStatements() const;
  // Gives back the page cache and other memory the connection can do without
  // (it refills on use).
  void ReleaseMemory();

 private:
  struct Cache;
  Conn(sqlite3* handle, zlog::Logger* sqlLog);
  // Runs `sql`, giving each row to `onRow` (may be null); answers changes.
  Expected<std::int64_t> Run(const Statement& sql, const Args& args, std::source_location where, Rows* out,
                             bool firstOnly);

  sqlite3* handle_;
  zlog::Logger* sqlLog_;
  std::unique_ptr<Cache> cache_;
  std::int64_t statementCount_ = 0;
};

}  // namespace zelk::db
