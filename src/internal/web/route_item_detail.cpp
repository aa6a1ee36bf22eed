// The routes behind a list entry: item detail and favourite marks, seasons,
// episodes, people and credits, the favourite list and counts, and the media
// files of an item or folder.
#include <nlohmann/json.hpp>

#include "infra/jsonx/jsonx.h"
#include "infra/middleware/middleware.h"
#include "infra/middleware/sign.h"
#include "internal/handler/item_detail.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/web/route.h"

namespace zelk::web {
namespace {

void AnswerDetail(httpserver::Context& c, const model::Result& r) {
  c.JSON(200, r.ToJson());
}

// The favourite marks take the "item_guid" of a play request body; a body
// that is not JSON is answered -4 as the other request helpers do.
void WithItemGuid(httpserver::Context& c,
                  const std::function<model::Result(const std::string& user, const std::string& item)>& act) {
  const std::string user = handler::getUserGuid(c);
  if (user.empty()) return;
  auto body = handler::BodyJSON(c);
  if (!body) return handler::respInternalError(c);
  std::string item;
  if (const nlohmann::json* v = jsonx::FindCi(*body, "item_guid"); v && v->is_string()) item = v->get<std::string>();
  AnswerDetail(c, act(user, item));
}

// A route that answers for the path's "guid" and the current user.
httpserver::Handler ByGuid(model::Result (*answer)(const std::string& guid, const std::string& user)) {
  return [answer](httpserver::Context& c) {
    const std::string user = handler::getUserGuid(c);
    if (user.empty()) return;
    AnswerDetail(c, answer(c.Param("guid"), user));
  };
}

httpserver::Handler ByListReq(model::Result (*answer)(const model::ItemListReq& req)) {
  return [answer](httpserver::Context& c) { handler::handleItemListReq(c, answer); };
}

}  // namespace

void RegisterItemDetailRoutes(const httpserver::Group& v) {
  const httpserver::HandlerChain signedLogin{middleware::ValidateFrontendSign, handler::CheckLogin};

  httpserver::Group item = v.Sub("/api/v1/item", signedLogin);
  item.PUT("/favorite", {[](httpserver::Context& c) { WithItemGuid(c, handler::AddFavoriteItem); }});
  item.DELETE("/favorite", {[](httpserver::Context& c) { WithItemGuid(c, handler::DelFavoriteItem); }});
  item.GET("/:guid", {ByGuid(handler::GetItemDetail)});

  v.Sub("/api/v1/season", signedLogin).GET("/list/:guid", {ByGuid(handler::GetSeasonList)});
  // Episode lists are fetched without a signature.
  v.Sub("/api/v1/episode", {handler::CheckLogin}).GET("/list/:guid", {ByGuid(handler::GetEpisodeList)});

  httpserver::Group person = v.Sub("/api/v1/person", signedLogin);
  person.POST("/list/:guid", {ByListReq(handler::GetCreditList)});
  person.GET("/:guid", {[](httpserver::Context& c) {
               const std::string user = handler::getUserGuid(c);
               if (user.empty()) return;
               // The route has no language parameter: the language is always empty.
               AnswerDetail(c, handler::GetPersonDetail(c.Param("guid"), c.Param("lan"), user));
             }});
  person.POST("/item/list", {ByListReq(handler::GetPersonItemList)});
  v.Sub("/api/v1/credit", signedLogin).POST("/list/:guid", {ByListReq(handler::GetCreditList)});

  httpserver::Group favorite = v.Sub("/api/v1/favorite", signedLogin);
  favorite.POST("/list", {ByListReq(handler::GetFavoriteList)});
  favorite.POST("/sum", {[](httpserver::Context& c) {
                  const std::string user = handler::getUserGuid(c);
                  if (!user.empty()) AnswerDetail(c, handler::FavoriteSum(user));
                }});

  v.Sub("/api/v1/media", {handler::CheckLogin}).GET("/itemfile/:guid", {ByGuid(handler::GetItemMediaFileList)});
}

}  // namespace zelk::web
