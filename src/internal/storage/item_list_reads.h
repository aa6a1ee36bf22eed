// Reads that fill in a page of list entries at once: one query per page
// instead of one per entry.
//
// Reads only, thread-safe. A failure is logged at error level and answers an
// empty result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/storage/item.h"
#include "internal/storage/storage.h"

namespace zelk::storage {

// A page entry's row with what the page shows beside it.
struct ListPageRow {
  Item Row;
  // The duration GetNewestVideoDurationOfItems answers for the item; 0
  // without a video stream.
  std::int64_t NewestVideoDuration = 0;
  // The item's resolution tags, in no particular order.
  std::vector<std::string> Tags;
  // The link GetFirstLibraryOfItems answers for the item among the libraries
  // asked for; empty without one, or when none were asked for.
  std::string FirstLibrary;
};

// The rows of `itemGuids` (in no particular order; a guid without a row is
// absent) with the item columns `columns` names (all without one), each
// with its newest video duration, its resolution tags and, when
// `libraryGuids` is not empty, its first link to one of them: one statement
// instead of a read of the rows and one of each of the others, each walking
// the page again.
std::vector<ListPageRow> GetListPageRows(const std::vector<std::string>& itemGuids, const SqlLimitReq& columns,
                                         const std::vector<std::string>& libraryGuids = {});
// The statement GetListPageRows reads, for measuring it against SQLite
// itself: bound to the libraries (withLibrary) and the guids, as JSON arrays.
db::Statement ListPageStatement(const SqlLimitReq& columns, bool withLibrary);
// Appends the tags of that statement's "page_tags" column to `tags`.
void AppendPageTags(std::string_view joined, std::vector<std::string>& tags);

// Per item of `itemGuids`: the library link GetItemAncestor(item,
// libraryGuids) answers, the first of the item's links to those libraries.
// Items without one are absent.
std::unordered_map<std::string, std::string> GetFirstLibraryOfItems(const std::vector<std::string>& itemGuids,
                                                                    const std::vector<std::string>& libraryGuids);

// Per item of `itemGuids`: the duration of the newest video stream of its
// media files, as GetMediaStreamByItemGuidAndType(item, {"video"}) sorted by
// create_time descending answers it first. Items without one are absent.
std::unordered_map<std::string, std::int64_t> GetNewestVideoDurationOfItems(const std::vector<std::string>& itemGuids);

// Per show of `showGuids`: its seasons in the order the one-show read
// GetItemListByParentAndType(show, Season, {}) meets them, with guid,
// parent_guid, season_number and the air dates filled. Shows without seasons
// are absent.
std::unordered_map<std::string, std::vector<Item>> GetSeasonsOfShows(const std::vector<std::string>& showGuids);

// Per parent of `parentGuids`: the number of its children of `type`, as
// CountItemListByParentAndType counts them. Parents without one are absent.
std::unordered_map<std::string, std::int64_t> CountChildrenOfType(const std::vector<std::string>& parentGuids,
                                                                  const itemtype::ItemType& type);

}  // namespace zelk::storage
