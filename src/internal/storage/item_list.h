// The catalogue's list statement: one filter, made from an item-list request,
// that answers a page of distinct item guids in the requested order and the
// count of the same set. A request's page, served from the orders kept of
// recent lists, is list_pages.h's.
//
// Reads only, and keeps nothing. A failure is logged at error level and
// answers an empty list or 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/storage/db/query.h"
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
                            const model::ItemListReq& req, bool wholeCatalogue, TagLookup lookup = TagLookup::ByTag);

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

// The number of distinct guids the same filter selects, paging ignored.
std::int64_t CountItemguidByCon(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                                const model::ItemListReq& req, bool wholeCatalogue);

}  // namespace zelk::storage
