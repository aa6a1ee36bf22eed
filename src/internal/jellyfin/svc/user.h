// The current user's own records: who they are, the libraries they may open
// (as views), how to group them and how to show lists. Every answer is for
// the user the login check stored, whatever user id the path names.
#pragma once

#include <chrono>
#include <string>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/handler/user_info.h"
#include "internal/jellyfin/svc/records.h"

namespace zelk::svc {
namespace user {

// The "Info" record of the caller; fails without a user or a server id.
Expected<Json> Get(const httpserver::Context& c);
// {"Items": [ViewItem...] or null, "TotalRecordCount", "StartIndex": 0}
// over the caller's visible libraries; fails without a user, a server id or
// the library list (the system not set up).
Expected<Json> GetViews(const httpserver::Context& c);
// [{"Name", "Id"}...] over the same libraries; [] when there is none.
Expected<Json> GetGroupingOptions(const httpserver::Context& c);

}  // namespace user

Json buildUserInfoResp(const handler::UserInfo& user, const std::string& serverId);
// One library as a view. Its tags change every 5 minutes of `now`, so
// clients fetch the library's picture again now and then.
Json buildViewItem(const mdbcache::MediaDbInfo& library, const std::string& serverId,
                   std::chrono::system_clock::time_point now);

// The fixed display preferences ("Settings").
Json DisplayPreferencesJson();

}  // namespace zelk::svc
