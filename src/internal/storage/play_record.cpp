/*
 * Stores what each user has played of an item (position, watched flag, chosen streams) and the
 * opening and ending skips a user sets for an item. Reads build a db::Select and turn rows into
 * records through the mappings. Some give the stored position; others compute an offered one in
 * SQL, which is 0 when the kept position lies past the end of the file, and leave the row
 * untouched. Writes go through the kit helpers, except MovePlayRecords, which works on its
 * caller's connection. Several reads pick the newest record by update_time, so a writer that sets
 * or omits it decides what counts as last played.
 */
#include "internal/storage/play_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <type_traits>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Col;

// One column list serves both ItemUserPlay and PlayItem, so a column added here reaches both
// mappings. The members belong to ItemUserPlay, and BaseCol presents them as fields of R.
template <class R>
std::vector<db::Field<R>> PlayFields() {
  auto c = [](const char* column, auto ItemUserPlay::*member) { return BaseCol<R>(column, member); };
  return {
      c("item_guid", &ItemUserPlay::ItemGuid),
      c("user_guid", &ItemUserPlay::UserGuid),
      c("ts", &ItemUserPlay::Ts),
      c("watched", &ItemUserPlay::Watched),
      c("media_guid", &ItemUserPlay::MediaGuid),
      c("video_guid", &ItemUserPlay::VideoGuid),
      c("audio_guid", &ItemUserPlay::AudioGuid),
      c("subtitle_guid", &ItemUserPlay::SubtitleGuid),
      c("direct_link_audio_index", &ItemUserPlay::DirectLinkAudioIndex),
      c("resolution", &ItemUserPlay::Resolution),
      c("bitrate", &ItemUserPlay::Bitrate),
      c("type", &ItemUserPlay::Type),
      c("visible", &ItemUserPlay::Visible),
      c("create_time", &ItemUserPlay::CreateTime),
      c("update_time", &ItemUserPlay::UpdateTime),
  };
}

// Describes the row of a joined read: the columns of the play table plus the two that
// GetVisibleUserPlaylist takes from item and item_ancestor. It works on a copy, so the definition
// of the play table keeps its name and indexes.
const db::TableDef& PlayItemColumns() {
  static const db::TableDef t = [] {
    db::TableDef d = tables::ItemUserPlay();
    d.name = "play_item";
    d.indexes.clear();
    d.columns.push_back(db::Text("parent_guid"));
    d.columns.push_back(db::Text("ancestor_guid"));
    return d;
  }();
  return t;
}

// A skip value as the client gave it (unsigned) fits the signed column.
template <class T>
Status CheckSkip(T value) {
  // The branch is chosen by type because each kind goes wrong at its own end. An unsigned value
  // can be too large: 9223372036854775807 passes, one more fails. A signed 64-bit value always
  // fits, so only a negative one is refused, which is also how an unsigned value past that limit
  // looks once it has been converted to signed.
  if constexpr (std::is_unsigned_v<T>) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("skip value out of range");
    }
  } else {
    if (value < 0) return Fail("skip value out of range");
  }
  return {};
}

// Names the record of one user on one item. The columns carry no table prefix, so the filter
// serves the plain table, the iup alias and updates alike; in a join with another table that has
// an item_guid they would be ambiguous.
db::Filter UserAndItem(const std::string& userGuid, const std::string& itemGuid) {
  return db::Filter("user_guid = ? AND item_guid = ?", {db::Value(userGuid), db::Value(itemGuid)});
}

// The position the record `iup` offers: its kept one, or 0 when that lies at
// or past the end of the file the record names (of the item's one file when
// it names none), so a file copied over by a shorter one is not resumed past
// its end while a longer one copied back offers the kept value again. A
// file's end is its longest video stream's duration in whole seconds; a file
// of unknown length offers the position, as does one that is no media file
// of the catalogue (gone, or kept by a scan's pairing).
#define ZELK_OFFERED_TS                                                                                            \
  "(CASE WHEN iup.ts >= (SELECT nullif(max(ms.duration), 0) FROM media_stream ms WHERE ms.media_guid = CASE WHEN " \
  "ifnull(iup.media_guid, '') != '' THEN (SELECT im0.guid FROM item_media im0 WHERE im0.guid = iup.media_guid) "   \
  "ELSE (SELECT CASE WHEN count(*) = 1 THEN min(im1.guid) END FROM item_media im1 WHERE im1.item_guid = "          \
  "iup.item_guid) END AND ms.codec_type = 'video') THEN 0 ELSE iup.ts END)"
