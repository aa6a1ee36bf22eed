/*
 * Reads a library's folders and the video files in them. Folder lookups share one select that
 * joins an item to its ancestor row, which supplies the library guid; file lookups join item,
 * media file and video stream into one flat row. A failed read surfaces in different ways, and a
 * caller must know which one it gets: none, an empty page or list, or an error passed on after it
 * is logged. Nothing here writes.
 */
#include "internal/storage/folder_view.h"

#include <algorithm>
#include <cctype>

#include "infra/zlog/zlog.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/kit.h"
#include "internal/storage/media_file.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Value;

using kit::T;

// Describes a query result, not a stored table: the names must equal the columns and aliases of
// the selects that use it. GetFileViewVosByMediaGuid does not select zelk_id, so ZelkId is not
// read there.
const db::Mapping<FileViewDo>& FileViewMapping() {
  static const db::TableDef columns = [] {
    db::TableDef d;
    d.name = "file_view";
    d.columns = {db::Text("item_guid"),
                 db::Text("parent_guid"),
                 db::Text("title"),
                 db::Text("posters"),
                 db::Int("poster_height_width_try"),
                 db::Int("poster_width"),
                 db::Int("poster_height"),
                 db::Text("zelk_id"),
                 db::Text("type"),
                 db::Int("season_number"),
                 db::Int("episode_number"),
                 db::Text("media_guid"),
                 db::Text("media_path"),
                 db::Int("duration"),
                 db::Text("stream_guid"),
                 db::Text("resolution_type"),
                 db::Text("color_range_type")};
    d.first = db::FirstOrder::None;
    return d;
  }();
  using R = FileViewDo;
  using db::Col;
  static const db::Mapping<R> m(
      columns, {Col("item_guid", &R::ItemGuid), Col("parent_guid", &R::ParentGuid), Col("title", &R::Title),
                Col("posters", &R::Posters), Col("poster_height_width_try", &R::PosterHeightWidthTry),
                Col("poster_width", &R::PosterWidth), Col("poster_height", &R::PosterHeight),
                Col("zelk_id", &R::ZelkId), EnumCol("type", &R::Type), Col("season_number", &R::SeasonNumber),
                Col("episode_number", &R::EpisodeNumber), Col("media_guid", &R::MediaGuid),
                Col("media_path", &R::MediaPath), Col("duration", &R::Duration), Col("stream_guid", &R::StreamGuid),
                Col("resolution_type", &R::ResolutionType), Col("color_range_type", &R::ColorRangeType)});
  return m;
}

// The aliases i and ia are those set by FolderSelect. is_top_level needs both an empty parent_guid
// and logic_type 1; a folder without a parent but with logic_type 2 yields false.
constexpr db::Sql kFolderColumns =
    "i.guid, i.title, i.path, i.posters as poster, ia.ancestor_guid as mdb_guid, "
    "case when i.parent_guid = '' and i.logic_type = 1 then true else false end as is_top_level";

// The left join keeps a folder without an ancestor, with a NULL mdb_guid, unless a caller's
// condition on ia.ancestor_guid drops it. Several ancestors give several rows.
db::Select FolderSelect(db::Sql columns) {
  db::Select q(tables::Item(), "i");
  q.Columns(columns).Join("LEFT JOIN item_ancestor ia on i.guid = ia.item_guid");
  return q;
}

// The same text when it reads asc or desc in any case, else empty.
std::string CheckedDirection(const std::string& direction) {
  std::string lower = direction;
  // The lower-case copy is what gets returned: "DESC" gives "desc". The parameter is unsigned char
  // because tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "asc" || lower == "desc" ? lower : std::string();
}

// message must hold one {} for the error text; it is no compile-time constant, hence fmt::runtime.
// The error is also returned, so a failed read is not mistaken for an empty list.
Expected<std::vector<std::string>> GuidsOrLog(const db::Select& q, const char* message) {
  auto guids = kit::Texts(q);
  if (!guids) zlog::Error(fmt::runtime(message), guids.error().Text());
  return guids;
}

}  // namespace

std::optional<FolderConfig> GetDirItemWithAncestorByGuid(const std::string& folderId) {
  db::Select q = FolderSelect(kFolderColumns);
  q.Where("i.guid = ? AND i.type = ? AND i.logic_type > 0", {T(folderId), T(itemtype::Directory.Name())});
  return kit::First(FolderConfigMapping(), std::move(q));
}

