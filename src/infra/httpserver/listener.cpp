// The listeners: a bound TCP port or unix socket, accepting onto the
// runtime's I/O threads.
#include "infra/httpserver/server.h"

// Asio's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "infra/httpserver/server_internal.h"
#include "infra/zlog/zlog.h"

namespace zelk::httpserver {

namespace beast = boost::beast;

// ---- listeners ----------------------------------------------------------------

struct HttpListener::Impl {
  // Declared ahead of the strand and the acceptors. The strand's initializer reads it, and members
  // are destroyed in reverse order, so the acceptors are gone before this reference to the runtime
  // is dropped.
  std::shared_ptr<Runtime> runtime;
  // Not owned. The router given to BindTcp or BindUnix must outlive the listener and the
  // connections handed off by AcceptLoop.
  const Router* router = nullptr;
  Listener from = Listener::Tcp;
  asio::strand<asio::io_context::executor_type> strand;
  // A listener fills either tcp or unix, never both; CloseAcceptor and Serve test which one is
  // there.
  std::optional<asio::ip::tcp::acceptor> tcp;
  std::optional<asio::local::stream_protocol::acceptor> unix;
  // Read back from the bound socket, so asking for port 0 yields the port the kernel chose. It
  // stays 0 for a unix socket.
  int port = 0;
  std::string boundAddress;
  // Set only after bind has created the file, so the destructor removes a socket file only if this
  // listener made it.
  std::string unixPath;

  std::mutex mu;
  // Guarded by mu:
  bool stopRequested = false;
  // True from the moment Serve commits to running until its accept loop has ended; the destructor
  // waits for it to fall.
  bool serving = false;
  std::condition_variable cv;

  explicit Impl(std::shared_ptr<Runtime> rt)
      : runtime(std::move(rt)), strand(asio::make_strand(runtime->impl().acceptIoc)) {}

  // Once the loop runs, this must be called on the strand, because an acceptor may not be used
  // from two threads at once. Closing twice does nothing, which lets both Serve and the destructor
  // ask for it.
  void CloseAcceptor() {
    beast::error_code ec;
    if (tcp) tcp->close(ec);
    if (unix) unix->close(ec);
  }