// Every column of the record, its position as offered.
#define ZELK_OFFERED_RECORD                                                                            \
  "iup.item_guid, iup.user_guid, " ZELK_OFFERED_TS                                                     \
  " AS ts, iup.watched, iup.media_guid, iup.video_guid, iup.audio_guid, iup.subtitle_guid, "           \
  "iup.direct_link_audio_index, iup.resolution, iup.bitrate, iup.type, iup.visible, iup.create_time, " \
  "iup.update_time"

// A record counts as watched when its flag is set and its position is back at 0, so an item being
// played again, say watched = 1 and ts = 300, is left out. The list and the count below share this
// select and therefore agree. The guids travel as one bound value that json_each unpacks, so the
// statement text is the same for any number of them, and an empty list matches nothing.
db::Select WatchedSelect(const std::string& userGuid, const std::vector<std::string>& itemGuids) {
  db::Select q(tables::ItemUserPlay());
  q.Where("user_guid = ? and item_guid in (SELECT value FROM json_each(?)) and ts = 0 and watched = ?",
          {db::Value(userGuid), ToList(itemGuids), db::Value(std::int64_t{1})});
  return q;
}

}  // namespace

const db::Mapping<ItemUserPlay>& ItemUserPlayMapping() {
  static const db::Mapping<ItemUserPlay> m(tables::ItemUserPlay(), PlayFields<ItemUserPlay>());
  return m;
}

const db::Mapping<PlayItem>& PlayItemMapping() {
  static const db::Mapping<PlayItem> m = [] {
    // The two extra fields must match the two columns PlayItemColumns adds; a new joined column
    // has to go into both places.
    auto fields = PlayFields<PlayItem>();
    fields.push_back(Col("parent_guid", &PlayItem::ParentGuid));
    fields.push_back(Col("ancestor_guid", &PlayItem::AncestorGuid));
    return db::Mapping<PlayItem>(PlayItemColumns(), std::move(fields));
  }();
  return m;
}

const db::Mapping<ItemPlayConfig>& ItemPlayConfigMapping() {
  static const db::Mapping<ItemPlayConfig> m(
      tables::ItemPlayConfig(),
      {Col("item_guid", &ItemPlayConfig::ItemGuid), Col("user_guid", &ItemPlayConfig::UserGuid),
       Col("skip_opening", &ItemPlayConfig::SkipOpening), Col("skip_ending", &ItemPlayConfig::SkipEnding)});
  return m;
}

// Answers the position as it was written. Use this one for a record that will be saved again:
// UpdateItemUserPlay writes Ts, so saving an offered record would replace the kept position with
// 0, and a longer file copied back could no longer offer it.
std::optional<ItemUserPlay> GetStoredUserPlay(const std::string& userGuid, const std::string& itemGuid) {
  db::Select q(tables::ItemUserPlay());
  q.Where(UserAndItem(userGuid, itemGuid)).OrderByFirst().Limit(1);
  return kit::First(ItemUserPlayMapping(), q);
}

// Answers the position to resume from. With a file of 2400 seconds a kept ts of 2399 comes back as
// 2399, while 2400 or 3000 comes back as 0. A stored duration of 0 becomes NULL in the comparison,
// which is then not true, so the kept ts is offered.
std::optional<ItemUserPlay> GetOfferedUserPlay(const std::string& userGuid, const std::string& itemGuid) {
  db::Select q(tables::ItemUserPlay(), "iup");
  q.Columns(ZELK_OFFERED_RECORD).Where(UserAndItem(userGuid, itemGuid)).OrderByFirst().Limit(1);
  return kit::First(ItemUserPlayMapping(), q);
}

// Items without a record are absent from the answer, so it does not line up with itemGuids by
// position; match on ItemGuid.
std::vector<ItemUserPlay> GetOfferedUserPlays(const std::string& userGuid, const std::vector<std::string>& itemGuids) {
  if (itemGuids.empty()) return {};
  db::Select q(tables::ItemUserPlay(), "iup");
  q.Columns(ZELK_OFFERED_RECORD)
      .Where("user_guid = ? AND item_guid IN (SELECT value FROM json_each(?))",
             {db::Value(userGuid), ToList(itemGuids)})
      .OrderByFirst();
  return kit::List(ItemUserPlayMapping(), q, "select user plays error : {}");
}

// The newest record wins whatever its position or watched flag, and its ts is the stored one, not
// the offered one.
std::optional<ItemUserPlay> GetUserLastPlay(const std::string& userGuid, const std::vector<std::string>& itemGuids) {
  db::Select q(tables::ItemUserPlay());
  q.Where("user_guid = ? and item_guid in (SELECT value FROM json_each(?))", {db::Value(userGuid), ToList(itemGuids)})
      .OrderBy("update_time DESC")
      .Limit(1);
  return kit::First(ItemUserPlayMapping(), q);
}

