// One streamed HTTP exchange with the media service, driven by libcurl's
// multi interface on the caller's thread: Start() runs it until the final
// status and headers are in, then the body is copied to the client as an
// engine body source, piece by piece, as the client takes it. A client
// that stops taking bytes stops the upstream reads (back-pressure); a client
// that goes away, or the end of the answer, ends the transfer and closes its
// connection. Nothing holds more than curl's own receive buffer.
//
// An Upstream is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"
#include "internal/util/localhttp.h"

namespace zelk::mediasrv {

// A process-wide pool of upstream connections kept for reuse; idle ones are
// closed after `maxIdle`. Thread-safe.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::chrono::seconds maxIdle = std::chrono::seconds(60));
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct UpstreamRequest {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url{};
  std::string unixSocket{};                // empty: connect to the URL's host
  util::Headers headers{};                 // sent as given
  std::string body{};                      // POST only
  bool noContentType = false;              // POST without any Content-Type
  std::shared_ptr<ConnectionPool> pool{};  // none: one connection, closed afterwards
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // A transfer that moves no byte for this long is cut.
  std::chrono::seconds stallTimeout = std::chrono::seconds(300);
};

class Upstream {
 public:
  // Runs the exchange until the final status and headers arrived. Fails when
  // the service cannot be reached or answers nothing; `cancelled` is polled
  // while waiting.
  static Expected<std::shared_ptr<Upstream>> Start(UpstreamRequest request,
                                                   const std::function<bool()>& cancelled = {});
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  long Status() const { return status_; }
  // In arrival order, names as sent.
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  std::optional<std::uint64_t> ContentLength() const;
  std::string ContentType() const;

  // Appends the next bytes to `out`; `end` is set at the end of the answer.
  // False when the copy must stop: Cancel() was called (the client went
  // away) or the upstream transfer failed (ErrorText() says why).
  bool Next(std::string& out, bool& end);
  // From any thread: the next Next() gives up within a poll interval.
  void Cancel() { cancelled_ = true; }
  // Ends the transfer and closes its connection; Next() then fails.
  void Release();
  bool ClientGone() const { return clientGone_; }
  const std::string& ErrorText() const { return error_; }

 private:
  Upstream() = default;
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* self);
  bool Step(int pollMs);  // one perform round; true when something changed

  void* easy_ = nullptr;
  void* multi_ = nullptr;
  void* headerList_ = nullptr;
  UpstreamRequest request_;
  char errbuf_[256] = {};
  long status_ = 0;
  bool headersDone_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool done_ = false;
  int result_ = 0;              // CURLcode
  std::string* out_ = nullptr;  // where the write callback puts bytes; null: pause
  bool wrote_ = false;
  bool clientGone_ = false;
  std::atomic<bool> cancelled_{false};
  std::string error_;
};

// Answers `status` with the upstream's body (headers are the caller's): with
// its length when the upstream gave one, else chunked; for HEAD no body.
// `onCopyFailure` runs once with the reason when the upstream failed
// mid-copy (not when the client left).
void StreamBody(httpserver::Context& c, int status, std::shared_ptr<Upstream> upstream,
                std::function<void(const std::string&)> onCopyFailure);

}  // namespace zelk::mediasrv
