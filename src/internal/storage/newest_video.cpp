#include "internal/storage/newest_video.h"

#include <array>
#include <chrono>
#include <string>

#include "infra/zlog/zlog.h"
#include "internal/storage/db/sql.h"

namespace zelk::storage {
namespace {

// The newest video stream's duration of the item whose guid `guid` (an SQL
// expression) names: the same order the one-page read of the durations
// sorts in.
std::string NewestOf(const std::string& guid) {
  return "(SELECT coalesce(ms.duration, 0) FROM item_media im JOIN media_stream ms ON ms.media_guid = im.guid AND "
         "ms.codec_type = 'video' WHERE im.item_guid = " +
         guid + " ORDER BY ms.create_time DESC, ms.media_guid, ms.rowid LIMIT 1)";
}

// Works the column out again for the items that `where` selects.
std::string Refresh(const std::string& where) {
  return "UPDATE item SET newest_video_duration = " + NewestOf("item.guid") + " WHERE " + where + ";";
}

struct Trigger {
  const char* name;
  std::string event;  // what fires it, with its WHEN clause
  std::string body;
};

// Named with a version: a change of what they compute takes new names, so
// that files with the old ones get the new ones and are filled again.
std::array<Trigger, 8> Triggers() {
  const std::string ofMedia = "guid IN (SELECT item_guid FROM item_media WHERE guid = ";
  return {{
      {"item_newest_video_v1_item_insert", "AFTER INSERT ON item",
       Refresh("guid = NEW.guid AND EXISTS (SELECT 1 FROM item_media WHERE item_guid = NEW.guid)")},
      {"item_newest_video_v1_item_rename", "AFTER UPDATE OF guid ON item", Refresh("guid = NEW.guid")},
      {"item_newest_video_v1_stream_insert", "AFTER INSERT ON media_stream WHEN NEW.codec_type = 'video'",
       Refresh(ofMedia + "NEW.media_guid)")},
      {"item_newest_video_v1_stream_delete", "AFTER DELETE ON media_stream WHEN OLD.codec_type = 'video'",
       Refresh(ofMedia + "OLD.media_guid)")},
      {"item_newest_video_v1_stream_update",
       "AFTER UPDATE OF media_guid, codec_type, create_time, duration ON media_stream WHEN OLD.codec_type = 'video' "
       "OR NEW.codec_type = 'video'",
       Refresh(ofMedia + "OLD.media_guid) OR " + ofMedia + "NEW.media_guid)")},
      {"item_newest_video_v1_media_insert", "AFTER INSERT ON item_media", Refresh("guid = NEW.item_guid")},
      {"item_newest_video_v1_media_delete", "AFTER DELETE ON item_media", Refresh("guid = OLD.item_guid")},
      {"item_newest_video_v1_media_update", "AFTER UPDATE OF guid, item_guid ON item_media",
       Refresh("guid IN (OLD.item_guid, NEW.item_guid)")},
  }};
}

Status Run(db::Conn& conn, const std::string& text) {
  auto r = conn.Exec(db::SqlGen::Make(text));
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<bool> HasEveryTrigger(db::Conn& conn) {
  auto rows =
      conn.Query(db::Sql("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                         "'item_newest_video_v1_%'"));
  if (!rows) return std::unexpected(rows.error());
  return rows->rows.size() == Triggers().size();
}

Status CreateAndFill(db::Conn& conn) {
  for (const Trigger& t : Triggers()) {
    if (auto r = Run(conn, std::string("DROP TRIGGER IF EXISTS ") + t.name); !r) return r;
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
