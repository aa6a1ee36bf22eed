// The web playlist relay routes.
#include "internal/handler/middleware.h"
#include "internal/handler/wp_relay.h"
#include "internal/web/route.h"

namespace zelk::web {

void wpRoute(const httpserver::Group& v, handler::HandlerState& state) {
  // Both routes sit behind the static-resource check, which refuses with 401.
  httpserver::Group wp = v.Sub("/api/v1/wp", {handler::CheckLoginWithStaticRes(state.UserAgents())});
  // The options are read from the state on each request, so the state must outlive the route.
  wp.GET("/download", {[&state](httpserver::Context& c) { handler::WpDownload(c, state.Options().wp); }});
  wp.GET("/m3u8", {[&state](httpserver::Context& c) { handler::WpM3U8(c, state.Options().wp); }});
}

}  // namespace zelk::web
