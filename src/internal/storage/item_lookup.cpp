/*
 * Finds item and media records by guid, external id, path, file hash, title, folder or parent, and
 * turns rows into typed structs. Each query starts as a select with bound values and is handed to
 * the kit helpers, which run it and map the result. Single-record lookups mostly end in FirstItem,
 * so that several matches still give one predictable answer. Library-scoped lookups reach the
 * library through item_ancestor, since the item row is linked to it there. List lookups report a
 * failed read in the log or as nullopt, and only the latter lets a caller tell failure from no
 * match.
 */
#include "internal/storage/item_lookup.h"

#include "infra/zlog/zlog.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/kept_media.h"
#include "internal/storage/kit.h"
#include "internal/storage/media_file.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

// Every item of a library carries the library's guid, so the index on
// ancestor_guid walks the whole library: "+ancestor_guid" keeps the planner
// on the lookup's own selective index (zelk id, path, hash, folder).

namespace {

using db::Value;

// A left join keeps items without a link, but every query using it then compares ancestor_guid in
// its WHERE, where NULL never matches, so unlinked items drop out. An item linked to several
// ancestors gives one row per link until that comparison narrows it.
constexpr db::Sql kJoinLibrary = "LEFT JOIN item_ancestor ia on ia.item_guid = item.guid";
// Unqualified names work here only while item_ancestor has no column of the same name. Lookups
// using this list read just these ids; call GetItem with the guid for the full record.
constexpr db::Sql kIdCols = "guid,imdb_id,zelk_id,tmdb_id,parent_guid";
// Ties the list to its exact text at compile time, so a change to kIdCols has to be made here as
// well.
static_assert(kIdCols.Text() == std::string_view("guid,imdb_id,zelk_id,tmdb_id,parent_guid"));

// The type column holds type names, so a type is bound by its name.
Value Text(const itemtype::ItemType& type) {
  return Value(type.Name());
}

// The smallest matching guid wins.
db::Select& FirstItemOrder(db::Select& q) {
  return q.OrderBy("item.guid").Limit(1);
}

// Takes the select by value because FirstItemOrder modifies it in place by adding the order and
// the limit.
std::optional<Item> FirstItem(db::Select q) {
  return kit::First(ItemMapping(), FirstItemOrder(q));
}

// An empty column list leaves the select's own default columns in place.
db::Select ItemSelect(db::Sql columns = {}) {
  db::Select q(tables::Item());
  if (!columns.Empty()) q.Columns(columns);
  return q;
}

// The record's columns qualified with the table name, so that joined tables
// with columns of the same name do not make them ambiguous.
void LimitColumns(db::Select& q, const SqlLimitReq& limit) {
  // Column names become part of the query text and cannot be bound like values, so only names the
  // item table has are let through. Asking for "guid" and "nope" selects item.guid alone.
  std::vector<std::string> cols;
  for (const auto& c : limit.Columns) {
    if (tables::Item().Has(c)) cols.push_back("item." + c);
  }
  // Covers both a request without columns and one whose names were all unknown: either way the
  // whole item row is selected. The star is qualified so that columns of joined tables stay out.
  if (cols.empty())
    q.Columns("item.*");
  else
    q.Columns(std::move(cols));
}

// Runs a select that reads guids alone. No order is added, so when more rows match than the limit
// allows, callers must not rely on which ones come back.
std::optional<std::vector<Item>> IdOnly(db::Select q, std::int64_t limit) {
  // SQLite takes a negative LIMIT as no limit at all, so it is raised to 0 before it reaches the
  // query.
  q.Limit(limit < 0 ? 0 : limit);
  auto rows = kit::Rows(ItemMapping(), q);
  // A failed read gives nullopt, while an empty vector means that the query ran and matched
  // nothing.
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

}  // namespace

std::optional<Item> GetItem(const std::string& guid) {
  // Read on almost every request: kept as a shape.
  static const db::Shape byGuid(FirstItemOrder(ItemSelect().Where("guid = ?")));
  // The shape is built once, on the first call, with its placeholder open; each call supplies only
  // the guid.
  return kit::First(ItemMapping(), byGuid, {Value(guid)});
}

// Only the limit's column list is used; its sorting has no effect on a single record. A null limit
// reads the default columns.
std::optional<Item> GetItemColumns(const std::string& guid, const SqlLimitReq* limit) {
  db::Select q = ItemSelect();
  if (limit) LimitColumns(q, *limit);
  return FirstItem(q.Where("guid = ?", {Value(guid)}));
}

// Matches through the item's media rows, since the hash belongs to a file and not to the item.
// Only the item's guid and parent guid are read.
std::optional<Item> GetItemByFileHash(const std::string& fileHash, const std::string& lan,
                                      const std::string& libraryGuid, const std::string& dir) {
  db::Select q = ItemSelect("item.guid,item.parent_guid");
  q.Join("LEFT JOIN item_media im on im.item_guid = item.guid")
      .Join(kJoinLibrary)
      .Where("im.file_hash = ? and lan = ? and +ia.ancestor_guid = ? and item.guid IS NOT NULL",
             {Value(fileHash), Value(lan), Value(libraryGuid)});
  // The folder decides which kind of item may match. With a dir, only a Video in exactly that
  // folder is found, so equal files in two folders stay separate items; without one, Videos are
  // left out and every other type may match.
  if (!dir.empty()) {
    q.Where("item.type = ? and item.dir = ?", {Text(itemtype::Video), Value(dir)});
  } else {
    q.Where("item.type != ?", {Text(itemtype::Video)});
  }
  return FirstItem(std::move(q));
}

// Returns media rows instead of items, so an item with two files of the same hash contributes two
// rows.
std::vector<ItemMedia> ListMediaByFileHash(const std::string& fileHash, const std::string& libraryGuid,
                                           const std::string& lan, bool plainVideos) {
  // An empty hash would match every media row whose hash is stored as empty, files that have
  // nothing in common.
  if (fileHash.empty()) return {};
  db::Select q(tables::ItemMedia());
  q.Columns("item_media.*")
      .Join("JOIN item ON item.guid = item_media.item_guid")
      .Join("JOIN item_ancestor ia ON ia.item_guid = item_media.item_guid")
      .Where("item_media.file_hash = ? AND +ia.ancestor_guid = ?", {Value(fileHash), Value(libraryGuid)});
  // An empty lan matches every language, unlike GetItemByFileHash, which always compares it.
  if (!lan.empty()) q.Where("item.lan = ?", {Value(lan)});
  if (!plainVideos) q.Where("item.type != ?", {Text(itemtype::Video)});
  q.OrderBy("item_media.path");
  auto rows = kit::List(ItemMediaMapping(), q, "list media by file hash error : {}");
  // The rows the library's scans keep stand at no path: first, as a moved
  // file's own row before any row that still has a file.
  auto kept = ListKeptMediaByFileHash(fileHash, libraryGuid, lan, plainVideos);
  // An empty Path is how the caller tells a kept row from one that still has a file, so it must be
  // cleared before the lists are joined.
  for (auto& row : kept) row.Path.clear();
  // Kept rows retain their own order: kept k1, k2 and found a, b give k1, k2, a, b. The rows are
  // moved, so kept must not be read afterwards.
  rows.insert(rows.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return rows;
}

// The strictest of the three external id lookups: type, language and library must all match.
std::optional<Item> GetItemByZelkId(const std::string& zelkId, const itemtype::ItemType& type, const std::string& lan,
                                    const std::string& libraryGuid) {
  db::Select q = ItemSelect(kIdCols);
  q.Join(kJoinLibrary)
      .Where("zelk_id = ? and type = ? and lan = ? and +ancestor_guid = ?",
             {Value(zelkId), Text(type), Value(lan), Value(libraryGuid)});
  return FirstItem(std::move(q));
}

// The type takes no part in the match. If a library holds two items of different types under one
// imdb id, the smaller guid is returned whatever its type.
std::optional<Item> GetItemByImdbId(const std::string& imdbId, const itemtype::ItemType& /*type*/,
                                    const std::string& lan, const std::string& libraryGuid) {
  db::Select q = ItemSelect(kIdCols);
  q.Join(kJoinLibrary)
      .Where("imdb_id = ? and lan = ? and +ancestor_guid = ?", {Value(imdbId), Value(lan), Value(libraryGuid)});
  return FirstItem(std::move(q));
}

// The language takes no part in the match, but the type does, so the same numeric id can stand for
// both a movie and a series without mixing them up.
std::optional<Item> GetItemByTmdbId(const std::string& tmdbId, const itemtype::ItemType& type,
                                    const std::string& /*lan*/, const std::string& libraryGuid) {
  db::Select q = ItemSelect(kIdCols);
  // The bound text takes the INTEGER affinity of the column it is compared with.
  q.Join("LEFT JOIN item_ancestor ia on item.guid = ia.item_guid")
      .Where("tmdb_id = ? and +ancestor_guid = ? and type = ?", {Value(tmdbId), Value(libraryGuid), Text(type)});
  return FirstItem(std::move(q));
}

// Picks the lookup by the name of the id column. Which of type and language are really compared
// therefore depends on the source: both for zelk_id, only the language for imdb_id, only the type
// for tmdb_id. Any other source, an empty one included, gives nullopt without a query.
std::optional<Item> GetItemBySourceId(const std::string& sourceId, const std::string& source, const std::string& lan,
                                      const std::string& libraryGuid, const itemtype::ItemType& type) {
  if (source == "imdb_id") return GetItemByImdbId(sourceId, type, lan, libraryGuid);
  if (source == "tmdb_id") return GetItemByTmdbId(sourceId, type, lan, libraryGuid);
  if (source == "zelk_id") return GetItemByZelkId(sourceId, type, lan, libraryGuid);
  return std::nullopt;
}

// The language is not compared, so a season stored in another language is found too.
std::optional<Item> GetItemByZelkIdAndSeasonNumber(const std::string& zelkId, std::int64_t season,
                                                   const itemtype::ItemType& type, const std::string& /*lan*/,
                                                   const std::string& libraryGuid) {
  db::Select q = ItemSelect(kIdCols);
  q.Join(kJoinLibrary)
      .Where("zelk_id = ? and type = ? and season_number = ? and +ancestor_guid = ?",
             {Value(zelkId), Text(type), Value(season), Value(libraryGuid)});
  return FirstItem(std::move(q));
}

// Here zelkId is compared on the episode's own row, together with both numbers, and no parent is
// consulted. Only guid and parent_guid are read.
std::optional<Item> GetItemByZelkIdAndSeasonEpisodeNumber(const std::string& zelkId, std::int64_t season,
                                                          std::int64_t episode, const itemtype::ItemType& type,
                                                          const std::string& lan, const std::string& libraryGuid) {
  db::Select q = ItemSelect("guid, parent_guid");
  q.Join(kJoinLibrary)
      .Where("zelk_id = ? and type = ? and season_number= ? and episode_number = ? and lan = ? and +ancestor_guid = ?",
             {Value(zelkId), Text(type), Value(season), Value(episode), Value(lan), Value(libraryGuid)});
  return FirstItem(std::move(q));
}

// Unlike GetItemByImdbId, this compares the type as well.
std::optional<Item> GetItemByImdbIdAndSeasonEpisodeNumber(const std::string& imdbId, std::int64_t season,
                                                          std::int64_t episode, const itemtype::ItemType& type,
                                                          const std::string& lan, const std::string& libraryGuid) {
  db::Select q = ItemSelect("guid, parent_guid");
  q.Join(kJoinLibrary)
      .Where("imdb_id = ? and type = ? and season_number= ? and episode_number = ? and lan = ? and +ancestor_guid = ?",
             {Value(imdbId), Text(type), Value(season), Value(episode), Value(lan), Value(libraryGuid)});
  return FirstItem(std::move(q));
}

// Unlike GetItemByTmdbId, this compares the language as well.
std::optional<Item> GetItemByTmdbIdAndSeasonEpisodeNumber(const std::string& tmdbId, std::int64_t season,
                                                          std::int64_t episode, const itemtype::ItemType& type,
                                                          const std::string& lan, const std::string& libraryGuid) {
  db::Select q = ItemSelect("guid, parent_guid");
  q.Join(kJoinLibrary)
      .Where("tmdb_id = ? and type = ? and season_number= ? and episode_number = ? and lan = ? and +ancestor_guid = ?",
             {Value(tmdbId), Text(type), Value(season), Value(episode), Value(lan), Value(libraryGuid)});
  return FirstItem(std::move(q));
}

// The path is the item's own path column, not that of its media rows. An item with the same path
// but a logic_type other than 0 is not found.
std::optional<Item> GetItemByPathAndType(const std::string& path, const itemtype::ItemType& type,
                                         const std::string& libraryGuid) {
  db::Select q = ItemSelect("guid,parent_guid,type");
  q.Join(kJoinLibrary)
      .Where("+ia.ancestor_guid = ? and type = ? and path = ? and item.logic_type = ?",
             {Value(libraryGuid), Text(type), Value(path), Value(std::int64_t{0})});
  return FirstItem(std::move(q));
}

// Searches all libraries. NOCASE folds ASCII letters only: "alien" finds "ALIEN", but "é" does not
// find "É". An empty type matches any type.
std::optional<Item> GetItemByTitle(const std::string& title, const std::string& type) {
  db::Select q = ItemSelect();
  q.Where("title = ? COLLATE NOCASE", {Value(title)});
  if (!type.empty()) q.Where("type = ?", {Value(type)});
  return FirstItem(std::move(q));
}

// Bypasses FirstItem because the newest update_time has to lead the order, with the guid only
// breaking ties. The ancestor column has no "+" here: walking the library's links is the selective
// path when nothing else narrows the query.
std::optional<Item> GetLastItemByAncestor(const std::string& libraryGuid) {
  db::Select q = ItemSelect("guid, item.update_time");
  q.Join("LEFT JOIN item_ancestor on item.guid = item_ancestor.item_guid")
      .Where("item_ancestor.ancestor_guid = ?", {Value(libraryGuid)})
      .OrderBy("item.update_time DESC, item.guid");
  return kit::First(ItemMapping(), std::move(q));
}

// Climbs at most two levels, one GetItem per level. For an episode under a season the pair is the
// season and its series. A null item or an empty ParentGuid gives two empty values, and a parent
// at the top gives the parent alone.
std::pair<std::optional<Item>, std::optional<Item>> GetParentAndGrandParentItemByItem(const Item* item) {
  if (!item || item->ParentGuid.empty()) return {};
  auto parent = GetItem(item->ParentGuid);
  if (!parent || parent->ParentGuid.empty()) return {std::move(parent), std::nullopt};
  // Must be read before the return below moves the parent away.
  auto grand = GetItem(parent->ParentGuid);
  return {std::move(parent), std::move(grand)};
}

// The guids travel as one bound JSON array, so the query text is the same for any number of them.
// IN is a set test: a guid given twice yields one row, an unknown one yields none, and the rows do
// not follow the order of the input.
std::vector<Item> GetItemListByGuidList(const std::vector<std::string>& guids, const SqlLimitReq* limit) {
  db::Select q = ItemSelect();
  if (limit) LimitColumns(q, *limit);
  q.Where("guid IN (SELECT value FROM json_each(?))", {ToList(guids)});
  return kit::List(ItemMapping(), q, "select item by guid list error : {}");
}

// The join gives one row per matching link, so an item linked to two of the given libraries is
// returned twice. Of the limit, only the columns are applied.
std::vector<Item> GetItemListByGuidsListAndAncestor(const std::vector<std::string>& libraryGuids,
                                                    const std::vector<std::string>& guids, SqlLimitReq limit) {
  db::Select q = ItemSelect();
  LimitColumns(q, limit);
  q.Join(kJoinLibrary)
      .Where("item.guid IN (SELECT value FROM json_each(?)) and ia.ancestor_guid IN (SELECT value FROM json_each(?))",
             {ToList(guids), ToList(libraryGuids)});
  return kit::List(ItemMapping(), q, "select item error : {}");
}

namespace {

// The record's columns as the item mapping reads them, and beside each
// record the library of a column named "ancestor_guid" and the duration of
// one named "newest_video_duration".
class RowAndLibraryReader final : public db::RowReader {
 public:
  // Holds a reference to the caller's vector, which must outlive the reader and receives each row
  // as it is read.
  explicit RowAndLibraryReader(std::vector<ItemInLibrary>& out) : rows_(ItemMapping(), items_), out_(out) {}
  // The address of a constant private to this class serves as the key, so plans carrying its two
  // marks are told apart from those of a plain item reader.
  const void* PlanKey() const override { return &kLibraryColumn; }
  db::ColumnPlan Plan(const std::vector<std::string_view>& columns) const override {
    // The item mapping plans all columns first, then the two special ones are overwritten by name.
    // In the query of GetItemEntriesInLibraries they are the last two of 25 columns, so plan[23]
    // becomes -3 and plan[24] becomes -2.
    db::ColumnPlan plan = rows_.Plan(columns);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == "ancestor_guid") plan[i] = kLibraryColumn;
      if (columns[i] == "newest_video_duration") plan[i] = kDurationColumn;
    }
    return plan;
  }
  void Read(const db::RowView& row, const db::ColumnPlan& plan) override {
    // The inner reader appends the record to items_, from where it is moved into the entry and
    // popped, so items_ is empty again before the next row.
    rows_.Read(row, plan);
    ItemInLibrary& e = out_.emplace_back(ItemInLibrary{.Row = std::move(items_.back()), .Library = {}});
    items_.pop_back();
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i] == kLibraryColumn) e.Library = row.Text(static_cast<int>(i));
      if (plan[i] == kDurationColumn) e.NewestVideoDuration = row.Int(static_cast<int>(i));
    }
  }

 private:
  // Mark the library's and the duration's columns in a plan; the record's
  // fields count from 0.
  static constexpr int kLibraryColumn = -2, kDurationColumn = -3;
  // Declared before rows_, which refers to it: members are initialized in the order of
  // declaration, so swapping the two would hand rows_ a vector not yet constructed.
  std::vector<Item> items_;
  db::Mapping<Item>::Reader rows_;
  std::vector<ItemInLibrary>& out_;
};

}  // namespace