// Looks at direct children only. Given a series whose episodes hang under seasons, it finds
// records on the seasons, not those on the episodes.
std::optional<ItemUserPlay> GetLastPlayRecordByParent(const std::string& userGuid, const std::string& parentGuid) {
  db::Select q(tables::ItemUserPlay());
  q.Where("user_guid = ? and item_guid in (select guid from item where parent_guid = ?)",
          {db::Value(userGuid), db::Value(parentGuid)})
      .OrderBy("update_time DESC")
      .Limit(1);
  return kit::First(ItemUserPlayMapping(), q);
}

// The newest record that can be resumed. The filter tests the offered position, yet plain ts is
// read: the offered value is either 0 or the stored ts, so above 0 the two are equal. user_guid
// and visible are not read, so the answer is no full record to pass to UpdateItemUserPlay.
std::optional<ItemUserPlay> GetUserPlayRecordValidTimestamp(const std::string& userGuid,
                                                            const std::vector<std::string>& itemGuids) {
  db::Select q(tables::ItemUserPlay(), "iup");
  q.Columns("item_guid,ts,type,watched,media_guid,video_guid,audio_guid,subtitle_guid,update_time")
      .Where("user_guid = ? and item_guid in (SELECT value FROM json_each(?)) and " ZELK_OFFERED_TS " > 0",
             {db::Value(userGuid), ToList(itemGuids)})
      .OrderBy("update_time DESC")
      .Limit(1);
  return kit::First(ItemUserPlayMapping(), q);
}

std::vector<ItemUserPlay> GetUserWatchedRecord(const std::string& userGuid, const std::vector<std::string>& itemGuids) {
  return kit::List(ItemUserPlayMapping(), WatchedSelect(userGuid, itemGuids), "count watched record error: {}");
}

std::int64_t CountWatchedRecord(const std::string& userGuid, const std::vector<std::string>& itemGuids) {
  return kit::OrLog(kit::Count(WatchedSelect(userGuid, itemGuids)), "count watched record error: {}");
}

// Despite the name, records that are not watched come back too; the caller has to look at the
// watched field. The rows have no set order.
std::vector<ItemUserPlay> GetUserWatchRecordList(const std::string& userGuid,
                                                 const std::vector<std::string>& itemGuids) {
  db::Select q(tables::ItemUserPlay(), "iup");
  q.Columns("item_guid,watched," ZELK_OFFERED_TS " AS ts,video_guid")
      .Where("user_guid = ? and item_guid in (SELECT value FROM json_each(?))",
             {db::Value(userGuid), ToList(itemGuids)});
  return kit::List(ItemUserPlayMapping(), q, "select user watched list error : {}");
}

// The titles a user can continue, newest first, one entry for each group within a library. The
// limit counts entries, not play records. Finished records are filtered out before grouping: if
// episode 3 of a season is watched and episode 2 is half played, the season is represented by
// episode 2.
std::vector<PlayItem> GetVisibleUserPlaylist(const std::string& userGuid, const std::vector<std::string>& libraryGuids,
                                             std::int64_t limit) {
  db::Select q(tables::ItemUserPlay(), "iup");
  // The condition on ancestor_guid drops rows without an ancestor, so that LEFT JOIN acts as an
  // inner one, and an item under two of the given libraries yields an entry in each. In a library
  // of category Others the files of one directory share an entry; elsewhere items share one by
  // parent, and an item without a parent stands alone. Two episodes of one season updated at 100
  // and 200 give one row, the one from 200. ts can be read as stored because the filter keeps only
  // offered positions above 0.
  q.Columns(
       "iup.item_guid, iup.ts, iup.type, iup.media_guid, iup.video_guid, iup.audio_guid, iup.subtitle_guid, "
       "i.parent_guid, ia.ancestor_guid")
      .Join("LEFT JOIN item_ancestor ia ON iup.item_guid = ia.item_guid")
      .Join("LEFT JOIN item i ON iup.item_guid = i.guid")
      .Join("LEFT JOIN item_media im on im.guid = iup.media_guid")
      .Join("LEFT JOIN mediadb_config mc on mc.item_guid = ia.ancestor_guid")
      .Where("iup.user_guid = ?", {db::Value(userGuid)})
      .Where("ia.ancestor_guid IN (SELECT value FROM json_each(?))", {ToList(libraryGuids)})
      .Where("iup.watched = 0")
      .Where("iup.type IN (?, ?, ?)",
             {db::Value(std::string("Movie")), db::Value(std::string("Episode")), db::Value(std::string("Video"))})
      .Where(ZELK_OFFERED_TS " > 0")
      .Where("iup.visible = ?", {db::Value(std::int64_t{1})})
      // MAX is the only aggregate, so SQLite takes each group's other columns
      // from the row holding the maximum: the group's newest record.
      .GroupBy(
          "ia.ancestor_guid, CASE WHEN mc.category = 'Others' THEN im.dir WHEN i.parent_guid != '' THEN "
          "i.parent_guid ELSE i.guid END HAVING iup.update_time = MAX(iup.update_time)")
      .OrderBy("iup.update_time DESC")
      .Limit(limit);
  return kit::List(PlayItemMapping(), q, "select user play list error: {}");
}

