// The offline-download routes.
#include "infra/zlog/zlog.h"
#include "internal/handler/download_api.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/web/route.h"

namespace zelk::web {
namespace {

// The current user and the route's "guid"; answers -1 and ends when either is empty.
bool DownloadRouteIds(httpserver::Context& c, std::string& user, std::string& guid) {
  // Both outputs are overwritten whatever the result, and a missing user counts as an empty one.
  // They are two strings side by side, user first, while the handlers below take guid first: a
  // swap would still compile.
  const auto* current = handler::CurrentUser(c);
  user = current ? current->Guid : std::string();
  guid = c.Param("guid");
  if (user.empty() || guid.empty()) {
    handler::respInvalidParams(c);
    return false;
  }
  return true;
}

// The HTTP status stays 200 for failures too; the client reads the outcome from the result in the
// body.
void AnswerResult(httpserver::Context& c, const model::Result& r) {
  c.JSON(200, r.ToJson());
  c.Abort();
}

}  // namespace

void downloadRoute(const httpserver::Group& v, handler::HandlerState& state) {
  httpserver::Group download = v.Sub("/api/v1/download", {handler::CheckLogin});
  download.PUT("/task", {[](httpserver::Context& c) {
                 // The body is decoded by hand into req. The flag ok starts false unless the body
                 // is a JSON object, and one member of the wrong type turns it false for good, so
                 // no task is created from a half-read request.
                 auto body = handler::BodyJSON(c);
                 handler::DownloadReq req;
                 bool ok = body && body->is_object();
                 auto text = [&](const char* key, std::string& out) {
                   auto it = ok ? body->find(key) : body->end();
                   if (!ok || it == body->end() || it->is_null()) return;
                   if (it->is_string()) {
                     out = it->get<std::string>();
                   } else {
                     ok = false;
                   }
                 };
                 text("item_guid", req.ItemGuid);
                 text("media_guid", req.MediaGuid);
                 text("resolution", req.Resolution);
                 if (ok) {
                   // An absent or null type keeps the default of DownloadReq. The number must be
                   // written as an integer: 1 is taken, while 1.0 and "1" are refused.
                   if (auto it = body->find("type"); it != body->end() && !it->is_null()) {
                     if (it->is_number_integer()) {
                       req.Type = it->get<std::int64_t>();
                     } else {
                       ok = false;
                     }
                   }
                 }
                 const auto* user = handler::CurrentUser(c);
                 if (!ok || !user) {
                   // The error is read only when there is no body value. A missing user is also
                   // logged as "bad members", because the body itself was readable.
                   zlog::Error("bind req error : {}", body ? std::string("bad members") : body.error().Text());
                   return handler::respInvalidParams(c);
                 }
                 AnswerResult(c, handler::CreateDownloadTask(user->Guid, std::move(req)));
               }});
  // Unlike its neighbours this route hands the context to the handler, which writes the response
  // itself. The state is captured by reference and has to outlive the registered routes.
  download.GET("/task/:guid", {[&state](httpserver::Context& c) {
                 std::string user, guid;
                 if (DownloadRouteIds(c, user, guid))
                   handler::DownloadFromTask(guid, user, c, state.Options().driveStall);
               }});
  download.GET("/taskProgress", {handler::TaskProgress});
  download.DELETE("/task/:guid", {[](httpserver::Context& c) {
                    std::string user, guid;
                    if (DownloadRouteIds(c, user, guid)) AnswerResult(c, handler::DelDownloadTask(guid, user));
                  }});
  download.GET("/resolution/:guid", {[](httpserver::Context& c) {
                 std::string user, guid;
                 if (DownloadRouteIds(c, user, guid)) AnswerResult(c, handler::GetDownloadResolution(guid, user));
               }});
}

}  // namespace zelk::web
