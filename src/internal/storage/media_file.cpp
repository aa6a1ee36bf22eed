/*
 * Reads, counts, changes and deletes the rows of item_media, turning them into records through one
 * shared mapping. Library membership comes from a join with item_ancestor, and folder conditions
 * become byte ranges on the path or directory column. Plain reads build a select and hand it to
 * the kit helpers. Writes that move or remove rows run in one locked transaction with a refresh of
 * the list columns of the items concerned, so an item that loses or gains a file does not keep
 * outdated values there.
 */
#include "internal/storage/media_file.h"

#include <mutex>

#include "infra/zlog/zlog.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/tables.h"
#include "internal/util/paths.h"

namespace zelk::storage {

namespace {

using db::Col;
using db::Value;

// Narrows the select to the requested columns the table has and silently drops the other names.
// When none is left, the select keeps the columns it had, so a request of only unknown names does
// not produce an empty column list.
void ApplyColumns(db::Select& q, const SqlLimitReq* req) {
  if (!req) return;
  std::vector<std::string> cols;
  for (const auto& c : req->Columns) {
    if (q.Table().Has(c)) cols.push_back(c);
  }
  if (!cols.empty()) q.Columns(std::move(cols));
}

// Gives one row per ancestor link, so an item with three links repeats its media row three times
// until a condition on ancestor_guid picks one library. Being a left join, it also keeps rows
// without a link, with null in the ia columns; SelectUselessMediaByPath depends on that.
constexpr db::Sql kJoinMediaLibrary = "LEFT JOIN item_ancestor ia on item_media.item_guid = ia.item_guid";

}  // namespace

// Built on the first call and shared afterwards; the language makes that initialisation
// thread-safe. The closing hook recomputes Dir from Path, so whatever Dir a caller filled in is
// replaced. UpdateItemMedia writes single columns without a record and therefore applies the same
// rule itself.
const db::Mapping<ItemMedia>& ItemMediaMapping() {
  static const db::Mapping<ItemMedia> m(tables::ItemMedia(),
                                        {Col("guid", &ItemMedia::Guid),
                                         Col("item_guid", &ItemMedia::ItemGuid),
                                         Col("dir", &ItemMedia::Dir),
                                         Col("path", &ItemMedia::Path),
                                         Col("size", &ItemMedia::Size),
                                         Col("can_play", &ItemMedia::CanPlay),
                                         Col("type", &ItemMedia::Type),
                                         Col("mod_time", &ItemMedia::ModTime),
                                         Col("file_hash", &ItemMedia::FileHash),
                                         Col("create_time", &ItemMedia::CreateTime),
                                         Col("update_time", &ItemMedia::UpdateTime),
                                         Col("file_birth_time", &ItemMedia::FileBirthTime),
                                         Col("recognition_status", &ItemMedia::RecognitionStatus),
                                         Col("progress_thumb_hash_dir", &ItemMedia::ProgressThumbHashDir),
                                         Col("progress_thumb_errno", &ItemMedia::ProgressThumbErrno),
                                         Col("cloud_storage_type", &ItemMedia::CloudStorageType),
                                         Col("mount_path", &ItemMedia::MountPath),
                                         Col("fid", &ItemMedia::Fid),
                                         Col("pick_code", &ItemMedia::PickCode),
                                         Col("content_hash", &ItemMedia::ContentHash)},
                                        [](ItemMedia& r) { r.Dir = DirOfPath(r.Path); });
  return m;
}

std::string DirOfPath(std::string_view path) {
  return util::GetFileDirAndName(path).first;
}

// Turns "strictly below a folder" into a range a plain index can serve. "/v/A/" is first cut to
// "/v/A", giving lower "/v/A/" and upper "/v/A0", because '0' directly follows '/' in byte order.
// "/v/A/x" falls between them, "/v/A-1/x" sorts before lower and "/v/AB/x" after upper. Both
// bounds must be compared exclusively.
std::pair<std::string, std::string> BelowBounds(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // The root already ends in its slash, and a second one would make the lower bound "//", so it
  // yields "/" and "0". An empty folder gets the same bounds as the root, which is why some
  // callers turn it away first.
  std::string lower = folder == "/" ? std::string("/") : std::string(folder) + "/";
  std::string upper = lower;
  upper.back() = '0';  // the byte after '/'
  return {std::move(lower), std::move(upper)};
}

std::optional<ItemMedia> GetItemMediaByGuid(const std::string& guid) {
  // The statement does not vary between calls, so it is built once; only the guid bound to it
  // changes.
  static const db::Shape byGuid(db::Select(tables::ItemMedia()).Where("guid = ?").OrderByFirst().Limit(1));
  return kit::First(ItemMediaMapping(), byGuid, {Value(guid)});
}

std::optional<ItemMedia> GetItemMediaByGuidAndItemGuid(const std::string& guid, const std::string& itemGuid) {
  if (guid.empty() || itemGuid.empty()) return std::nullopt;
  db::Select q(tables::ItemMedia());
  q.Where("guid = ? and item_guid = ?", {Value(guid), Value(itemGuid)});
  return kit::First(ItemMediaMapping(), q.OrderByFirst());
}

std::optional<ItemMedia> GetItemMediaByPath(const std::string& path, const std::string& libraryGuid) {
  db::Select q(tables::ItemMedia());
  // item_guid exists in both joined tables, so it has to be qualified here or SQLite rejects it as
  // ambiguous.
  q.Columns("guid, item_media.item_guid, item_media.path, item_media.type")
      .Join(kJoinMediaLibrary)
      // The path index, not the library's: every media row of the library shares that guid.
      .Where("path = ? and +ancestor_guid = ?", {Value(path), Value(libraryGuid)});
  return kit::First(ItemMediaMapping(), q.OrderByFirst());
}

std::vector<ItemMedia> GetItemMediaByGuids(const std::vector<std::string>& guids, const SqlLimitReq* req) {
  db::Select q(tables::ItemMedia());
  q.Where(db::Filter().In("guid", kit::Values(guids)));
  ApplyColumns(q, req);
  return kit::List(ItemMediaMapping(), q, "select item media error : {}");
}

std::vector<ItemMedia> GetMediaListByItem(const std::string& itemGuid, const SqlLimitReq* req) {
  db::Select q(tables::ItemMedia());
  q.Where(db::Filter().In("item_guid", {Value(itemGuid)})).OrderBy("create_time DESC");
  ApplyColumns(q, req);
  return kit::List(ItemMediaMapping(), q, "select media list error : {}");
}

namespace {
// Leaves the query unordered when there is no request or when CheckOrder yields no term for the
// requested column. A term without a direction sorts descending, unlike SQL's own default of
// ascending.
void ApplyOrderWhenNamed(db::Select& q, const SqlLimitReq* req) {
  if (!req) return;
  if (auto term = db::CheckOrder(q.Table(), req->SortColumn, req->SortType)) {
    if (term->direction.empty()) term->direction = "desc";
    q.OrderBy(*term, term->bareName == "sort_title");
  }
}
}  // namespace

std::vector<ItemMedia> GetItemMediasByItemGuid(const std::string& itemGuid, const SqlLimitReq* req) {
  db::Select q(tables::ItemMedia());
  q.Where("item_guid = ?", {Value(itemGuid)});
  ApplyColumns(q, req);
  ApplyOrderWhenNamed(q, req);
  return kit::List(ItemMediaMapping(), q, "select item media error : {}");
}

std::vector<ItemMedia> GetItemMediasByItemGuids(const std::vector<std::string>& itemGuids, const SqlLimitReq* req) {
  db::Select q(tables::ItemMedia());
  q.Where(db::Filter().In("item_guid", kit::Values(itemGuids)));
  ApplyColumns(q, req);
  ApplyOrderWhenNamed(q, req);
  return kit::List(ItemMediaMapping(), q, "select item media error : {}");
}

std::vector<ItemMedia> GetMediaListByPath(const std::string& path) {
  db::Select q(tables::ItemMedia());
  q.Where("path = ?", {Value(path)});
  return kit::List(ItemMediaMapping(), q, "get media by path prefix error : {}");
}

std::vector<ItemMedia> GetMediaListByDir(const std::string& dir) {
  db::Select q(tables::ItemMedia());
  q.Where("dir = ?", {Value(dir)});
  return kit::List(ItemMediaMapping(), q, "get media by dir error : {}");
}

std::vector<ItemMedia> GetMediaListByPathPrefix(const std::string& dir) {
  db::Select q(tables::ItemMedia());
  q.Where(db::Filter().PathUnder("path", dir));
  return kit::List(ItemMediaMapping(), q, "get media by path prefix error : {}");
}

std::vector<ItemMedia> GetItemMediaByPathPrefix(const std::string& dir, const std::string& libraryGuid) {
  // Also protects the dir.back() below, which is undefined on an empty string.
  if (dir.empty()) return {};
  db::Select q(tables::ItemMedia());
  q.Columns("item_media.*").Join(kJoinMediaLibrary);
  // The trailing slash chooses the meaning. "/v/A/" selects paths between "/v/A/" and "/v/A0",
  // leaving out a row at "/v/A" itself, while "/v/A" goes through PathUnder, which includes that
  // row, as for a Blu-ray folder stored under its own path.
  if (dir.back() == '/') {
    auto [lower, upper] = BelowBounds(dir);
    q.Where("item_media.path > ? and item_media.path < ?", {Value(lower), Value(upper)});
  } else {
    q.Where(db::Filter().PathUnder("item_media.path", dir));
  }
  // A longer path sorts after its own prefix, so descending order brings "/v/A/B" before "/v/A"
  // and a caller meets subdirectories ahead of their parents. Separate branches are ordered by
  // name, not by depth: "/v/b" comes before "/v/a/c/d".
  q.Where("ancestor_guid = ?", {Value(libraryGuid)}).OrderBy("item_media.dir DESC");
  return kit::List(ItemMediaMapping(), q, nullptr);
}

Expected<bool> HasItemMediaBelow(const std::string& dir, const std::string& libraryGuid) {
  // Without this, BelowBounds would give an empty folder the root's bounds, and any file of the
  // library with an absolute path would answer true.
  if (dir.empty()) return false;
  auto [lower, upper] = BelowBounds(dir);
  db::Select q(tables::ItemMedia());
  // Existence needs no more than one row, so the query stops at the first match. A failure is
  // passed on as an error rather than as false, so the caller can tell "nothing there" from "not
  // known".
  q.Columns("item_media.path")
      .Join(kJoinMediaLibrary)
      .Where("item_media.path > ? and item_media.path < ?", {Value(lower), Value(upper)})
      .Where("ancestor_guid = ?", {Value(libraryGuid)})
      .Limit(1);
  auto found = kit::Texts(q);
  if (!found) return std::unexpected(found.error());
  return !found->empty();
}

std::vector<ItemMedia> SelectUselessMediaByPath(const std::string& path) {
  db::Select q(tables::ItemMedia());
  // Both joins are left joins so that a missing partner shows up as null, which the condition then
  // looks for. A media row whose item is gone but whose ancestor links remain is returned once per
  // link, so the list can hold duplicates.
  q.Columns("item_media.*")
      .Join("LEFT JOIN item i on item_media.item_guid = i.guid")
      .Join(kJoinMediaLibrary)
      .Where("item_media.path = ? and (ia.ancestor_guid IS NULL or i.guid IS NULL)", {Value(path)});
  return kit::List(ItemMediaMapping(), q, "select media list error : {}");
}

Expected<std::int64_t> CountByItemGuid(const std::string& itemGuid) {
  db::Select q(tables::ItemMedia());
  q.Where("item_guid = ?", {Value(itemGuid)});
  return kit::Count(q);
}

Expected<std::int64_t> CountWithKeptByItemGuid(const std::string& itemGuid) {
  return kit::WithLease([&](db::Conn& c) -> Expected<std::int64_t> {
    // Both counts come from one statement and so from one state of the database: a row moved
    // between the tables by another connection cannot be missed or counted twice. ?1 appears twice
    // but is bound once. An item with no media rows and two kept ones gives 2.
    auto n = c.Query(db::Sql("SELECT (SELECT count(*) FROM item_media WHERE item_guid = ?1) + "
                             "(SELECT count(*) FROM kept_media WHERE item_guid = ?1)"),
                     {Value(itemGuid)});
    if (!n) return std::unexpected(n.error());
    return n->rows.empty() ? 0 : db::AsInt(n->rows[0][0]);
  });
}

std::int64_t CountByOutputHashDir(const std::string& hashDir) {
  db::Select q(tables::ItemMedia());
  q.Where("progress_thumb_hash_dir = ?", {Value(hashDir)});
  return kit::OrLog(kit::Count(q), "count media by output hash dir error : {}");
}

std::vector<std::int64_t> GetAllRecognitionStatusByItemGuid(const std::string& itemGuid) {
  auto rows =
      kit::OrLog(kit::WithLease([&](db::Conn& c) {
                   return c.Query(db::Sql("SELECT DISTINCT recognition_status FROM item_media WHERE item_guid = ?"),
                                  {Value(itemGuid)});
                 }),
                 "select match type error : {}");
  std::vector<std::int64_t> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) out.push_back(db::AsInt(row.front()));
  return out;
}

