/*
 * Fetches remote playlists and segments for a client, and rewrites playlists so that the player
 * asks this server for the playlists and segments they name. Both routes read the target through
 * ReadWpTarget, build a GET with WpRequest and hand it to mediasrv::Relay with callbacks. A
 * download is passed through, while a playlist is collected whole and put through modifyM3u8. A
 * rewritten line carries the absolute remote address in originalUrl, so a nested playlist comes
 * back through the same route and is rewritten in turn.
 */
#include "internal/handler/wp_relay.h"

#include <curl/curl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "infra/httpserver/wire.h"
#include "infra/jsonx/jsonx.h"
#include "infra/textx/textx.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "internal/util/localhttp.h"
#include "internal/util/network.h"

namespace zelk::handler {
namespace {

const RE2& UriPattern() {
  // Takes a value in double quotes, single quotes or none, with URI in upper or lower case; the
  // value ends at a quote or white space. From URI="key.bin",IV=1 the group holds key.bin. The
  // pattern is compiled once.
  static const RE2 pattern(R"re((?i)URI=["']?([^"'\s]+)["']?)re");
  return pattern;
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string WpUrlPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  std::string out;
  // A part that is absent gives an empty text. curl_free accepts null, so the failure path needs
  // no branch of its own.
  if (curl_url_get(u, part, &p, 0) == CURLUE_OK && p) out = p;
  curl_free(p);
  return out;
}

// `ref` resolved against `base`, as a URI reference.
Expected<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  CurlUrl u(curl_url(), &curl_url_cleanup);
  if (!u) return zelk::Fail("out of memory");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return zelk::Fail(std::string("parse ") + base + ": " + curl_url_strerror(rc));
  }
  // Setting a URL on a handle that already holds one resolves it against the first. With the base
  // path /a/list.m3u8, seg1.ts becomes /a/seg1.ts and /b.ts stays /b.ts, both on the base's host.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0); rc != CURLUE_OK) {
    return zelk::Fail(std::string("parse ") + ref + ": " + curl_url_strerror(rc));
  }
  return WpUrlPart(u.get(), CURLUPART_URL);
}

bool AbsoluteHttp(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

// The relay address for `absolute`, or "" when it is neither a playlist nor a segment.
std::string RelayAddress(const std::string& absolute) {
  // The ending is searched in the whole lowered address, so seg1.TS?x=1 counts as a segment. The
  // playlist test comes first: list.ts.m3u8 holds both and must be rewritten, not just downloaded.
  // The address passed on keeps its own case.
  const std::string lower = textx::AsciiLower(absolute);
  if (lower.find(".m3u8") != std::string::npos) return "/v/api/v1/wp/m3u8?originalUrl=" + util::QueryEscape(absolute);
  if (lower.find(".ts") != std::string::npos) return "/v/api/v1/wp/download?originalUrl=" + util::QueryEscape(absolute);
  return "";
}

void WpError(httpserver::Context& c, int status, const std::string& error, const std::string& details = {}) {
  nlohmann::ordered_json body{{"error", error}};
  if (!details.empty()) body["details"] = details;
  c.JSON(status, body);
  c.Abort();
}

// The headers sent to the remote: the client's allow-listed ones, then the
// X-Wp-Header entries (same name as written replaces); framing and broken
// values are dropped.
util::Headers RemoteHeaders(const httpserver::Request& request, const WpHeaders& extra) {
  util::Headers out = mediasrv::ForwardedHeaders(request);
  // Keeps the addresses of the client and its proxies from the remote.
  out.erase("X-Forwarded-For");
  for (const auto& [name, values] : extra) {
    // A line break in a name or value would start another header line in the request, and Host has
    // to follow the target address. Only the first value of a name is sent.
    if (values.empty() || name.empty() || !mediasrv::RelayableAnswerHeader(name) ||
        textx::EqualsIgnoreAsciiCase(name, "Host") || name.find_first_of(":\r\n ") != std::string::npos) {
      continue;
    }
    const std::string& value = values.front();
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    out[name] = value;
  }
  return out;
}

struct WpTarget {
  std::string url;
  WpHeaders extra;
};

// Reads the address and X-Wp-Header; answers the client and returns none on failure.
std::optional<WpTarget> ReadWpTarget(httpserver::Context& c, bool decodeAgain) {
  // A missing parameter is an error for downloads only. For playlists the address stays empty, and
  // WpM3U8 gives its own answer.
  if (!c.Request().params.contains("originalUrl")) {
    if (decodeAgain) {
      WpError(c, 400, "missing originalUrl parameter");
      return std::nullopt;
    }
  }
  std::string url = c.Query("originalUrl");
  if (decodeAgain) {
    // Takes off a second layer of escaping: a text that is %2F after the first decoding becomes a
    // slash here.
    url = httpserver::wire::Decode(url, true);
    CurlUrl u(curl_url(), &curl_url_cleanup);
    // Unknown schemes are let through at this point, so that they reach the scheme test below and
    // get its message.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      WpError(c, 400, "invalid originalUrl2");
      return std::nullopt;
    }
  }
  auto extra = parseWpHeaders(c.Header("X-Wp-Header"));
  if (!extra) {
    WpError(c, 400, "X-Wp-Header 不是有效的 JSON 格式", extra.error().Text());
    return std::nullopt;
  }
  if (!url.empty() && !AbsoluteHttp(textx::AsciiLower(url.substr(0, 8)))) {
    WpError(c, 400, "only http and https schemes are allowed");
    return std::nullopt;
  }
  return WpTarget{std::move(url), std::move(*extra)};
}

