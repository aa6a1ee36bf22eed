/*
 * Registers the tag routes on one group, so the front-end signature is checked before any of their
 * handlers. The list adds a login check of its own, because its filters are worked out for the
 * calling user; the other two depend only on the language and, for one, the module in the path.
 */
#include "infra/middleware/sign.h"
#include "internal/handler/middleware.h"
#include "internal/handler/tag_filter.h"
#include "internal/web/route.h"

namespace zelk::web {
namespace {

std::string LanOrEnglish(const httpserver::Context& c) {
  // A missing and an empty "lan" give the same result, "en"; any other text is passed on
  // unchecked.
  std::string lan = c.Query("lan");
  return lan.empty() ? "en" : lan;
}

}  // namespace

void tagRoute(const httpserver::Group& v) {
  httpserver::Group tag = v.Sub("/api/v1/tag", {middleware::ValidateFrontendSign});
  tag.GET("/list", {handler::CheckLogin, [](httpserver::Context& c) {
                      const std::string user = handler::getUserGuid(c);
                      if (user.empty()) return;
                      const handler::TagFilterReq req{.UserGuid = user,
                                                      .AncestorGuid = c.Query("ancestor_guid"),
                                                      .ParentGuid = c.Query("parent_guid"),
                                                      .IsFavorite = c.Query("is_favorite"),
                                                      .Type = c.Query("type")};
                      c.JSON(200, handler::GetUserLocalTagFilters(req).ToJson());
                    }});
  tag.GET("/genres", {[](httpserver::Context& c) { c.JSON(200, handler::GetGenres(LanOrEnglish(c)).ToJson()); }});
  tag.GET("/:module", {[](httpserver::Context& c) {
            c.JSON(200, handler::GetTagKV(LanOrEnglish(c), c.Param("module")).ToJson());
          }});
}

}  // namespace zelk::web
