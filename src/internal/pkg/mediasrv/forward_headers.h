// Which headers cross between a client and the media service. Only an
// allow-list of client headers is sent on: the client's credentials (login
// token, cookies, signatures) stay with this server, and framing headers
// belong to each hop.
#pragma once

#include <string>
#include <string_view>

#include "infra/httpserver/context.h"
#include "internal/util/localhttp.h"

namespace zelk::mediasrv {

// User-Agent, Accept, Accept-Language, Range, If-Range, X-Forwarded-For
// (any letter case).
bool ForwardableRequestHeader(std::string_view name);
// The client's forwardable headers under canonical names; of a repeated header
// the last value. Values holding line breaks are dropped.
util::Headers ForwardedHeaders(const httpserver::Request& request);
// False for hop-by-hop and framing headers of an answer (Connection,
// Keep-Alive, Transfer-Encoding, Content-Length, Content-Type, TE, Trailer,
// Upgrade, Proxy-*): the relay sets framing and content type itself.
bool RelayableAnswerHeader(std::string_view name);

}  // namespace zelk::mediasrv