mediasrv::UpstreamRequest WpRequest(const WpOptions& options, const std::string& url, util::Headers headers,
                                    std::uint64_t maxBody) {
  return mediasrv::UpstreamRequest{.method = "GET",
                                   .url = url,
                                   .headers = std::move(headers),
                                   .connectTimeout = options.limits.connectTimeout,
                                   .stallTimeout = options.limits.stallTimeout,
                                   .maxBody = maxBody,
                                   .allowAddress = [check = options.addressCheck](const struct sockaddr* a) {
                                     // A check set in the options takes the place of
                                     // WpAddressAllowed. It is captured by copy, so the request
                                     // does not lean on `options` staying alive.
                                     return check ? check(a) : WpAddressAllowed(a);
                                   }};
}

void WpErrorHead(httpserver::Head& to, std::string& out, int status, const std::string& error) {
  to.status = status;
  to.headers.emplace("Content-Type", "application/json; charset=utf-8");
  // The error text can hold bytes that are not UTF-8. The library would throw on them by default;
  // here they are replaced.
  out = nlohmann::ordered_json{{"error", error}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CopyRemoteHeaders(const mediasrv::UpstreamHead& from, httpserver::Head& to) {
  for (const auto& [name, value] : from.headers) {
    // A cookie of the remote would be stored by the client as one of this server, so cookies are
    // not passed on.
    if (!mediasrv::RelayableAnswerHeader(name) || textx::EqualsIgnoreAsciiCase(name, "Set-Cookie") ||
        textx::EqualsIgnoreAsciiCase(name, "Set-Cookie2")) {
      continue;
    }
    to.headers.emplace(name, value);
  }
}

}  // namespace

bool WpAddressAllowed(const struct sockaddr* address) {
  return util::OutsideAddress(address);
}

Expected<WpHeaders> parseWpHeaders(const std::string& value) {
  WpHeaders out;
  if (value.empty()) return out;
  auto parsed = jsonx::ParseClient(value);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return zelk::Fail("json: cannot unmarshal into map[string][]string");
  // With {"A": null, "B": [], "C": ["x", "y"]} the result has A without values, no B, and C with
  // two. RemoteHeaders skips A, as it has no value to send.
  for (const auto& [name, values] : j.items()) {
    if (values.is_null()) {
      out[name];
      continue;
    }
    if (!values.is_array()) return zelk::Fail("json: cannot unmarshal value of " + name + " into []string");
    for (const auto& v : values) {
      if (!v.is_string()) return zelk::Fail("json: cannot unmarshal value of " + name + " into string");
      out[name].push_back(v.get<std::string>());
    }
  }
  return out;
}

Expected<std::string> rewriteURIsInTagLine(const std::string& playlistUrl, const std::string& line) {
  std::string uri;
  if (!RE2::PartialMatch(line, UriPattern(), &uri)) return line;
  // Decoded before the test, since an address with an escaped scheme part would look relative and
  // be resolved against the playlist.
  std::string decoded = httpserver::wire::Decode(uri, true);
  if (!AbsoluteHttp(decoded)) {
    auto resolved = ResolveReference(playlistUrl, decoded);
    if (!resolved) return std::unexpected(resolved.error());
    decoded = *resolved;
  }
  const std::string relay = RelayAddress(decoded);
  // A URI that is neither a playlist nor a segment leaves the line as it came.
  if (relay.empty()) return line;
  std::string out = line;
  RE2::GlobalReplace(&out, UriPattern(), "URI=\"" + relay + "\"");
  return out;
}

std::string modifyM3u8(const std::string& playlistUrl, const std::string& text) {
  std::string out;
  std::size_t start = 0;
  bool firstLine = true;
  // The condition includes the end of the text, so a final line break survives: "a\nb\n" yields
  // the lines "a", "b" and an empty one, which are joined again with two breaks.
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    const std::string_view trimmed = textx::TrimAscii(line);
    std::string result = line;
    if (trimmed.empty()) {
      // unchanged
    } else if (trimmed.front() == '#') {
      // The tag goes in trimmed, so a carriage return before the line break is lost. When its
      // address cannot be resolved, the line stays as it was and the rest of the playlist is still
      // rewritten.
      auto rewritten = rewriteURIsInTagLine(playlistUrl, std::string(trimmed));
      if (rewritten) {
        result = *rewritten;
      } else {
        zlog::Warn("rewrite URI in tag failed: {}, line: {}", rewritten.error().Text(), line);
      }
    } else {
      std::string absolute(trimmed);
      bool ok = true;
      if (!AbsoluteHttp(absolute)) {
        auto resolved = ResolveReference(playlistUrl, absolute);
        if (resolved) {
          absolute = *resolved;
        } else {
          zlog::Error("parse wpUrl failed, err: {}", resolved.error().Text());
          ok = false;
        }
      }
      if (ok) {
        // An address without a relay form leaves the line as written, even if it was resolved
        // above.
        if (std::string relay = RelayAddress(absolute); !relay.empty()) result = relay;
      }
    }
    if (!firstLine) out += '\n';
    out += result;
    firstLine = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

void WpDownload(httpserver::Context& c, const WpOptions& options) {
  auto target = ReadWpTarget(c, true);
  if (!target) return;
  zlog::Debug("need host {}", target->url);
  auto up = WpRequest(options, target->url, RemoteHeaders(c.Request(), target->extra), options.limits.downloadBytes);
  mediasrv::RelayAnswer answer;
  answer.shape = [](const mediasrv::UpstreamHead& from, httpserver::Head& to) {
    // The remote's status is passed on with its body, a 404 included, while WpM3U8 replaces the
    // body of anything but a 200 with an error text.
    to.status = static_cast<int>(from.status);
    CopyRemoteHeaders(from, to);
    if (auto type = from.ContentType(); !type.empty()) to.headers.emplace("Content-Type", type);
  };
  answer.failed = [](const std::string& why, httpserver::Head& to, std::string& out) {
    WpErrorHead(to, out, 502, "failed to fetch the original URL: " + why);
  };
  // This callback gets no head to change, so a break in the middle of the body can only be logged.
  answer.copyFailed = [](const std::string& why) { zlog::Error("failed to copy response body: {}", why); };
  mediasrv::Relay(c, std::move(up), std::move(answer));
  c.Abort();
}

void WpM3U8(httpserver::Context& c, const WpOptions& options) {
  auto target = ReadWpTarget(c, false);
  if (!target) return;
  if (target->url.empty()) return WpError(c, 502, "请求目标 m3u8 失败");
  // Only the named headers: the client's own stay here.
  auto up = WpRequest(options, target->url, RemoteHeaders(httpserver::Request{}, target->extra),
                      options.limits.playlistBytes);
  // The player gets nothing until the playlist is complete, so the whole fetch has a time limit. A
  // download has only the connect and stall limits, as a large one may run long while data keeps
  // coming.
  up.totalTimeout = options.limits.playlistTimeout;
  mediasrv::RelayAnswer answer;
  answer.collectLimit = static_cast<std::size_t>(options.limits.playlistBytes);
  // The address is copied into the callback because modifyM3u8 needs it as the base for relative
  // lines.
  answer.collect = [url = target->url](const mediasrv::UpstreamHead& from, std::string body, httpserver::Head& to,
                                       std::string& out) {
    if (from.status != 200) return WpErrorHead(to, out, static_cast<int>(from.status), "远程服务器返回非 200 状态码");
    to.status = 200;
    to.headers.emplace("Content-Type", "application/vnd.apple.mpegurl");
    out = modifyM3u8(url, body);
  };
  answer.failed = [](const std::string& why, httpserver::Head& to, std::string& out) {
    zlog::Error("fetch m3u8 failed: {}", why);
    WpErrorHead(to, out, 502, "请求目标 m3u8 失败");
  };
  mediasrv::Relay(c, std::move(up), std::move(answer));
  c.Abort();
}

}  // namespace zelk::handler
