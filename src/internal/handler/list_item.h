// The browsing lists of the apps: the filtered, sorted and paged item list
// of a library, a folder or the whole catalogue, the continue-watching row,
// and the two folder-view listings of "Others" libraries.
#pragma once

#include <string>

#include "internal/model/item_info.h"
#include "internal/model/model.h"

namespace zelk::handler {

// The item list of req.UserGuid: {"total": 0, "list": []} when the user
// reads no library, the library or folder is unknown or not readable, or
// nothing matches (a page past the end included); otherwise a FileViewRes.
// The children of a folder item are answered whole, folders first, in
// natural order of their titles. -1 for a sort the catalogue cannot take.
model::Result GetItemList(const model::ItemListReq& req);

// The continue-watching row: per library and title the user's newest
// unfinished record, newest first ([] when none). A record whose video
// stream no longer belongs to its media file is pointed at the file's
// current video stream, in the answer and in the stored record.
model::Result GetPlayList(const std::string& userGuid);

// The folder view of a library for administrators: removed and black-listed
// entries included. The folder view's own errors are answered as they are.
model::Result GetFileViewListAdmin(const std::string& mdbGuid, const std::string& fvGuid);
// The folder view for a user: -6 unless the library exists with category
// "Others", -16 when the user may not read it.
model::Result GetFileViewList(const std::string& userGuid, const std::string& mdbGuid, const std::string& fvGuid);

}  // namespace zelk::handler