Expected<std::vector<MediaFileInfoDo>> GetAllMediaFileInfoByMdbGuidAndStartDir(const std::string& libraryGuid,
                                                                               const std::string& startDir) {
  // The conditions on ancestor_guid and codec_type reject nulls, so these left joins act as inner
  // ones for the library link and the stream. A file with two video streams gives two rows. The
  // directory test needs both halves, since the range alone would leave out files lying directly
  // in the start directory.
  static constexpr db::Sql kSql =
      "SELECT im.guid as media_guid, im.create_time as media_create_time, im.path as media_path, "
      "ms.guid as stream_guid, ms.resolution_type, ms.color_range_type, ms.duration, "
      "i.guid as item_guid "
      "FROM item_media im "
      "LEFT JOIN item_ancestor ia ON ia.item_guid = im.item_guid "
      "LEFT JOIN item i ON i.guid = im.item_guid "
      "LEFT JOIN media_stream ms ON im.guid = ms.media_guid "
      "WHERE ia.ancestor_guid = ? AND (im.dir = ? OR (im.dir > ? AND im.dir < ?)) "
      "AND ms.codec_type = ?";
  // The equality with im.dir needs the form DirOfPath stores, without a trailing slash: "/v/A/"
  // would never equal "/v/A". The root stays "/", which is the directory of files lying in it.
  std::string start(startDir);
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  auto [lower, upper] = BelowBounds(start);
  auto rows = kit::Logged(kit::WithLease([&](db::Conn& c) {
                            return c.Query(kSql, {Value(libraryGuid), Value(start), Value(lower), Value(upper),
                                                  Value(std::string("video"))});
                          }),
                          "select media file info error : {}");
  if (!rows) return std::unexpected(rows.error());
  // Columns are found by name once, before the loop, so the order of the select list may change
  // freely. The aliases must stay in step with these names, because three of the selected columns
  // are called guid.
  const int cGuid = rows->Column("media_guid"), cCreate = rows->Column("media_create_time"),
            cPath = rows->Column("media_path"), cStream = rows->Column("stream_guid"),
            cRes = rows->Column("resolution_type"), cColor = rows->Column("color_range_type"),
            cDuration = rows->Column("duration"), cItem = rows->Column("item_guid");
  auto at = [](const std::vector<Value>& row, int i) -> const Value& { return row[static_cast<std::size_t>(i)]; };
  std::vector<MediaFileInfoDo> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    out.push_back(MediaFileInfoDo{.MediaGuid = db::AsText(at(row, cGuid)),
                                  .MediaCreateTime = db::AsInt(at(row, cCreate)),
                                  .MediaPath = db::AsText(at(row, cPath)),
                                  .StreamGuid = db::AsText(at(row, cStream)),
                                  .ResolutionType = db::AsText(at(row, cRes)),
                                  .ColorRangeType = db::AsText(at(row, cColor)),
                                  .Duration = db::AsInt(at(row, cDuration)),
                                  .ItemGuid = db::AsText(at(row, cItem))});
  }
  return out;
}

