/*
 * Sends HTTP requests over a Unix socket with libcurl and unwraps the platform's JSON envelope.
 * UnixClient::Do makes one curl handle per call and frees it on return, so calls on one client
 * share only its path and options. It reports transport failures as errors but returns any HTTP
 * status as a Response, leaving the caller to judge it. PostRaw builds on it: it sends the body,
 * refuses statuses other than 200, decodes the envelope and turns a non-zero code into a BizError.
 */
#include "common/rpc-provider/hrpctool/hrpctool.h"

#include "infra/curlx/curlx.h"
#include "infra/platformpath/platformpath.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>

namespace zelk::hrpctool {

namespace {

using curlx::EnsureCurl;
using curlx::Sink;
using curlx::WriteBody;

// Zero and negative values take the fallback, because curl reads a request timeout of 0 as no
// limit at all. So 300 ms stays 300, while 0 with the 10 s fallback gives 10000.
long Millis(std::chrono::milliseconds value, std::chrono::milliseconds fallback) {
  return static_cast<long>((value.count() > 0 ? value : fallback).count());
}

}  // namespace

UnixClient::UnixClient(std::string socketPath, UnixClientOptions options)
    : socketPath_(std::move(socketPath)), options_(options) {}

Expected<Response> UnixClient::Do(const Request& request) const {
  EnsureCurl();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("curl: cannot make a handle");
  CURL* h = curl.get();
  // Zeroed so that an empty buffer later means curl gave no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{{}, options_.maxAnswerBytes};

  curl_slist* headers = nullptr;
  // curl copies the string, so the temporary may go; the call returns the head of the list, which
  // must be kept.
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // A header name without a value removes the header curl would add itself. With "Expect:
  // 100-continue" curl could hold back a larger body while it waits for the service's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  // curl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, &curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connectTimeout, std::chrono::seconds(10)));
  // This limit covers the whole call, connecting included, so a longer connect limit has no
  // effect.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(options_.requestTimeout, std::chrono::seconds(30)));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Changes only the verb; whether a body is sent is settled by the post fields below.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // curl keeps the pointer without copying, so the request must stay unchanged until
    // curl_easy_perform returns. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    // A POST without a body still goes out as one with length 0; the custom verb alone would send
    // no post fields.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  }

  const CURLcode rc = curl_easy_perform(h);
  // Connect failures come first, to name the socket and the system's reason; curl's own text is
  // used when no errno was recorded.
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    return Fail(fmt::format("dial unix {}: connect: {}", socketPath_,
                            osErrno != 0 ? std::strerror(static_cast<int>(osErrno)) : curl_easy_strerror(rc)));
  }
  // Tested before the general error, since curl reports a refused write only as a write error,
  // which would hide the size limit.
  if (sink.overflow) {
    return Fail(
        fmt::format("{} \"{}\": answer larger than {} bytes", request.method, request.url, options_.maxAnswerBytes));
  }
  if (rc != CURLE_OK) {
    return Fail(fmt::format("{} \"{}\": {}", request.method, request.url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return Response{status, std::move(sink.body)};
}

// Gives PostRaw its error text: 503 yields "Service Unavailable". An unlisted code such as 599
// yields an empty string, for which PostRaw writes "status code: 599".
std::string StatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

Expected<nlohmann::json> PostRaw(const UnixClient& client, std::string_view baseUrl, std::string_view path,
                                 const nlohmann::ordered_json& body) {
  // The method is not set here, so PostRaw relies on the default of Request being POST.
  Request request;
  request.url = std::string(baseUrl) + std::string(path);
  request.headers["Content-Type"] = "application/json";
  // dump throws when a string in the body is not valid UTF-8; here that becomes an ordinary error.
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  auto response = client.Do(request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    std::string text = StatusText(response->status);
    return Fail(text.empty() ? fmt::format("status code: {}", response->status) : text);
  }
  auto value = jsonx::ParseFirst(response->body);
  if (!value) return Fail(value.error());
  // Data is kept as raw JSON at this stage, so the envelope can be judged without knowing the
  // caller's type.
  coremodel::ApiResult<nlohmann::json> envelope;
  if (auto s = jsonx::Decode(*value, envelope); !s) return Fail(s.error());
  if (envelope.Code != 0) return Fail(bizerror::BizError{envelope.Code, envelope.Msg});
  // Missing data and a null one both come out as a JSON null.
  return envelope.Data.value_or(nullptr);
}

UnixClient PlatformClient(const std::string& fixedSocketPath) {
  return UnixClient(platformpath::Path(fixedSocketPath), UnixClientOptions{});
}

}  // namespace zelk::hrpctool
