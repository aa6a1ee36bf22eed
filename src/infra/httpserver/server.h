// HTTP listeners serving one router: a TCP port or a unix socket each.
//
// Connections are served event-driven by a fixed number of I/O threads (one
// coroutine per connection); the handler chains, which may block on a
// database, a file or another service, run on a fixed-size handler pool,
// except those of routes that never wait (Runs::Inline), which run on the
// I/O thread. Answers that wait on another service (Context::Defer) hold no
// thread while they wait.
// Neither grows with the number of clients: connections over the cap wait in
// the kernel's accept queue, and every phase of a request has a limit or a
// deadline (see ServerOptions). Requests on one connection are answered in
// order (pipelining), HTTP/1.0 and "Connection: close" are honoured.
//
// A listener binds in its factory (so "port in use" is known before serving
// starts); Serve() blocks until Stop(), which is safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "infra/errors/errors.h"
#include "infra/httpserver/router.h"

namespace zelk::httpserver {

struct ServerOptions {
  // Request line (414), header section size and field count (431).
  std::size_t maxRequestLine = 8 * 1024;
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxHeaderCount = 100;
  // Request body of a route without a limit of its own (413).
  std::uint64_t maxBody = std::uint64_t{1} << 30;
  // The whole header section must arrive within this (else 408 and close).
  std::chrono::milliseconds headerTimeout{10000};
  // A body must keep up at least this rate over each window (else 408).
  std::size_t minBodyBytesPerSecond = 1024;
  std::chrono::milliseconds bodyRateWindow{10000};
  // A kept-alive connection with no new request is closed after this.
  std::chrono::milliseconds keepAliveTimeout{5000};
  // One write may take this long (paused players keep their stream).
  std::chrono::milliseconds writeTimeout{60000};
  // Open connections over every listener of the runtime; 0: from the
  // descriptor limit.
  std::size_t maxConnections = 0;
  int backlog = 1024;
};

// The threads that serve listeners: I/O threads and the handler pool. Shared
// by the listeners given it; stopped when the last owner lets go.
class Runtime {
 public:
  struct Impl;
  // `ioThreads` run the connections; `handlerThreads` run the chains.
  static std::shared_ptr<Runtime> Create(std::size_t ioThreads, std::size_t handlerThreads, ServerOptions options = {});
  // Threads for a processor count: half as many I/O threads, as many handlers.
  static std::shared_ptr<Runtime> ForProcessors(std::int64_t processors, ServerOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t IoThreads() const;
  std::size_t HandlerThreads() const;
  std::size_t OpenConnections() const;
  std::size_t MaxConnections() const;
  Impl& impl() { return *impl_; }

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The engine both APIs register on: one router, the framework mode and the
// in-memory limit of multipart form data.
struct Engine {
  Router router;
  std::string mode = "release";
  std::size_t maxMultipartMemory = std::size_t{1} << 32;
};

class HttpListener {
 public:
  // Binds host:port (port 0 picks a free port); host "::" takes IPv6 and
  // IPv4 (falling back to IPv4 alone where IPv6 is missing). No
  // SO_REUSEPORT: a second process on the same port must fail. Without a
  // runtime the listener runs one of its own (a small one).
  static Expected<std::unique_ptr<HttpListener>> BindTcp(const Router& router, const std::string& host, int port,
                                                         std::shared_ptr<Runtime> runtime = nullptr);
  // Binds a unix socket at `path` (an existing file there is removed first)
  // and gives the socket file `mode`.
  static Expected<std::unique_ptr<HttpListener>> BindUnix(const Router& router, const std::string& path, mode_t mode,
                                                          std::shared_ptr<Runtime> runtime = nullptr);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int Port() const;
  // The address the TCP socket is bound to ("::", "127.0.0.1"), for logs and tests.
  std::string BoundAddress() const;
  // Serves until Stop(); an error when serving ended for another reason.
  Status Serve();
  // Safe from any thread, also before Serve() has started accepting.
  void Stop();

  struct Impl;

 private:
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::httpserver