#undef ZELK_OFFERED_RECORD
#undef ZELK_OFFERED_TS

Status CreateItemUserPlay(const ItemUserPlay& record) {
  return kit::Locked([&](db::Conn& c) { return db::Insert(c, ItemUserPlayMapping(), record); });
}

// Writes just the columns in the set. update_time is not stamped here, so unless the set holds it
// the record keeps its place among the last played.
Status UpdateUserPlayProps(const std::string& userGuid, const std::string& itemGuid, const PlayChangeSet& set) {
  return kit::Locked(
      [&](db::Conn& c) { return db::UpdateColumns(c, tables::ItemUserPlay(), set, UserAndItem(userGuid, itemGuid)); });
}

Status UpdateItemUserPlay(ItemUserPlay& record) {
  // The caller's record is stamped too, which is why it is taken by reference; it carries the new
  // time even when the write fails.
  record.UpdateTime = clock::NowMillis();
  // type and create_time are not in the set and keep their stored values. The user and item guids
  // only select the row.
  const PlayChangeSet set = {
      {"ts", db::Value(record.Ts)},
      {"video_guid", db::Value(record.VideoGuid)},
      {"audio_guid", db::Value(record.AudioGuid)},
      {"subtitle_guid", db::Value(record.SubtitleGuid)},
      {"media_guid", db::Value(record.MediaGuid)},
      {"resolution", db::Value(record.Resolution)},
      {"bitrate", db::Value(record.Bitrate)},
      {"visible", db::Value(record.Visible)},
      {"update_time", db::Value(record.UpdateTime)},
      {"watched", db::Value(std::int64_t{record.Watched})},
      {"direct_link_audio_index", db::Value(record.DirectLinkAudioIndex)},
  };
  return UpdateUserPlayProps(record.UserGuid, record.ItemGuid, set);
}

// Applies one set of values to many items of a user, one statement for each batch, with the lock
// taken once around them all. With a batch size of 2, five guids would go out as 2, 2 and 1.
Status UpdateUserPlayPropsByItemGuids(const std::string& userGuid, const std::vector<std::string>& itemGuids,
                                      const PlayChangeSet& set) {
  if (itemGuids.empty()) return {};
  return kit::Locked(
      [&](db::Conn& c) -> Status {
        for (std::size_t start = 0; start < itemGuids.size(); start += PlayPropsBatchSize) {
          const auto end = std::min(itemGuids.size(), start + PlayPropsBatchSize);
          const std::vector<std::string> batch(itemGuids.begin() + static_cast<std::ptrdiff_t>(start),
                                               itemGuids.begin() + static_cast<std::ptrdiff_t>(end));
          auto n = db::UpdateColumns(c, tables::ItemUserPlay(), set,
                                     db::Filter("user_guid = ? AND item_guid IN (SELECT value FROM json_each(?))",
                                                {db::Value(userGuid), ToList(batch)}));
          // The first failing batch ends the loop, and the batches after it are not tried.
          if (!n) return Fail(n.error());
        }
        return {};
      },
      "update user play properties by batch error: {}");
}