// The order of libraryGuids does not matter: an item linked first to A and later to B is reported
// under A, even if the caller passes B before A. Each item appears at most once.
std::vector<ItemInLibrary> GetItemEntriesInLibraries(const std::vector<std::string>& guids,
                                                     const std::vector<std::string>& libraryGuids) {
  std::vector<ItemInLibrary> out;
  if (guids.empty() || libraryGuids.empty()) return out;
  // The library kept is the item's first link among them, in the order the
  // links were made, read from the covering index on (item_guid,
  // ancestor_guid); an item linked to none of them has none and is left out.
  static constexpr db::Sql kSql =
      "SELECT item.guid, item.lan, item.imdb_id, item.zelk_id, item.title, item.type, item.posters, "
      "item.poster_height, item.poster_width, item.poster_height_width_try, item.runtime, item.parent_guid, "
      "item.overview, item.vote_average, item.release_date, item.first_air_date, item.last_air_date, "
      "item.season_number, item.episode_number, item.air_date, item.number_of_seasons, item.number_of_episodes, "
      "item.status, item.newest_video_duration AS newest_video_duration, (SELECT a.ancestor_guid FROM item_ancestor a "
      "WHERE a.item_guid = item.guid AND a.ancestor_guid "
      "IN (SELECT value FROM json_each(?)) ORDER BY a.rowid LIMIT 1) AS ancestor_guid FROM item "
      "WHERE item.guid IN (SELECT value FROM json_each(?))";
  RowAndLibraryReader reader(out);
  // Values are bound in the order of the placeholders in the text. The subselect for the library
  // comes before the WHERE on guids, so the libraries go first, opposite to the function's
  // parameters.
  auto read = kit::WithLease([&](db::Conn& c) { return c.Read(kSql, {ToList(libraryGuids), ToList(guids)}, reader); });
  // A failure is only logged; rows delivered before it are still in out and are returned.
  if (!read) zlog::Error("select item error : {}", read.error().Text());
  // An item without a link to any of the libraries still produces a row, because the subselect
  // gives NULL instead of removing it. Such rows are dropped here.
  std::erase_if(out, [](const ItemInLibrary& e) { return e.Library.empty(); });
  return out;
}

