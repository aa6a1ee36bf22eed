// The web kit's middleware: the recovery step that turns a failing handler
// into the kit's envelope, and the client address of a request. The
// request-signature check is in sign.h.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/httpserver/context.h"

namespace zelk::middleware {

// The kit's envelope: {"code", "msg", "data"} in that order, data null.
nlohmann::ordered_json ApiResult(std::int64_t code, const std::string& msg);

// Runs the rest of the chain; a failure that escapes it is answered with
// HTTP 200 and ApiResult:
//   a thrown text                       -> 1001 and the text
//   a BizError                          -> its code and message
//   an exception whose text is a status -> that status and its reason phrase
//   any other exception                 -> logged, 1001 "System busy, please retry later."
//   anything else                       -> 1001 "System busy, please retry later."
void ExceptionHandler(httpserver::Context& c);

// The reason phrase of a standard HTTP status, empty when unknown.
std::string StatusText(int status);

// The client's address as a proxy-aware framework reports it: the first
// address of "X-Forwarded-For" when every entry there is an address, else
// "X-Real-IP" when it is one, else the peer address (empty on the unix
// socket). Any client can forge the headers: for logs and records only,
// never for a decision.
std::string ClientIP(const httpserver::Context& c);

}  // namespace zelk::middleware
