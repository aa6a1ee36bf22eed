// Users, their login tokens and the TV login codes: the three logins, user
// administration, the permission template new platform accounts inherit,
// and the routes that serve them.
#pragma once

#include <string>

#include "infra/httpserver/router.h"
#include "internal/storage/user.h"

namespace zelk::handler {

// What a client tells about itself when it logs in (JSON "username",
// "password", "device", "device_id", "app_name"; the server sets Ip).
struct LoginReq {
  std::string Username{};
  std::string Password{};
  std::string Device{};
  std::string DeviceId{};
  std::string AppName{};
  std::string Ip{};
};

// Issues a token for the user: the token row and its first activity entry
// are written together, so the token is valid the moment it is answered.
// Empty when the write fails.
std::string GetLoginToken(const std::string& userGuid, const LoginReq& req);

// Whether `given` is the user's password or its MD5 digest (never for an
// empty one); a stored value of an older form is rewritten on a match.
bool PasswordMatches(const storage::User& user, const std::string& given);

// The user, login and administration routes on the "/v" group.
void RegisterUserRoutes(const httpserver::Group& v);

}  // namespace zelk::handler
