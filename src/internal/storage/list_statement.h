// Package-private: a list's statement unpaged, in its order, and what it
// sorts by, for the page policy (list_pages.h) to read, keep and place into.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/storage/db/order_compare.h"
#include "internal/storage/db/query.h"
#include "internal/storage/storage.h"
#include "internal/storage/tag.h"

namespace zelk::storage {

// A term of a list's sort: a column of the item's own row (or whether the
// item is a folder, from its type), how its text compares, and its
// direction.
struct SortTerm {
  std::string sql;     // as the ORDER BY names it
  std::string column;  // what is read to compare it: "item.<column>"
  db::Collation collation = db::Collation::Binary;
  bool desc = false;
  bool foldersFirst = false;  // 0 for a folder, 1 for anything else
};

// A list's statement, unpaged, and what it sorts by: the guid last, so that
// the order is total (titles that tie keep one order between a whole read and
// a page, and a title can be placed among the others by its keys alone).
struct OrderedList {
  db::Select select;
  std::vector<SortTerm> sort;  // empty for an order given as text
  // The same distinct guids in no order, with tag filters looked up by item:
  // asked which of a few items are members, SQLite starts from those items
  // and reads only their rows. It refers to the arguments OrderedGuids was
  // given: call it only while they live.
  std::function<db::Select()> fewItems;
};

// The list's distinct guids in order, unpaged.
OrderedList OrderedGuids(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                         const model::ItemListReq& req, const SqlLimitReq& limit, bool wholeCatalogue);

}  // namespace zelk::storage