// Moves the records of all users from one item to another, keeping the newer where a user has
// both. Old at 100 and new at 200: the old one is deleted. Old at 300 and new at 200: the new one
// is deleted and the old one renamed. On equal times the new item's record stays. It takes no lock
// and opens no transaction, so the caller must provide both around the three statements.
Status MovePlayRecords(db::Conn& conn, const std::string& oldItemGuid, const std::string& newItemGuid) {
  // More than a shortcut: with equal guids each record would find itself in the first delete,
  // being no newer than itself, and all of them would be removed.
  if (oldItemGuid == newItemGuid) return {};
  const auto& table = tables::ItemUserPlay();
  // Old records that are not newer than the user's record on the new item
  // give way to it.
  auto n = db::Delete(conn, table,
                      db::Filter("item_guid = ? AND EXISTS (SELECT 1 FROM item_user_play n WHERE n.item_guid = ? "
                                 "AND n.user_guid = item_user_play.user_guid AND n.update_time >= "
                                 "item_user_play.update_time)",
                                 {db::Value(oldItemGuid), db::Value(newItemGuid)}));
  // The second delete must not run without the first. It removes the new item's record wherever an
  // old one is left, which is right only once the older ones are gone.
  if (!n) return Fail(n.error());
  // The old records left are the newer ones: the new item's give way.
  n = db::Delete(conn, table,
                 db::Filter("item_guid = ? AND user_guid IN (SELECT user_guid FROM item_user_play WHERE item_guid = ?)",
                            {db::Value(newItemGuid), db::Value(oldItemGuid)}));
  if (!n) return Fail(n.error());
  // No user has a record under both guids by now, so the rename cannot leave a user with two
  // records on the new item.
  n = db::UpdateColumns(conn, table, {{"item_guid", db::Value(newItemGuid)}},
                        db::Filter("item_guid = ?", {db::Value(oldItemGuid)}));
  if (!n) return Fail(n.error());
  return {};
}

// The transaction keeps the two deletes and the rename together, so a failure between them does
// not cost a user both records.
Status UpdateUserPlayItemGuid(const std::string& oldItemGuid, const std::string& newItemGuid) {
  if (oldItemGuid == newItemGuid) return {};
  return kit::LockedTx([&](db::Conn& conn) { return MovePlayRecords(conn, oldItemGuid, newItemGuid); });
}

Status UpdateUserPlayMediaGuid(const std::string& oldMediaGuid, const std::string& newMediaGuid) {
  // An empty media guid marks a record that names no file. Matching on it would tie every such
  // record to one file, and writing it would cut records loose from theirs.
  if (oldMediaGuid.empty() || newMediaGuid.empty() || oldMediaGuid == newMediaGuid) return {};
  return kit::Locked(
      [&](db::Conn& c) {
        return db::UpdateColumns(c, tables::ItemUserPlay(), {{"media_guid", db::Value(newMediaGuid)}},
                                 db::Filter("media_guid = ?", {db::Value(oldMediaGuid)}));
      },
      "update user play media guid error: {}");
}

// Removes the records of all users on the item; the skip settings in the other table stay.
Status DelUserPlayRecordByItemGuid(const std::string& itemGuid) {
  return kit::Locked(
      [&](db::Conn& c) {
        return db::Delete(c, tables::ItemUserPlay(), db::Filter("item_guid = ?", {db::Value(itemGuid)}));
      },
      "delete item user play record error: {}");
}

namespace playConfig {

// The item guid comes first and the user guid second, the reverse of the play record functions.
// Both are strings, so a swapped call still builds and simply finds nothing.
std::optional<ItemPlayConfig> GetItemPlayConfig(const std::string& itemGuid, const std::string& userGuid) {
  db::Select q(tables::ItemPlayConfig());
  q.Where("item_guid = ? AND user_guid = ?", {db::Value(itemGuid), db::Value(userGuid)});
  return kit::First(ItemPlayConfigMapping(), std::move(q));
}

Status CreateItemPlayConfig(const ItemPlayConfig& config) {
  // Both skips are checked before the write starts, so a value out of range leaves no row behind.
  if (auto ok = CheckSkip(config.SkipOpening); !ok) return ok;
  if (auto ok = CheckSkip(config.SkipEnding); !ok) return ok;
  return kit::Write([&](db::Conn& c) { return db::Insert(c, ItemPlayConfigMapping(), config); });
}

Status UpdateItemPlayConfig(const std::string& itemGuid, const std::string& userGuid, const PlayChangeSet& set) {
  for (const char* column : {"skip_opening", "skip_ending"}) {
    // Only the skips present in the set are checked, as a column left out of it is not written.
    if (auto it = set.find(column); it != set.end()) {
      if (auto ok = CheckSkip(db::AsInt(it->second)); !ok) return ok;
    }
  }
  return kit::Write([&](db::Conn& c) {
    return db::UpdateColumns(c, tables::ItemPlayConfig(), set,
                             db::Filter("item_guid = ? AND user_guid = ?", {db::Value(itemGuid), db::Value(userGuid)}));
  });
}

}  // namespace playConfig

}  // namespace zelk::storage
