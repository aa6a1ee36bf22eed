// The application API's own middleware and request/answer helpers.
#pragma once

#include <string>

#include "infra/httpserver/context.h"
#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::web {

// Adds the cross-origin headers every "/v" answer carries.
void Cors(httpserver::Context& c);
// Answers a preflight of a "/v" path with 204 and nothing else.
void Options(httpserver::Context& c);

// The caller's token: header "Authorization", else query "authorization",
// else cookie "Zelk-MC-token"; the first non-empty wins.
std::string getToken(const httpserver::Context& c);

// The envelope answers; each ends the chain with HTTP 200.
void respError(httpserver::Context& c, std::int64_t code, const std::string& message);
void respError(httpserver::Context& c, const zelkerror::ZelkError& error);
void respInvalidParams(httpserver::Context& c);
void respAuthFailed(httpserver::Context& c);
void respInternalError(httpserver::Context& c);

}  // namespace zelk::web
