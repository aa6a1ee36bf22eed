// HTTP listeners serving one router: a TCP port or a unix socket each.
//
// A listener binds in its factory (so "port in use" is known before serving
// starts), serves on its own growing pool of connection threads, and stops
// and joins in Stop() or its destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "infra/errors/errors.h"
#include "infra/httpserver/router.h"

namespace zelk::httpserver {

struct ServerOptions {
  std::chrono::seconds readTimeout{5};
  std::chrono::seconds writeTimeout{60};  // paused players keep their stream
  std::chrono::seconds keepAliveTimeout{5};
  std::size_t keepAliveMaxCount = 100;
  int backlog = 1024;
  std::size_t payloadMaxLength = std::size_t{1} << 32;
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
  // Binds host:port (port 0 picks a free port). No SO_REUSEPORT: a second
  // process on the same port must fail.
  static Expected<std::unique_ptr<HttpListener>> BindTcp(const Router& router, const std::string& host, int port,
                                                         ServerOptions options = {});
  // Binds a unix socket at `path` (an existing file there is removed first)
  // and gives the socket file `mode`.
  static Expected<std::unique_ptr<HttpListener>> BindUnix(const Router& router, const std::string& path, mode_t mode,
                                                          ServerOptions options = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int Port() const;
  // Serves until Stop(); an error when serving ended for another reason.
  Status Serve();
  // Safe from any thread, also before Serve() has started accepting.
  void Stop();

 private:
  struct Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::httpserver
