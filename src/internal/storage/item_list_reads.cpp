#include "internal/storage/item_list_reads.h"

#include "infra/zlog/zlog.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {
namespace {

// Rows of (key text, value) in the order read; the first row of a key wins.
template <class V, class Read>
std::unordered_map<std::string, V> FirstPerKey(const db::Statement& sql, const db::Args& args, const char* message,
                                               Read read) {
  auto rows = kit::WithLease([&](db::Conn& c) { return c.Query(sql, args); });
  std::unordered_map<std::string, V> out;
  if (!rows) {
    zlog::Error(fmt::runtime(message), rows.error().Text());
    return out;
  }
  for (const auto& row : rows->rows) out.try_emplace(db::AsText(row[0]), read(row[1]));
  return out;
}

}  // namespace

std::unordered_map<std::string, std::string> GetFirstLibraryOfItems(const std::vector<std::string>& itemGuids,
                                                                    const std::vector<std::string>& libraryGuids) {
  if (itemGuids.empty() || libraryGuids.empty()) return {};
  // An item's links in the order of its rows, as the one-item read meets them.
  return FirstPerKey<std::string>(
      db::Sql("SELECT item_guid, ancestor_guid FROM item_ancestor WHERE item_guid IN (SELECT value FROM json_each(?)) "
              "AND ancestor_guid IN (SELECT value FROM json_each(?)) ORDER BY item_guid, rowid"),
      {ToList(itemGuids), ToList(libraryGuids)}, "select item ancestors error : {}",
      [](const db::Value& v) { return db::AsText(v); });
}

std::unordered_map<std::string, std::int64_t> GetNewestVideoDurationOfItems(const std::vector<std::string>& itemGuids) {
  if (itemGuids.empty()) return {};
  // Streams of equal creation time in the order the one-item read meets
  // them: by media file, then by row.
  return FirstPerKey<std::int64_t>(
      db::Sql("SELECT im.item_guid, ms.duration FROM media_stream ms JOIN item_media im ON im.guid = ms.media_guid "
              "WHERE im.item_guid IN (SELECT value FROM json_each(?)) AND ms.codec_type = 'video' "
              "ORDER BY im.item_guid, ms.create_time DESC, ms.media_guid, ms.rowid"),
      {ToList(itemGuids)}, "select media stream error: {}", [](const db::Value& v) { return db::AsInt(v); });
}

std::unordered_map<std::string, std::vector<Item>> GetSeasonsOfShows(const std::vector<std::string>& showGuids) {
  std::unordered_map<std::string, std::vector<Item>> out;
  if (showGuids.empty()) return out;
  db::Select q(tables::Item());
  // The parent index meets one parent's rows in row order, as the one-show
  // read does.
  q.Columns("guid, parent_guid, season_number, first_air_date, last_air_date, air_date")
      .Where("parent_guid IN (SELECT value FROM json_each(?)) AND type = ?",
             {ToList(showGuids), db::Value(itemtype::Season.Name())})
      .OrderBy("parent_guid, rowid");
  for (Item& season : kit::List(ItemMapping(), q, "select tv season error : {}")) {
    std::string show = season.ParentGuid;
    out[show].push_back(std::move(season));
  }
  return out;
}

std::unordered_map<std::string, std::int64_t> CountChildrenOfType(const std::vector<std::string>& parentGuids,
                                                                  const itemtype::ItemType& type) {
  if (parentGuids.empty()) return {};
  return FirstPerKey<std::int64_t>(
      db::Sql(
          "SELECT parent_guid, count(*) FROM item WHERE parent_guid IN (SELECT value FROM json_each(?)) AND type = ? "
          "GROUP BY parent_guid"),
      {ToList(parentGuids), db::Value(type.Name())}, "count item error : {}",
      [](const db::Value& v) { return db::AsInt(v); });
}

}  // namespace zelk::storage
