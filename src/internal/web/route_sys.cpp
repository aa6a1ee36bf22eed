/*
 * Binds the system, server settings and scrape URLs to their handlers. Checks shared by a whole
 * group are given to Sub, and those needed by single routes stand before the handler in the
 * route's own list. Handlers that need shared state get it through lambdas that hold a reference
 * to the HandlerState, so that object must outlive the routes.
 */
#include "infra/middleware/middleware.h"
#include "infra/middleware/sign.h"
#include "internal/handler/middleware.h"
#include "internal/handler/sys.h"
#include "internal/handler/sys_scrap.h"
#include "internal/web/route.h"

namespace zelk::web {

void RegisterSysRoutes(const httpserver::Group& v, handler::HandlerState& state) {
  httpserver::Group sys = v.Sub("/api/v1/sys", {});
  sys.GET("/version", {handler::GetSysVersion});
  sys.GET("/mediasrvVersion", {handler::GetMediaVersion});
  sys.GET("/hy", {handler::GetHyInfo});
  sys.GET("/config", {middleware::ValidateFrontendSign, handler::GetSysConfig});
  sys.GET("/config/:name", {middleware::ValidateFrontendSign, handler::GetSysConfigByKey});
  // The initiating flag comes from the shared state, so all init requests see the same one and can
  // exclude each other.
  sys.PUT("/init", {middleware::ValidateFrontendSign, handler::CheckLogin, handler::CheckAdmin,
                    [&state](httpserver::Context& c) { handler::InitSysHandler(c, state.SysInitiating()); }});
  sys.GET("/pid", {handler::GetSys});
}

void RegisterServerRoutes(const httpserver::Group& v, handler::HandlerState& state) {
  httpserver::Group server = v.Sub("/api/v1/server", {middleware::ValidateFrontendSign});
  server.GET("/info", {handler::GetServerInfo});
  server.GET("/allVols", {handler::CheckLogin, handler::CheckAdmin, handler::GetAllVolsInfo});
  // Each update is handed the same mutex from the state.
  server.POST("/info", {handler::CheckLogin, handler::CheckAdmin,
                        [&state](httpserver::Context& c) { handler::UpdateServerInfo(c, state.ServerSettingsMu()); }});
  server.GET("/gpu/list", {handler::CheckLogin, handler::CheckAdmin, handler::GetGpuList});
  server.GET("/getAppAuthorizedDir", {handler::CheckLogin, handler::GetAppAuthorizedDir});
  server.POST("/path", {handler::CheckLogin, handler::CheckAdmin, handler::GetFileList});
  server.GET("/oauthStatus", {handler::GetOauthStatus});
}

// All scrape routes need an administrator, so the checks sit on the group and a route added here
// inherits them.
void RegisterScrapRoutes(const httpserver::Group& v, handler::HandlerState& state) {
  httpserver::Group scrap =
      v.Sub("/api/v1/scrap", {middleware::ValidateFrontendSign, handler::CheckLogin, handler::CheckAdmin});
  scrap.POST("/search", {handler::ScrapSearchHandler});
  scrap.POST("/rescrap", {handler::ReScrapItemHandler});
  // resetFile is read from the options on each request, not when the route is registered.
  scrap.DELETE("/:guid",
               {[&state](httpserver::Context& c) { handler::ResetItemHandler(c, state.Options().resetFile); }});
  scrap.POST("/removeFromBlackByPath", {handler::RemoveFromBlackByPathHandler});
}

}  // namespace zelk::web
