// The library database: one SQLite file behind a pool of at most "maxactive"
// connections, opened once at start-up (Init) and closed at shutdown (Close).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/pool.h"
#include "internal/storage/db/query.h"

namespace zelk::storage {

// Opens the file the configuration names (database section), sets WAL,
// synchronous NORMAL and a 10 s busy time-out on every connection, with the
// log's checkpoints in the pool's own thread once 1000 pages have gathered, creates the schema and seed rows on the first run,
// migrates the start-of-run tables, and narrows the file modes to the owner.
// An error means start-up must stop.
Status Init();
// The same on an explicit file; for tests and tools.
Status InitFile(const std::string& file);
// Closes the pool; later statements fail.
void Close();
// Rebuilds the file with VACUUM under the write lock; logs the outcome.
void Vacuum();

// The process-wide handle; valid between Init and Close.
db::Pool& LibraryDB();
// True between a successful Init and Close.
bool IsOpen();

// Paging and sorting of list queries. SortColumn and SortType may come from a
// client and are checked before use; OrderText and Columns are the server's.
struct SqlLimitReq {
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::string SortColumn{};
  std::string SortType{};
  db::Sql OrderText{};
  std::vector<std::string> Columns{};

  // "*" when no columns are asked, else the asked columns that `listed` has,
  // joined with ",".
  std::string GetSelectColumns(const db::TableDef& listed) const;
  // The order clause: OrderText when set; "update_time DESC" when no usable
  // sort column is given; else "<column> <direction>" with "sort_title"
  // read as "sort_title COLLATE NOCASE" and a missing direction as "desc"
  // (both written back into the record). A column that is not a plain column
  // of `listed` (optionally behind its name or `alias` and "."), or a
  // direction other than asc/desc, counts as not given and is cleared.
  std::string GetOrderString(const db::TableDef& listed, std::string_view alias = {});
  // Puts the same order, the checked columns and the paging (when PageSize >
  // 0) into `q`. `fallback` replaces "update_time DESC" where a query's
  // default order differs.
  void Apply(db::Select& q, std::string_view alias = {}, db::Sql fallback = "update_time DESC");
};

}  // namespace zelk::storage
