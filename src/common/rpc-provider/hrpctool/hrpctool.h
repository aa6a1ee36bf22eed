// HTTP with JSON over a platform service's unix socket, and the POST of the
// platform's status services with their {"code","msg","data"} envelope.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/bizerror/bizerror.h"
#include "common/rpc-provider/coremodel/coremodel.h"
#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"

namespace zelk::hrpctool {

struct UnixClientOptions {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // The whole exchange, answer included. Every call is bounded: zero or less
  // means the default.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  std::size_t maxAnswerBytes = std::size_t{16} << 20;
};

struct Request {
  std::string method = "POST";  // "GET" or "POST"
  std::string url;              // "http://unix/<path>"; the host is not dialled
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // nullopt: no body
};

struct Response {
  long status = 0;
  std::string body;
};

// A client whose every connection dials one unix socket, whatever host the
// URL names; http only, no redirects. Immutable after construction, so one
// instance is shared by any number of threads.
class UnixClient {
 public:
  UnixClient(std::string socketPath, UnixClientOptions options);

  const std::string& SocketPath() const { return socketPath_; }
  // Any status the service answers; an error only when the exchange failed
  // (socket missing, refused, time-out, answer over the size limit).
  Expected<Response> Do(const Request& request) const;

 private:
  const std::string socketPath_;
  const UnixClientOptions options_;
};

// The standard reason phrase of an HTTP status ("Service Unavailable" for
// 503); empty for codes without one.
std::string StatusText(long code);

// The status services' envelope as raw JSON: POSTs `body` as JSON with
// Content-Type application/json to baseUrl + path. A status other than 200
// fails with the status text, a non-zero "code" becomes BizError{code, msg}.
// Answers the envelope's "data" (null when absent).
Expected<nlohmann::json> PostRaw(const UnixClient& client, std::string_view baseUrl, std::string_view path,
                                 const nlohmann::ordered_json& body);

// The same decoded into T; an answer without data gives nullopt.
template <jsonx::Readable T>
Expected<std::optional<T>> Post(const UnixClient& client, std::string_view baseUrl, std::string_view path,
                                const nlohmann::ordered_json& body) {
  auto data = PostRaw(client, baseUrl, path, body);
  if (!data) return Fail(data.error());
  if (data->is_null()) return std::optional<T>();
  T out{};
  if (auto s = jsonx::Decode(*data, out); !s) return Fail(s.error());
  return std::optional<T>(std::move(out));
}

// A client of the service at a fixed platform socket path (re-rooted like
// every platform path), with the default limits. A client holds nothing but
// its socket and limits, and each exchange dials afresh: callers make one
// where they call.
UnixClient PlatformClient(const std::string& fixedSocketPath);

}  // namespace zelk::hrpctool
