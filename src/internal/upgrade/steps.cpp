// The numbered upgrade steps. Each one can run again after a stop between its
// work and the write of its version: updates set computed values, deletions
// find nothing the second time and the unique index is created only when
// missing.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "infra/app-upgrader/app_upgrader.h"
#include "infra/filex/filex.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/commit.h"
#include "internal/storage/db/migrate.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/media_file.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"
#include "internal/upgrade/upgrade.h"
#include "internal/upgrade/upgrade_internal.h"
#include "internal/util/paths.h"

namespace zelk::upgrade {
namespace {

using db::Value;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The folder of a path as the steps store it: empty for a path without one.
std::string ParentFolder(std::string_view path) {
  std::string dir = util::GetFileDirAndName(path).first;
  return dir == "." ? std::string() : dir;
}

// Adds the columns and indexes a newer schema has to the given tables.
Status MigrateTables(std::initializer_list<const db::TableDef*> tables) {
  std::vector<const db::TableDef*> list(tables);
  return storage::kit::WithLease([&](db::Conn& c) -> Status {
    auto r = db::Migrate(c, std::span<const db::TableDef* const>(list));
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

Expected<db::Rows> Query(db::Sql sql, const db::Args& args = {}) {
  return storage::kit::WithLease([&](db::Conn& c) { return c.Query(sql, args); });
}

Expected<std::int64_t> Count(db::Sql sql, const db::Args& args = {}) {
  auto rows = Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  return rows->rows.empty() ? 0 : db::AsInt(rows->rows.front().front());
}

// Counts with `countSql`, then reads `pageSql` (whose last two parameters are
// LIMIT and OFFSET, in a stable order) page by page while the offset is below
// the count, and hands each page to `perPage`.
Status Paged(db::Sql countSql, db::Sql pageSql, const db::Args& args, std::int64_t pageSize,
             const std::function<Status(const db::Rows&)>& perPage) {
  auto total = Count(countSql, args);
  if (!total) return std::unexpected(total.error());
  for (std::int64_t offset = 0; offset < *total; offset += pageSize) {
    db::Args pageArgs = args;
    pageArgs.emplace_back(std::in_place_type<Value>, std::in_place_type<std::int64_t>, pageSize);
    pageArgs.emplace_back(std::in_place_type<Value>, std::in_place_type<std::int64_t>, offset);
    auto page = Query(pageSql, pageArgs);
    if (!page) return std::unexpected(page.error());
    if (page->rows.empty()) break;
    if (auto r = perPage(*page); !r) return r;
    // Large libraries take a while: say how far the step is.
    if (*total > pageSize) {
      zlog::Info("upgrade progress: {} of {} rows", std::min(*total, offset + pageSize), *total);
    }
  }
  return {};
}

// One page's updates in one transaction: all of the page or none of it.
Status UpdatePage(const db::Rows& page, const std::function<Status(db::Conn&, const std::vector<Value>&)>& update) {
  return storage::kit::LockedTx([&](db::Conn& c) -> Status {
    for (const auto& row : page.rows) {
      if (auto r = update(c, row); !r) return r;
    }
    return {};
  });
}

Status Exec(db::Conn& c, db::Sql sql, const db::Args& args = {}) {
  return storage::kit::Done(c.Exec(sql, args));
}

// Orphans: media files whose item has no library link, and episodes without
// one, with the season and show they leave empty.
Status Version0To1(const std::function<void(const std::string&)>& checkParentDelete) {
  auto media = Query(
      "SELECT im.guid FROM item_media im LEFT JOIN item_ancestor ia ON im.item_guid = ia.item_guid "
      "WHERE ia.item_guid IS NULL");
  if (!media) return std::unexpected(media.error());
  // A failed deletion fails the step (each deletion logs why): its version
  // is not stored, and the next start deletes what is left.
  for (const auto& row : media->rows) {
    if (auto r = storage::DelItemMedia(db::AsText(row[0])); !r) return r;
  }

  auto episodes = Query(
      "SELECT i.guid, i.parent_guid FROM item i LEFT JOIN item_ancestor ia ON i.guid = ia.item_guid "
      "WHERE i.type = 'Episode' AND ia.item_guid IS NULL");
  if (!episodes) return std::unexpected(episodes.error());
  for (const auto& row : episodes->rows) {
    storage::Item episode;
    episode.Guid = db::AsText(row[0]);
    episode.ParentGuid = db::AsText(row[1]);
    if (auto r = storage::RemoveItemByGuid(episode.Guid); !r) return r;
    auto [season, show] = storage::GetParentAndGrandParentItemByItem(&episode);
    if (season) CheckParentDelete(checkParentDelete, season->Guid);
    if (show) CheckParentDelete(checkParentDelete, show->Guid);
  }
  return {};
}

// Duplicate media rows (same item and path): the first read stays. Then the
// unique index keeps them from coming back.
Status Version1To2(std::int64_t pageSize) {
  if (auto r = MigrateTables({&storage::tables::ItemMedia()}); !r) return r;
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("start upgrade version 1 to 2");
  std::unordered_set<std::string> seen;
  std::vector<std::string> duplicates;
  std::vector<std::string> itemsOfDuplicates;  // the item of each, in the same order
  auto read = Paged("SELECT count(*) FROM item_media",
                    "SELECT guid, item_guid, path FROM item_media ORDER BY rowid LIMIT ? OFFSET ?", {}, pageSize,
                    [&](const db::Rows& page) -> Status {
                      for (const auto& row : page.rows) {
                        std::string key = db::AsText(row[1]) + "_" + db::AsText(row[2]);
                        if (seen.insert(std::move(key)).second) continue;
                        duplicates.push_back(db::AsText(row[0]));
                        itemsOfDuplicates.push_back(db::AsText(row[1]));
                      }
                      return {};
                    });
  if (!read) return read;
  for (std::size_t from = 0; from < duplicates.size(); from += static_cast<std::size_t>(pageSize)) {
    const auto end = std::min(duplicates.size(), from + static_cast<std::size_t>(pageSize));
    db::List group;
    for (std::size_t i = from; i < end; ++i) group.items.emplace_back(duplicates[i]);
    const std::vector<std::string> items(itemsOfDuplicates.begin() + static_cast<std::ptrdiff_t>(from),
                                         itemsOfDuplicates.begin() + static_cast<std::ptrdiff_t>(end));
    auto r = storage::kit::LockedTx([&](db::Conn& c) -> Status {
      if (auto d = Exec(c, "DELETE FROM item_media WHERE guid IN (SELECT value FROM json_each(?))", {group}); !d)
        return d;
      // A duplicate may hold the video streams its item's value came from.
      return storage::RefreshListColumnsOfItems(c, items);
    });
    if (!r) return r;
  }
  auto index = storage::kit::Write([](db::Conn& c) {
    return Exec(c, "CREATE UNIQUE INDEX IF NOT EXISTS idx_item_guid_path ON item_media(item_guid, path)");
  });
  if (!index) return index;
  zlog::Info("upgrade version 1 to 2 completed, batchSize {} cost second: {:f}", pageSize, SecondsSince(start));
  return {};
}

// The folder of every deleted-path record.
Status Version2To3(std::int64_t pageSize) {
  if (auto r = MigrateTables({&storage::tables::MediaDelete()}); !r) return r;
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("start upgrade version 2 to 3");
  auto r = Paged("SELECT count(*) FROM media_delete",
                 "SELECT ancestor_guid, media_path FROM media_delete ORDER BY rowid LIMIT ? OFFSET ?", {}, pageSize,
                 [](const db::Rows& page) {
                   return UpdatePage(page, [](db::Conn& c, const std::vector<Value>& row) {
                     return Exec(c, "UPDATE media_delete SET dir = ? WHERE ancestor_guid = ? AND media_path = ?",
                                 {Value(ParentFolder(db::AsText(row[1]))), row[0], row[1]});
                   });
                 });
  if (!r) return r;
  zlog::Info("upgrade version 2 to 3 completed, cost second: {:f}", SecondsSince(start));
  return {};
}

// The folder of every folder item that has a path.
Status Version3To4(std::int64_t pageSize) {
  if (auto r = MigrateTables({&storage::tables::MediaDelete(), &storage::tables::Item()}); !r) return r;
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("start upgrade version 3 to 4");
  auto r = Paged("SELECT count(*) FROM item WHERE type = ?",
                 "SELECT guid, path FROM item WHERE type = ? ORDER BY rowid LIMIT ? OFFSET ?",
                 {Value(std::string("Directory"))}, pageSize, [](const db::Rows& page) {
                   return UpdatePage(page, [](db::Conn& c, const std::vector<Value>& row) -> Status {
                     const std::string path = db::AsText(row[1]);
                     if (path.empty()) return {};
                     return Exec(c, "UPDATE item SET dir = ? WHERE guid = ?", {Value(ParentFolder(path)), row[0]});
                   });
                 });
  if (!r) return r;
  zlog::Info("upgrade version 3 to 4 completed, batchSize {} cost second: {:f}", pageSize, SecondsSince(start));
  return {};
}

// Loose videos of the folder-view libraries. The selection already requires
// what an update would set, so the step reads and counts them and changes
// nothing (no write that cannot change a row).
Status Version4To5() {
  if (auto r = MigrateTables({&storage::tables::MediaDelete()}); !r) return r;
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("start upgrade version 4 to 5");
  auto libraries = Query("SELECT item_guid FROM mediadb_config WHERE category = 'Others'");
  if (!libraries) return std::unexpected(libraries.error());
  db::List guids;
  for (const auto& row : libraries->rows) guids.items.push_back(row[0]);
  auto count = Count(
      "SELECT count(*) FROM item i JOIN item_ancestor ia ON ia.item_guid = i.guid WHERE i.type = 'Video' "
      "AND i.parent_guid = '' AND ia.ancestor_guid IN (SELECT value FROM json_each(?))",
      {guids});
  if (!count) return std::unexpected(count.error());
  zlog::Debug("folder-view libraries {}, loose videos {}", guids.items.size(), *count);
  zlog::Info("upgrade version 4 to 5 completed, cost second: {:f}", SecondsSince(start));
  return {};
}

// The folder of every media file.
Status Version5To6(std::int64_t pageSize) {
  if (auto r = MigrateTables({&storage::tables::ItemMedia()}); !r) return r;
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("start upgrade version 5 to 6");
  auto r = Paged("SELECT count(*) FROM item_media", "SELECT guid, path FROM item_media ORDER BY rowid LIMIT ? OFFSET ?",
                 {}, pageSize, [](const db::Rows& page) {
                   return UpdatePage(page, [](db::Conn& c, const std::vector<Value>& row) {
                     return Exec(c, "UPDATE item_media SET dir = ? WHERE guid = ?",
                                 {Value(ParentFolder(db::AsText(row[1]))), row[0]});
                   });
                 });
  if (!r) return r;
  zlog::Info("upgrade version 5 to 6 completed, batchSize {} cost second: {:f}", pageSize, SecondsSince(start));
  return {};
}

// Libraries without a small-file limit get 3 MiB.
Status Version6To7() {
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("start upgrade version 6 to 7");
  // A failure leaves the limits as they were: not worth a failed start.
  if (auto r = storage::kit::Write(
          [](db::Conn& c) { return Exec(c, "UPDATE mediadb_config SET skip_filesize = 3 WHERE skip_filesize = 0"); });
      !r) {
    zlog::Warn("update skip_filesize error: {}", r.error().Text());
  }
  zlog::Info("upgrade version 6 to 7 completed cost second: {:f}", SecondsSince(start));
  return {};
}

Status Version7To8() {
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("start upgrade version 7 to 8 - batch index optimization");
  // The mark must be stored before the version moves on, or a stop before
  // the rebuild would lose it.
  if (auto r = MarkIndexRebuildRequired("version 7 to 8"); !r) return r;
  zlog::Info("upgrade version 7 to 8 completed in {:f} seconds", SecondsSince(start));
  return {};
}

// Owner-only permissions on the server's own folders. Links are neither
// followed nor changed, so nothing outside the folders is touched.
void FixPermissions(const std::string& dir, const char* what, bool quietFailure) {
  zlog::Info("fixing permissions for {}: {}", what, dir);
  if (auto r = filex::RemoveGroupOthersPermissionsWithOptions(dir); !r) {
    if (quietFailure) {
      zlog::Debug("{} {} may not exist or failed to fix: {}", what, dir, r.error().Text());
    } else {
      zlog::Warn("failed to fix permissions for {} {}: {}", what, dir, r.error().Text());
    }
    return;
  }
  zlog::Info("successfully fixed permissions for {}: {}", what, dir);
}

Status Version8To9(const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("start upgrade version 8 to 9 - fix metaDir permissions to 700/600");
  if (auto rows = Query("SELECT meta_dir FROM media_server"); !rows) {
    zlog::Error("failed to query media servers: {}", rows.error().Text());
  } else {
    for (const auto& row : rows->rows) {
      const std::string metaDir = db::AsText(row[0]);
      if (!metaDir.empty()) FixPermissions(metaDir, "metaDir", false);
    }
  }
  if (!options.defaultMetaDir.empty()) FixPermissions(options.defaultMetaDir, "defaultMetaDir", false);
  FixPermissions(options.rootDir + "/database", "database directory", true);
  FixPermissions(options.logDir.empty() ? options.rootDir + "/logs" : options.logDir, "logs directory", true);
  zlog::Info("upgrade version 8 to 9 completed in {:f} seconds", SecondsSince(start));
  return {};
}

std::shared_ptr<app_upgrader::Task> Step(std::function<Status()> f) {
  return std::make_shared<app_upgrader::FunctionTask>(std::move(f));
}

}  // namespace

Status Run(const Options& options) {
  zlog::Entry().WithField("module", "storage upgrade").Info("start upgrade");
  auto read = options.readVersion ? options.readVersion : []() -> Expected<std::string> {
    auto v = storage::GetDBVersion();
    if (!v.status) return std::unexpected(v.status.error());
    return v.version;
  };
  auto write = options.writeVersion ? options.writeVersion
                                    : [](const std::string& version) { return storage::SetDBVersion(version); };
  const std::int64_t pageSize = options.pageSize > 0 ? options.pageSize : 10000;
  auto runner = app_upgrader::NewUpgradeInstance(std::move(read), std::move(write));
  runner.AppendTask("1", {Step([check = options.checkParentDelete] { return Version0To1(check); })});
  runner.AppendTask("2", {Step([pageSize] { return Version1To2(pageSize); })});
  runner.AppendTask("3", {Step([pageSize] { return Version2To3(pageSize); })});
  runner.AppendTask("4", {Step([pageSize] { return Version3To4(pageSize); })});
  runner.AppendTask("5", {Step(Version4To5)});
  runner.AppendTask("6", {Step([pageSize] { return Version5To6(pageSize); })});
  runner.AppendTask("7", {Step(Version6To7)});
  runner.AppendTask("8", {Step(Version7To8)});
  runner.AppendTask(kCurrentVersion, {Step([&options] { return Version8To9(options); })});
  return runner.Run();
}

Status Init(const Options& options) {
  return Run(options);
}

}  // namespace zelk::upgrade
