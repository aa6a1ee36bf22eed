#include "infra/middleware/sign.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/handler/search_list.h"
#include "internal/web/route.h"

namespace zelk::web {
namespace {

void AnswerSearch(httpserver::Context& c, const model::Result& r) {
  c.JSON(200, r.ToJson());
}

}  // namespace

void searchRoute(const httpserver::Group& v, handler::HandlerState& state) {
  httpserver::Group search = v.Sub("/api/v1/search", {middleware::ValidateFrontendSign, handler::CheckLogin});
  search.GET("/list", {[](httpserver::Context& c) {
               const std::string user = handler::getUserGuid(c);
               if (user.empty()) return;
               // The body is optional and only narrows the search to a
               // library; one that does not decode counts as absent.
               model::ItemListReq req = handler::BindJSON(c, &model::DecodeItemListReq).value_or(model::ItemListReq{});
               req.UserGuid = user;
               if (!c.Request().params.contains("q")) return handler::respInvalidParams(c);
               // The answer comes as text: written as the document would print.
               handler::Answer(c, handler::GetSearchList(c.Query("q"), req));
             }});
  // Clearing the index blanks search for everyone until the rebuild ends,
  // so it takes the task administrators' right.
  search.POST("/rebuild", {handler::CheckPermission("task_manager"), [&state](httpserver::Context& c) {
                             AnswerSearch(c, handler::RebuildSearchIndex(state.SearchRebuildAccepted()));
                           }});
  search.GET("/indexStatus", {[&state](httpserver::Context& c) {
               AnswerSearch(c, handler::GetSearchIndexStatus(*state.SearchRebuildAccepted()));
             }});
}

void mediadbRoute(const httpserver::Group& v) {
  httpserver::Group mediadb = v.Sub("/api/v1/mediadb", {middleware::ValidateFrontendSign, handler::CheckLogin});
  mediadb.GET("/list", {[](httpserver::Context& c) {
                const std::string user = handler::getUserGuid(c);
                if (!user.empty()) AnswerSearch(c, handler::GetMediaDBList(user));
              }});
  mediadb.GET("/sum", {[](httpserver::Context& c) {
                const std::string user = handler::getUserGuid(c);
                if (!user.empty()) AnswerSearch(c, handler::GetMediaDBSum(user));
              }});
}

}  // namespace zelk::web
