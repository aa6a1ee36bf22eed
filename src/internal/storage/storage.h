// The library database: one SQLite file behind a pool of at most "maxactive"
// connections, opened at start-up and closed at shutdown.
//
// The process owns it as a Library, opened at the storage step and closed in
// the exit; the package's free functions reach the one bound (BoundLibrary)
// and need one bound while they run. Tests open and bind their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/storage/db/pool.h"
#include "internal/storage/db/query.h"
#include "internal/storage/list_pages_options.h"

namespace zelk::zlog {
class Logger;
}  // namespace zelk::zlog

namespace zelk::storage {

class ListOrders;
class ListPages;

struct LibraryOptions {
  std::string file{};
  // Open connections at most; zero or less: the pool's default.
  std::int64_t maxActive = 0;
  // Where statements are logged; null: nowhere.
  zlog::Logger* sqlLog = nullptr;
  // The most libraries GetMediaDB answers; zero or less: no limit.
  std::int64_t listLimit = 0;
  // The largest media file whose inner subtitles are extracted
  // (GetInnerSubtitleNotExtraV2 without an argument).
  std::int64_t extraSubtitleMaxFilesize = 0;
  // What the catalogue lists' page policy is built with (Pages()).
  ListPagesOptions listPages{};
};

class Library {
 public:
  // Opens the file: WAL, synchronous NORMAL and a 10 s busy time-out on every
  // connection, with the log's checkpoints in the pool's own thread once 1000
  // pages have gathered; creates the schema and seed rows on the first run,
  // migrates the start-of-run tables, and narrows the file modes to the
  // owner. An error means start-up must stop.
  static Expected<std::unique_ptr<Library>> Open(LibraryOptions options);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  db::Pool& Pool() const { return *pool_; }
  const LibraryOptions& Options() const { return options_; }
  // Serialises the single writes of the package that are listed as locked.
  // Taken before a connection is leased, never while holding one; never
  // held while waiting for another lock of the program.
  std::mutex& WriteLock() { return writeMu_; }
  // The page policy of the catalogue lists (see GetItemguidPageByCon), and
  // the orders of recent lists it keeps.
  ListPages& Pages() const { return *pages_; }
  ListOrders& Orders() const;
  // Closes the pool; later statements fail.
  void Close();

 private:
  Library(LibraryOptions options, std::unique_ptr<db::Pool> pool);

  const LibraryOptions options_;
  std::unique_ptr<db::Pool> pool_;
  std::mutex writeMu_;
  std::unique_ptr<ListPages> pages_;
};

using LibraryBinding = syncx::Bound<Library>::Binding;
[[nodiscard]] LibraryBinding BindLibrary(Library& library);

// A Library bound while it lives: what the process keeps, and what a test
// opens before it reads or writes the catalogue. Before it goes it waits (a
// bounded time) for the worker pool's jobs, which may still be reading or
// writing it: a probe's tag rebuild, a scan's cache clean-up.
class BoundLibrary {
 public:
  explicit BoundLibrary(std::unique_ptr<Library> library)
      : library_(std::move(library)), binding_(BindLibrary(*library_)) {}
  ~BoundLibrary();
  BoundLibrary(const BoundLibrary&) = delete;
  BoundLibrary& operator=(const BoundLibrary&) = delete;
  Library& Get() { return *library_; }

 private:
  std::unique_ptr<Library> library_;
  LibraryBinding binding_;
};

// Opens a Library and binds it.
Expected<std::unique_ptr<BoundLibrary>> OpenLibrary(LibraryOptions options);

// Rebuilds the file with VACUUM under the write lock; logs the outcome.
void Vacuum();

// The bound library's pool; a library must be bound.
db::Pool& LibraryDB();
// True while a library is bound.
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
