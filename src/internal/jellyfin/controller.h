// The handlers of the Jellyfin routes, one namespace per resource. Each
// answers plain JSON; a failure is its HTTP status with an empty body.
// Handlers behind the login check find the user with svc::GetUserInfo.
#pragma once

#include <chrono>

#include "infra/httpserver/context.h"
#include "internal/handler/state.h"

namespace zelk::jellyfin {

using httpserver::Context;

namespace users {
// Logins go through `logins`, the process's login throttle, and check their
// passwords in a place of `checks`.
void AuthenticateByName(Context& c, handler::LoginThrottle& logins, handler::PasswordGate& checks);
void Get(Context& c);
void GetViews(Context& c);
void GetGroupingOptions(Context& c);
void GetDispPrefSettings(Context& c);
void PlayedItems(Context& c);
void DeletePlayedItems(Context& c);
void GetItems(Context& c);
void GetItemsById(Context& c);
void GetLatestItems(Context& c);
void GetResumeItems(Context& c);
}  // namespace users

namespace userItems {
void GetResume(Context& c);
}  // namespace userItems

namespace mediaSegments {
void GetMediaSegments(Context& c);
}  // namespace mediaSegments

namespace items {
void GetItems(Context& c);
void GetItemById(Context& c);
void GetImage(Context& c, handler::HandlerState& state);
void GetPlaybackInfo(Context& c);
void GetLatest(Context& c);
}  // namespace items

namespace library {
void GetVirtualFolders(Context& c);
}  // namespace library

namespace shows {
void GetNextUp(Context& c);
void GetSeasons(Context& c);
void GetEpisodes(Context& c);
}  // namespace shows

namespace system {
void InfoPublic(Context& c);
void Plugins(Context& c);
void GetPackages(Context& c);
}  // namespace system

namespace videos {
// A cloud drive that sends nothing for `driveStall` is given up.
void GetStream(Context& c, std::chrono::seconds driveStall);
void GetStreamAny(Context& c, std::chrono::seconds driveStall);
void GetSubtitle(Context& c);
}  // namespace videos

namespace sessions {
void Playing(Context& c);
void PlayingProgress(Context& c);
void PlayingStopped(Context& c);
}  // namespace sessions

namespace persons {
void Get(Context& c);
}  // namespace persons

}  // namespace zelk::jellyfin
