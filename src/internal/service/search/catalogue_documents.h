// Documents built from the library database: the by-guid builder of the
// index messages and the page builder of a rebuild share one routine, so both
// paths give an item the same document.
#pragma once

#include <optional>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/service/search/document.h"
#include "internal/storage/item.h"

namespace zelk::search {

// An item row (with the columns of storage::SearchItemColumns()) and the type
// its document is filed under.
struct ItemToIndex {
  storage::Item Item{};
  itemtype::ItemType Type{};
};

// The documents of the items that have one, in the items' order. People come
// from the item's own person links; for a show (type TV) from the links of
// its seasons too, which is where a show's cast is stored. Reads the links
// and people of all items at once.
std::vector<ZelkIndex> BuildItemDocuments(const std::vector<ItemToIndex>& items);

// Reads the item of the message and builds its document; none when the item
// is missing or has no document.
std::optional<ZelkIndex> buildIndexByItemGuid(const IndexGuid& msg);

}  // namespace zelk::search
