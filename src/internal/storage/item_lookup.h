// Point lookups and small lists over the catalogue items (table item): by
// guid, title, path, file hash or external id, children of a parent, a
// library's newest posters and last change, the episodes or videos under a
// folder.
//
// Single-row lookups answer none for a missing row and on failure alike; when
// several rows match, the smallest guid wins. Lists log their failure at error
// level and answer what they read; the three id-only lists answer none on
// failure. Everything here only reads and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/item.h"
#include "internal/storage/media_file.h"
#include "internal/storage/storage.h"

namespace zelk::storage {

// An episode or video with the path of one of its media files.
struct EpisodeScrapeLike {
  std::string Guid{};
  itemtype::ItemType Type{};
  std::string ZelkId{};
  std::int64_t SeasonNumber = 0;
  std::int64_t EpisodeNumber = 0;
  std::string ParentGuid{};
  std::string MediaPath{};
};

// ---- single rows ---------------------------------------------------------------

std::optional<Item> GetItem(const std::string& guid);
// The limit record's columns (all without a record or when it names none).
std::optional<Item> GetItemColumns(const std::string& guid, const SqlLimitReq* limit = nullptr);
// guid and parent_guid of an item of the library with a media file of that
// hash in the language. With a folder only a Video whose own folder it is;
// without one, never a Video.
std::optional<Item> GetItemByFileHash(const std::string& fileHash, const std::string& lan,
                                      const std::string& libraryGuid, const std::string& dir);
// The media rows of the library's items that carry that file hash, by path,
// after the rows its scans keep (kept_media.h) with that hash, whose path is
// left empty: they stand on no disk. With a language, only rows of items in
// it; without `plainVideos`, never a row of a Video. Empty when none or on
// failure (logged).
std::vector<ItemMedia> ListMediaByFileHash(const std::string& fileHash, const std::string& libraryGuid,
                                           const std::string& lan, bool plainVideos);

// The id lookups read guid, imdb_id, zelk_id, tmdb_id and parent_guid.
std::optional<Item> GetItemByZelkId(const std::string& zelkId, const itemtype::ItemType& type, const std::string& lan,
                                    const std::string& libraryGuid);
// The type is not compared: a series answers for a movie with the same id.
std::optional<Item> GetItemByImdbId(const std::string& imdbId, const itemtype::ItemType& type, const std::string& lan,
                                    const std::string& libraryGuid);
// The language is not compared; the text id is compared as a number.
std::optional<Item> GetItemByTmdbId(const std::string& tmdbId, const itemtype::ItemType& type, const std::string& lan,
                                    const std::string& libraryGuid);
// Source "imdb_id", "tmdb_id" or "zelk_id" picks the lookup; any other is none.
std::optional<Item> GetItemBySourceId(const std::string& sourceId, const std::string& source, const std::string& lan,
                                      const std::string& libraryGuid, const itemtype::ItemType& type);
// The language is not compared.
std::optional<Item> GetItemByZelkIdAndSeasonNumber(const std::string& zelkId, std::int64_t season,
                                                   const itemtype::ItemType& type, const std::string& lan,
                                                   const std::string& libraryGuid);
// These three read guid and parent_guid.
std::optional<Item> GetItemByZelkIdAndSeasonEpisodeNumber(const std::string& zelkId, std::int64_t season,
                                                          std::int64_t episode, const itemtype::ItemType& type,
                                                          const std::string& lan, const std::string& libraryGuid);
std::optional<Item> GetItemByImdbIdAndSeasonEpisodeNumber(const std::string& imdbId, std::int64_t season,
                                                          std::int64_t episode, const itemtype::ItemType& type,
                                                          const std::string& lan, const std::string& libraryGuid);
std::optional<Item> GetItemByTmdbIdAndSeasonEpisodeNumber(const std::string& tmdbId, std::int64_t season,
                                                          std::int64_t episode, const itemtype::ItemType& type,
                                                          const std::string& lan, const std::string& libraryGuid);
// guid, parent_guid and type of a title (logic_type 0) of the library at the path.
std::optional<Item> GetItemByPathAndType(const std::string& path, const itemtype::ItemType& type,
                                         const std::string& libraryGuid);
// Letter case of the title is ignored; an empty type compares no type.
std::optional<Item> GetItemByTitle(const std::string& title, const std::string& type = "");
// guid and update_time of the library's most recently updated item.
std::optional<Item> GetLastItemByAncestor(const std::string& libraryGuid);
// The item's parent and that parent's parent; none where there is none.
std::pair<std::optional<Item>, std::optional<Item>> GetParentAndGrandParentItemByItem(const Item* item);

// ---- lists ------------------------------------------------------------------------

// Unordered: callers put the rows into their own guid order. With columns
// named, only those are read.
std::vector<Item> GetItemListByGuidList(const std::vector<std::string>& guids, const SqlLimitReq* limit = nullptr);
// Items of the list linked to one of the libraries; the record's columns.
std::vector<Item> GetItemListByGuidsListAndAncestor(const std::vector<std::string>& libraryGuids,
                                                    const std::vector<std::string>& guids, SqlLimitReq limit);
// An item and the first library it is linked to among some.
struct ItemInLibrary {
  Item Row;
  std::string Library;
  // The duration GetNewestVideoDurationOfItems answers for the item; 0
  // without a video stream.
  std::int64_t NewestVideoDuration = 0;
};
// Each item of the list linked to one of the libraries, once, with the first
// of them it was linked to; only the columns a list entry shows (guid, lan,
// ids but the TMDB one, title, type, poster and its size and size tries,
// runtime, parent, overview, rating, dates, numbers and status, and the
// newest video's duration) are read.
// Unordered.
std::vector<ItemInLibrary> GetItemEntriesInLibraries(const std::vector<std::string>& guids,
                                                     const std::vector<std::string>& libraryGuids);
// Ordered by the record's order when it has an order text or a sort column.
std::vector<Item> GetItemListByParentAndType(const std::string& parentGuid, const itemtype::ItemType& type,
                                             SqlLimitReq limit);
// Ordered by the record's order only when it has a sort column.
std::vector<Item> GetItemListByParent(const std::string& parentGuid, SqlLimitReq limit);
std::vector<std::string> GetItemGuidByParentGuid(const std::string& parentGuid);
// At most 10 items of the type whose own folder is `dir`, optionally leaving
// one out; guid, parent_guid, type and path.
std::vector<Item> GetItemListByDirAndType(const std::string& dir, const itemtype::ItemType& type,
                                          const std::string& libraryGuid, const std::string& excludeGuid = "");
// guid and posters of up to 10 movies, series and videos with a poster,
// most recently updated first.
std::vector<Item> GetItemPostersByAncestor(const std::string& libraryGuid);
// Items of the types with a media file at `folder` or below it (whole path
// components, case-sensitive), newest first; one row per media file.
std::vector<EpisodeScrapeLike> GetEpisodeOrVideoByPathPrefix(const std::string& folder, const std::string& libraryGuid,
                                                             const std::vector<itemtype::ItemType>& types);
// Items of the types with a media file whose path begins with the bytes of
// `start` (a path cut anywhere, also inside a name: "/tv/Show/Season"),
// compared literally and case-sensitively; newest first, one row per media
// file. Empty for an empty `start`.
std::vector<EpisodeScrapeLike> GetEpisodeOrVideoByPathStart(const std::string& start, const std::string& libraryGuid,
                                                            const std::vector<itemtype::ItemType>& types);
// guids of at most `limit` items sharing the id; none on failure.
std::optional<std::vector<Item>> GetItemByZelkIdOnly(const std::string& zelkId, std::int64_t limit);
std::optional<std::vector<Item>> GetItemByZelkIdSeasonEpisodeNumberOnly(const std::string& zelkId, std::int64_t season,
                                                                        std::int64_t episode, std::int64_t limit);
std::optional<std::vector<Item>> GetItemByZelkIdSeasonOnly(const std::string& zelkId, std::int64_t season,
                                                           std::int64_t limit);
// 0 on failure.
std::int64_t CountItemListByParentAndType(const std::string& parentGuid, const itemtype::ItemType& type);

}  // namespace zelk::storage
