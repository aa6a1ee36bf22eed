#include "infra/httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::httpserver {
namespace {

// Connection threads come from a growing pool: relays and uploads hold a
// thread for minutes, and a fixed pool would leave other clients waiting.
class GrowingTaskQueue final : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(std::string name)
      : pool_(std::make_unique<workerpool::Pool>(workerpool::PoolOptions{.name = std::move(name),
                                                                         .idleTimeout = std::chrono::seconds(30)})) {}
  void enqueue(std::function<void()> fn) override { pool_->Submit(std::move(fn)); }
  void shutdown() override { pool_.reset(); }

 private:
  std::unique_ptr<workerpool::Pool> pool_;
};

thread_local bool routed = false;

bool UnsafePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// The most of an unread request body that is read to keep the connection.
constexpr std::size_t kMaxDrainedBody = 64 * 1024;

// The library closes a connection when writing an answer fails, so the
// answer goes out through a provider that writes it whole and then reports
// failure.
void CloseAfterWrite(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (res.content_provider_ || res.body.empty()) return;
  auto body = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.set_content_provider(body->size(), type, [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    sink.write(body->data() + offset, length);
    return false;
  });
}

void Serve(const Router& router, Listener from, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader* reader) {
  routed = true;
  // Byte ranges are the routes' business; the library must not slice answers.
  const_cast<httplib::Request&>(req).ranges.clear();
  Context ctx(req, res, from, reader);
  if (UnsafePath(req.path)) {
    ctx.String(400, "bad request path");
  } else {
    bool ok = workerpool::RunGuarded("http " + req.method + " " + req.path, [&] { router.Dispatch(ctx); });
    if (!ok && !ctx.Written()) ctx.String(500, "Internal Server Error");
  }
  // An unread body would be parsed as the next request on this connection:
  // a small declared one is read and dropped; a large or chunked one is never
  // waited for, the connection is closed after the answer instead.
  bool close = ctx.ClosesAfterAnswer();
  if (!close && reader && !ctx.BodyConsumed() && ctx.HasBody()) {
    const auto declared = ctx.ContentLength();
    close = !declared || *declared > kMaxDrainedBody || !(*reader)([](const char*, std::size_t) { return true; });
  }
  if (close) CloseAfterWrite(res);
}

}  // namespace

struct HttpListener::Impl {
  httplib::Server server;
  int port = 0;
  std::string unixPath;
  std::atomic<bool> serving{false};
  std::atomic<bool> stopRequested{false};
  // Set once the accept loop was entered; from then on the library closes
  // the listening socket itself.
  std::atomic<bool> listened{false};
  int listenFd = -1;

  // The library never closes a socket that was bound but not served: without
  // this the port (or socket file) stays taken until the process ends.
  void CloseUnserved() {
    if (!listened && listenFd >= 0) {
      ::close(listenFd);
      listenFd = -1;
    }
  }
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpListener::~HttpListener() {
  Stop();
  impl_->CloseUnserved();
  if (!impl_->unixPath.empty()) ::unlink(impl_->unixPath.c_str());
}

namespace {

void Configure(httplib::Server& server, const Router& router, Listener from, const ServerOptions& o, int* listenFd,
               const std::string& poolName) {
  server.new_task_queue = [poolName] { return new GrowingTaskQueue(poolName); };
  server.set_tcp_nodelay(from == Listener::Tcp);
  server.set_read_timeout(o.readTimeout);
  server.set_write_timeout(o.writeTimeout);
  server.set_keep_alive_timeout(o.keepAliveTimeout.count());
  server.set_keep_alive_max_count(o.keepAliveMaxCount);
  server.set_payload_max_length(o.payloadMaxLength);
  server.set_socket_options([listenFd, from](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (from == Listener::Tcp) ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    *listenFd = sock;
  });
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [&router, from](const httplib::Request& req, httplib::Response& res) {
    Serve(router, from, req, res, nullptr);
  };
  auto withBody = [&router, from](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { Serve(router, from, req, res, &reader); };
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", withBody);
  server.Put(".*", withBody);
  server.Patch(".*", withBody);
  server.Delete(".*", withBody);
  httplib::Server::HandlerWithResponse onError = [&router, from](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    // A Range header the library could not parse got 416 before routing;
    // such a header is to be ignored, so route the request after all.
    if (!routed && res.status == 416 && (req.method == "GET" || req.method == "HEAD")) {
      res.status = 200;
      res.headers.clear();
      Serve(router, from, req, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  };
  server.set_error_handler(onError);
  server.set_logger([](const httplib::Request&, const httplib::Response&) { routed = false; });
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (...) {
      zlog::Error("handle(http {} {}) recover error : {}", req.method, req.path, workerpool::DescribeCurrentException());
    }
    res.status = 500;
  });
}

}  // namespace

Expected<std::unique_ptr<HttpListener>> HttpListener::BindTcp(const Router& router, const std::string& host, int port,
                                                              ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  Configure(impl->server, router, Listener::Tcp, options, &impl->listenFd, "http-tcp");
  if (port == 0) {
    int bound = impl->server.bind_to_any_port(host);
    if (bound <= 0) return Fail(std::strerror(errno));
    impl->port = bound;
  } else {
    if (!impl->server.bind_to_port(host, port)) return Fail(std::strerror(errno ? errno : EADDRINUSE));
    impl->port = port;
  }
  if (impl->listenFd >= 0) ::listen(impl->listenFd, options.backlog);
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

Expected<std::unique_ptr<HttpListener>> HttpListener::BindUnix(const Router& router, const std::string& path,
                                                               mode_t mode, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  Configure(impl->server, router, Listener::Unix, options, &impl->listenFd, "http-unix");
  impl->server.set_address_family(AF_UNIX);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(std::string("remove ") + path + ": " + std::strerror(errno));
  errno = 0;
  // The port is meaningless for a unix socket, but 0 would make the library
  // ask the socket for one and report failure.
  if (!impl->server.bind_to_port(path, 80)) return Fail(std::strerror(errno ? errno : EADDRINUSE));
  impl->unixPath = path;
  if (::chmod(path.c_str(), mode) != 0) {
    Error e = Error::Plain(std::string("chmod ") + path + ": " + std::strerror(errno));
    impl->CloseUnserved();
    ::unlink(path.c_str());
    return Fail(std::move(e));
  }
  if (impl->listenFd >= 0) ::listen(impl->listenFd, options.backlog);
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

int HttpListener::Port() const { return impl_->port; }

Status HttpListener::Serve() {
  impl_->serving = true;
  bool ok = true;
  if (!impl_->stopRequested) {
    impl_->listened = true;
    ok = impl_->server.listen_after_bind();
  }
  impl_->serving = false;
  if (!ok && !impl_->stopRequested) return Fail("serve failed");
  return {};
}

void HttpListener::Stop() {
  impl_->stopRequested = true;
  // stop() only acts once the accept loop runs; repeat until serving ended.
  for (int i = 0; i < 500; ++i) {
    impl_->server.stop();
    if (!impl_->serving) break;
    if (impl_->server.is_running()) {
      impl_->server.stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zelk::httpserver
