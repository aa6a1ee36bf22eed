// The subtitle routes.
#include "infra/middleware/sign.h"
#include "internal/handler/middleware.h"
#include "internal/handler/subtitle_api.h"
#include "internal/web/route.h"

namespace zelk::web {

// Binds each subtitle URL to its chain of checks, with the handler that does the work standing
// last.
void subtitleRoute(const httpserver::Group& v, handler::HandlerState& state) {
  // The group has no checks of its own because the chains differ from route to route, so a new
  // route has to list everything it needs.
  httpserver::Group subtitle = v.Sub("/api/v1/subtitle");
  using middleware::ValidateFrontendSign;
  subtitle.POST("/search", {ValidateFrontendSign, handler::CheckLogin, handler::SearchSubTitle});
  subtitle.POST("/download", {ValidateFrontendSign, handler::CheckLogin, handler::DownloadSubtitle});
  // The lambda takes the stream from the path and the format from the query, since
  // GetSubtitleContent expects both as arguments.
  subtitle.GET("/dl/:stream_guid", {handler::CheckLoginWithStaticRes(state.UserAgents()), [](httpserver::Context& c) {
                                      handler::GetSubtitleContent(c, c.Param("stream_guid"), c.Query("fmt"));
                                    }});
  subtitle.DELETE("/del", {handler::CheckLogin, handler::DelSubtitle});
  subtitle.POST("/predownload", {ValidateFrontendSign, handler::CheckLogin, handler::PreDownload});
  // The upload is read piece by piece to disk, up to its own limit.
  subtitle.Handle("POST", "/upload/:media_guid", {handler::CheckLogin, handler::UploadSubtitle},
                  {.bodyLimit = handler::kSubtitleUploadLimit, .runs = httpserver::Runs::OnPool});
  // The one route here that also asks for an administrator.
  subtitle.PUT("/mark", {ValidateFrontendSign, handler::CheckLogin, handler::CheckAdmin, handler::MarkSubtitle});
}

}  // namespace zelk::web
