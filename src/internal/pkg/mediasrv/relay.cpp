/*
 * Relays GET and HEAD requests for paths under "/media/" to the media service and copies the
 * answer back to the client. ParseRelayTarget reduces an endpoint to an origin with base path and
 * query, or to a socket. ProxyStream checks the requested path, joins it with the current target
 * and gives the request to Relay, with callbacks that shape the answer's head or report a failure.
 * The checks run before the join because they judge the client's path alone.
 */
#include <curl/curl.h>

#include <memory>

#include "infra/zlog/zlog.h"
#include "internal/model/model.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"

namespace zelk::mediasrv {
namespace {

// curl allocates the part, so it is copied and freed here; a part the URL lacks leaves p null and
// gives an empty string.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  std::string out;
  if (curl_url_get(u, part, &p, 0) == CURLUE_OK && p) out = p;
  curl_free(p);
  return out;
}

bool HasEncodedSeparator(std::string_view raw) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    const char a = raw[i + 1], b = static_cast<char>(std::toupper(static_cast<unsigned char>(raw[i + 2])));
    // These are the codes of slash, backslash, dot and NUL. Only the second digit can be a letter,
    // so only that one is upper-cased: %2f and %2F both match.
    if ((a == '2' && b == 'F') || (a == '5' && b == 'C') || (a == '2' && b == 'E') || (a == '0' && b == '0')) {
      return true;
    }
  }
  return false;
}

// Whole segments are compared: "/a/../b" matches, "/a..b" and "/..." do not.
bool HasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(start, end - start) == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

Expected<RelayTarget> ParseRelayTarget(const Endpoint& ep) {
  RelayTarget t;
  // For a socket the origin's host only completes the URL; base path and query stay empty.
  if (ep.streamUrl.empty()) {
    t.origin = "http://unix";
    t.unixSocket = ep.socketPath;
    return t;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("cannot parse the media service URL");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, ep.streamUrl.c_str(), 0); rc != CURLUE_OK) {
    return Fail(std::string("parse ") + ep.streamUrl + ": " + curl_url_strerror(rc));
  }
  const std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return Fail("unsupported scheme of " + ep.streamUrl);
  const std::string port = UrlPart(u.get(), CURLUPART_PORT);
  t.origin = scheme + "://" + UrlPart(u.get(), CURLUPART_HOST) + (port.empty() ? "" : ":" + port);
  t.basePath = UrlPart(u.get(), CURLUPART_PATH);
  t.baseQuery = UrlPart(u.get(), CURLUPART_QUERY);
  return t;
}

std::string RelayPath(const std::string& requestPath) {
  if (requestPath.size() > 2 && requestPath.starts_with("/v")) return requestPath.substr(2);
  return requestPath;
}

std::string SingleJoiningSlash(const std::string& a, const std::string& b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return a + b.substr(1);
  if (!aslash && !bslash) return a + "/" + b;
  return a + b;
}

void ProxyStream(httpserver::Context& c) {
  const auto& req = c.Request();
  if (req.method != "GET" && req.method != "HEAD") {
    c.String(405, "method not allowed");
    c.Abort();
    return;
  }
  // The raw target keeps the client's encoding; the decoded path is checked too.
  std::string target = req.target.empty() ? req.path : req.target;
  std::string rawPath = target.substr(0, target.find('?'));
  const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  // The prefix is cut before the checks, so "/v/media/a" and "/media/a" are both judged as
  // "/media/a".
  rawPath = RelayPath(rawPath);
  if (HasDotDot(rawPath) || HasDotDot(req.path) || HasEncodedSeparator(rawPath) || !rawPath.starts_with("/media/")) {
    c.String(400, "bad relay path");
    c.Abort();
    return;
  }
  auto t = CurrentRelayTarget();
  if (!t) {
    c.JSON(200, model::NewZelkError(-4, t.error().Text()).ToJson());
    c.Abort();
    return;
  }
  const RelayTarget& r = **t;
  // The endpoint's own query comes first: "k=1" and a client's "t=2" give "k=1&t=2".
  std::string q = r.baseQuery;
  if (!query.empty()) q = q.empty() ? query : q + "&" + query;
  // curl reports "/" for a URL without a path; that case and the socket's empty base use the
  // client's path as it stands.
  std::string url =
      r.origin + (r.basePath.empty() || r.basePath == "/" ? rawPath : SingleJoiningSlash(r.basePath, rawPath));
  if (!q.empty()) url += "?" + q;

  util::Headers headers = ForwardedHeaders(req);
  if (!req.remoteAddr.empty()) {
    // Indexing creates the header when it is absent; an existing list "a" becomes "a, b" with this
    // client's address at the end.
    auto& xff = headers["X-Forwarded-For"];
    xff = xff.empty() ? req.remoteAddr : xff + ", " + req.remoteAddr;
  }
  UpstreamRequest up{.method = req.method,
                     .url = url,
                     .unixSocket = r.unixSocket,
                     .headers = std::move(headers),
                     .reuseConnection = true};
  RelayAnswer answer;
  answer.shape = [](const UpstreamHead& from, httpserver::Head& to) {
    to.status = static_cast<int>(from.status);
    for (const auto& [name, value] : from.headers) {
      if (RelayableAnswerHeader(name)) to.headers.emplace(name, value);
    }
    // RelayableAnswerHeader refuses Content-Type, so the loop skips it and the type is added here.
    if (auto type = from.ContentType(); !type.empty()) to.headers.emplace("Content-Type", type);
  };
  answer.failed = [path = rawPath](const std::string& why, httpserver::Head& to, std::string& out) {
    zlog::Error("relay {} to mediasrv : {}", path, why);
    to.status = 502;
    to.headers.emplace("Content-Type", "text/plain; charset=utf-8");
    out = "Bad Gateway";
  };
  // Unlike failed, this callback gets no head or body to fill, so all it can do is log.
  answer.copyFailed = [path = rawPath](const std::string& why) {
    zlog::Error("relay {} from mediasrv : {}", path, why);
  };
  Relay(c, std::move(up), std::move(answer));
  c.Abort();
}

}  // namespace zelk::mediasrv
