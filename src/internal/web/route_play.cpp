// The play routes: the play decision, play links, progress and watched
// marks, stream lists and the media-service pass-through.
#include "infra/middleware/sign.h"
#include "internal/handler/middleware.h"
#include "internal/handler/play.h"
#include "internal/handler/request.h"
#include "internal/handler/sys_cleaner.h"
#include "internal/web/route.h"

namespace zelk::web {
namespace {

// A route that decodes the play request and answers `op`'s result.
httpserver::Handler PlayReq(model::Result (*op)(const model::ItemPlayReq&)) {
  // Only the function pointer is captured. Operations that need the context itself, such as
  // PlayItem, don't fit this signature and are registered directly as handlers.
  return [op](httpserver::Context& c) { handler::handlePlayReq(c, op); };
}

}  // namespace

// One path serves both marks: POST sets watched and DELETE takes it back, with the same request
// body decoded for each.
void RegisterItemWatchedRoutes(const httpserver::Group& v) {
  httpserver::Group item = v.Sub("/api/v1/item", {middleware::ValidateFrontendSign, handler::CheckLogin});
  item.POST("/watched", {PlayReq(&handler::WatchedItem)});
  item.DELETE("/watched", {PlayReq(&handler::CancelWatchedItem)});
}

void RegisterPlayRoutes(const httpserver::Group& v) {
  // The group asks only for a login, because recording progress must work unsigned. The other
  // routes name the signature check themselves, and it has to stand before the handler to have an
  // effect; a new route without it is open to unsigned calls.
  httpserver::Group play = v.Sub("/api/v1/play", {handler::CheckLogin});
  // Players report progress every few seconds without signing.
  play.POST("/record", {PlayReq(&handler::PlayRecord)});
  play.DELETE("/record", {middleware::ValidateFrontendSign, PlayReq(&handler::SetPlayRecordUnVisible)});
  play.POST("/info", {middleware::ValidateFrontendSign, PlayReq(&handler::GetPlayInfo)});
  play.POST("/play", {middleware::ValidateFrontendSign, handler::PlayItem});
  play.POST("/quit", {middleware::ValidateFrontendSign, PlayReq(&handler::PlayQuit)});
  play.POST("/query", {middleware::ValidateFrontendSign, PlayReq(&handler::QueryMedia)});
  play.POST("/quality", {middleware::ValidateFrontendSign, PlayReq(&handler::GetMediaQuality)});
  play.POST("/setConfigByItem", {middleware::ValidateFrontendSign, handler::SetConfigByItem});
}

void RegisterStreamRoutes(const httpserver::Group& v, handler::HandlerState& state) {
  // The order matters: DelayCleaning comes last, so a request turned down for its signature or
  // login doesn't get to put off the cleaning.
  httpserver::Group stream = v.Sub("/api/v1/stream", {middleware::ValidateFrontendSign, handler::CheckLogin,
                                                      handler::DelayCleaning(state.Cleaner())});
  stream.GET("/list/:guid", {handler::StreamList});
  // The empty path is the group's own address, /api/v1/stream below the parent's prefix.
  stream.POST("", {handler::StreamSingle});
}

void RegisterMediaProxyRoute(const httpserver::Group& v) {
  httpserver::Group media = v.Sub("/api/v1/media", {handler::CheckLogin});
  // Login is the only check in front of the pass-through; no signature is asked for.
  media.POST("/p", {handler::ProxyToMediaSrv});
}

}  // namespace zelk::web
