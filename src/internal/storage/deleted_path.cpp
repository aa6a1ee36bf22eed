/*
 * Keeps the removed paths of each library as rows of media_delete, keyed by library and path.
 * Creation goes through one insert that tolerates duplicates, and removal through one helper that
 * picks the locked or the plain write. Lookups either test a path and its directory or climb
 * through all its ancestors. The listings serve the folder view by filtering on the stored
 * directory or on a path range.
 */
#include "internal/storage/deleted_path.h"

#include <mutex>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/kit.h"
#include "internal/storage/media_file.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"
#include "internal/util/paths.h"

namespace zelk::storage {

namespace {

using db::Col;
using db::Value;

// The ON CONFLICT target works only while the table has a unique index or primary key on exactly
// ancestor_guid and media_path; SQLite rejects the statement otherwise.
Status Create(const std::string& libraryGuid, const std::string& path, bool isDir) {
  MediaDelete rec{.AncestorGuid = libraryGuid, .MediaPath = path, .IsDir = isDir};
  rec.CreateTime = rec.UpdateTime = clock::NowMillis();
  const auto& m = MediaDeleteMapping();
  // The hand-written INSERT below does not go through db::Insert, so the mapping's rule that fills
  // Dir has to be run here. Without it the dir column would be stored empty and the listings by
  // directory would miss the row.
  m.BeforeInsertOrSave(rec);
  // One statement instead of look-up-then-insert: two callers creating the
  // same record at once both succeed, and an existing record (a file record
  // asked to become a folder record, say) stays as it is.
  static constexpr db::Sql kSql =
      "INSERT INTO media_delete (ancestor_guid, media_path, dir, is_dir, create_time, update_time) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (ancestor_guid, media_path) DO NOTHING";
  return kit::Write([&](db::Conn& c) {
    return c.Exec(kSql, {Value(rec.AncestorGuid), Value(rec.MediaPath), Value(rec.Dir),
                         Value(std::int64_t{isDir ? 1 : 0}), Value(rec.CreateTime), Value(rec.UpdateTime)});
  });
}

std::vector<std::string> Texts(db::Sql sql, const db::Args& args) {
  return kit::OrLog(kit::Texts(sql, args), "select media delete error : {}");
}

// With locked set the delete runs under the package write lock; otherwise it is a plain write.
Status Delete(const db::Filter& where, bool locked) {
  auto write = [&](db::Conn& c) { return db::Delete(c, tables::MediaDelete(), where); };
  return locked ? kit::Locked(write) : kit::Write(write);
}

}  // namespace

const db::Mapping<MediaDelete>& MediaDeleteMapping() {
  // Built once, on first use, which C++ makes thread-safe for a local static. The last argument
  // derives Dir from MediaPath, so callers never need to set it.
  static const db::Mapping<MediaDelete> m(
      tables::MediaDelete(),
      {Col("ancestor_guid", &MediaDelete::AncestorGuid), Col("media_path", &MediaDelete::MediaPath),
       Col("dir", &MediaDelete::Dir), Col("is_dir", &MediaDelete::IsDir), Col("create_time", &MediaDelete::CreateTime),
       Col("update_time", &MediaDelete::UpdateTime)},
      [](MediaDelete& r) { r.Dir = DirOfPath(r.MediaPath); });
  return m;
}

// Both candidates go into one query. The path is used as given, without the cleaning that
// FindRemovedAtOrAbove does, and nothing here ranks the two when both have a record.
std::optional<MediaDelete> FindMediaDelete(const std::string& libraryGuid, const std::string& path) {
  return kit::FirstWhere(
      MediaDeleteMapping(),
      db::Filter("ancestor_guid = ?", {Value(libraryGuid)}).In("media_path", {Value(path), Value(DirOfPath(path))}));
}

std::optional<MediaDelete> FindRemovedAtOrAbove(const std::string& libraryGuid, const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::vector<Value> chain;
  // Collects the path and each folder above it: "/v/A/a.mkv" gives "/v/A/a.mkv", "/v/A", "/v" and
  // so on. CleanPath first drops a trailing slash, so that "/v/A/" can equal a stored "/v/A".
  for (std::string p = util::CleanPath(path);;) {
    chain.push_back(Value(p));
    std::string up = DirOfPath(p);
    // The climb ends when there is no parent left, when a path is its own parent, as a root is, or
    // at "." for a relative path. Without the second test the loop could run forever.
    if (up.empty() || up == p || up == ".") break;
    p = std::move(up);
  }
  db::Select q(tables::MediaDelete());
  q.Where(db::Filter("ancestor_guid = ?", {Value(libraryGuid)}).In("media_path", std::move(chain)));
  // The longest path is the nearest record.
  std::optional<MediaDelete> nearest;
  for (auto& record : kit::List(MediaDeleteMapping(), q, "select media delete error : {}")) {
    // All candidates lie on one line of ancestors, so comparing lengths is enough to find the
    // deepest.
    if (!nearest || record.MediaPath.size() > nearest->MediaPath.size()) nearest = std::move(record);
  }
  return nearest;
}

Status CreateMediaDelete(const std::string& libraryGuid, const std::string& path) {
  return Create(libraryGuid, path, false);
}

Status CreateFolderDelete(const std::string& libraryGuid, const std::string& path) {
  return Create(libraryGuid, path, true);
}

Status DelMediaDeleteByPath(const std::string& libraryGuid, const std::string& path) {
  return Delete(db::Filter("ancestor_guid = ? and media_path = ?", {Value(libraryGuid), Value(path)}), true);
}

Status DelMediaDelete(const std::string& libraryGuid) {
  return Delete(db::Filter("ancestor_guid = ?", {Value(libraryGuid)}), true);
}

Status RemoveBlackRecord(const std::string& libraryGuid, const std::string& path) {
  // An empty path deletes nothing and counts as success.
  if (path.empty()) return {};
  return Delete(db::Filter("ancestor_guid = ?", {Value(libraryGuid)}).PathUnder("media_path", path), false);
}

std::vector<MediaDelete> ListAllDeleteByMdbGuid(const std::string& libraryGuid) {
  db::Select q(tables::MediaDelete());
  q.Where("ancestor_guid = ?", {Value(libraryGuid)});
  return kit::List(MediaDeleteMapping(), q, "select media delete error : {}");
}

std::vector<std::string> ListDeleteByMdbGuidAndStartDir(const std::string& libraryGuid, const std::string& dir) {
  // Equality on dir limits the result to direct children: with "/v", a removed "/v/A/Deep" is left
  // out because its dir is "/v/A".
  return Texts("SELECT DISTINCT media_path FROM media_delete WHERE ancestor_guid = ? AND dir = ? AND is_dir = ?",
               {Value(libraryGuid), Value(dir), Value(std::int64_t{1})});
}

std::vector<std::string> ListDeleteFileByMdbGuidAndStartDir(const std::string& libraryGuid, const std::string& dir) {
  return Texts("SELECT DISTINCT media_path FROM media_delete WHERE ancestor_guid = ? AND dir = ? AND is_dir = ?",
               {Value(libraryGuid), Value(dir), Value(std::int64_t{0})});
}

std::vector<std::string> ListDeleteDirFromFileByMdbGuidAndStartDir(const std::string& libraryGuid,
                                                                   const std::string& dir) {
  // A plain range comparison needs no escaping of "%" or "_" in folder names, as LIKE would. The
  // query returns the dir column, so "/v/A/B/x.mkv" below "/v" contributes "/v/A/B", once however
  // many files it holds.
  auto [lower, upper] = BelowBounds(dir);
  return Texts(
      "SELECT DISTINCT dir FROM media_delete WHERE ancestor_guid = ? AND media_path > ? AND media_path < ? "
      "AND is_dir = ?",
      {Value(libraryGuid), Value(lower), Value(upper), Value(std::int64_t{0})});
}

}  // namespace zelk::storage