std::vector<std::string> ListDirByMdbGuidAndStartDir(const std::string& libraryGuid, const std::string& startDir,
                                                     const std::vector<ItemTag>& filters) {
  // The range is applied to the directory and not to the file path, so for "/v/A" a file directly
  // in it does not count, while one in "/v/A/B" contributes "/v/A/B".
  auto [lower, upper] = BelowBounds(startDir);
  db::Select q(tables::ItemMedia());
  q.Distinct()
      .Columns("item_media.dir")
      .Join("LEFT JOIN item_ancestor ia ON item_media.item_guid = ia.item_guid")
      .Where("ia.ancestor_guid = ? AND item_media.dir > ? AND item_media.dir < ?",
             {Value(libraryGuid), Value(lower), Value(upper)});
  // Each filter adds a further condition, so an item must satisfy all of them. They are separate
  // subqueries because each tag is its own item_tag row, and no single row could match two
  // different tags.
  for (const auto& f : filters) {
    if (f.Type.Name() == "Resolution" && f.Tag == "Others") {
      // The accepted tags travel as one list parameter that json_each unpacks into rows, which
      // keeps the statement text the same whatever the list holds.
      q.Where(
          "item_media.item_guid in (select item_guid from item_tag where tag in "
          "(SELECT value FROM json_each(?)) and type = ?)",
          {db::List{{Value(std::string("Others")), Value(std::string("360i")), Value(std::string("480i")),
                     Value(std::string("720i")), Value(std::string("1080i"))}},
           Value(f.Type.Name())});
    } else {
      q.Where("item_media.item_guid in (select item_guid from item_tag where tag = ? and type = ?)",
              {Value(f.Tag), Value(f.Type.Name())});
    }
  }
  return kit::OrLog(kit::Texts(q), "select distinct dir error : {}");
}

