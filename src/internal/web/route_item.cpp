/*
 * Registers the listing routes for library items, the user's play list and file views. Checks
 * given to a group run before the route's own handlers, so the handlers can count on a logged-in
 * user. The item list hands its request to a shared helper together with the function that
 * produces the list. The others take the user's guid or the query parameters, call one handler
 * function and answer with its result; an empty user guid ends the request there.
 */
#include "infra/middleware/sign.h"
#include "internal/handler/list_item.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/web/route.h"

namespace zelk::web {

void itemRoute(const httpserver::Group& v) {
  httpserver::Group item = v.Sub("/api/v1/item", {middleware::ValidateFrontendSign, handler::CheckLogin});
  item.POST("/list", {[](httpserver::Context& c) { handler::handleItemListReq(c, handler::GetItemList); }});
}

void playListRoute(const httpserver::Group& v) {
  httpserver::Group play = v.Sub("/api/v1/play", {handler::CheckLogin});
  // The signature check sits on the route and not on the group, so here it runs after the login
  // check.
  play.GET("/list", {middleware::ValidateFrontendSign, [](httpserver::Context& c) {
                       const std::string user = handler::getUserGuid(c);
                       if (!user.empty()) c.JSON(200, handler::GetPlayList(user).ToJson());
                     }});
}

void fileViewRoute(const httpserver::Group& v) {
  v.Sub("/api/v1/fileViewAdmin", {handler::CheckLogin, handler::CheckAdmin})
      .GET("/list", {[](httpserver::Context& c) {
             handler::Answer(c, handler::GetFileViewListAdmin(c.Query("mdb_guid"), c.Query("fv_guid")));
           }});
  // The library parameter is spelled mdbGuid here but mdb_guid on the admin route; clients depend
  // on both spellings.
  v.Sub("/api/v1/fileView", {handler::CheckLogin}).GET("/list", {[](httpserver::Context& c) {
                                                         const std::string user = handler::getUserGuid(c);
                                                         if (!user.empty())
                                                           handler::Answer(
                                                               c, handler::GetFileViewList(user, c.Query("mdbGuid"),
                                                                                           c.Query("fv_guid")));
                                                       }});
}

}  // namespace zelk::web
