// The catalogue's list builder: one filter, made from an item-list request,
// that answers a page of distinct item guids in the requested order and the
// count of the same set; and a simpler filter by external ids, types and
// libraries that the search-index rebuild reads page by page.
//
// Reads only; the list orders GetItemguidPageByCon keeps are its only state. A failure is logged at error
// level and answers an empty list or 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/model/model.h"
#include "internal/storage/db/query.h"
#include "internal/storage/item.h"
#include "internal/storage/storage.h"
#include "internal/storage/tag.h"

namespace zelk::storage {

// The shared filter of the list and its count, and whether its order puts
// folders first (the unfiltered whole-catalogue list does).
struct ItemListQuery {
  db::Select select;
  bool foldersFirst = false;
};

// How a list's tag filters find their rows: from the tag's items, for a
// whole list (the planner may start there), or through each item's own tags,
// for a few items named otherwise (a genre's thousands are not read for them).
enum class TagLookup { ByTag, ByItem };

// `libraryGuids`: the libraries the user may see (empty matches nothing).
// `tags`: one entry per tag filter of the request; only Tag and Type are read.
// `wholeCatalogue`: the request names neither a library nor a parent.
ItemListQuery makeSqlByConn(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                            const model::ItemListReq& req, bool wholeCatalogue,
                            TagLookup lookup = TagLookup::ByTag);

// One page of distinct guids in order: folders first where the filter asks
// for it (and always with a start folder), then the limit record's sort on a
// plain item column (default "update_time DESC", a missing direction reads
// desc), then the guid, so that titles that tie keep one order. Pages are
// numbered from 1 (0 reads as 1); a page size of 0 or less answers the whole
// list.
std::vector<std::string> GetItemguidListByCon(const std::vector<std::string>& libraryGuids,
                                              const std::vector<ItemTag>& tags, const model::ItemListReq& req,
                                              SqlLimitReq limit, bool wholeCatalogue);
// The statement GetItemguidListByCon reads, for measuring it against SQLite
// itself.
db::Select ItemguidListQuery(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                             const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue);

struct ItemguidPage {
  std::vector<std::string> Guids;
  std::int64_t Total = 0;  // of the whole list
};
// The page GetItemguidListByCon answers and the count CountItemguidByCon
// answers. A list asked again has its whole order read on the worker pool
// and kept (Library::Orders(): within a bound, the least recently used going
// first), so that its later pages are slices of it. After a commit to a table
// its statement reads, the first request that finds the order stale brings
// it up to date from the items the commits changed (those that left taken
// out, those that joined or may have moved placed by the list's sort; a
// player's progress moves none), or leaves the placing to the worker pool
// when it would cost more than reading its page afresh; past
// ListOrders::kMostPlaced such items the order is read whole again. Until an
// order is kept or brought up to date, a page is read at its offset (a deep
// one may wait a little for it), and its total is a kept count or one brought
// up to date from the changed items. Answers are always those of a fresh
// read. Thread-safe.
ItemguidPage GetItemguidPageByCon(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                                  const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue);
// The key the list's kept order, and what was measured of it, go by in
// Library::Orders(): the same for every page of the list.
std::string ItemguidOrderKey(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                             const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue);
// The number of distinct guids the same filter selects, paging ignored.
std::int64_t CountItemguidByCon(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                                const model::ItemListReq& req, bool wholeCatalogue);

struct ItemFilterReq {
  std::string Columns{};  // comma-separated item columns; empty reads all
  std::string ImdbId{};
  std::int64_t TmdbId = 0;
  std::string ZelkId{};
  std::vector<itemtype::ItemType> Types{};
  std::vector<std::string> AncestorGuids{};
};

// The filter: the libraries, imdb id, types, tmdb id (when above 0) and
// zelk id, each only when given. A column of Columns that item does not have
// makes the reads fail (logged, empty answer).
db::Select getSqlByReq(const ItemFilterReq& req);
// Rows in the table's stored order, so that page after page reads every row
// once; paged when a record with a page size above 0 is given.
std::vector<Item> GetItemByReq(const ItemFilterReq& req, const SqlLimitReq* limit = nullptr);
std::int64_t CountItemByReq(const ItemFilterReq& req);

}  // namespace zelk::storage