Status UpdateItemMedia(const std::string& guid, db::ChangeSet set) {
  if (set.empty()) return {};
  // Directory reads rely on dir matching path, so the two are changed in the same update. A null
  // or numeric path has no directory to derive and is refused before anything is written.
  if (auto it = set.find("path"); it != set.end()) {
    const auto* path = std::get_if<std::string>(&it->second);
    if (!path) {
      zlog::Error("update item media error : {}", "path is not text");
      return Fail("update item media error : path is not text");
    }
    set["dir"] = DirOfPath(*path);
  }
  // Shared by both branches below. It captures the change set by reference, so it also writes the
  // dir entry derived above.
  auto update = [&](db::Conn& c) {
    return db::UpdateColumns(c, tables::ItemMedia(), set, db::Filter("guid = ?", {Value(guid)}));
  };
  // Only a file moved to another item, or given another guid (its streams
  // stay behind), moves an item's newest video duration.
  if (!set.contains("item_guid") && !set.contains("guid")) return kit::Locked(update, "update item media error : {}");
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // The items must be looked up before the update, because afterwards the row no longer
        // names the one it left. Moving a file from item A to item B collects A here, adds B from
        // the change set, and refreshes both.
        auto items = ItemsOfMedia(c, {guid});
        if (!items) return std::unexpected(items.error());
        if (auto r = kit::Done(update(c)); !r) return r;
        if (auto to = set.find("item_guid"); to != set.end()) items->push_back(db::AsText(to->second));
        return RefreshListColumnsOfItems(c, *items);
      },
      "update item media error : {}");
}

