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

// The client's address: the connection's peer (empty on the unix socket).
// When the peer is this machine (a loopback address or one of its
// interfaces' addresses), the request came through the platform's proxy,
// and the last entry of the last "X-Forwarded-For" field, else "X-Real-IP",
// is the client when it is an address. From any other peer those headers
// are ignored, so a client cannot choose the address it is counted under.
std::string ClientIP(const httpserver::Context& c);

}  // namespace zelk::middleware
