// The pages behind a list entry: an item's detail, a show's seasons, a
// season's episodes, the media files of an item or folder, people and
// credits, and the user's favourites.
//
// Every operation answers the `Result` envelope and acts for the given user:
// an item, folder or media file of a library the user may not read is
// refused with -5 "Permission Error" (see item_access.h), and lists only ever
// hold items of readable libraries. Thread-safe; no state of its own.
#pragma once

#include <cstdint>
#include <string>

#include "internal/model/model.h"

namespace zelk::handler {

// -6 for an unknown item, -5 when its library is not readable.
model::Result GetItemDetail(const std::string& itemGuid, const std::string& userGuid);
// Seasons by number with -1 last; "data" null for a show without seasons.
model::Result GetSeasonList(const std::string& showGuid, const std::string& userGuid);
// Episodes by number with -1 last, an unnumbered one titled by its file
// name; "data" null for a season without episodes.
model::Result GetEpisodeList(const std::string& seasonGuid, const std::string& userGuid);
// The media files of an item and of its children and grandchildren, newest
// first, or of everything below a folder-view folder ("fv_" + guid): -1 for a
// folder id that does not resolve, -6 when its files cannot be listed.
model::Result GetItemMediaFileList(const std::string& guid, const std::string& userGuid);

// The child the play decision would start a season ("episode_number",
// "Episode") or folder ("create_time", "Video") with, or "".
std::string PlayStartChildGuid(const std::string& userGuid, const std::string& parentGuid,
                               const std::string& sortColumn, const std::string& childType);

// Marks a catalogue item (by its guid) or a person (by its guid, stored under
// its zelk id) as the user's favourite: "data" true when added, false when
// it was marked already. -6 when neither exists.
model::Result AddFavoriteItem(const std::string& userGuid, const std::string& itemGuid);
// Removes the mark (of the person's zelk id too); "data" true.
model::Result DelFavoriteItem(const std::string& userGuid, const std::string& itemGuid);
// The user's favourites per kind: {"movieCount", "tvCount", "epiCount",
// "personCount"}.
model::Result FavoriteSum(const std::string& userGuid);
// A page of the user's favourites in readable libraries, people after items.
model::Result GetFavoriteList(const model::ItemListReq& req);

// A person's detail; -6 for an unknown person. The language is not used.
model::Result GetPersonDetail(const std::string& personGuid, const std::string& lan, const std::string& userGuid);
// A page of the credits of req.ItemGuid in credit order, "total" the number
// of distinct people.
model::Result GetCreditList(const model::ItemListReq& req);
// A page of the titles credited to req.PersonGuid (optionally with req.Job)
// in readable libraries.
model::Result GetPersonItemList(const model::ItemListReq& req);

}  // namespace zelk::handler
