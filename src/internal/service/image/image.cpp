/*
 * Looks up an item's poster path with a query limited to the posters column, the one field read
 * here.
 */
#include "internal/service/image/image.h"

#include "internal/storage/item_lookup.h"
#include "internal/storage/storage.h"

namespace zelk::image {

std::string GetPosterFilePath(const std::string& guid) {
  storage::SqlLimitReq columns;
  columns.Columns = {"posters"};
  auto item = storage::GetItemColumns(guid, &columns);
  return item ? item->Posters : std::string();
}

}  // namespace zelk::image
