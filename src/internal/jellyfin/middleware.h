// The two checks of the Jellyfin routes: reading the client's authorization
// header, and the login check on its token.
//
// Clients send their fields in "X-Emby-Authorization"; current ones send the
// same fields in the standard "Authorization" header with the "MediaBrowser"
// scheme instead, which is read when "X-Emby-Authorization" is absent.
// Players whose picture and video elements cannot set headers send the token
// alone, in a header of its own or in the query (see TokenOutsideHeader).
// Failures answer HTTP statuses with {"error": text}; nothing here logs the
// header, the query or the token.
#pragma once

#include <string>
#include <string_view>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"

namespace zelk::jellyfin {

// The fields of an authorization header that the API uses.
struct AuthHeader {
  std::string Token{};
  std::string Version{};
  std::string DeviceId{};
  std::string Client{};
  std::string Device{};
  friend bool operator==(const AuthHeader&, const AuthHeader&) = default;
};

// Parses the header's text: an optional "MediaBrowser " prefix, then an
// optional "Emby " one; fields joined by ", " as key=value, keys as written,
// values without their enclosing double quotes, later duplicates winning.
// An empty Token takes `embyToken` (header "X-Emby-Token"); a non-empty
// "Emby Client" replaces Client. Fails with "X-Emby-Authorization is
// missing" for an empty text.
Expected<AuthHeader> ParseAuthHeaderText(std::string_view header, std::string_view embyToken);

// The request's header text: "X-Emby-Authorization", else an "Authorization"
// of the "MediaBrowser" scheme (any letter case); empty when neither.
std::string AuthHeaderText(const httpserver::Context& c);

// The token a player sends beside or instead of the header's fields: the
// header "X-Emby-Token", else "X-MediaBrowser-Token", else the query key
// "api_key" or "ApiKey" (any letter case); empty when none.
std::string TokenOutsideHeader(const httpserver::Context& c);

// Parses the request's header into the request values of svc/context.h. The
// header's own Token wins; without one the token outside it counts, and a
// request with only that token passes with no other field. Fails as
// ParseAuthHeaderText when there is neither.
Status parseAuthHeader(httpserver::Context& c);

// A header that does not parse: 400 {"error": ...}, and the chain ends.
void ParseHeader(httpserver::Context& c);
// Parses the header itself (400 as above), then requires a token the token
// check calls Valid: none is 401 {"error": "Token is missing"}, any other
// state 401 {"error": "Invalid token"}. A valid token stores its user and
// notes the user's last access. Unlike the application API's check it
// records no activity: only logins keep a token alive.
void CheckLogin(httpserver::Context& c);

}  // namespace zelk::jellyfin
