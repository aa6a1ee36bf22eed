// The item queries of the Jellyfin API for one user: item lists (search,
// person, library or folder), single items, the latest items of a library,
// items to resume, playback information, the libraries as virtual folders,
// people search, seasons and episodes.
//
// Every query keeps to the libraries the user may see, the id-addressed ones
// too: an item of another library answers as an unknown one would (an empty
// list, none, or the not-found error). Catalogue read failures are logged
// below and show as empty lists. The order of a library's top level is kept
// per sort until a commit changes the tables it is read from; the request
// after such a commit reads its page afresh while the order is read again
// in the background, so a change to the catalogue shows at once. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/jellyfin/svc/item_req.h"
#include "internal/jellyfin/svc/items_resp.h"

namespace zelk::svc {

// The item list: search text first, then a person, then a parent, else empty.
// Types named in IncludeItemTypes keep each list to those types (in a
// library, they list those types instead of its top level).
showsResp::NextUp GetByUid(const std::string& userGuid, const req::Items& q);
// One item by catalogue guid (a season too), else by media guid; none when
// unknown, of a type without a mapping or not the user's to see.
std::optional<itemsResp::Item> GetByUidAndItemId(const std::string& userGuid, const std::string& id);
// The newest titles of a library (20 when Limit is 0); the error of the
// server id read.
Expected<std::vector<itemsResp::Item>> GetLatestItems(const std::string& userGuid, const req::Latest& q);
itemsResp::Resume GetResumeItems(const std::string& userGuid, const req::Resume& q);
// Prepares the media file for play (it may be probed, waiting up to 25 s)
// and answers its media source; the preparation's error (-6 for an unknown
// file or one the user may not see).
Expected<itemsResp::PlaybackInfo> GetPlaybackInfo(const std::string& userGuid, const std::string& mediaGuid);
Expected<std::vector<libraryResp::VirtualFolder>> GetVirtualFolders(const std::string& userGuid);
showsResp::Persons GetPersons(const std::string& userGuid, const req::Persons& q);
// Seasons of the series by number, season -1 last. None when the series is
// unknown or not the user's to see.
std::optional<showsResp::NextUp> GetSeasons(const std::string& userGuid, const std::string& seriesGuid);
// Episodes of q.SeasonId; without one, every episode of the series in
// season and then episode order. None when the series or the season is
// unknown or not the user's to see.
std::optional<showsResp::NextUp> GetEpisodes(const std::string& userGuid, const std::string& seriesGuid,
                                             const req::NextUp& q);

// Forgets the kept orders of the libraries' first layers (lists read the
// catalogue afresh), after waiting for a background read of one to end; for
// tests. That read leases a library
// connection: never call this while holding one.
void ClearListOrderCache();
// Waits until no background read of a kept order is running.
void WaitListOrderRefreshes();

}  // namespace zelk::svc
