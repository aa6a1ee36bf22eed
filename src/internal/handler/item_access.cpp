/*
 * Decides whether a user may reach a catalogue item, folder or media file by tracing it to a
 * library and looking that library up in the user's readable list. requireMediaAccess leads to
 * requireItemAccess, which leads to the library list kept by the mdb service. checkSortReq is
 * separate and vets a client's sort column and direction.
 */
#include "internal/handler/item_access.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/mdb/mdb.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/item.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"

namespace zelk::handler {
namespace {

// A column of the catalogue item record: the table's columns the package
// keeps for its list pages alone are none.
bool IsItemRecordColumn(std::string_view column) {
  const auto& fields = storage::ItemMapping().Fields();
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.column == column; });
}

bool ReadsLibrary(const std::string& userGuid, const std::string& libraryGuid) {
  // The empty guid must be ruled out first: GetUserAccessItemGuid takes it as a request for the
  // whole list, which would count as a yes for anyone who reads some library.
  return !libraryGuid.empty() && !GetUserAccessItemGuid(userGuid, libraryGuid).empty();
}

}  // namespace

std::vector<std::string> GetUserAccessItemGuid(const std::string& userGuid, const std::string& libraryGuid) {
  // One rule and one cache for the handlers and the services alike.
  return mdb::GetUserAccessItemGuid(userGuid, libraryGuid);
}

std::optional<storage::ItemAncestor> getUserItemAncestor(const std::string& itemGuid, const std::string& userGuid) {
  std::optional<storage::ItemAncestor> link = storage::GetItemAncestorByItemGuid(itemGuid);
  if (!link) return std::nullopt;
  // The empty library guid asks for every library the user may read.
  const std::vector<std::string> readable = GetUserAccessItemGuid(userGuid, "");
  if (std::find(readable.begin(), readable.end(), link->AncestorGuid) == readable.end()) return std::nullopt;
  return link;
}

// Existence is settled before permission, so an item that exists but is closed to the user gives
// -5, not -6.
Expected<std::string> requireItemAccess(const std::string& userGuid, const std::string& guid) {
  if (guid.empty() || userGuid.empty()) return Fail(zelkerror::NotFound);
  if (guid.starts_with("fv_")) {
    auto folder = file_view::GetMdbGuidAndPathByFileViewGuid(guid);
    if (!folder) return Fail(zelkerror::NotFound);
    if (!ReadsLibrary(userGuid, folder->first)) return Fail(zelkerror::PermissionError);
    return folder->first;
  }
  // Only these two columns are requested, so rely on no other field of `item` here.
  storage::SqlLimitReq columns{.Columns = {"guid", "type"}};
  std::optional<storage::Item> item = storage::GetItemColumns(guid, &columns);
  if (!item) return Fail(zelkerror::NotFound);
  // A library has no ancestor link, so it is checked by its own guid; going on to the link lookup
  // would refuse it.
  if (item->Type == itemtype::MediaDB) {
    if (!ReadsLibrary(userGuid, guid)) return Fail(zelkerror::PermissionError);
    return guid;
  }
  std::optional<storage::ItemAncestor> link = getUserItemAncestor(guid, userGuid);
  if (!link) return Fail(zelkerror::PermissionError);
  return link->AncestorGuid;
}

Expected<storage::ItemMedia> requireMediaAccess(const std::string& userGuid, const std::string& mediaGuid) {
  if (mediaGuid.empty()) return Fail(zelkerror::NotFound);
  std::optional<storage::ItemMedia> media = storage::GetItemMediaByGuid(mediaGuid);
  if (!media) return Fail(zelkerror::NotFound);
  // Every failure becomes -5, including the -6 for an item that no longer exists.
  auto library = requireItemAccess(userGuid, media->ItemGuid);
  if (!library) {
    // A file whose item is gone belongs to no library anybody may read.
    return Fail(zelkerror::PermissionError);
  }
  return *media;
}

bool checkSortReq(const model::ItemListReq& req) {
  const std::string& column = req.SortColum.Name();
  // The whole text must equal a column name, so "item.title" is refused although "title" may be a
  // column.
  if (!column.empty() && !IsItemRecordColumn(column)) return false;
  std::string type = req.SortType.Name();
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return type.empty() || type == "asc" || type == "desc";
}

}  // namespace zelk::handler
