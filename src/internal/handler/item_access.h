// Which catalogue items, folders and media files a user may reach, as every
// handler that takes an item, folder or media guid checks it, and the check
// of a client's sort request.
//
// A user reads a library when the access rule lists it: administrators and
// users with media permission 2 read every library, users with another
// non-zero permission the libraries granted to them, everybody else none.
// An item is readable when it is a readable library or linked to one; a
// folder of the folder view ("fv_" + guid) when its library is readable; a
// media file when its item is readable. Read failures deny. Thread-safe; the
// lists are cached for `cache_minutes` (see mdb::GetUserAccessItemGuid).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/model/model.h"
#include "internal/storage/item.h"
#include "internal/storage/media_file.h"

namespace zelk::handler {

// The libraries the user may read, or with a library guid just that one when
// the user may read it. For administrators and permission 2 a given guid is
// answered without looking it up: never take the answer as proof that the
// library exists.
std::vector<std::string> GetUserAccessItemGuid(const std::string& userGuid, const std::string& libraryGuid);

// The item's library link when that library is readable by the user; none
// for an item without a link (libraries themselves have none) or a library
// the user may not read.
std::optional<storage::ItemAncestor> getUserItemAncestor(const std::string& itemGuid, const std::string& userGuid);

// The guid of the library through which the user reaches `guid`: a catalogue
// item (a library item itself included) or a folder-view id. Fails with -5
// "Permission Error" when the user may not read it, and with -6 "Not Found"
// when there is no such item or folder.
Expected<std::string> requireItemAccess(const std::string& userGuid, const std::string& guid);

// The media file when the user may read its item; -6 "Not Found" for an
// unknown media file, -5 "Permission Error" for one the user may not read.
Expected<storage::ItemMedia> requireMediaAccess(const std::string& userGuid, const std::string& mediaGuid);

// The check a list handler applies before a client's sort reaches a query:
// "sort_column" empty or a column of the catalogue item record, "sort_type"
// empty, "asc" or "desc" in any letter case.
bool checkSortReq(const model::ItemListReq& req);

}  // namespace zelk::handler
