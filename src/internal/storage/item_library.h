// Library links (table item_ancestor): every catalogue item below a library is
// tied to it by one row; library items have none. And the folder items of the
// folder view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/item.h"
#include "internal/storage/storage.h"

namespace zelk::storage {

// One multi-row insert under the write lock (all rows or none); an empty
// list writes nothing.
Status CreateItemAncestors(const std::vector<ItemAncestor>& links);
// Deletes every link of the item, under the write lock.
Status DelItemAncestor(const std::string& itemGuid);

// The item's link to one of the libraries (item_guid and ancestor_guid read);
// none when there is none, on failure, and for an empty library list.
std::optional<ItemAncestor> GetItemAncestor(const std::string& itemGuid, const std::vector<std::string>& libraryGuids);
std::optional<ItemAncestor> GetItemAncestorByItemGuid(const std::string& itemGuid);
// The library of the item that media file `mediaGuid` belongs to (its first
// link, as GetItemAncestorByItemGuid answers it); none without one and on
// failure.
std::optional<std::string> GetLibraryOfMedia(const std::string& mediaGuid);
// The library's links, unordered. With a limit record: always paged (a page
// size of 0 gives no rows) and its columns, when given, read instead of
// item_guid and ancestor_guid. None on failure.
std::optional<std::vector<ItemAncestor>> GetItemAncestorsByAncestorGuid(const std::string& libraryGuid,
                                                                        const SqlLimitReq* limit = nullptr);
// Guids of the library's items of the types; paged when a record with a page
// size above 0 is given. Links whose item row is missing are skipped. None on
// failure.
std::optional<std::vector<std::string>> GetItemGuidsByAncestorGuid(const std::string& libraryGuid,
                                                                   const std::vector<itemtype::ItemType>& types,
                                                                   const SqlLimitReq* limit = nullptr);
// 0 on failure (logged).
std::int64_t CountItemAncestorsByAncestorGuid(const std::string& libraryGuid);

namespace folderConfigDao {
// Stores one folder item of the folder view and its library link in one
// transaction: type "Directory", the path cleaned, logic_type 1 for the
// top-level folder of a library of category "Others", else 2.
Status AddFolderConfig(const std::string& guid, const std::string& title, const std::string& libraryGuid,
                       const std::string& libraryCategory, const std::string& path, const std::string& posters,
                       bool isTopLevel);
}  // namespace folderConfigDao

}  // namespace zelk::storage