std::optional<FolderConfig> GetItemWithAncestorByMdbGuidAndPath(const std::string& mdbGuid, const std::string& path) {
  db::Select q = FolderSelect(kFolderColumns);
  // The path index: every item of the library shares the library's guid.
  q.Where("+ia.ancestor_guid = ? and i.path = ? and i.type = ? and i.logic_type > 0",
          {T(mdbGuid), T(path), T(itemtype::Directory.Name())});
  return kit::First(FolderConfigMapping(), std::move(q));
}

std::optional<std::vector<FolderConfig>> GetOtherMdbFirstLevelFolderByMdbGuid(const std::string& mdbGuid) {
  db::Select q = FolderSelect("i.guid, i.title, i.path, i.posters as poster, ia.ancestor_guid as mdb_guid");
  q.Where("ia.ancestor_guid = ? and i.type = ? and i.parent_guid == '' and i.logic_type = ?",
          {T(mdbGuid), T(itemtype::Directory.Name()), Value(std::int64_t{1})});
  auto rows = kit::Rows(FolderConfigMapping(), q);
  // None means the read failed; an empty vector means the library has no such folder.
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

namespace itemDao {

std::optional<FileViewDo> GetFileViewVosByMediaGuid(const std::string& mediaGuid) {
  // The condition on codec_type sits in the where part, so a file without a video stream gives no
  // row and is treated as not found.
  db::Select q(tables::ItemMedia(), "im");
  q.Columns(
       "i.guid as item_guid, i.title, i.parent_guid, i.posters, i.poster_width, i.poster_height, "
       "i.poster_height_width_try, i.type, i.season_number, i.episode_number, im.guid as media_guid, "
       "im.path as media_path, ms.guid as stream_guid, ms.resolution_type, ms.color_range_type, ms.duration")
      .Join("LEFT JOIN item i on im.item_guid = i.guid")
      .Join("LEFT JOIN media_stream ms on ms.media_guid = im.guid")
      .Where("im.guid = ? and ms.codec_type = ? ", {T(mediaGuid), T("video")})
      // The file's first video stream as written, whatever index the read uses.
      .OrderBy("ms.rowid")
      .Limit(1);
  auto rows = kit::Rows(FileViewMapping(), q);
  // No row and a failed read both return none; only the logged text tells them apart.
  if (!rows || rows->empty()) {
    zlog::Error("GetFileViewVosByMediaGuid {}, error: {}", mediaGuid, rows ? "record not found" : rows.error().Text());
    return std::nullopt;
  }
  return std::move(rows->front());
}

FileViewPage GetFileViewVosByMdbGuidAndStartDir(const std::string& userGuid, const std::string& mdbGuid,
                                                const std::string& dir, const std::string& direction,
                                                const std::vector<ItemTag>& tags, const std::string& watched) {
  // One row per media file and video stream, so an item with two files in the folder appears
  // twice. im.dir must equal dir exactly, which leaves out files in subfolders. The conditions on
  // ia, im and ms reject NULLs, so the left joins act as inner joins.
  db::Select q(tables::Item());
  q.Columns(
       "item.guid as item_guid, item.title, item.parent_guid, item.posters, item.poster_width, item.poster_height, "
       "item.poster_height_width_try, item.type, item.season_number, item.episode_number, item.zelk_id, "
       "im.guid as media_guid, im.path as media_path, ms.guid as stream_guid, ms.resolution_type, "
       "ms.color_range_type, ms.duration")
      .Join("LEFT JOIN item_ancestor ia on ia.item_guid = item.guid")
      .Join("LEFT JOIN item_media im on im.item_guid = item.guid")
      .Join("LEFT JOIN media_stream ms on ms.media_guid = im.guid")
      // The folder is the selective condition: "+" keeps the planner from
      // starting at the library's (every) item.
      .Where("+ia.ancestor_guid = ? and im.dir = ?", {T(mdbGuid), T(dir)})
      .Where("ms.codec_type = ?", {T("video")});
  const std::string dirText = CheckedDirection(direction);
  // In SQL a direction applies to one term only, so it is repeated for both: "DESC" gives
  // item.create_time desc, im.create_time desc. An unusable direction is left out, which means
  // ascending.
  const std::string suffix = dirText.empty() ? "" : " " + dirText;
  q.OrderBy(PresetOrder("item.create_time" + suffix + ", im.create_time" + suffix));
  if (!watched.empty()) {
    // One play record per (item, user): EXISTS selects what a left join
    // would, without multiplying rows.
    if (watched == "0") {
      // An item without a play record counts as not watched, just like one whose record holds 0.
      q.Where(
          "NOT EXISTS (SELECT 1 FROM item_user_play iup WHERE iup.item_guid = item.guid and iup.user_guid = ? "
          "and iup.watched != ?)",
          {T(userGuid), Value(std::int64_t{0})});
    } else {
      // Reached for non-empty texts other than "0": "2" also selects watched items, whereas the
      // favourites query adds no condition for it.
      q.Where(
          "EXISTS (SELECT 1 FROM item_user_play iup WHERE iup.item_guid = item.guid and iup.user_guid = ? and "
          "iup.watched = ?)",
          {T(userGuid), Value(std::int64_t{1})});
    }
  }
  for (const auto& tag : tags) {
    // The resolution tag Others covers five stored tags, itself included; the plain comparison
    // below would miss an item tagged 480i.
    if (tag.Type == tagtype::Resolution && tag.Tag == "Others") {
      q.Where(
          "item.guid in (select item_guid from item_tag where tag in (SELECT value FROM json_each(?)) and type = ?)",
          {ToList({"Others", "360i", "480i", "720i", "1080i"}), T(tag.Type.Name())});
    } else {
      q.Where("item.guid in (select item_guid from item_tag where tag = ? and type = ?)",
              {T(tag.Tag), T(tag.Type.Name())});
    }
  }
  constexpr const char* kMessage = "get item guids by mdb guid error : {}";
  // The count runs first, on the same select: 0 saves the second read, and a failure ends in an
  // empty page. If only the list fails, the page has no rows but still a positive count.
  auto count = kit::Count(q);
  if (!count) {
    zlog::Error(kMessage, count.error().Text());
    return {};
  }
  if (*count == 0) return {};
  return {kit::List(FileViewMapping(), q, kMessage), *count};
}

std::vector<Item> GetFileViewVideos(const std::string& mdbGuid, const std::string& dir) {
  // Takes files directly in the folder only, and an item with several files there appears once per
  // file. No stream is joined, so a file without a video stream counts too.
  db::Select q(tables::Item());
  q.Columns("item.guid, item.parent_guid, item.title")
      .Join("LEFT JOIN item_ancestor ia on ia.item_guid = item.guid")
      .Join("LEFT JOIN item_media im on im.item_guid = item.guid")
      .Where("ia.ancestor_guid = ? and im.dir = ?", {T(mdbGuid), T(dir)})
      .Where("item.type = ?", {T(itemtype::Video.Name())});
  return kit::List(ItemMapping(), q, "get file view videos error : {}");
}

Expected<std::vector<std::string>> GetAllItemGuidByMdbGuidAndStartDir(const std::string& mdbGuid,
                                                                      const std::string& dir) {
  // Strictly below the folder, exactly: the result feeds watched marks.
  auto [lower, upper] = BelowBounds(dir);
  // The bounds are compared as plain text, so % and _ in a folder name need no escaping, as they
  // would with LIKE. The join to item_media filters nothing but repeats a guid for each of the
  // item's files, so the result can hold duplicates.
  db::Select q(tables::Item());
  q.Columns("item.guid")
      .Join("LEFT JOIN item_ancestor ia on ia.item_guid = item.guid")
      .Join("LEFT JOIN item_media im on im.item_guid = item.guid")
      .Where("ia.ancestor_guid = ? and item.path > ? and item.path < ?", {T(mdbGuid), T(lower), T(upper)});
  return GuidsOrLog(q, "get all item guid by mdb guid error : {}");
}

Expected<std::vector<std::string>> GetItemGuidsByMdbAndStartDirs(const std::string& mdbGuid,
                                                                 const std::vector<std::string>& paths) {
  // Matches the paths exactly, not what lies below them. A path with no item is left out without
  // an error, and an empty list of paths selects nothing.
  db::Select q(tables::Item());
  q.Columns("item.guid")
      .Join("LEFT JOIN item_ancestor ia on ia.item_guid = item.guid")
      .Where("ia.ancestor_guid = ?", {T(mdbGuid)})
      .Where("item.path IN (SELECT value FROM json_each(?))", {ToList(paths)});
  return GuidsOrLog(q, "get item guids by mdb and start dirs error : {}");
}

}  // namespace itemDao
}  // namespace zelk::storage
