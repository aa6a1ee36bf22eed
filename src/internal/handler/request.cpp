/*
 * Carries a request from its JSON body to its answer. BodyJSON parses the body, a decoder makes a
 * record of it, the current user's guid is written over whatever the client sent, and the
 * operation's result goes out through Answer. Failures also leave with HTTP 200, their code inside
 * the envelope.
 */
#include "internal/handler/request.h"

#include <utility>

#include "infra/jsonx/jsonx.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/middleware.h"
#include "internal/handler/settings.h"

namespace zelk::handler {
Expected<nlohmann::json> BodyJSON(httpserver::Context& c) {
  auto body = c.Body();
  if (!body) return std::unexpected(body.error());
  auto j = jsonx::ParseClient(*body);
  if (!j) return Fail("request body: " + j.error().Text());
  // Only parse errors get this prefix; an error in reading the body is passed on unchanged.
  return j;
}

std::optional<nlohmann::json> BodyObjectOr(httpserver::Context& c, const zelkerror::ZelkError& error) {
  auto body = BodyJSON(c);
  if (body && body->is_object()) return std::move(*body);
  // The answer is already written when none is returned, so the caller must simply return.
  respError(c, error);
  return std::nullopt;
}

void Answer(httpserver::Context& c, const model::Result& r) {
  c.JSONText(200, r.ToText());
}

std::string JsonText(const nlohmann::json& j, const char* key) {
  // On a value that isn't an object, find gives end(), so an array or a number also reads as
  // empty.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t JsonInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A fraction such as 3.0 and a text such as "3" both read as 0.
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::vector<std::string> JsonTexts(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool ReadJsonTexts(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    // Texts are appended as they are met: ["a", 1] adds "a" and then answers false, so `out` is
    // meaningful only after true.
    out.push_back(v.get<std::string>());
  }
  return true;
}

void FailWithError(httpserver::Context& c, std::int64_t code, const std::string& message) {
  c.JSON(200, model::NewZelkError(code, message).ToJson());
}

bool handledErr(httpserver::Context& c, const Error& error) {
  if (error.IsZelk()) {
    FailWithError(c, error.Code(), error.Text());
    return true;
  }
  // The full text goes to the log here because the answer below drops it.
  zlog::Error("handler error: {}", error.Text());
  FailWithError(c, zelkerror::InternalError.Code, zelkerror::InternalError.Msg);
  return true;
}

Expected<model::ItemListReq> getItemListReq(httpserver::Context& c) {
  auto req = BindJSON(c, &model::DecodeItemListReq);
  if (!req) return req;
  const UserInfo* user = CurrentUser(c);
  // Without a current user the guid becomes empty, never the one from the body.
  req->UserGuid = user ? user->Guid : std::string();
  if (req->Page == 0) req->Page = 1;
  if (req->PageSize <= 0) {
    const std::int64_t limit = Settings().listLimit;
    // A configured limit of 0 or less falls back too: page size -5 with limit 0 gives 500.
    req->PageSize = limit > 0 ? limit : 500;
  }
  return req;
}

void handleItemListReq(httpserver::Context& c, const std::function<model::Result(const model::ItemListReq&)>& list) {
  // A body that is not JSON, nests too deep or holds a value of the wrong
  // type is the client's fault, answered as any bad request.
  auto req = getItemListReq(c);
  if (!req) return respInvalidParams(c);
  // Runs after decoding so that the route's guid wins over one in the body; an empty parameter
  // leaves the body's in place.
  if (std::string guid = c.Param("guid"); !guid.empty()) req->ItemGuid = std::move(guid);
  Answer(c, list(*req));
}

void handlePlayReq(httpserver::Context& c, const std::function<model::Result(const model::ItemPlayReq&)>& play) {
  auto req = BindJSON(c, &model::DecodeItemPlayReq);
  if (!req) return respInvalidParams(c);
  const UserInfo* user = CurrentUser(c);
  // Has to follow the decoding, which would otherwise bring back the client's own value.
  req->UserGuid = user ? user->Guid : std::string();
  Answer(c, play(*req));
}

}  // namespace zelk::handler
