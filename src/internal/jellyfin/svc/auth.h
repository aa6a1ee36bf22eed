// The Jellyfin login by user name and password.
#pragma once

#include <expected>
#include <string>

#include "infra/httpserver/context.h"
#include "internal/handler/login_throttle.h"
#include "internal/handler/password_gate.h"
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

// The client as its authorization header names it: the values the header
// parser stored in the request.
struct Client {
  std::string Name;
  std::string Device;
  std::string DeviceId;
  std::string Version;
};
Client ClientOf(const httpserver::Context& c);

// Logs the user in: the device's valid token when it has one (its use is
// logged at once, so it is valid when answered), else a new one. The
// password is checked in the place `check` (handler::CheckLoginPassword).
// The answer is the "ByName" record. Never logs the password or the token.
std::expected<Json, LoginFailure> ByName(handler::LoginThrottle& logins, handler::PasswordGate::Pass check,
                                         const Client& client, const Auth& req, const std::string& ip);

}  // namespace auth
}  // namespace zelk::svc
