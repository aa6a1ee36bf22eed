// The three request handlers that answer a client straight from the media
// service: the range download, the command pass-through and the relay of
// playlists and segments. They stream bodies as they arrive and pass on only
// the client headers of the forwarding allow-list. Each returns as soon as
// its exchange is started; the shared relay thread finishes it (upstream.h).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"

namespace zelk::mediasrv {

// Answers the client with the media service's "media.download" answer:
// status, headers (of a repeated header the last value) and body as it
// arrives. A service that cannot be reached gets HTTP 200 with code -4; a
// copy that fails midway ends the body early.
void Download(const std::string& playLink, const std::string& file, const std::string& range, httpserver::Context& c);

// What the pass-through may let a caller do; the API layer hands it to each
// call. An empty check lets nothing that names a file or changes a setting
// pass.
struct ProxyAccess {
  std::function<bool(const httpserver::Context&)> isAdmin;
  // The path of a media file the caller may access, by its media guid.
  std::function<std::optional<std::string>(const httpserver::Context&, const std::string& mediaGuid)> mediaPath;
  // True when `path` is a media file in a library the caller may access.
  std::function<bool(const httpserver::Context&, const std::string& path)> mayAccessFile;
  // The name to hand over for a media file that passed the checks above, or
  // the refusal answered instead. Empty: nothing naming a file passes.
  std::function<Expected<std::string>(const std::string& path)> handOver;
};
// POST handler: checks the client's JSON command against `access` and
// answers the media service's JSON answer as `Result` data. Refused commands
// get -5 "Permission Error", a file refused at the hand-over its refusal; a body over 1 MiB, an unreachable service or
// an answer that is not a JSON object get -4.
void Proxy(httpserver::Context& c, const ProxyAccess& access);

// GET/HEAD handler for "/v/media/*path": relays the request below "/media/"
// to the media service (the bound relay's target) and streams the answer
// back. Paths with ".." or encoded separators are refused with 400; an
// unreachable service gets 502.
void ProxyStream(httpserver::Context& c);

// The relay's path rule: "/v" + path loses its "/v" when longer than 2 bytes.
std::string RelayPath(const std::string& requestPath);
// Joins a base URL's path and a request path with exactly one "/".
std::string SingleJoiningSlash(const std::string& a, const std::string& b);

}  // namespace zelk::mediasrv
