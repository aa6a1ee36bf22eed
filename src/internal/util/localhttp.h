// JSON POST calls to the platform's local services, over a unix socket (one
// fresh connection per call) or through a given HTTP client, with one shared
// way of reading and decoding the answer.
//
// Every call has a time-out covering the whole exchange, reading of the
// answer included; a time-out of zero or less means kDefaultCallTimeout, so
// no call can hang for ever. Only http and https are spoken. Answers are
// decoded leniently (member names ignoring case, unknown members ignored,
// absent members keep the record's values): into a json value, or into any
// record with a jsonx ReadJson overload. Nothing retries; all functions are
// thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"

namespace zelk::util {

inline constexpr std::chrono::milliseconds kDefaultCallTimeout = std::chrono::seconds(300);
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

using QueryParams = std::map<std::string, std::vector<std::string>>;
using Headers = std::map<std::string, std::string>;

struct HttpRequest {
  std::string url;
  Headers headers;  // canonical names
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A transport for POST requests. Post answers whatever status the server
// sent; an error means the exchange itself failed.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Expected<HttpResponse> Post(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};  // whole exchange; <= 0: kDefaultCallTimeout
  std::vector<std::string> resolve{};    // fixed "host:port:address" entries
  std::size_t maxAnswerBytes = kMaxAnswerBytes;
  bool followRedirects = true;  // to http and https URLs only
};

// The libcurl client (http and https only).
std::unique_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

// A query component: unreserved bytes kept, space as "+", the rest "%XX".
std::string QueryEscape(std::string_view s);
// "a=1&a=2&b=x+y": names in byte order, values in their order, form-encoded.
std::string EncodeQuery(const QueryParams& query);
// "content-type" -> "Content-Type"; names with characters a header name may
// not hold come back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Answer handling shared by every call. Failures print a time-stamped line to
// standard error (not the log): a passed-in transport error, or a status of
// 300 or more, whose error text is "request <url> failed! response: <body>
// ,response status code: <status>\n" (a long body is cut to its first KiB).
Expected<std::string> GetHTTPResponseOrg(const Expected<HttpResponse>& response, const std::string& url);
// Then decodes the first JSON value of the body into `answer`; an empty body
// is a decoding failure.
Status GetHTTPResponse(const Expected<HttpResponse>& response, const std::string& url, nlohmann::json& answer);

// POST through `client` to `url` (plus "?" and the encoded query when one is
// given, even an empty one).
Status DoHttpPostWithClient(const std::string& url, const std::optional<QueryParams>& query,
                            const nlohmann::ordered_json& body, nlohmann::json& answer, HttpClient& client);

// POST to "http://unix/<path>" on the unix socket `socketPath`. A socket
// nobody listens on logs "dial error : <error>"; other transport failures log
// "request error : <error>".
Status PostWithUnixSocketTimeout(const std::string& socketPath, std::string_view path,
                                 const std::optional<QueryParams>& query, const nlohmann::ordered_json& body,
                                 nlohmann::json& answer, std::chrono::milliseconds timeout);
// The same with extra request headers, sent under their canonical names. The
// content type is always JSON; framing and hop-by-hop headers (Host,
// Content-Length, Transfer-Encoding, Connection, ...) and values holding line
// breaks are never forwarded.
Status PostToUDSWithOriginHeaderAndTimeout(const std::string& socketPath, std::string_view path,
                                           const std::optional<QueryParams>& query, const nlohmann::ordered_json& body,
                                           const Headers& headers, nlohmann::json& answer,
                                           std::chrono::milliseconds timeout);
// The same with HTTP basic authentication; logs "dial unix socket error :
// <error>" and "request unix socket error : <error>".
Status PostToUDSWithBasicAuth(const std::string& socketPath, std::string_view path,
                              const std::optional<QueryParams>& query, const nlohmann::ordered_json& body,
                              const std::string& user, const std::string& password, nlohmann::json& answer,
                              std::chrono::milliseconds timeout);

// Record answers: the same calls, decoding into `answer` with jsonx.
template <jsonx::Readable T>
Status DoHttpPostWithClient(const std::string& url, const std::optional<QueryParams>& query,
                            const nlohmann::ordered_json& body, T& answer, HttpClient& client) {
  nlohmann::json value;
  if (auto s = DoHttpPostWithClient(url, query, body, value, client); !s) return s;
  return jsonx::Decode(value, answer);
}
template <jsonx::Readable T>
Status PostWithUnixSocketTimeout(const std::string& socketPath, std::string_view path,
                                 const std::optional<QueryParams>& query, const nlohmann::ordered_json& body, T& answer,
                                 std::chrono::milliseconds timeout) {
  nlohmann::json value;
  if (auto s = PostWithUnixSocketTimeout(socketPath, path, query, body, value, timeout); !s) return s;
  return jsonx::Decode(value, answer);
}
template <jsonx::Readable T>
Status PostToUDSWithOriginHeaderAndTimeout(const std::string& socketPath, std::string_view path,
                                           const std::optional<QueryParams>& query, const nlohmann::ordered_json& body,
                                           const Headers& headers, T& answer, std::chrono::milliseconds timeout) {
  nlohmann::json value;
  if (auto s = PostToUDSWithOriginHeaderAndTimeout(socketPath, path, query, body, headers, value, timeout); !s)
    return s;
  return jsonx::Decode(value, answer);
}
template <jsonx::Readable T>
Status PostToUDSWithBasicAuth(const std::string& socketPath, std::string_view path,
                              const std::optional<QueryParams>& query, const nlohmann::ordered_json& body,
                              const std::string& user, const std::string& password, T& answer,
                              std::chrono::milliseconds timeout) {
  nlohmann::json value;
  if (auto s = PostToUDSWithBasicAuth(socketPath, path, query, body, user, password, value, timeout); !s) return s;
  return jsonx::Decode(value, answer);
}

}  // namespace zelk::util
