#pragma once

#include <string>

#include "internal/model/text_enum.h"

namespace zelk::itemcol {

struct ItemColTag {};
using ItemCol = model::TextEnum<ItemColTag>;

// The item id columns, for reads that need nothing else.
inline std::string ItemIdCols() { return "guid,imdb_id,zelk_id,tmdb_id,parent_guid"; }

}  // namespace zelk::itemcol
