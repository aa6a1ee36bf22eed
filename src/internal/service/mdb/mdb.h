// The library access rule (which libraries a user may see) and the pick of a
// library's posters. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace zelk::mdb {

// The process-cache key of a user's access list: "user-access-item", the
// user guid and the library guid joined by "-" (ends in "-" without a
// library).
std::string UserAccessKey(const std::string& userGuid, const std::string& libraryGuid);

// The libraries the user may see, or only `libraryGuid` when one is given:
// administrators and users with media permission 2 see every library (a given
// guid is answered as it is); other users with a non-zero permission see their
// granted libraries; everyone else, and an unknown user, none. Cached
// `cache_minutes` minutes, empty lists included; read failures give an empty
// or partial list.
std::vector<std::string> GetUserAccessItemGuid(const std::string& userGuid, const std::string& libraryGuid);

// Forgets every cached access list of the user, whatever the library: called
// when the user's rights or a library's grants change, so a revoked grant
// takes effect at once.
void DelUserAccessCache(const std::string& userGuid);

// Up to 4 poster paths of the library's newest titles whose image files exist,
// newest first.
std::vector<std::string> GetMediaDBPosters(const std::string& libraryGuid);

}  // namespace zelk::mdb
