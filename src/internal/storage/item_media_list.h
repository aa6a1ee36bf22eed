// Catalogue items joined with their media files (item x item_media), one row
// per (item, media file) and one row with empty media fields for an item
// without a file. Totals count joined rows, so they agree with the rows
// returned. Reads only; no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/item.h"
#include "internal/storage/storage.h"

namespace zelk::storage::itemDao {

struct ItemItemMediaPage {
  std::vector<ItemItemMedia> Rows;
  std::int64_t Total = 0;
};

// The top level of a library: movies, series, loose videos and directories
// that are not folder-view folders. `limit.Page` is a row offset (a start
// index), not a page number; `limit.PageSize` rows are read (0 reads none but
// still counts), in the record's order, in one read with the count.
ItemItemMediaPage GetFirstLayerGuidsByMdbGuid(const std::string& mdbGuid, SqlLimitReq limit);
// A row's keys: its item and its media file (empty for an item without one).
struct ItemMediaKey {
  std::string ItemGuid;
  std::string MediaGuid;
};
// The same rows, all of them, in the same order, as keys only (a few bytes a
// row): for callers that keep the order of a large library and read pages by
// guid. Empty on a failed read (logged).
std::vector<ItemMediaKey> GetFirstLayerKeys(const std::string& mdbGuid, SqlLimitReq limit);
// The first layer's version in that order: the number of the last commit to
// the tables its statement reads. While it stays the same, no commit has
// changed the layer's rows or their order; a commit counts before its rows
// can be seen. 0 while no library is open.
std::uint64_t FirstLayerVersion(const std::string& mdbGuid, SqlLimitReq limit);
// The keys with the version they are current at, taken before the read; no
// version when a commit to those tables was under way, which the read may or
// may not see (such an order is not to be kept). None on a failed read
// (logged).
struct FirstLayerOrder {
  std::vector<ItemMediaKey> Keys;
  std::optional<std::uint64_t> Version;
};
std::optional<FirstLayerOrder> ReadFirstLayerOrder(const std::string& mdbGuid, SqlLimitReq limit);
// Every item of the type in the library, newest item first and, within an
// item, newest file first; `limit` rows from row `offset` (a limit of 0 gives
// an empty page with the full total).
ItemItemMediaPage GetMdbAllIIMByMdbGuidAndType(const std::string& mdbGuid, const itemtype::ItemType& type,
                                               std::int64_t offset, std::int64_t limit);
// The same for items of any of the types.
ItemItemMediaPage GetMdbAllIIMByMdbGuidAndTypes(const std::string& mdbGuid,
                                                const std::vector<itemtype::ItemType>& types, std::int64_t offset,
                                                std::int64_t limit);
// The children of a season by episode number; limit and offset apply only
// when above 0.
std::vector<ItemItemMedia> GetItemItemMediasBySeasonGuid(const std::string& parentGuid, std::int64_t offset,
                                                         std::int64_t limit);
// The item of one media file; a record with an empty Guid when none matches.
ItemItemMedia GetItemItemMediaByMediaGuid(const std::string& mediaGuid);
// The items of the media files in one read, in no particular order; an
// unknown guid has no row.
std::vector<ItemItemMedia> GetItemItemMediaByMediaGuids(const std::vector<std::string>& mediaGuids);
// The items of the list, newest first. With a record: its page (numbers from
// 1; a page size of 0 gives an empty page); the total is the same on every page.
ItemItemMediaPage GetItemItemMediaByItemGuids(const std::vector<std::string>& itemGuids,
                                              const SqlLimitReq* limit = nullptr);
// The same rows with only what an item list shows read (keys, type, titles,
// overview, dates, runtime, rating, season and episode numbers, paths,
// posters and backdrops, the file's guid, path and type; the rest stay zero),
// uncounted and in no particular order: for callers that keep the order of
// their own.
std::vector<ItemItemMedia> GetItemItemMediaSummariesByItemGuids(const std::vector<std::string>& itemGuids);

}  // namespace zelk::storage::itemDao
