// The catalogue's library file: opening it (its folder and file modes, the
// pool's connection settings, the schema, seed rows and start-of-run
// migrations), the Library a process binds and what it owns beside its pool
// (the write lock, the list pages), and the whole-file VACUUM.
#include "internal/storage/storage.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "infra/clock/clock.h"
#include "infra/filex/filex.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/db/migrate.h"
#include "internal/storage/internal.h"
#include "internal/storage/kept_media.h"
#include "internal/storage/list_orders.h"
#include "internal/storage/list_pages.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

syncx::Bound<Library> boundLibrary;

// chmod that treats a missing file as success.
Status ChmodIfExists(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) == 0 || errno == ENOENT) return {};
  return Fail(std::strerror(errno));
}

Status EnsureDatabaseFilePermissions(const std::string& file) {
  if (auto r = ChmodIfExists(file, 0600); !r) return Fail("chmod database file: " + r.error().Text());
  if (auto r = ChmodIfExists(file + "-wal", 0600); !r) {
    zlog::Debug("chmod wal file {}: {}", file + "-wal", r.error().Text());
  }
  if (auto r = ChmodIfExists(file + "-shm", 0600); !r) {
    zlog::Debug("chmod shm file {}: {}", file + "-shm", r.error().Text());
  }
  const std::string dir = std::filesystem::path(file).parent_path().string();
  if (!dir.empty()) {
    if (auto r = filex::RemoveGroupOthersPermissionsWithOptions(dir); !r) {
      return Fail("remove group/others permissions from db directory: " + r.error().Text());
    }
  }
  return {};
}

// Seed rows are fixed statements, so that the columns they leave out stay
// NULL; one failing does not stop the others.
void Seed(db::Conn& conn) {
  const db::Args now = {db::Value(clock::NowMillis())};
  static constexpr db::Sql kSeeds[] = {
      "INSERT INTO \"permission\" (\"permission\",\"create_time\",\"update_time\") VALUES "
      "('mdb_manager',?1,?1),('user_manager',?1,?1),('metadata_manager',?1,?1),('server_manager',?1,?1),"
      "('task_manager',?1,?1)",
      "INSERT INTO \"user\" (\"guid\",\"username\",\"is_admin\",\"status\",\"media_permission\",\"create_time\","
      "\"update_time\") VALUES ('default-user-template','user-template',0,0,1,?1,?1)",
      "INSERT INTO \"schedule\" (\"guid\",\"name\",\"type\",\"interval\",\"status\",\"create_time\",\"update_time\") "
      "VALUES ('schedule-item-scrap','scrap-item','TaskItemScrap',86400,1,?1,?1),"
      "('schedule-subtitle-extra','extra-subtitle','TaskSubtitleExtra',86400,1,?1,?1)",
  };
  for (const db::Sql& s : kSeeds) {
    if (auto r = conn.Exec(s, now); !r) zlog::Error("sql {} error : {}", s.Text(), r.error().Text());
  }
}

Status PrepareFile(const std::string& file) {
  const auto dir = std::filesystem::path(file).parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail("unable to open database file: " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // Create the file owner-only up front, so it is never readable by others,
  // not even between SQLite creating it and the mode fix below.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return {};
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:g}ms", ns / 1e6);
  return fmt::format("{:g}s", ns / 1e9);
}

Library::Library(LibraryOptions options, std::unique_ptr<db::Pool> pool)
    : options_(std::move(options)),
      pool_(std::move(pool)),
      pages_(std::make_unique<ListPages>(*pool_, options_.listPages)) {}

Library::~Library() = default;

ListOrders& Library::Orders() const {
  return pages_->Orders();
}

void Library::Close() {
  pool_->Close();
}

LibraryBinding BindLibrary(Library& library) {
  return LibraryBinding(boundLibrary, library);
}

Library* CurrentLibrary() {
  return boundLibrary.Get();
}

Error NotOpenError() {
  return Error::Plain("library database is not open");
}

db::Pool& LibraryDB() {
  return boundLibrary.Get()->Pool();
}