// Finds direct children only; deeper descendants have a different parent_guid.
std::vector<Item> GetItemListByParentAndType(const std::string& parentGuid, const itemtype::ItemType& type,
                                             SqlLimitReq limit) {
  db::Select q = ItemSelect();
  LimitColumns(q, limit);
  q.Where("parent_guid = ? and type = ?", {Value(parentGuid), Text(type)});
  // Without an order text or a sort column no order is asked for, and callers cannot rely on the
  // sequence.
  if (!limit.OrderText.Empty() || !limit.SortColumn.empty()) {
    q.OrderBy(PresetOrder(limit.GetOrderString(tables::Item(), "item")));
  }
  return kit::List(ItemMapping(), q, "select tv season error : {}");
}

// Returns children of every type. Only a sort column brings in an order here; an order text alone
// does not.
std::vector<Item> GetItemListByParent(const std::string& parentGuid, SqlLimitReq limit) {
  db::Select q = ItemSelect();
  LimitColumns(q, limit);
  q.Where("parent_guid = ?", {Value(parentGuid)});
  if (!limit.SortColumn.empty()) q.OrderBy(PresetOrder(limit.GetOrderString(tables::Item(), "item")));
  return kit::List(ItemMapping(), q, "select tv season error : {}");
}

std::vector<std::string> GetItemGuidByParentGuid(const std::string& parentGuid) {
  db::Select q = ItemSelect("guid");
  q.Where("parent_guid = ?", {Value(parentGuid)});
  auto guids = kit::Texts(q);
  // After a failed read the caller gets the same empty list as for a parent without children; only
  // the log tells them apart.
  if (!guids) {
    zlog::Error("select item guid by parent guid error : {}", guids.error().Text());
    return {};
  }
  return std::move(*guids);
}

