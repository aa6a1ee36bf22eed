// The media libraries one user sees, for the library overview and the
// library views of the clients. Thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/cache/mdb/mdb.h"
#include "internal/service/stream/stream.h"

namespace zelk::service::user {

// The libraries the user may access, lowest sort number first, each with up
// to four posters and, when it has settings, its category and view type.
// -10 (and no libraries) while the system is not set up. A non-empty list is
// kept 5 minutes per user; an empty one is not kept, so a library granted
// later shows at once.
std::pair<std::vector<mdbcache::MediaDbInfo>, stream::Outcome> GetMediaDBList(const std::string& userGuid);

}  // namespace zelk::service::user
