// The login and the current user's own records.
#include <nlohmann/json.hpp>

#include "infra/middleware/middleware.h"
#include "internal/handler/request.h"
#include "internal/handler/users.h"
#include "internal/jellyfin/controller.h"
#include "internal/jellyfin/svc/auth.h"
#include "internal/jellyfin/svc/user.h"

namespace zelk::jellyfin {
namespace {

// Both fields must be present texts; empty ones are refused after decoding.
std::optional<svc::Auth> DecodeAuthBody(Context& c) {
  auto body = handler::BodyJSON(c);
  if (!body || !body->is_object()) return std::nullopt;
  const auto name = body->find("Username");
  const auto pw = body->find("Pw");
  if (name == body->end() || pw == body->end() || !name->is_string() || !pw->is_string()) return std::nullopt;
  return svc::Auth{.Username = name->get<std::string>(), .Pw = pw->get<std::string>()};
}

void AnswerOr400(Context& c, const Expected<svc::Json>& answer) {
  if (answer)
    c.JSON(200, *answer);
  else
    c.Status(400);
}

}  // namespace

void users::AuthenticateByName(Context& c, handler::LoginThrottle& logins, handler::PasswordGate& checks) {
  auto req = DecodeAuthBody(c);
  if (!req || req->Username.empty() || req->Pw.empty()) return c.Status(400);
  std::string ip = middleware::ClientIP(c);
  std::string returning = handler::ReturningAccount(logins, req->Username, ip);
  handler::AnswerGated(c, checks, std::move(returning),
                       [&logins, client = svc::auth::ClientOf(c), req = std::move(*req),
                        ip = std::move(ip)](handler::PasswordGate::Pass check) -> handler::LoginReply {
                         auto answer = svc::auth::ByName(logins, std::move(check), client, req, ip);
                         if (answer) return {.status = 200, .json = httpserver::JsonText(*answer)};
                         // Which check failed is not told: a client only
                         // learns that the login did not work.
                         return {.status = answer.error() == svc::auth::LoginFailure::NoServerId ? 500 : 401};
                       });
}

void users::Get(Context& c) {
  AnswerOr400(c, svc::user::Get(c));
}

void users::GetViews(Context& c) {
  // "IncludeExternalContent" is accepted and changes nothing: there is none.
  AnswerOr400(c, svc::user::GetViews(c));
}

void users::GetGroupingOptions(Context& c) {
  AnswerOr400(c, svc::user::GetGroupingOptions(c));
}

void users::GetDispPrefSettings(Context& c) {
  c.JSON(200, svc::DisplayPreferencesJson());
}

}  // namespace zelk::jellyfin