// Compares the folder for equality, so items in its subfolders are not included.
std::vector<Item> GetItemListByDirAndType(const std::string& dir, const itemtype::ItemType& type,
                                          const std::string& libraryGuid, const std::string& excludeGuid) {
  db::Select q = ItemSelect("item.guid as guid, item.parent_guid,item.type,item.path");
  q.Join(kJoinLibrary)
      .Where("+ia.ancestor_guid = ? and item.type = ? and item.dir = ?", {Value(libraryGuid), Text(type), Value(dir)})
      // An item without a file is no sibling: the old item of a file whose
      // content was just replaced waits there to be settled.
      .Where("EXISTS (SELECT 1 FROM item_media m WHERE m.item_guid = item.guid)");
  // Lets an item look for its siblings without finding itself; an empty guid excludes nothing.
  if (!excludeGuid.empty()) q.Where("item.guid != ?", {Value(excludeGuid)});
  // No order is set, so with more than ten siblings it is open which ten are returned.
  q.Limit(10);
  return kit::List(ItemMapping(), q, "get item by dir error : {}");
}

// Takes the ten most recently updated items that have posters. The comparison with '' also drops
// NULL posters, and the type list keeps seasons and episodes out.
std::vector<Item> GetItemPostersByAncestor(const std::string& libraryGuid) {
  db::Select q = ItemSelect("guid, posters");
  q.Join("Left JOIN item_ancestor ia on item.guid = ia.item_guid")
      .Where("ia.ancestor_guid = ? and posters != '' and type IN (SELECT value FROM json_each(?))",
             {Value(libraryGuid), ToList({"Movie", "TV", "Video"})})
      .OrderBy("item.update_time DESC")
      .Limit(10);
  return kit::List(ItemMapping(), q, "select item by parent id error: {}");
}

