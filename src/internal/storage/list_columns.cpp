#include "internal/storage/list_columns.h"

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/storage/db/sql.h"
#include "internal/storage/kit.h"

namespace zelk::storage {
namespace {

// The metadata key that marks a library file whose items all have their
// values: "1" once both columns have been worked out for every item.
constexpr const char* kFilledKey = "item_list_columns_filled";

// The newest video stream's duration of the item whose guid `guid` (an SQL
// expression) names: the first of its video streams by creation time,
// newest first (none last), then by media file guid, then by row, which is
// the order the one-page read of the durations sorts in. Worked out as the
// newest time, then the first file with a stream of that time, then that
// file's first such row, each a seek in the covering indexes of item_media
// and media_stream: a sort would open a temporary b-tree on every call, and
// its page cache, given back to the allocator each time, made every stream
// write of the scan pay for the heap being trimmed and refilled.
std::string NewestOf(const std::string& guid) {
  const std::string newestTime =
      "(SELECT max(s1.create_time) FROM item_media m1 JOIN media_stream s1 ON s1.media_guid = m1.guid AND "
      "s1.codec_type = 'video' WHERE m1.item_guid = " +
      guid + ")";
  const std::string firstFile =
      "(SELECT min(m2.guid) FROM item_media m2 JOIN media_stream s2 ON s2.media_guid = m2.guid AND "
      "s2.codec_type = 'video' WHERE m2.item_guid = " +
      guid + " AND s2.create_time IS " + newestTime + ")";
  return "(SELECT coalesce(s4.duration, 0) FROM media_stream s4 WHERE s4.rowid = (SELECT min(s3.rowid) FROM "
         "media_stream s3 WHERE s3.media_guid = " +
         firstFile + " AND s3.codec_type = 'video' AND s3.create_time IS " + newestTime + "))";
}

// The resolution tags of the item whose guid `guid` (an SQL expression)
// names, joined by the unit separator, which no tag holds; null without one.
// An empty tag (a stream whose resolution is unknown) shows nothing on a
// page, so it is left out.
std::string ResolutionTagsOf(const std::string& guid) {
  return "(SELECT group_concat(t.tag, char(31)) FROM item_tag t WHERE t.item_guid = " + guid + " AND t.type = '" +
         tagtype::Resolution.Name() + "' AND t.tag != '')";
}

// Works both columns out again for every item, and writes a row only where
// a value changed: the item row is wide, and most rows keep their values.
db::Statement RefreshAll() {
  const std::string duration = NewestOf("item.guid"), tags = ResolutionTagsOf("item.guid");
  return db::SqlGen::Make("UPDATE item SET newest_video_duration = " + duration + ", resolution_tags = " + tags +
                          " WHERE newest_video_duration IS NOT " + duration + " OR resolution_tags IS NOT " + tags);
}

// The distinct values `sql` reads for the guids bound to its one list
// parameter.
Expected<std::vector<std::string>> DistinctOf(db::Conn& conn, db::Sql sql, const std::vector<std::string>& guids) {
  if (guids.empty()) return std::vector<std::string>{};
  return kit::Texts(conn, sql, {db::List{kit::Values(guids)}});
}

Status Run(db::Conn& conn, const db::Statement& sql, const db::Args& args = {}) {
  auto r = conn.Exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<bool> Filled(db::Conn& conn) {
  auto rows =
      conn.Query(db::Sql("SELECT value FROM sys_metadata WHERE \"key\" = ?"), {db::Value(std::string(kFilledKey))});
  if (!rows) return std::unexpected(rows.error());
  return !rows->rows.empty() && db::AsText(rows->rows.front().front()) == "1";
}

// Drops the triggers an earlier build kept the column by (each compiled
// into the writes of items and media files on every connection), works the
// column out for every item and marks the file.
Status Fill(db::Conn& conn) {
  auto triggers = kit::Texts(
      conn, db::Sql("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'item_newest_video_*'"), {});
  if (!triggers) return std::unexpected(triggers.error());
  for (const std::string& name : *triggers) {
    if (auto r = Run(conn, db::SqlGen::Make("DROP TRIGGER \"" + name + "\"")); !r) return r;
  }
  const auto started = std::chrono::steady_clock::now();
  auto filled = conn.Exec(RefreshAll());
  if (!filled) return std::unexpected(filled.error());
  if (*filled > 0) {
    zlog::Info(
        "worked out the newest video duration and resolution tags of {} items in {} ms", *filled,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Run(conn,
             db::Sql("INSERT INTO sys_metadata (\"key\", value, private, create_time, update_time) VALUES "
                     "(?, '1', 1, ?, ?) ON CONFLICT (\"key\") DO UPDATE SET value = excluded.value, "
                     "update_time = excluded.update_time"),
             {db::Value(std::string(kFilledKey)), db::Value(now), db::Value(now)});
}

}  // namespace

Status RefreshListColumnsOfMedia(db::Conn& conn, const std::vector<std::string>& mediaGuids) {
  auto items = ItemsOfMedia(conn, mediaGuids);
  if (!items) return std::unexpected(items.error());
  return RefreshListColumnsOfItems(conn, *items);
}

Status RefreshListColumnsOfItems(db::Conn& conn, const std::vector<std::string>& itemGuids) {
  // Run once an item: a write touches one or a few, and one prepared
  // statement run a few times costs less than a list bound into a larger
  // one. The values are worked out once, in the FROM term: every pooled
  // connection keeps this statement prepared, and its program grows with
  // each copy of the subqueries.
  static const db::Statement kRefresh =
      db::SqlGen::Make("UPDATE item SET newest_video_duration = n.duration, resolution_tags = n.tags FROM (SELECT " +
                       NewestOf("?1") + " AS duration, " + ResolutionTagsOf("?1") +
                       " AS tags) AS n WHERE item.guid = ?1 AND (item.newest_video_duration IS NOT n.duration OR "
                       "item.resolution_tags IS NOT n.tags)");
  std::set<std::string_view> done;
  for (const std::string& guid : itemGuids) {
    if (guid.empty() || !done.insert(guid).second) continue;
    if (auto r = conn.Exec(kRefresh, {db::Value(guid)}); !r) return std::unexpected(r.error());
  }
  return {};
}

Expected<std::vector<std::string>> MediaOfStreams(db::Conn& conn, const std::vector<std::string>& streamGuids) {
  return DistinctOf(
      conn, db::Sql("SELECT DISTINCT media_guid FROM media_stream WHERE guid IN (SELECT value FROM json_each(?))"),
      streamGuids);
}

Expected<std::vector<std::string>> ItemsOfMedia(db::Conn& conn, const std::vector<std::string>& mediaGuids) {
  return DistinctOf(conn,
                    db::Sql("SELECT DISTINCT item_guid FROM item_media WHERE guid IN (SELECT value FROM json_each(?))"),
                    mediaGuids);
}

Status KeepListColumns(db::Conn& conn) {
  auto filled = Filled(conn);
  if (!filled) return std::unexpected(filled.error());
  if (*filled) return {};
  if (auto r = conn.Exec(db::Sql("BEGIN IMMEDIATE")); !r) return std::unexpected(r.error());
  // Checked again under the write lock: another process may have done it.
  filled = Filled(conn);
  Status done = !filled ? Status(std::unexpected(filled.error())) : *filled ? Status{} : Fill(conn);
  if (done) {
    if (auto r = conn.Exec(db::Sql("COMMIT")); !r) done = std::unexpected(r.error());
  }
  if (!done) (void)conn.Exec(db::Sql("ROLLBACK"));
  return done;
}

}  // namespace zelk::storage
