/*
 * Reads and writes library items and their settings rows through the kit helpers, which lease the
 * connection, take the write lock and log failures. Reads build a select, restrict item queries to
 * library rows and map the result to records. Single-row writes go through Locked, while the two
 * that touch several tables use LockedTx, so a failing step undoes those before it.
 */
#include "internal/storage/library.h"

#include <mutex>

#include "infra/zlog/zlog.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

const db::Mapping<MediadbConfig>& MediadbConfigMapping() {
  using db::Col;
  // Built once on the first call and shared by every later one, so the returned reference stays
  // valid and must be treated as read-only.
  static const db::Mapping<MediadbConfig> m(
      tables::MediadbConfig(),
      {Col("item_guid", &MediadbConfig::ItemGuid), Col("subtitle_lan", &MediadbConfig::SubtitleLan),
       Col("auto_scrap_subtitle", &MediadbConfig::AudoScrapSubtitle), Col("category", &MediadbConfig::Category),
       Col("create_time", &MediadbConfig::CreateTime), Col("update_time", &MediadbConfig::UpdateTime),
       Col("include_adult", &MediadbConfig::IncludeAdult), Col("view_type", &MediadbConfig::ViewType),
       Col("auto_progress_thumb", &MediadbConfig::AutoProgressThumb),
       Col("skip_filesize", &MediadbConfig::SkipFilesize)});
  return m;
}

std::vector<Item> GetALlMediaDB(SqlLimitReq* limit) {
  db::Select q(tables::Item());
  q.Columns("guid,lan,title,path,status,fetch_status").Where(tables::kLibraryRows);
  if (limit) {
    // A ready order text wins over a sort column. A column that CheckOrder refuses, such as
    // "create_time; DROP TABLE item", never reaches the SQL: the rows come back unordered instead
    // of the call failing.
    if (!limit->OrderText.Empty()) {
      q.OrderBy(limit->OrderText);
    } else if (!limit->SortColumn.empty() && db::CheckOrder(tables::Item(), limit->SortColumn, limit->SortType)) {
      q.OrderBy(PresetOrder(limit->GetOrderString(tables::Item())));
    }
    if (!limit->Columns.empty()) q.Columns(limit->Columns);
  }
  return kit::List(ItemMapping(), q, "select media db error : {}");
}

std::vector<Item> GetMediaDB(const std::vector<std::string>& libraryGuids) {
  db::List guids;
  for (const auto& g : libraryGuids) guids.items.emplace_back(g);
  db::Select q(tables::Item());
  q.Columns("guid,title,path,status,fetch_status")
      .Where(tables::kLibraryRows)
      .Where("guid IN (SELECT value FROM json_each(?))", {std::move(guids)})
      .OrderBy("sort_num ASC, create_time ASC");
  // A configuration without a list limit must not hide every library.
  if (const Library* library = CurrentLibrary(); library != nullptr && library->Options().listLimit > 0) {
    q.Limit(library->Options().listLimit);
  }
  return kit::List(ItemMapping(), q, "select media db error : {}");
}

std::optional<MediadbConfig> GetMediaDBConfig(const std::string& libraryGuid) {
  return kit::FirstWhere(MediadbConfigMapping(), db::Filter("item_guid = ?", {db::Value(libraryGuid)}));
}

Status UpdateMediaConfig(const std::string& libraryGuid, const std::map<std::string, db::Value>& changes) {
  // Succeeds before the lock or a connection is taken.
  if (changes.empty()) return {};
  return kit::Locked(
      [&](db::Conn& c) {
        return db::UpdateColumns(c, tables::MediadbConfig(), changes,
                                 db::Filter("item_guid = ?", {db::Value(libraryGuid)}));
      },
      "update item error : {}");
}

Status CreateMediaDB(Item library, MediadbConfig settings, ItemUser creator, SysMetadata pins) {
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // Each failure leaves the body at once, which makes the transaction roll back the inserts
        // already done. The records are moved out of the parameters, so the body can run only
        // once.
        if (auto s = db::Insert(c, ItemMapping(), std::move(library)); !s) return s;
        if (auto s = db::Insert(c, MediadbConfigMapping(), std::move(settings)); !s) return s;
        if (auto s = db::Insert(c, ItemUserMapping(), std::move(creator)); !s) return s;
        return SaveSysMetadata(c, std::move(pins));
      },
      "create mdb error: {}");
}

Status SaveLibrary(const std::string& guid, const std::map<std::string, db::Value>& set, SysMetadata pins) {
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        auto changed = db::UpdateColumns(c, tables::Item(), set, db::Filter("guid = ?", {db::Value(guid)}));
        // Only the error is passed on, since a Status cannot carry the count of changed rows.
        // Returning here keeps the pins unsaved when the item update fails.
        if (!changed) return std::unexpected(changed.error());
        return SaveSysMetadata(c, std::move(pins));
      },
      "save mdb error: {}");
}

Status CreateMediaConfig(MediadbConfig settings) {
  return kit::Locked([&](db::Conn& c) { return db::Insert(c, MediadbConfigMapping(), std::move(settings)); },
                     "create mdb config error: {}");
}

Status DelMediaConfig(const std::string& libraryGuid) {
  // Locked drops the count of deleted rows, so deleting settings that do not exist succeeds.
  return kit::Locked(
      [&](db::Conn& c) {
        return db::Delete(c, tables::MediadbConfig(), db::Filter("item_guid = ?", {db::Value(libraryGuid)}));
      },
      "del media config error : {}");
}

}  // namespace zelk::storage