namespace {

// Episodes or videos of the library with a media path in [lower, upper) or
// equal to `exact`.
std::vector<EpisodeScrapeLike> EpisodesOrVideosByPathRange(const std::string& libraryGuid,
                                                           const std::vector<itemtype::ItemType>& types,
                                                           std::string exact, std::string lower, std::string upper) {
  // Describes the columns of the query result below, not a stored table. Both this and the mapping
  // are static, so they are built once and shared by all calls.
  static const db::TableDef columns = [] {
    db::TableDef d;
    d.name = "episode_scrape_like";
    d.columns = {db::Text("guid"),          db::Text("type"),        db::Text("zelk_id"),   db::Int("season_number"),
                 db::Int("episode_number"), db::Text("parent_guid"), db::Text("media_path")};
    d.first = db::FirstOrder::None;
    return d;
  }();
  using R = EpisodeScrapeLike;
  // Fields are found by column name, so a renamed column or alias in the select must be renamed
  // here and in the definition above.
  static const db::Mapping<R> mapping(
      columns, {db::Col("guid", &R::Guid), EnumCol("type", &R::Type), db::Col("zelk_id", &R::ZelkId),
                db::Col("season_number", &R::SeasonNumber), db::Col("episode_number", &R::EpisodeNumber),
                db::Col("parent_guid", &R::ParentGuid), db::Col("media_path", &R::MediaPath)});

  // An empty list of types becomes an empty array, which matches no item, so it means none and not
  // all.
  std::vector<std::string> typeNames;
  for (const auto& t : types) typeNames.push_back(t.Name());
  db::Select q = ItemSelect(
      "item.guid, item.type, item.season_number, item.episode_number, item.zelk_id, item.parent_guid, "
      "im.path as media_path");
  // One row comes back per media file: an item with two files in the range appears twice, each
  // time with its own media_path.
  q.Join("LEFT JOIN item_media im on im.item_guid = item.guid").Join(kJoinLibrary);
  // The lower bound is inclusive and the upper exclusive. The equality test adds a path that lies
  // outside the range, such as the folder itself when the range covers only what is below it.
  q.Where("ia.ancestor_guid = ? and (im.path = ? or (im.path >= ? and im.path < ?))",
          {Value(libraryGuid), Value(std::move(exact)), Value(std::move(lower)), Value(std::move(upper))})
      .Where("item.type IN (SELECT value FROM json_each(?))", {ToList(typeNames)})
      .OrderBy("item.create_time DESC");
  auto rows = kit::Rows(mapping, q);
  if (!rows) {
    zlog::Error("get episode or video by path prefix error : {}", rows.error().Text());
    return {};
  }
  return std::move(*rows);
}

}  // namespace

