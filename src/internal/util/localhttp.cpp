/*
 * Sends JSON POST requests with libcurl and turns the answers into JSON values or error texts. The
 * unix socket calls meet in PostUnix, while other calls go through an HttpClient; PostUnix and
 * CurlClient both hand the exchange to Perform, which makes a new curl handle for each call.
 * Perform reports transport failures only and passes on whatever status arrives.
 * GetHTTPResponseOrg then judges the status, and GetHTTPResponse parses the body.
 */
#include "internal/util/localhttp.h"

#include "infra/curlx/curlx.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"

namespace zelk::util {

namespace {

constexpr std::size_t kShownBodyBytes = 1024;

using curlx::EnsureCurl;

// curl takes a time-out of 0 as no limit, so zero and negative values are replaced before they
// reach it: 0 ms becomes 300000 ms.
std::chrono::milliseconds Effective(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? timeout : kDefaultCallTimeout;
}

// One time-stamped line on standard error, written in one piece.
void PrintStderr(const std::string& message) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock::Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The stamp takes 20 characters and a terminating null, so 32 bytes leave room.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + message;
  // Some callers end their message with a line break and others may not; one is added only where
  // it is missing.
  if (!line.ends_with('\n')) line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Keeps error texts short: a body of 1024 bytes is shown whole, one of 1025 bytes as its first
// 1024 followed by "...(1025 bytes)".
std::string Shown(const std::string& body) {
  if (body.size() <= kShownBodyBytes) return body;
  return body.substr(0, kShownBodyBytes) + fmt::format("...({} bytes)", body.size());
}

// dump() throws when a string in the document is not valid UTF-8. Catching that here makes it an
// ordinary error, returned before any connection is made.
Expected<std::string> EncodeBody(const nlohmann::ordered_json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

// The base is taken as it is, without escaping. With k holding 1 and 2, "a/b" becomes
// "a/b?k=1&k=2".
std::string FormUrl(std::string base, const std::optional<QueryParams>& query) {
  if (query) base += "?" + EncodeQuery(*query);
  return base;
}

using curlx::Sink;

using curlx::WriteBody;

// The settings of one call and, in dialFailed, a result: Perform sets it so that PostUnix can
// choose the log text. This is why Perform takes the exchange by non-const reference.
struct Exchange {
  HttpClientOptions options;
  std::string unixSocket;   // every connection goes to this socket
  bool dialFailed = false;  // set when the socket could not be connected
  bool basicAuth = false;
  std::string user;
  std::string password;
};

// Runs one POST from start to end on the calling thread. The handle, header list and body buffer
// belong to this call, so concurrent calls do not share them.
Expected<HttpResponse> Perform(const HttpRequest& request, Exchange& ex) {
  EnsureCurl();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("curl: cannot make a handle");
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{{}, ex.options.maxAnswerBytes};
  const long timeoutMs = static_cast<long>(Effective(ex.options.timeout).count());

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, &curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the body, so the request must stay unchanged until
  // curl_easy_perform returns. The size is passed separately, so null bytes in the body do not cut
  // it short.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // The handle is discarded after this call, so the connection is closed instead of being kept for
  // reuse.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_slist* resolve = nullptr;
  for (const std::string& entry : ex.options.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolveList(resolve, &curl_slist_free_all);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (!ex.unixSocket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, ex.unixSocket.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // the one connection serves one request
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, ex.options.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (ex.basicAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, ex.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, ex.password.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // Only a socket that cannot be connected counts as a failed dial; a time-out while waiting for
  // the answer goes to the general branch below. The system's error text is preferred, and curl's
  // own text is used when no errno was recorded.
  if (!ex.unixSocket.empty() && rc == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    ex.dialFailed = true;
    return Fail("dial unix " + ex.unixSocket + ": connect: " +
                (osErrno != 0 ? std::strerror(static_cast<int>(osErrno)) : std::string(curl_easy_strerror(rc))));
  }
  // Tested before rc, so that an answer over the limit is reported with that limit and not with
  // curl's general error for the broken transfer.
  if (sink.overflow) {
    return Fail(fmt::format("Post \"{}\": answer larger than {} bytes", request.url, ex.options.maxAnswerBytes));
  }
  if (rc != CURLE_OK) {
    // errbuf starts empty and curl may leave it so; the general text for the code then takes its
    // place.
    return Fail(fmt::format("Post \"{}\": {}", request.url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{status, std::move(sink.body)};
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}
  Expected<HttpResponse> Post(const HttpRequest& request) override {
    // Each call copies the options into its own Exchange. options_ is const, so several threads
    // can post through one client.
    Exchange ex{options_, {}, false, false, {}, {}};
    return Perform(request, ex);
  }

 private:
  const HttpClientOptions options_;
};

// The comparison is exact, so the name must already have passed through CanonicalHeaderKey; that
// turns "TE" into "Te", the spelling listed here. Content-Type is included because PostUnix sets
// its own.
bool ForbiddenForwardHeader(std::string_view canonical) {
  static constexpr std::string_view kFramingAndHopByHop[] = {
      "Host",
      "Content-Length",
      "Transfer-Encoding",
      "Connection",
      "Keep-Alive",
      "Proxy-Connection",
      "Upgrade",
      "Te",
      "Trailer",
      "Expect",
      "Content-Type",
      "Proxy-Authorization",
      "Proxy-Authenticate",
  };
  for (std::string_view h : kFramingAndHopByHop) {
    if (canonical == h) return true;
  }
  return false;
}

// The log prefixes for a failed dial and for other transport failures. They are views, so the
// texts must outlive the call; the callers pass literals.
struct UdsVariant {
  std::string_view dialLog;
  std::string_view requestLog;
};

// The shared path of the unix socket calls: encode the body, build the request, perform it, then
// hand the answer to GetHTTPResponse. answer is written only if all these steps succeed.
Status PostUnix(const std::string& socketPath, std::string_view path, const std::optional<QueryParams>& query,
                const nlohmann::ordered_json& body, const Headers& headers, bool basicAuth, std::string user,
                std::string password, nlohmann::json& answer, std::chrono::milliseconds timeout, UdsVariant logs) {
  Exchange ex{
      HttpClientOptions{.timeout = timeout}, socketPath, false, basicAuth, std::move(user), std::move(password)};
  auto encoded = EncodeBody(body);
  if (!encoded) return Fail(encoded.error());
  // The connection goes to the socket, so the host name in the URL is not looked up. The format
  // supplies the slash before the path: "a/b" is requested as "/a/b".
  HttpRequest request{FormUrl(fmt::format("http://unix/{}", path), query), headers, std::move(*encoded)};
  // Set after the caller's headers were copied in, so JSON replaces a content type given there.
  request.headers["Content-Type"] = "application/json";
  auto response = Perform(request, ex);
  if (!response) {
    // Transport failures are logged and returned here, before GetHTTPResponse, which would print
    // them to standard error as well.
    zlog::Error("{} : {}", ex.dialFailed ? logs.dialLog : logs.requestLog, response.error().Text());
    return Fail(response.error());
  }
  return GetHTTPResponse(response, request.url, answer);
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

// Works on bytes, so a character of several bytes gives several escapes: "a b/é" in UTF-8 becomes
// "a+b%2F%C3%A9". The unsigned type matters, since std::isalnum is undefined for negative values.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string EncodeQuery(const QueryParams& query) {
  std::string out;
  for (const auto& [name, values] : query) {  // std::map: names in byte order
    for (const std::string& value : values) {
      // After the first pair out holds at least "=", so this test is reliable even for an empty
      // name and value. A name with an empty list of values adds nothing.
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(value);
    }
  }
  return out;
}

// Raises the first letter and each letter after a hyphen and lowers the others: "x-FORWARDED-for"
// becomes "X-Forwarded-For".
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    bool token = std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating null of its text, so a null byte would pass as a token
    // character without the second test.
    if (!token || c == 0) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Expected<std::string> GetHTTPResponseOrg(const Expected<HttpResponse>& response, const std::string& url) {
  if (!response) {
    PrintStderr(fmt::format("request {} failed ERROR: {}\n", url, response.error().Text()));
    return Fail(response.error());
  }
  // Redirect answers count as failures here. The unix socket calls do not follow redirects, so a
  // 302 from a local service ends as an error.
  if (response->status < 300) return response->body;
  std::string message = fmt::format("request {} failed! response: {} ,response status code: {}\n", url,
                                    Shown(response->body), response->status);
  PrintStderr(message);
  return Fail(std::move(message));
}

Status GetHTTPResponse(const Expected<HttpResponse>& response, const std::string& url, nlohmann::json& answer) {
  auto body = GetHTTPResponseOrg(response, url);
  if (!body) return Fail(body.error());
  auto value = jsonx::ParseFirst(*body);
  if (!value) {
    PrintStderr(fmt::format("parse {} json result! ERROR: {}\n", url, value.error().Text()));
    return Fail(value.error());
  }
  // Assigned only after parsing succeeded, so on failure the caller's value stays as it was.
  answer = std::move(*value);
  return {};
}

Status DoHttpPostWithClient(const std::string& url, const std::optional<QueryParams>& query,
                            const nlohmann::ordered_json& body, nlohmann::json& answer, HttpClient& client) {
  auto encoded = EncodeBody(body);
  if (!encoded) return Fail(encoded.error());
  HttpRequest request{FormUrl(url, query), {{"Content-Type", "application/json"}}, std::move(*encoded)};
  auto response = client.Post(request);
  // Returns the transport error directly, so unlike a bad status it is not printed to standard
  // error.
  if (!response) return Fail(response.error());
  return GetHTTPResponse(response, request.url, answer);
}

Status PostWithUnixSocketTimeout(const std::string& socketPath, std::string_view path,
                                 const std::optional<QueryParams>& query, const nlohmann::ordered_json& body,
                                 nlohmann::json& answer, std::chrono::milliseconds timeout) {
  return PostUnix(socketPath, path, query, body, {}, false, {}, {}, answer, timeout, {"dial error", "request error"});
}

Status PostToUDSWithOriginHeaderAndTimeout(const std::string& socketPath, std::string_view path,
                                           const std::optional<QueryParams>& query, const nlohmann::ordered_json& body,
                                           const Headers& headers, nlohmann::json& answer,
                                           std::chrono::milliseconds timeout) {
  Headers forwarded;
  // Unsuitable headers are dropped silently and the call goes on. Names that differ only in case
  // merge, the later in byte order winning: of "X-A" and "x-a", the value of "x-a" is sent.
  for (const auto& [name, value] : headers) {
    std::string key = CanonicalHeaderKey(name);
    // CanonicalHeaderKey returns names with forbidden characters unchanged, so those with a space,
    // colon or line break are caught here.
    if (key.empty() || key.find_first_of(" :\r\n") != std::string::npos || ForbiddenForwardHeader(key)) continue;
    // The length 3 is given explicitly because the set contains a null byte. A line break would
    // start another header line, and a null would cut the text that Perform passes as a C string.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    forwarded[key] = value;
  }
  return PostUnix(socketPath, path, query, body, forwarded, false, {}, {}, answer, timeout,
                  {"dial error", "request error"});
}

Status PostToUDSWithBasicAuth(const std::string& socketPath, std::string_view path,
                              const std::optional<QueryParams>& query, const nlohmann::ordered_json& body,
                              const std::string& user, const std::string& password, nlohmann::json& answer,
                              std::chrono::milliseconds timeout) {
  return PostUnix(socketPath, path, query, body, {}, true, user, password, answer, timeout,
                  {"dial unix socket error", "request unix socket error"});
}

}  // namespace zelk::util