bool IsOpen() {
  return boundLibrary.Get() != nullptr;
}

Expected<std::unique_ptr<Library>> Library::Open(LibraryOptions options) {
  const std::string file = options.file;
  if (auto r = PrepareFile(file); !r) return std::unexpected(r.error());
  db::PoolOptions po;
  po.file = file;
  po.maxOpen = db::MaxOpenFor(options.maxActive);
  po.busyTimeoutMs = 10000;
  po.sqlLog = options.sqlLog;
  // 512 KiB of pages per connection (SQLite's default is 2 MiB): a scan
  // keeps every connection of the pool busy, and their caches together were
  // the largest part of its memory in use. The upper levels of the indexes a
  // lookup walks still fit; the rest comes from the system's file cache.
  po.onOpen = {"PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-512"};
  // Scan commits come from many threads, often under the package's write
  // lock: none of them should stop to copy the log and sync the file.
  po.checkpointPages = 1000;
  po.rowKeys = ListRowKeys();
  auto pool = db::Pool::Open(std::move(po));
  if (!pool) return std::unexpected(pool.error());
  std::unique_ptr<Library> library(new Library(std::move(options), std::move(*pool)));

  auto lease = library->Pool().Acquire();
  if (!lease) return std::unexpected(lease.error());
  db::Conn& conn = **lease;
  for (db::Sql s : {db::Sql("PRAGMA journal_mode=WAL"), db::Sql("PRAGMA SYNCHRONOUS=NORMAL")}) {
    if (auto r = conn.Exec(s); !r) return std::unexpected(r.error());
  }

  auto exists = db::TableExists(conn, "user");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    zlog::Debug("begin initialize tables and data...");
    const auto& first = tables::FirstRun();
    if (auto r = db::Migrate(conn, first); !r) {
      zlog::Error("auto migrate tables error : {}", r.error().Text());
      return std::unexpected(r.error());
    }
    Seed(conn);
  }
  // A failure here does not stop start-up, but it must not go unnoticed: the
  // missing column would otherwise surface as odd errors far away.
  const auto& every = tables::EveryStart();
  if (auto r = db::Migrate(conn, every); !r) zlog::Error("migrate tables error : {}", r.error().Text());
  if (auto r = AdoptParkedRows(conn); !r) zlog::Error("keep parked media rows error : {}", r.error().Text());
  if (auto r = KeepListColumns(conn); !r) {
    zlog::Error("keep the newest video durations error : {}", r.error().Text());
  }

  if (auto r = EnsureDatabaseFilePermissions(file); !r) {
    zlog::Warn("failed to set database file permissions: {}", r.error().Text());
  }
  if (library->options_.sqlLog != nullptr) {
    if (const std::string sqlLogPath = library->options_.sqlLog->Path(); !sqlLogPath.empty()) {
      if (auto r = ChmodIfExists(sqlLogPath, 0600); !r) {
        zlog::Warn("failed to set sql log file permission: {}", r.error().Text());
      }
    }
  }
  return library;
}

BoundLibrary::~BoundLibrary() {
  constexpr auto kJobWait = std::chrono::seconds(30);
  // Without a pool bound no job of it can still reach the library.
  workerpool::Pool* pool = workerpool::WorkerPoolIfBound();
  if (pool != nullptr && !pool->WaitIdle(kJobWait)) {
    zlog::Warn("library database closes while {} background jobs still run", pool->Running());
  }
}

Expected<std::unique_ptr<BoundLibrary>> OpenLibrary(LibraryOptions options) {
  auto library = Library::Open(std::move(options));
  if (!library) return std::unexpected(library.error());
  return std::make_unique<BoundLibrary>(std::move(*library));
}

void Vacuum() {
  const auto started = std::chrono::steady_clock::now();
  auto result = kit::Locked([](db::Conn& c) { return c.Exec(db::Sql("VACUUM")); },
                            "failed to execute media VACUUM command, error :{}");
  if (!result) return;
  zlog::Info("execute media VACUUM command waste : {}", FormatDuration(std::chrono::steady_clock::now() - started));
}

}  // namespace zelk::storage