std::vector<EpisodeScrapeLike> GetEpisodeOrVideoByPathPrefix(const std::string& folder, const std::string& libraryGuid,
                                                             const std::vector<itemtype::ItemType>& types) {
  // The folder itself or a path below it, matched exactly: "/tv/Show" never
  // takes in "/tv/Show 2" or "/tv/show".
  auto [lower, upper] = BelowBounds(folder);
  // Dropping the last character turns a lower bound of "/tv/Show/" into "/tv/Show". A single
  // character such as "/" is kept, as cutting it would leave an empty path. This must happen
  // before lower is moved into the call.
  std::string exact = lower.size() > 1 ? lower.substr(0, lower.size() - 1) : lower;
  return EpisodesOrVideosByPathRange(libraryGuid, types, std::move(exact), std::move(lower), std::move(upper));
}

// A plain text prefix, not a folder: "/tv/Show" also takes in "/tv/Show 2".
std::vector<EpisodeScrapeLike> GetEpisodeOrVideoByPathStart(const std::string& start, const std::string& libraryGuid,
                                                            const std::vector<itemtype::ItemType>& types) {
  // Every path begins with an empty text, so without this check the whole library would be
  // returned.
  if (start.empty()) return {};
  // Every path beginning with these bytes lies in [start, upper), where upper
  // is `start` cut after its last byte below 0xff, that byte counted one up.
  std::string upper = start;
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xff) upper.pop_back();
  // For "/tv/Show" the upper bound is "/tv/Shox". The trailing 0xff bytes are already gone, so
  // adding one cannot wrap round to 0, and the cast keeps the sum right where char is signed.
  if (!upper.empty()) upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  if (upper.empty()) upper.assign(start.size() + 1, '\xff');  // no path is all 0xff bytes
  // The start already lies inside its own range, so passing it as the exact path adds no rows.
  return EpisodesOrVideosByPathRange(libraryGuid, types, start, start, std::move(upper));
}

