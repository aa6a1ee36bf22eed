// The search-index rebuild's filter of items: by external ids, types and
// libraries, read page by page in the table's stored order.
//
// Reads only. A failure is logged at error level and answers an empty list
// or 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/db/query.h"
#include "internal/storage/item.h"
#include "internal/storage/storage.h"

namespace zelk::storage {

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
