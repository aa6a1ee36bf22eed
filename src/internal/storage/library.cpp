#include "internal/storage/library.h"

#include <mutex>

#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/internal.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

std::vector<Item> ReadLibraries(const db::Select& q) {
  auto lease = LibraryDB().Acquire();
  auto rows = lease ? db::Find(**lease, ItemMapping(), q) : Expected<std::vector<Item>>(std::unexpected(lease.error()));
  if (!rows) {
    zlog::Error("select media db error : {}", rows.error().Text());
    return {};
  }
  return std::move(*rows);
}

}  // namespace

const db::Mapping<MediadbConfig>& MediadbConfigMapping() {
  using db::Col;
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
  q.Columns("guid,lan,title,path,status,fetch_status").Where("type = ?", {db::Value(std::string("MediaDB"))});
  if (limit) {
    if (!limit->OrderText.Empty()) {
      q.OrderBy(limit->OrderText);
    } else if (!limit->SortColumn.empty() && db::CheckOrder(tables::Item(), limit->SortColumn, limit->SortType)) {
      q.OrderBy(PresetOrder(limit->GetOrderString(tables::Item())));
    }
    if (!limit->Columns.empty()) q.Columns(limit->Columns);
  }
  return ReadLibraries(q);
}

std::vector<Item> GetMediaDB(const std::vector<std::string>& libraryGuids) {
  db::List guids;
  for (const auto& g : libraryGuids) guids.items.emplace_back(g);
  db::Select q(tables::Item());
  q.Columns("guid,title,path,status,fetch_status")
      .Where("type = ?", {db::Value(std::string("MediaDB"))})
      .Where("guid IN (SELECT value FROM json_each(?))", {std::move(guids)})
      .OrderBy("sort_num ASC, create_time ASC");
  // A configuration without a list limit must not hide every library.
  if (const std::int64_t limit = config::Get().ListLimit; limit > 0) q.Limit(limit);
  return ReadLibraries(q);
}

std::optional<MediadbConfig> GetMediaDBConfig(const std::string& libraryGuid) {
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::nullopt;
  auto row = db::First(**lease, MediadbConfigMapping(), db::Filter("item_guid = ?", {db::Value(libraryGuid)}));
  if (!row) return std::nullopt;
  return std::move(*row);
}

Status UpdateMediaConfig(const std::string& libraryGuid, const std::map<std::string, db::Value>& changes) {
  if (changes.empty()) return {};
  std::lock_guard lock(WriteLock());
  auto lease = LibraryDB().Acquire();
  auto r = lease ? db::UpdateColumns(**lease, tables::MediadbConfig(), changes,
                                     db::Filter("item_guid = ?", {db::Value(libraryGuid)}))
                 : Expected<std::int64_t>(std::unexpected(lease.error()));
  if (!r) {
    zlog::Error("update item error : {}", r.error().Text());
    return std::unexpected(r.error());
  }
  return {};
}

Status DelMediaConfig(const std::string& libraryGuid) {
  std::lock_guard lock(WriteLock());
  auto lease = LibraryDB().Acquire();
  auto r = lease ? db::Delete(**lease, tables::MediadbConfig(), db::Filter("item_guid = ?", {db::Value(libraryGuid)}))
                 : Expected<std::int64_t>(std::unexpected(lease.error()));
  if (!r) {
    zlog::Error("del media config error : {}", r.error().Text());
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace zelk::storage
