/*
 * Connects the catalogue records to their columns, so that queries and commits can work with them
 * by column name. Each mapping pairs a column description with a list of member pointers, is built
 * on first use and is then shared for the rest of the program. The long item list is written once
 * as a template and serves both the plain item and the item joined with a media file. Those two
 * also carry a hook that derives the directory from the path before a row is stored.
 */
#include "internal/storage/item.h"

#include "internal/storage/db/mapper.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"
#include "internal/util/paths.h"

namespace zelk::storage {

namespace {

// The item columns in table order, for Item and the records built on it.
template <class R>
std::vector<db::Field<R>> ItemFields() {
  // R is Item or a record derived from it. The members are named through Item, and BaseCol turns
  // such a pointer into a field of R, so a new item column needs one line here for both records.
  // The type column is an enum field and needs its member pointer cast to R explicitly.
  auto c = [](const char* column, auto Item::*member) { return BaseCol<R>(column, member); };
  std::vector<db::Field<R>> f = {
      c("guid", &Item::Guid),
      c("zelk_id", &Item::ZelkId),
      c("imdb_id", &Item::ImdbId),
      c("tmdb_id", &Item::TmdbId),
      c("pinyin", &Item::Pinyin),
      EnumCol<R>("type", static_cast<itemtype::ItemType R::*>(&Item::Type)),
      c("lan", &Item::Lan),
      c("title", &Item::Title),
      c("sort_title", &Item::SortTitle),
      c("sort_num", &Item::SortNum),
      c("original_title", &Item::OriginalTitle),
      c("overview", &Item::Overview),
      c("adult", &Item::Adult),
      c("runtime", &Item::Runtime),
      c("release_date", &Item::ReleaseDate),
      c("parent_guid", &Item::ParentGuid),
      c("alternative_titles", &Item::AlternativeTitles),
      c("backdrops", &Item::Backdrops),
      c("backdrop_height", &Item::BackdropHeight),
      c("backdrop_width", &Item::BackdropWidth),
      c("backdrop_height_width_try", &Item::BackdropHeightWidthTry),
      c("logos", &Item::Logos),
      c("posters", &Item::Posters),
      c("poster_height", &Item::PosterHeight),
      c("poster_width", &Item::PosterWidth),
      c("poster_height_width_try", &Item::PosterHeightWidthTry),
      c("production_countries", &Item::ProductionCountries),
      c("external_ids", &Item::ExternalIds),
      c("origin_country", &Item::OriginCountry),
      c("content_ratings", &Item::ContentRatings),
      c("first_air_date", &Item::FirstAirDate),
      c("last_air_date", &Item::LastAirDate),
      c("air_date", &Item::AirDate),
      c("vote_average", &Item::VoteAverage),
      c("vote_count", &Item::VoteCount),
      c("number_of_seasons", &Item::NumberOfSeasons),
      c("number_of_episodes", &Item::NumberOfEpisodes),
      c("status", &Item::Status),
      c("season_number", &Item::SeasonNumber),
      c("episode_number", &Item::EpisodeNumber),
      c("still_path", &Item::StillPath),
      c("keywords", &Item::Keywords),
      c("path", &Item::Path),
      c("fetch_status", &Item::FetchStatus),
      c("logic_type", &Item::LogicType),
      c("dir", &Item::Dir),
      c("filename", &Item::Filename),
      c("episode_imdb_id", &Item::EpisodeImdbId),
      c("create_time", &Item::CreateTime),
      c("update_time", &Item::UpdateTime),
  };
  return f;
}

// A Dir set by the caller is overwritten whenever Path is set, so the two cannot disagree after an
// insert. With an empty Path, Dir stays as it was.
void SetDirFromPath(Item& item) {
  if (!item.Path.empty()) item.Dir = ItemDirOf(item.Path);
}

// Column descriptions of the query records: they have no table, but the
// mapping checks its fields against a description all the same.
const db::TableDef& ItemItemMediaColumns() {
  // Works on a copy of the item table's description, so the real table is not affected. The three
  // media columns added here must match the three fields that ItemItemMediaMapping appends, or the
  // check of fields against columns no longer fits.
  static const db::TableDef t = [] {
    db::TableDef d = tables::Item();
    d.name = "item_item_media";
    d.indexes.clear();
    d.columns.push_back(db::Text("media_guid"));
    d.columns.push_back(db::Text("media_path"));
    d.columns.push_back(db::Int("media_type"));
    return d;
  }();
  return t;
}

const db::TableDef& FolderConfigColumns() {
  static const db::TableDef t = [] {
    db::TableDef d;
    d.name = "folder_config";
    // These names have to agree with the fields in FolderConfigMapping; a query that fills this
    // record must name its result columns accordingly.
    d.columns = {db::Text("guid"), db::Text("title"),  db::Text("mdb_guid"),    db::Text("mdb_category"),
                 db::Text("path"), db::Text("poster"), db::Bool("is_top_level")};
    d.first = db::FirstOrder::None;
    return d;
  }();
  return t;
}

}  // namespace

std::string ItemDirOf(std::string_view path) {
  return util::GetFileDirAndName(path).first;
}

const db::Mapping<Item>& ItemMapping() {
  // A function-local static is initialised once, even when several threads arrive together, and
  // the returned reference stays valid afterwards.
  static const db::Mapping<Item> m(tables::Item(), ItemFields<Item>(), SetDirFromPath);
  return m;
}

const db::Mapping<ItemAncestor>& ItemAncestorMapping() {
  using db::Col;
  // No hook is passed, since a link record has no value derived from another.
  static const db::Mapping<ItemAncestor> m(
      tables::ItemAncestor(),
      {Col("item_guid", &ItemAncestor::ItemGuid), Col("ancestor_guid", &ItemAncestor::AncestorGuid),
       Col("create_time", &ItemAncestor::CreateTime), Col("update_time", &ItemAncestor::UpdateTime)});
  return m;
}

const db::Mapping<FolderConfig>& FolderConfigMapping() {
  using db::Col;
  static const db::Mapping<FolderConfig> m(
      FolderConfigColumns(),
      {Col("guid", &FolderConfig::Guid), Col("title", &FolderConfig::Title), Col("mdb_guid", &FolderConfig::MdbGuid),
       Col("mdb_category", &FolderConfig::MdbCategory), Col("path", &FolderConfig::Path),
       Col("poster", &FolderConfig::Poster), Col("is_top_level", &FolderConfig::IsTopLevel)});
  return m;
}

const db::Mapping<ItemItemMedia>& ItemItemMediaMapping() {
  static const db::Mapping<ItemItemMedia> m = [] {
    // The shared list is returned by value, so appending to it here leaves the mapping of Item
    // unchanged.
    auto fields = ItemFields<ItemItemMedia>();
    fields.push_back(db::Col("media_guid", &ItemItemMedia::MediaGuid));
    fields.push_back(db::Col("media_path", &ItemItemMedia::MediaPath));
    fields.push_back(db::Col("media_type", &ItemItemMedia::MediaType));
    // The hook receives the derived record while SetDirFromPath takes an Item, so a lambda passes
    // it on as its base.
    return db::Mapping<ItemItemMedia>(ItemItemMediaColumns(), std::move(fields),
                                      [](ItemItemMedia& r) { SetDirFromPath(r); });
  }();
  return m;
}

}  // namespace zelk::storage
