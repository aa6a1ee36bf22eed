/*
 * Binds the paths of the Jellyfin API to their handlers and puts the required checks in front of
 * each. Two tables, one for the root and one for "/emby", pair a method and path with a Checks
 * value, which ChainOf turns into the ordered list of functions a request passes through. Handlers
 * that need server state are wrapped in lambdas holding a reference to it. Init fills the genre
 * table first and registers the routes after that.
 */
#include "internal/jellyfin/route.h"

#include "internal/jellyfin/controller.h"
#include "internal/jellyfin/middleware.h"
#include "internal/jellyfin/svc/genre_table.h"

namespace zelk::jellyfin {
namespace {

// The checks in front of a route's handler.
enum class Checks { None, Header, Login, HeaderAndLogin };

// One row of a route table. The handler is held by value, so one lambda can appear in several rows
// and in both tables.
struct RouteEntry {
  const char* method;
  const char* path;
  Checks checks;
  httpserver::Handler handler;
};

// Builds the chain in running order, checks first and handler last, since a check that fails ends
// the chain before the handler is reached.
httpserver::HandlerChain ChainOf(Checks checks, httpserver::Handler handler) {
  switch (checks) {
    case Checks::None:
      return {std::move(handler)};
    case Checks::Header:
      // Used for the login route at the root: the client has no token yet, so its header must
      // parse but no token is demanded.
      return {ParseHeader, std::move(handler)};
    case Checks::Login:
      // CheckLogin parses the header itself, so it needs no ParseHeader before it.
      return {CheckLogin, std::move(handler)};
    case Checks::HeaderAndLogin:
      return {ParseHeader, CheckLogin, std::move(handler)};
  }
  // The four cases above all return. A new enumerator without a case would end up here with an
  // empty chain, which lacks even the handler.
  return {};
}

}  // namespace

// The tables are independent, so a route added to one does not appear in the other:
// "/Items/Latest" exists only at the root and "/System/Info" only under "/emby".
void RegisterRoutes(httpserver::Router& router, handler::HandlerState& state) {
  using enum Checks;
  // The lambdas capture `state` by reference, so it must outlive the router's use of them. What
  // they take from it is fetched on each request, not at registration.
  const httpserver::Handler authenticate = [&state](Context& c) {
    users::AuthenticateByName(c, state.Logins(), state.PasswordChecks());
  };
  const httpserver::Handler image = [&state](Context& c) { items::GetImage(c, state); };
  // The two stream handlers differ in how they treat disc images: this one sends an ".iso" file's
  // own bytes, while the one below relays it through the media service.
  const httpserver::Handler stream = [&state](Context& c) { videos::GetStream(c, state.Options().driveStall); };
  const httpserver::Handler streamAny = [&state](Context& c) { videos::GetStreamAny(c, state.Options().driveStall); };
  // Parameter paths stand before literal ones they overlap, such as "/Items/:itemId" before
  // "/Items/Latest", so reaching the literal path depends on how the router ranks the two, not on
  // the order here.
  const RouteEntry root[] = {
      {"POST", "/Users/AuthenticateByName", Header, authenticate},
      {"GET", "/Users/:userId", HeaderAndLogin, users::Get},
      {"GET", "/Users/:userId/Views", HeaderAndLogin, users::GetViews},
      {"GET", "/Users/:userId/GroupingOptions", HeaderAndLogin, users::GetGroupingOptions},
      {"POST", "/Users/:userId/PlayedItems/:mediaGuid", HeaderAndLogin, users::PlayedItems},
      {"DELETE", "/Users/:userId/PlayedItems/:mediaGuid", HeaderAndLogin, users::DeletePlayedItems},
      {"GET", "/Users/:userId/Items", HeaderAndLogin, users::GetItems},
      {"GET", "/Users/:userId/Items/:mediaGuid", HeaderAndLogin, users::GetItemsById},
      {"GET", "/Users/:userId/Items/Latest", HeaderAndLogin, users::GetLatestItems},
      {"GET", "/Users/:userId/Items/Resume", HeaderAndLogin, users::GetResumeItems},
      {"GET", "/UserViews", Login, users::GetViews},
      {"GET", "/UserViews/GroupingOptions", Login, users::GetGroupingOptions},
      {"GET", "/UserItems/Resume", Login, userItems::GetResume},
      {"GET", "/MediaSegments/:mediaGuid", Login, mediaSegments::GetMediaSegments},
      {"GET", "/DisplayPreferences/usersettings", Login, users::GetDispPrefSettings},
      {"GET", "/Items", Login, items::GetItems},
      {"GET", "/Items/:itemId", Login, items::GetItemById},
      {"GET", "/Items/:itemId/Images/:type", Login, image},
      {"GET", "/Items/:itemId/PlaybackInfo", Login, items::GetPlaybackInfo},
      {"POST", "/Items/:itemId/PlaybackInfo", Login, items::GetPlaybackInfo},
      {"GET", "/Items/Latest", Login, items::GetLatest},
      {"GET", "/Library/VirtualFolders", Login, library::GetVirtualFolders},
      {"GET", "/Shows/NextUp", Login, shows::GetNextUp},
      {"GET", "/Shows/:seriesId/Seasons", Login, shows::GetSeasons},
      {"GET", "/Shows/:seriesId/Episodes", Login, shows::GetEpisodes},
      {"GET", "/System/Info/Public", None, system::InfoPublic},
      {"GET", "/Videos/:mediaGuid/stream", Login, stream},
      {"GET", "/Videos/:mediaGuid/stream.:format", Login, streamAny},
      {"GET", "/Videos/:mediaGuid/:itemGuid/Subtitles/:index/:startPositionTicks/:format", Login, videos::GetSubtitle},
      {"POST", "/Sessions/Playing", Login, sessions::Playing},
      {"POST", "/Sessions/Playing/Progress", Login, sessions::PlayingProgress},
      {"POST", "/Sessions/Playing/Stopped", Login, sessions::PlayingStopped},
      {"GET", "/Plugins", Login, system::Plugins},
      {"GET", "/Packages", Login, system::GetPackages},
      {"GET", "/Persons", Login, persons::Get},
  };
  // Every route here sits behind the header parser; the checks named are
  // those after it.
  const RouteEntry emby[] = {
      {"GET", "/Persons", Login, persons::Get},
      {"POST", "/Users/AuthenticateByName", None, authenticate},
      {"GET", "/Users/:userId", Login, users::Get},
      {"GET", "/Users/:userId/Views", Login, users::GetViews},
      {"GET", "/Users/:userId/GroupingOptions", Login, users::GetGroupingOptions},
      {"POST", "/Users/:userId/PlayedItems/:mediaGuid", Login, users::PlayedItems},
      {"DELETE", "/Users/:userId/PlayedItems/:mediaGuid", Login, users::DeletePlayedItems},
      {"GET", "/Users/:userId/Items", Login, users::GetItems},
      {"GET", "/Users/:userId/Items/:mediaGuid", Login, users::GetItemsById},
      {"GET", "/Users/:userId/Items/Latest", Login, users::GetLatestItems},
      {"GET", "/Users/:userId/Items/Resume", Login, users::GetResumeItems},
      {"GET", "/DisplayPreferences/usersettings", Login, users::GetDispPrefSettings},
      {"GET", "/Items/:itemId/Images/:type", Login, image},
      {"GET", "/Items/:itemId/PlaybackInfo", Login, items::GetPlaybackInfo},
      {"POST", "/Items/:itemId/PlaybackInfo", Login, items::GetPlaybackInfo},
      {"GET", "/Library/VirtualFolders", Login, library::GetVirtualFolders},
      {"GET", "/Shows/NextUp", Login, shows::GetNextUp},
      {"GET", "/Shows/:seriesId/Seasons", Login, shows::GetSeasons},
      {"GET", "/Shows/:seriesId/Episodes", Login, shows::GetEpisodes},
      {"GET", "/videos/:mediaGuid/:itemGuid/Subtitles/:index/:startPositionTicks/:format", Login, videos::GetSubtitle},
      {"GET", "/videos/:mediaGuid/stream.:format", Login, streamAny},
      {"POST", "/Sessions/Playing", Login, sessions::Playing},
      {"POST", "/Sessions/Playing/Progress", Login, sessions::PlayingProgress},
      {"POST", "/Sessions/Playing/Stopped", Login, sessions::PlayingStopped},
      {"GET", "/System/Info", None, system::InfoPublic},
  };
  // ChainOf takes the handler by value and moves from its own copy, so the table row stays intact.
  for (const auto& r : root) router.Root().Handle(r.method, r.path, ChainOf(r.checks, r.handler));
  // ParseHeader runs ahead of each row's own chain. "/emby/Users/:userId" marked Login therefore
  // runs ParseHeader, CheckLogin and the handler, the same as HeaderAndLogin at the root. A row
  // marked None still needs a header or token: "/emby/System/Info" answers 400 without either,
  // while "/System/Info/Public" at the root answers anyone.
  const httpserver::Group embyGroup = router.Root().Sub("/emby", {ParseHeader});
  for (const auto& r : emby) embyGroup.Handle(r.method, r.path, ChainOf(r.checks, r.handler));
}

Status Init(httpserver::Engine& engine, handler::HandlerState& state) {
  // Item answers name genres from the table from the first request on.
  svc::Init();
  RegisterRoutes(engine.router, state);
  // Neither step above reports a failure to this function, so the status returned is the success
  // value.
  return {};
}

}  // namespace zelk::jellyfin
