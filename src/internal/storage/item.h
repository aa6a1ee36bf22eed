// The catalogue item record (table item), the library link record (table
// item_ancestor) and the two query records that carry item rows with extra
// columns. Every catalogue node is one Item: a library ("MediaDB"), a folder,
// a series, a season, an episode, a movie or a loose video.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/model/itemtype/itemtype.h"

namespace zelk::db {
template <class R>
class Mapping;
}

namespace zelk::storage {

// Times are Unix milliseconds. On insert a field left at zero takes its
// column's default (sort_num 2147483647, status "1", sizes and counters 0).
struct Item {
  std::string Guid{};
  std::string ZelkId{};
  std::string ImdbId{};
  std::int64_t TmdbId = 0;
  std::string Pinyin{};
  itemtype::ItemType Type{};
  std::string Lan{};
  std::string Title{};
  std::string SortTitle{};
  std::int64_t SortNum = 0;
  std::string OriginalTitle{};
  std::string Overview{};
  std::int8_t Adult = 0;
  std::int64_t Runtime = 0;
  std::string ReleaseDate{};
  std::string ParentGuid{};
  std::string AlternativeTitles{};
  std::string Backdrops{};
  std::int64_t BackdropHeight = 0;
  std::int64_t BackdropWidth = 0;
  std::int8_t BackdropHeightWidthTry = 0;
  std::string Logos{};
  std::string Posters{};
  std::int64_t PosterHeight = 0;
  std::int64_t PosterWidth = 0;
  std::int8_t PosterHeightWidthTry = 0;
  std::string ProductionCountries{};
  std::string ExternalIds{};
  std::string OriginCountry{};
  std::string ContentRatings{};
  std::string FirstAirDate{};
  std::string LastAirDate{};
  std::string AirDate{};
  double VoteAverage = 0;
  std::int64_t VoteCount = 0;
  std::int64_t NumberOfSeasons = 0;
  std::int64_t NumberOfEpisodes = 0;
  std::string Status{};
  std::int64_t SeasonNumber = 0;
  std::int64_t EpisodeNumber = 0;
  std::string StillPath{};
  std::string Keywords{};
  std::string Path{};
  std::int8_t FetchStatus = 0;
  std::int8_t LogicType = 0;
  std::string Dir{};
  std::string Filename{};
  std::string EpisodeImdbId{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// The link of an item to its media library.
struct ItemAncestor {
  std::string ItemGuid{};
  std::string AncestorGuid{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// One folder of the folder view (a query record; no table).
struct FolderConfig {
  std::string Guid{};
  std::string Title{};
  std::string MdbGuid{};
  std::string MdbCategory{};
  std::string Path{};
  std::string Poster{};
  bool IsTopLevel = false;
};

// An item joined with one of its media files (a query record; no table).
struct ItemItemMedia : Item {
  std::string MediaGuid{};
  std::string MediaPath{};
  std::int64_t MediaType = 0;
};

// The directory part of an item's path as the insert and save hook stores
// it: "/vol1/Movies/a.mkv" -> "/vol1/Movies", "/a.mkv" -> "/", "a.mkv" -> ".".
std::string ItemDirOf(std::string_view path);

// Column mappings for the queries and commits of this package. The Item and
// ItemItemMedia mappings carry the hook that derives Dir from Path on insert
// and save (never on updates).
const db::Mapping<Item>& ItemMapping();
const db::Mapping<ItemAncestor>& ItemAncestorMapping();
const db::Mapping<FolderConfig>& FolderConfigMapping();
const db::Mapping<ItemItemMedia>& ItemItemMediaMapping();

}  // namespace zelk::storage
