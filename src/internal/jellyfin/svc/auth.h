// The Jellyfin login by user name and password.
#pragma once

#include <expected>
#include <string>

#include "infra/httpserver/context.h"
#include "internal/handler/login_throttle.h"
#include "internal/jellyfin/svc/records.h"

namespace zelk::svc {

// The login body: "Username" and "Pw".
struct Auth {
  std::string Username;
  std::string Pw;
};

namespace auth {

enum class LoginFailure {
  PasswordInvalid,  // no active user of that name, a wrong password, or an attempt held back
  NoServerId,       // the answer cannot be completed; no token was issued
  NoToken,          // a new token could not be stored
};

// Logs the user in: the device's valid token when it has one (its use is
// logged at once, so it is valid when answered), else a new one. Reads the
// header values the parser stored in `c`. The answer is the "ByName" record.
// Never logs the password or the token.
std::expected<Json, LoginFailure> ByName(handler::LoginThrottle& logins, const httpserver::Context& c, const Auth& req,
                                         const std::string& ip);

}  // namespace auth
}  // namespace zelk::svc