// Searches every library and language, so one title held by several libraries gives several guids.
std::optional<std::vector<Item>> GetItemByZelkIdOnly(const std::string& zelkId, std::int64_t limit) {
  db::Select q = ItemSelect("guid");
  q.Where("zelk_id = ? and type IN (SELECT value FROM json_each(?))", {Value(zelkId), ToList({"Movie", "TV"})});
  return IdOnly(std::move(q), limit);
}

// The type is fixed to Episode, and the numbers are compared on the episode's own row.
std::optional<std::vector<Item>> GetItemByZelkIdSeasonEpisodeNumberOnly(const std::string& zelkId, std::int64_t season,
                                                                        std::int64_t episode, std::int64_t limit) {
  db::Select q = ItemSelect("guid");
  q.Where("zelk_id = ? and type = ? and season_number = ? and episode_number = ?",
          {Value(zelkId), Text(itemtype::Episode), Value(season), Value(episode)});
  return IdOnly(std::move(q), limit);
}

// Matches the season's own row, not its episodes, which carry a season number too.
std::optional<std::vector<Item>> GetItemByZelkIdSeasonOnly(const std::string& zelkId, std::int64_t season,
                                                           std::int64_t limit) {
  db::Select q = ItemSelect("guid");
  q.Where("zelk_id = ? and season_number = ? and type = ?", {Value(zelkId), Value(season), Text(itemtype::Season)});
  return IdOnly(std::move(q), limit);
}

// A failed count is returned as 0, so 0 does not prove that the parent has no such children.
std::int64_t CountItemListByParentAndType(const std::string& parentGuid, const itemtype::ItemType& type) {
  db::Select q = ItemSelect();
  q.Where("parent_guid = ? and type = ?", {Value(parentGuid), Text(type)});
  return kit::Count(q).value_or(0);
}

}  // namespace zelk::storage