  // Runs on the strand until the acceptor is closed. Closing aborts a pending accept, while a loop
  // that is pausing notices through is_open when its timer ends, after 20 or 100 ms at most.
  template <class Acceptor>
  asio::awaitable<void> AcceptLoop(Acceptor& acceptor) {
    using Socket = typename Acceptor::protocol_type::socket;
    Runtime::Impl& rt = runtime->impl();
    asio::steady_timer pause(strand);
    auto lastComplaint = Clock::time_point();
    for (;;) {
      beast::error_code ec;
      // Over the cap, new connections wait in the kernel's accept queue.
      while (rt.open.load() >= rt.maxConnections && acceptor.is_open()) {
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!acceptor.is_open()) co_return;
      // The new socket belongs to the I/O context picked by NextIoc, but the coroutine itself
      // resumes on the strand, where touching the acceptor is allowed.
      Socket socket = co_await acceptor.async_accept(asio::any_io_executor(rt.NextIoc().get_executor()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors (or another passing failure): wait and go on.
        if (Clock::now() - lastComplaint > std::chrono::seconds(10)) {
          zlog::Warn("http accept failed: {}", ec.message());
          lastComplaint = Clock::now();
        }
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Counted here and not on the I/O thread, so the next turn of the loop already sees this
      // connection when it checks the cap.
      const std::size_t now = rt.open.fetch_add(1) + 1;
      std::size_t peak = rt.peak.load();
      // A failed exchange reloads peak. With now 12 and peak 10, another thread may store 15
      // first; the exchange fails, peak becomes 15 and the loop ends without lowering it.
      while (now > peak && !rt.peak.compare_exchange_weak(peak, now)) {
      }
      // The connection is made on its own I/O thread, so its memory comes
      // from there (see acceptIoc).
      auto ex = socket.get_executor();
      asio::post(ex, [socket = std::move(socket), router = router, from = from, &rt]() mutable {
        ServeConnection(std::move(socket), *router, from, rt);
      });
    }
  }
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpListener::~HttpListener() {
  Stop();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return !impl_->serving; });
  }
  // Never served, or served and closed: either way no loop uses it now.
  std::promise<void> closed;
  // Blocks until the strand has run the close, so a thread must still be running acceptIoc, and
  // the destructor must not itself run on the strand, where it would wait for itself.
  asio::post(impl_->strand, [this, &closed] {
    impl_->CloseAcceptor();
    closed.set_value();
  });
  closed.get_future().wait();
  if (!impl_->unixPath.empty()) ::unlink(impl_->unixPath.c_str());
}

namespace {

// A caller without a runtime gets one of its own, kept alive by the listener's shared pointer.
std::shared_ptr<Runtime> OrOwn(std::shared_ptr<Runtime> runtime) {
  return runtime ? std::move(runtime) : Runtime::Create(2, 4);
}

}  // namespace

Expected<std::unique_ptr<HttpListener>> HttpListener::BindTcp(const Router& router, const std::string& host, int port,
                                                              std::shared_ptr<Runtime> runtime) {
  auto impl = std::make_unique<Impl>(OrOwn(std::move(runtime)));
  impl->router = &router;
  impl->from = Listener::Tcp;
  const std::string want = host.empty() ? "::" : host;
  beast::error_code ec;
  // Takes numeric addresses only. A host name such as "localhost" fails here, since nothing is
  // looked up.
  auto address = asio::ip::make_address(want, ec);
  if (ec) return Fail("bad listen address " + want + ": " + ec.message());
  const int backlog = impl->runtime->impl().options.backlog;
  auto open = [&](const asio::ip::address& addr) -> beast::error_code {
    beast::error_code e;
    // Each attempt starts with a new acceptor, so the IPv4 retry inherits nothing from the failed
    // IPv6 one.
    impl->tcp.emplace(impl->strand);
    asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    impl->tcp->open(ep.protocol(), e);
    if (e) return e;
    // Dual stack: the IPv6 wildcard takes IPv4 clients as mapped addresses.
    if (addr.is_v6()) impl->tcp->set_option(asio::ip::v6_only(false), e);
    // Has to come before bind to count. It lets a restarted server take its port while old
    // connections linger in TIME_WAIT.
    impl->tcp->set_option(asio::socket_base::reuse_address(true), e);
    impl->tcp->bind(ep, e);
    if (e) return e;
    impl->tcp->listen(backlog, e);
    return e;
  };
  ec = open(address);
  // Only the wildcard falls back. A specific address such as "::1" reports its error, because
  // listening on every IPv4 address is not what was asked for.
  if (ec && want == "::" &&
      (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)) {
    // No IPv6 on this machine: IPv4 alone.
    address = asio::ip::address_v4::any();
    ec = open(address);
  }
  if (ec) {
    impl->CloseAcceptor();
    return Fail(ec.message());
  }
  impl->port = impl->tcp->local_endpoint().port();
  impl->boundAddress = impl->tcp->local_endpoint().address().to_string();
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

Expected<std::unique_ptr<HttpListener>> HttpListener::BindUnix(const Router& router, const std::string& path,
                                                               mode_t mode, std::shared_ptr<Runtime> runtime) {
  auto impl = std::make_unique<Impl>(OrOwn(std::move(runtime)));
  impl->router = &router;
  impl->from = Listener::Unix;
  // Binding to a path that exists fails with "address in use", so a socket file left by an earlier
  // run goes first. A missing file is the normal case.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(std::string("remove ") + path + ": " + std::strerror(errno));
  beast::error_code ec;
  impl->unix.emplace(impl->strand);
  asio::local::stream_protocol::endpoint ep(path);
  impl->unix->open(ep.protocol(), ec);
  if (!ec) impl->unix->bind(ep, ec);
  if (ec) {
    impl->CloseAcceptor();
    return Fail(ec.message());
  }
  impl->unixPath = path;
  // Done between bind and listen: the file exists by now, but connections are refused until
  // listen, so no client gets in under the default mode.
  if (::chmod(path.c_str(), mode) != 0) {
    // The message is built before the cleanup, whose system calls may overwrite errno.
    Error e = Error::Plain(std::string("chmod ") + path + ": " + std::strerror(errno));
    impl->CloseAcceptor();
    ::unlink(path.c_str());
    impl->unixPath.clear();
    return Fail(std::move(e));
  }
  impl->unix->listen(impl->runtime->impl().options.backlog, ec);
  if (ec) {
    impl->CloseAcceptor();
    ::unlink(path.c_str());
    impl->unixPath.clear();
    return Fail(ec.message());
  }
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

int HttpListener::Port() const {
  return impl_->port;
}
std::string HttpListener::BoundAddress() const {
  return impl_->boundAddress;
}

// Blocks the calling thread until Stop, while the accept loop runs on the runtime's threads. The
// loop uses locals of this frame (the closure and the promise), so the function may not return
// before the loop has ended.
Status HttpListener::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopRequested) return {};
    impl_->serving = true;
  }
  std::promise<void> loopEnded;
  auto ended = loopEnded.get_future();
  auto loop = [impl = impl_.get()]() -> asio::awaitable<void> {
    if (impl->tcp) co_await impl->AcceptLoop(*impl->tcp);
    if (impl->unix) co_await impl->AcceptLoop(*impl->unix);
  };
  // The promise is set whether the loop returns or throws, so the wait on it below always gets its
  // answer.
  asio::co_spawn(impl_->strand, loop(), [&loopEnded](std::exception_ptr) { loopEnded.set_value(); });
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->stopRequested; });
  }
  asio::post(impl_->strand, [impl = impl_.get()] { impl->CloseAcceptor(); });
  ended.wait();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
  }
  impl_->cv.notify_all();
  return {};
}

// Only raises the flag and wakes Serve, which does the closing. The flag is never lowered, so a
// Stop that comes before Serve makes Serve return at once.
void HttpListener::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopRequested = true;
  }
  impl_->cv.notify_all();
}

}  // namespace zelk::httpserver