Expected<bool> UpdateItemMediaAt(const std::string& guid, const std::string& path, const std::string& fileHash,
                                 db::ChangeSet set) {
  // A new path would break the tie with dir, and a new item or guid would call for the refresh of
  // list columns, neither of which is handled here. Those changes go through UpdateItemMedia.
  if (set.contains("path") || set.contains("item_guid") || set.contains("guid"))
    return Fail("update item media at a path error : path, item or guid given");
  // ifnull lets an empty fileHash match a row whose hash is null as well as one whose hash is
  // empty. The hash is therefore always compared here, whereas DelItemMediaAt skips the comparison
  // when given an empty one.
  const db::Filter at("guid = ? AND path = ? AND ifnull(file_hash, '') = ?",
                      {Value(guid), Value(path), Value(fileHash)});
  // One statement: the rows it matched tell whether the row stood as held.
  if (set.empty()) {
    // With nothing to write, the question whether the row still stands as described is answered by
    // a count, without taking the write lock.
    auto n = kit::Count(db::Select(tables::ItemMedia()).Where(at));
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  }
  kit::WriteGuard guard;
  auto changed =
      kit::Logged(kit::WithLease([&](db::Conn& c) { return db::UpdateColumns(c, tables::ItemMedia(), set, at); }),
                  "update item media error : {}");
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Status UpdateMediaItemGuid(const std::string& oldItemGuid, const std::string& newItemGuid) {
  return kit::LockedTx([&](db::Conn& c) -> Status {
    // Both items are known from the arguments, so no lookup has to come first. The old one loses
    // its files and the new one gains them, so both are refreshed.
    if (auto r = kit::Done(db::UpdateColumns(c, tables::ItemMedia(), {{"item_guid", Value(newItemGuid)}},
                                             db::Filter("item_guid = ?", {Value(oldItemGuid)})));
        !r)
      return r;
    return RefreshListColumnsOfItems(c, {oldItemGuid, newItemGuid});
  });
}

Status DelItemMedia(const std::string& guid) {
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // Must come before the delete: once the row is gone, nothing links this guid to the item
        // whose list columns need refreshing.
        auto items = ItemsOfMedia(c, {guid});
        if (!items) return std::unexpected(items.error());
        if (auto r = kit::Done(db::Delete(c, tables::ItemMedia(), db::Filter("guid = ?", {Value(guid)}))); !r) return r;
        return RefreshListColumnsOfItems(c, *items);
      },
      "delete item media error : {}");
}

