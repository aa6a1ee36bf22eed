// The web playlist relay routes.
#include "internal/handler/middleware.h"
#include "internal/handler/wp_relay.h"
#include "internal/web/route.h"

namespace zelk::web {

void wpRoute(const httpserver::Group& v) {
  httpserver::Group wp = v.Sub("/api/v1/wp", {handler::CheckLoginWithStaticRes});
  wp.GET("/download", {handler::WpDownload});
  wp.GET("/m3u8", {handler::WpM3U8});
}

}  // namespace zelk::web
