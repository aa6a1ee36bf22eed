#include "internal/storage/newest_video.h"

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/storage/db/sql.h"
#include "internal/storage/kit.h"

namespace zelk::storage {
namespace {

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

// Works the column out again for the one item whose guid `guid` (an SQL
// expression) names, and writes the row only where the value changed: the
// item row is wide, and most writes that fire a trigger leave the value as
// it was.
std::string Refresh(const std::string& guid) {
  return "UPDATE item SET newest_video_duration = " + NewestOf("item.guid") + " WHERE guid = " + guid +
         " AND newest_video_duration IS NOT " + NewestOf("item.guid") + ";";
}

// The item of the media file whose guid `media` (an SQL expression) names.
std::string ItemOf(const std::string& media) {
  return "(SELECT item_guid FROM item_media WHERE guid = " + media + ")";
}

// Whether the media file whose guid `media` names has a video stream: a
// media file without one changes no item's value wherever it goes.
std::string HasVideo(const std::string& media) {
  return "EXISTS (SELECT 1 FROM media_stream WHERE media_guid = " + media + " AND codec_type = 'video')";
}

struct Trigger {
  const char* name;
  std::string event;  // what fires it, with its WHEN clause
  std::string body;
};

// Each fires only on a row change that can move the value: an item written
// (its files may have been written before it) or renamed, a media file
// added, removed or moved that has a video stream. Stream rows have no
// trigger: the scan writes many of them, and a trigger compiled into each of
// their statements cost the scan a third of its speed; the package's writes
// of stream rows work the value out themselves (RefreshNewestVideoOfMedia).
// Named with a version: a change of what they compute takes new names, so
// that files with the old ones get the new ones and are filled again.
std::array<Trigger, 5> Triggers() {
  return {{
      {"item_newest_video_v4_item_insert",
       "AFTER INSERT ON item WHEN EXISTS (SELECT 1 FROM item_media im JOIN media_stream ms ON ms.media_guid = "
       "im.guid AND ms.codec_type = 'video' WHERE im.item_guid = NEW.guid)",
       Refresh("NEW.guid")},
      {"item_newest_video_v4_item_rename", "AFTER UPDATE OF guid ON item WHEN OLD.guid IS NOT NEW.guid",
       Refresh("NEW.guid")},
      {"item_newest_video_v4_media_insert", "AFTER INSERT ON item_media WHEN " + HasVideo("NEW.guid"),
       Refresh("NEW.item_guid")},
      {"item_newest_video_v4_media_delete", "AFTER DELETE ON item_media WHEN " + HasVideo("OLD.guid"),
       Refresh("OLD.item_guid")},
      {"item_newest_video_v4_media_update",
       "AFTER UPDATE OF guid, item_guid ON item_media WHEN (OLD.guid IS NOT NEW.guid OR OLD.item_guid IS NOT "
       "NEW.item_guid) AND (" +
           HasVideo("OLD.guid") + " OR " + HasVideo("NEW.guid") + ")",
       Refresh("OLD.item_guid") + " " + Refresh("NEW.item_guid")},
  }};
}

Status Run(db::Conn& conn, const std::string& text) {
  auto r = conn.Exec(db::SqlGen::Make(text));
  if (!r) return std::unexpected(r.error());
  return {};
}

// The names of this program's triggers and of older versions of them.
Expected<std::set<std::string>> KeptTriggers(db::Conn& conn) {
  auto rows =
      conn.Query(db::Sql("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'item_newest_video_*'"));
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> out;
  for (const auto& row : rows->rows) out.insert(db::AsText(row[0]));
  return out;
}

// Exactly the current triggers: a file that also keeps an older version of
// them would work every value out twice.
Expected<bool> HasEveryTrigger(db::Conn& conn) {
  auto kept = KeptTriggers(conn);
  if (!kept) return std::unexpected(kept.error());
  std::set<std::string> current;
  for (const Trigger& t : Triggers()) current.insert(t.name);
  return *kept == current;
}

Status CreateAndFill(db::Conn& conn) {
  auto kept = KeptTriggers(conn);
  if (!kept) return std::unexpected(kept.error());
  for (const std::string& name : *kept) {
    if (auto r = Run(conn, "DROP TRIGGER " + name); !r) return r;
  }
  for (const Trigger& t : Triggers()) {
    if (auto r = Run(conn, std::string("CREATE TRIGGER ") + t.name + " " + t.event + " BEGIN " + t.body + " END"); !r) {
      return r;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto filled = conn.Exec(db::SqlGen::Make("UPDATE item SET newest_video_duration = " + NewestOf("item.guid")));
  if (!filled) return std::unexpected(filled.error());
  if (*filled == 0) return {};
  zlog::Info("worked out the newest video duration of {} items in {} ms", *filled,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return {};
}

}  // namespace

Status RefreshNewestVideoOfMedia(db::Conn& conn, const std::vector<std::string>& mediaGuids) {
  // One prepared statement, run once a file: a write of streams touches one
  // file or a few, and most leave the value as it was, so nothing is written.
  static const std::string kText = "UPDATE item SET newest_video_duration = " + NewestOf("item.guid") +
                                   " WHERE guid = " + ItemOf("?1") + " AND newest_video_duration IS NOT " +
                                   NewestOf("item.guid");
  std::set<std::string_view> done;
  for (const std::string& media : mediaGuids) {
    if (media.empty() || !done.insert(media).second) continue;
    if (auto r = conn.Exec(db::SqlGen::Make(kText), {db::Value(media)}); !r) return std::unexpected(r.error());
  }
  return {};
}

Expected<std::vector<std::string>> MediaOfStreams(db::Conn& conn, const std::vector<std::string>& streamGuids) {
  std::vector<std::string> out;
  if (streamGuids.empty()) return out;
  auto rows = conn.Query(db::Sql("SELECT DISTINCT media_guid FROM media_stream WHERE guid IN "
                                 "(SELECT value FROM json_each(?))"),
                         {db::List{kit::Values(streamGuids)}});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : rows->rows) out.push_back(db::AsText(row[0]));
  return out;
}

Status KeepNewestVideoDurations(db::Conn& conn) {
  auto has = HasEveryTrigger(conn);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  if (auto r = conn.Exec(db::Sql("BEGIN IMMEDIATE")); !r) return std::unexpected(r.error());
  // Checked again under the write lock: another process may have done it.
  has = HasEveryTrigger(conn);
  Status done = !has ? Status(std::unexpected(has.error())) : *has ? Status{} : CreateAndFill(conn);
  if (done) {
    if (auto r = conn.Exec(db::Sql("COMMIT")); !r) done = std::unexpected(r.error());
  }
  if (!done) (void)conn.Exec(db::Sql("ROLLBACK"));
  return done;
}

}  // namespace zelk::storage