Expected<std::optional<ItemMedia>> DelItemMediaAt(const std::string& guid, const std::string& path,
                                                  const std::string& fileHash) {
  std::optional<ItemMedia> gone;
  const Status s = kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // The same filter serves the read and the delete, so the row handed back is the one
        // removed.
        const db::Filter at = fileHash.empty() ? db::Filter("guid = ? AND path = ?", {Value(guid), Value(path)})
                                               : db::Filter("guid = ? AND path = ? AND file_hash = ?",
                                                            {Value(guid), Value(path), Value(fileHash)});
        auto row = db::First(c, ItemMediaMapping(), at);
        // A missing row is an ordinary outcome: the transaction ends successfully, `gone` stays
        // empty and the caller receives none. Any other read error is returned as a failure.
        if (!row) return row.error().IsNotFound() ? Status{} : std::unexpected(row.error());
        auto items = ItemsOfMedia(c, {guid});
        if (!items) return std::unexpected(items.error());
        if (auto r = kit::Done(db::Delete(c, tables::ItemMedia(), at)); !r) return r;
        // Filled only after the delete succeeded. If the refresh or the transaction itself fails
        // afterwards, the status check below returns the error and the row is not reported as
        // deleted.
        gone = std::move(*row);
        return RefreshListColumnsOfItems(c, *items);
      },
      "delete item media error : {}");
  if (!s) return std::unexpected(s.error());
  return gone;
}

Status DelItemMediaByItemGuid(const std::string& itemGuid) {
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        if (auto r = kit::Done(db::Delete(c, tables::ItemMedia(), db::Filter("item_guid = ?", {Value(itemGuid)}))); !r)
          return r;
        // The item comes from the argument, so it can be refreshed after the delete without a
        // lookup, and this happens even when it had no media rows.
        return RefreshListColumnsOfItems(c, {itemGuid});
      },
      "delete item media error :  {}");
}

}  // namespace zelk::storage
