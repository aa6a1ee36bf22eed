// One connection: reads its requests, runs their chains and writes the
// answers, in order, under the limits and deadlines of ServerOptions.
// Asio's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <sys/socket.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <future>
#include <memory_resource>
#include <tuple>

#include "infra/httpserver/server_internal.h"
#include "infra/httpserver/wire.h"
#include "infra/workerpool/guarded.h"
#include "infra/zlog/zlog.h"

namespace zelk::httpserver {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Most of a body read before the chain runs, and most of an unread body
// drained afterwards to keep the connection.
constexpr std::uint64_t kSmallBody = 64 * 1024;
// What one read between requests takes from the socket.
constexpr std::size_t kFirstRead = 4096;
// Requests one connection has answered from its buffer before it yields.
constexpr int kRequestsPerTurn = 8;
// Header field nodes a connection keeps for its next request, and the
// largest name or value text a kept node may hold.
constexpr std::size_t kSpareFields = 32;
constexpr std::size_t kSpareText = 256;

std::string PeerAddress(const asio::ip::tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}
std::string PeerAddress(const asio::local::stream_protocol::socket&) {
  return {};
}

void SetNoDelay(asio::ip::tcp::socket& s) {
  beast::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
}
void SetNoDelay(asio::local::stream_protocol::socket&) {}

// Outside the coroutines: GCC 12 miscompiles braced lists inside them.
template <class... B>
std::array<asio::const_buffer, sizeof...(B)> Buffers(B... b) {
  return {asio::const_buffer(b)...};
}

bool IsBodylessMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

template <class Socket>
class Connection final : public std::enable_shared_from_this<Connection<Socket>>, public Exchange {
 public:
  Connection(Socket socket, const Router& router, Listener from, Runtime::Impl& rt)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        signal_(socket_.get_executor()),
        router_(router),
        from_(from),
        rt_(rt),
        o_(rt.options) {}
  ~Connection() override { rt_.open.fetch_sub(1); }
  auto Executor() { return socket_.get_executor(); }

  // Static: the frame must own the connection before the coroutine first runs.
  static asio::awaitable<void> Run(std::shared_ptr<Connection> self) { co_await self->Serve(); }

 private:
  asio::awaitable<void> Serve() {
    SetNoDelay(socket_);
    remote_ = PeerAddress(socket_);
    try {
      int turn = 0;
      while (co_await ServeOne()) {
        // Requests already in the buffer (pipelined) are served without
        // waiting on the socket; after a few, the other connections of this
        // thread get their turn.
        if (buffer_.size() == 0) {
          turn = 0;
        } else if (++turn >= kRequestsPerTurn) {
          turn = 0;
          co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        }
      }
    } catch (...) {
      zlog::Error("handle(http connection) recover error : {}", workerpool::DescribeCurrentException());
    }
    StopTimer();
    beast::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // From a handler thread: the connection's I/O thread does the read.
  Expected<std::size_t> ReadBody(char* buf, std::size_t n) override {
    auto done = std::make_shared<std::promise<Expected<std::size_t>>>();
    auto result = done->get_future();
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), buf, n, done] {
      self->StartBodyRead(buf, n, [done](Expected<std::size_t> r) { done->set_value(std::move(r)); });
    });
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (rt_.stopped) return Fail("the server is stopping");
    }
    return result.get();
  }

  bool ClientGone() override { return PeerGone(); }

 private:
  // ---- deadlines: an expired one cancels what the socket is doing ----------
  // The timer moves only when a deadline comes sooner (LazyDeadline).
  void Arm(Clock::time_point at) {
    timedOut_ = false;
    if (deadline_.Set(at)) StartTimer(at);
  }
  void Disarm() { deadline_.Clear(); }
  void StartTimer(Clock::time_point at) {
    const auto gen = ++timerGen_;
    timer_.expires_at(at);
    timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
      // A wait replaced by a sooner one (its handler may already have been
      // queued), or the connection closing.
      if (ec || gen != self->timerGen_) return;
      switch (self->deadline_.OnTimer(Clock::now())) {
        case LazyDeadline::Fired::kIdle:
          return;
        case LazyDeadline::Fired::kWaitOn:
          return self->StartTimer(self->deadline_.Due());
        case LazyDeadline::Fired::kExpired:
          break;
      }
      self->timedOut_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }
  // Lets go of the connection the waiting timer holds.
  void StopTimer() {
    ++timerGen_;
    deadline_.Stop();
    timer_.cancel();
  }
  void ArmBody() {
    const auto window = o_.bodyRateWindow;
    if (windowBytes_ >= o_.minBodyBytesPerSecond * static_cast<std::size_t>(window.count()) / 1000) {
      windowStart_ = Clock::now();
      windowBytes_ = 0;
    }
    Arm(windowStart_ + window);
  }

  // Whether the peer closed (or broke) the connection, without taking any of
  // its bytes: a pipelined request stays where it is.
  bool PeerGone() {
    char c;
    const ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // ---- one request -----------------------------------------------------------
  // Parses what the buffer holds into the fresh parser as reading the header
  // section would; true when that ended it (a whole section, or `ec` an
  // error), false when more bytes are needed.
  bool ParseBufferedHeader(beast::error_code& ec) {
    if (buffer_.size() == 0) return false;
    parser_->eager(false);
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    return ec || parser_->is_header_done();
  }

  // Answers false when the connection is to be closed.
  asio::awaitable<bool> ServeOne() {
    beast::error_code ec;
    if (buffer_.size() == 0) {
      // Between requests: the keep-alive time-out. The first bytes are read
      // here (no separate wait for readability), the rest under the header
      // deadline.
      Arm(Clock::now() + o_.keepAliveTimeout);
      const std::size_t got =
          co_await socket_.async_read_some(buffer_.prepare(kFirstRead), asio::redirect_error(asio::use_awaitable, ec));
      Disarm();
      buffer_.commit(got);
      if (ec || timedOut_) co_return false;
    }
    // The parser's fields live in the connection's arena, emptied for each
    // request once the previous request's parser is gone.
    parser_.reset();
    fieldArena_.release();
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(std::pmr::polymorphic_allocator<char>(&fieldArena_)));
    parser_->header_limit(static_cast<std::uint32_t>(o_.maxHeaderBytes));
    parser_->body_limit(o_.maxBody);
    // A header section already whole in the buffer (the usual case) is
    // parsed here: the read operation would parse it just the same, then
    // queue its completion for another turn of the I/O loop.
    if (!ParseBufferedHeader(ec)) {
      Arm(Clock::now() + o_.headerTimeout);
      co_await http::async_read_header(socket_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      Disarm();
    }
    if (ec) {
      if (timedOut_) {
        Refused(408, "header section not complete in time");
        co_await WriteSimple(408, "Request Timeout");
      } else if (ec == http::error::body_limit) {
        Refused(413, "declared body over the limit");
        co_await WriteSimple(413, "Payload Too Large");
      } else if (ec == http::error::header_limit) {
        const bool lineTooLong = parser_->get().target().empty();
        Refused(lineTooLong ? 414 : 431, lineTooLong ? "request line too long" : "header section too large");
        co_await WriteSimple(lineTooLong ? 414 : 431, lineTooLong ? "URI Too Long" : "Request Header Fields Too Large");
      } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        Refused(400, ec.message());
        co_await WriteSimple(400, "Bad Request");
      }
      co_return false;
    }
    auto& msg = parser_->get();
    std::size_t count = 0;
    for (auto it = msg.begin(); it != msg.end(); ++it) ++count;
    if (count > o_.maxHeaderCount) {
      Refused(431, "too many header fields");
      co_await WriteSimple(431, "Request Header Fields Too Large");
      co_return false;
    }
    if (msg.target().size() > o_.maxRequestLine) {
      Refused(414, "request line too long");
      co_await WriteSimple(414, "URI Too Long");
      co_return false;
    }

    RecycleRequest();
    res_ = Response{};
    req_.method = std::string(msg.method_string());
    req_.target.assign(msg.target().data(), msg.target().size());
    req_.version = static_cast<int>(msg.version());
    req_.remoteAddr = remote_;
    wire::SplitTarget(req_.target, req_.path, req_.params);
    for (const auto& f : msg) AddHeader(f.name_string(), f.value());
    const bool keepAlive = msg.keep_alive();
    const bool chunked = parser_->chunked();
    const auto declared = parser_->content_length();
    const bool hasBody = chunked || (declared && *declared > 0);
    expectContinue_ = beast::iequals(msg[http::field::expect], "100-continue");

    std::optional<Match> match;
    const bool unsafe = wire::UnsafePath(req_.path);
    if (!unsafe) match = router_.Find(req_.method, req_.path);
    const std::uint64_t limit = match && match->bodyLimit ? match->bodyLimit : o_.maxBody;
    if (hasBody && IsBodylessMethod(req_.method)) {
      Refused(413, "body on a " + req_.method + " request");
      co_await WriteSimple(413, "Payload Too Large");
      co_return false;
    }
    if (declared && *declared > limit) {
      Refused(413, "declared body of " + std::to_string(*declared) + " bytes over the limit");
      co_await WriteSimple(413, "Payload Too Large");
      co_return false;
    }
    parser_->body_limit(limit);
    bodyTimedOut_ = bodyTooLarge_ = false;
    windowStart_ = Clock::now();
    windowBytes_ = 0;
    req_.bodyRead = !hasBody;
    if (hasBody && declared && *declared <= kSmallBody) {
      // Small bodies (JSON commands) are read here, so the chain reads them in one call.
      req_.body.resize(static_cast<std::size_t>(*declared));
      std::size_t off = 0;
      while (!parser_->is_done()) {
        if (!co_await SendContinue()) co_return false;
        auto& body = parser_->get().body();
        body.data = req_.body.data() + off;
        body.size = req_.body.size() - off;
        body.more = true;
        ArmBody();
        const std::size_t before = body.size;
        co_await http::async_read_some(socket_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
        Disarm();
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = before - parser_->get().body().size;
        off += got;
        windowBytes_ += got;
        if (ec) {
          if (timedOut_) {
            Refused(408, "request body too slow");
            co_await WriteSimple(408, "Request Timeout");
          }
          co_return false;
        }
      }
      req_.body.resize(off);
      req_.bodyRead = true;
    }

    closeAfter_ = false;
    if (unsafe) {
      Context ctx(req_, res_, from_);
      ctx.String(400, "bad request path");
    } else if (!RunInline(match)) {
      // Locals, not temporaries: GCC 12 destroys some temporaries of a
      // co_await expression twice.
      auto handOff = HandOff(this->shared_from_this(), std::move(match));
      co_await std::move(handOff);
    }
    if (bodyTimedOut_) {
      Refused(408, "request body too slow");
      SetSimple(408, "Request Timeout");
      closeAfter_ = true;
    } else if (bodyTooLarge_) {
      Refused(413, "request body over the limit");
      SetSimple(413, "Payload Too Large");
      closeAfter_ = true;
    }

    bool close = !keepAlive || closeAfter_;
    // An unread body would be parsed as the next request: a small rest is
    // read and dropped, a large or chunked one closes the connection.
    if (!close && !parser_->is_done()) {
      const std::uint64_t rest = parser_->content_length_remaining().value_or(kSmallBody + 1);
      close = chunked || rest > kSmallBody || !co_await Drain();
    }
    bool written;
    if (!res_.source) {
      // Most answers are a head and a body in memory: written from this
      // frame, without one more coroutine's.
      const HeadShape shape = RenderHead(close);
      const auto pieces =
          Buffers(asio::buffer(head_), shape.noBody ? asio::const_buffer() : asio::buffer(std::as_const(res_.body)));
      beast::error_code wec;
      Arm(Clock::now() + o_.writeTimeout);
      co_await asio::async_write(socket_, pieces, asio::redirect_error(asio::use_awaitable, wec));
      Disarm();
      written = !wec;
    } else {
      written = co_await WriteResponse(close);
    }
    co_return written && !close;
  }

  // Empties req_ for the next request. The buffers of its target and path
  // and the nodes of its header fields (small ones, up to a few dozen) serve
  // the next request's.
  void RecycleRequest() {
    while (!req_.headers.empty() && spareFields_.size() < kSpareFields) {
      auto node = req_.headers.extract(req_.headers.begin());
      if (node.key().capacity() <= kSpareText && node.mapped().capacity() <= kSpareText) {
        spareFields_.push_back(std::move(node));
      }
    }
    std::string target = std::move(req_.target);
    std::string path = std::move(req_.path);
    req_ = Request{};
    if (target.capacity() <= kSpareText) req_.target = std::move(target);
    if (path.capacity() <= kSpareText) req_.path = std::move(path);
    req_.target.clear();
    req_.path.clear();
  }
  void AddHeader(beast::string_view name, beast::string_view value) {
    if (spareFields_.empty()) {
      req_.headers.emplace(std::string(name), std::string(value));
      return;
    }
    auto node = std::move(spareFields_.back());
    spareFields_.pop_back();
    node.key().assign(name.data(), name.size());
    node.mapped().assign(value.data(), value.size());
    // After the fields of its name, as emplace places it.
    req_.headers.insert(std::move(node));
  }

  // Runs the chain here when its route says so (no coroutine of its own: the
  // usual request allocates no frame for it); false when it is to run on the
  // handler pool, while the request's coroutine waits holding no thread.
  bool RunInline(const std::optional<Match>& match) {
    const Runs runs = match ? match->runs : router_.NoRouteRuns();
    // A chain that would read the body from the connection could wait on the
    // client: only the pool may do that.
    if (runs != Runs::Inline || !req_.bodyRead) return false;
    // The chain may find it has to wait after all (Context::RunOnPool):
    // then it runs again from the start on the pool, with a fresh answer.
    if (!Dispatch(match, true)) return true;
    res_ = Response{};
    return false;
  }

  // Runs the chain on the handler pool; the awaiting coroutine resumes on its
  // I/O thread when the chain has ended.
  static asio::awaitable<void> HandOff(std::shared_ptr<Connection> self, std::optional<Match> match) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [self = std::move(self), match = std::move(match)](auto handler) mutable {
          auto resume = std::make_shared<decltype(handler)>(std::move(handler));
          auto& pool = *self->rt_.handlers;
          pool.Submit([self = std::move(self), match = std::move(match), resume]() mutable {
            self->Dispatch(std::move(match), false);
            auto ex = asio::get_associated_executor(*resume, self->socket_.get_executor());
            asio::post(ex, [resume] { (*resume)(); });
          });
        },
        asio::use_awaitable);
  }

  // Runs the chain on this thread; true when it asked for the pool instead.
  bool Dispatch(std::optional<Match> match, bool onIoThread) {
    Context ctx(req_, res_, from_, this);
    if (onIoThread) ctx.MarkOnIoThread();
    const bool ok = workerpool::RunGuarded("http request", [&] { router_.Dispatch(ctx, std::move(match)); });
    if (!ok) {
      zlog::Error("http {} {} failed", req_.method, req_.path);
      if (!ctx.Written()) ctx.String(500, "Internal Server Error");
    }
    closeAfter_ = ctx.ClosesAfterAnswer();
    return ok && ctx.WantsPool();
  }

  // ---- request bodies ----------------------------------------------------------
  asio::awaitable<bool> SendContinue() {
    if (!expectContinue_) co_return true;
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    Arm(Clock::now() + o_.writeTimeout);
    co_await asio::async_write(socket_, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
    Disarm();
    co_return !ec;
  }

  // On the I/O thread, for a handler: reads the next body bytes into `buf`.
  void StartBodyRead(char* buf, std::size_t n, std::function<void(Expected<std::size_t>)> done) {
    if (parser_->is_done() || n == 0) return done(std::size_t{0});
    if (expectContinue_) {
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Arm(Clock::now() + o_.writeTimeout);
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = this->shared_from_this(), buf, n, done](beast::error_code ec, std::size_t) {
                          self->Disarm();
                          if (ec) return done(Fail("request body: " + ec.message()));
                          self->StartBodyRead(buf, n, done);
                        });
      return;
    }
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    ArmBody();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = this->shared_from_this(), buf, n, done](beast::error_code ec, std::size_t) {
                            self->Disarm();
                            if (ec == http::error::need_buffer) ec = {};
                            const std::size_t got = n - self->parser_->get().body().size;
                            self->windowBytes_ += got;
                            if (ec) {
                              if (self->timedOut_) {
                                self->bodyTimedOut_ = true;
                                return done(Fail("request body too slow"));
                              }
                              if (ec == http::error::body_limit) {
                                self->bodyTooLarge_ = true;
                                return done(Fail("request body too large"));
                              }
                              return done(Fail("request body incomplete: " + ec.message()));
                            }
                            // A chunk header alone brings no bytes: read on.
                            if (got == 0 && !self->parser_->is_done()) return self->StartBodyRead(buf, n, done);
                            done(got);
                          });
  }

  asio::awaitable<bool> Drain() {
    std::vector<char> scratch(8192);
    beast::error_code ec;
    while (!parser_->is_done()) {
      if (!co_await SendContinue()) co_return false;
      auto& body = parser_->get().body();
      body.data = scratch.data();
      body.size = scratch.size();
      body.more = true;
      ArmBody();
      co_await http::async_read_some(socket_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      Disarm();
      if (ec == http::error::need_buffer) ec = {};
      windowBytes_ += scratch.size() - parser_->get().body().size;
      if (ec) co_return false;
    }
    co_return true;
  }

  // ---- answers -----------------------------------------------------------------
  void Refused(int status, const std::string& why) {
    zlog::Entry()
        .WithField("status", status)
        .WithField("reason", why)
        .Warn("http request refused from {}", remote_.empty() ? std::string("unix socket") : remote_);
  }

  void SetSimple(int status, std::string text) {
    res_ = Response{};
    res_.status = status;
    res_.body = std::move(text);
    res_.SetHeader("Content-Type", "text/plain; charset=utf-8");
  }

  asio::awaitable<void> WriteSimple(int status, std::string text) {
    req_ = Request{};
    SetSimple(status, std::move(text));
    bool close = true;
    co_await WriteResponse(close);
  }

  template <class BufferSequence>
  asio::awaitable<bool> Write(BufferSequence buffers) {
    beast::error_code ec;
    Arm(Clock::now() + o_.writeTimeout);
    co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    Disarm();
    co_return !ec;
  }

  struct HeadShape {
    bool noBody = false;   // a HEAD request's or a bodyless status's answer
    bool chunked = false;  // a source's body of unknown length, in chunks
  };
  // Renders the status line and fields of res_ into head_.
  HeadShape RenderHead(bool& close) {
    const int status = res_.status < 0 ? 404 : res_.status;
    const bool head = req_.method == "HEAD";
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    // The buffer of the previous answer is reused.
    std::string& out = head_;
    out.clear();
    out.reserve(256 + res_.headers.size() * 48 + (res_.shared ? res_.shared->Rendered().size() : 0));
    out += "HTTP/1.1 ";
    char digits[16];
    const auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, status);
    out.append(digits, end);
    out += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    if (res_.shared) {
      wire::AppendFields(out, *res_.shared, res_.headers);
    } else {
      wire::AppendFields(out, res_.headers);
    }
    HeadShape shape{.noBody = head || bodyless, .chunked = false};
    if (!res_.source) {
      if (!bodyless) AppendLength(out, res_.body.size());
    } else if (res_.length) {
      if (!bodyless) AppendLength(out, *res_.length);
    } else if (!bodyless && !head) {
      // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
      shape.chunked = req_.version >= 11;
      if (shape.chunked) {
        wire::AppendField(out, "Transfer-Encoding", "chunked");
      } else {
        close = true;
      }
    }
    if (close) {
      wire::AppendField(out, "Connection", "close");
    } else if (req_.version < 11) {
      wire::AppendField(out, "Connection", "keep-alive");
    }
    out += "\r\n";
    return shape;
  }
  static void AppendLength(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, n);
    wire::AppendField(out, "Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // The answer in res_, written whole; false when the connection broke.
  asio::awaitable<bool> WriteResponse(bool& close) {
    // A deferred answer's head comes with its first piece.
    std::optional<BodySource::Piece> first;
    if (res_.deferred) {
      std::shared_ptr<BodySource> source = res_.source;
      first = co_await Pull(source);
      if (!first) {
        source->Cancel();
        co_return false;  // the client went away
      }
      if (first->failed || !first->head) {
        source->Cancel();
        SetSimple(502, "Bad Gateway");
        close = true;
        first.reset();
      } else {
        Head& h = *first->head;
        res_.status = h.status;
        // The head's fields replace the chain's of the same name.
        for (const auto& field : h.headers) res_.headers.erase(field.first);
        for (auto& [name, value] : h.headers) res_.headers.emplace(name, std::move(value));
        res_.length = h.length;
        // All of it in one piece: its length is known.
        if (!res_.length && first->end) res_.length = first->data.size();
        first->head.reset();
      }
    }
    const HeadShape shape = RenderHead(close);
    const bool chunked = shape.chunked;
    std::shared_ptr<BodySource> source = std::move(res_.source);
    if (!source) {
      if (shape.noBody) co_return co_await Write(asio::buffer(head_));
      co_return co_await Write(Buffers(asio::buffer(head_), asio::buffer(res_.body)));
    }
    if (shape.noBody) {
      source->Cancel();
      co_return co_await Write(asio::buffer(head_));
    }
    if (!co_await Write(asio::buffer(head_))) {
      source->Cancel();
      co_return false;
    }
    std::uint64_t sent = 0;
    for (;;) {
      std::optional<BodySource::Piece> piece;
      if (first) {
        piece = std::move(first);
        first.reset();
      } else {
        piece = co_await Pull(source);
      }
      if (!piece || piece->failed) {
        source->Cancel();
        co_return false;  // a cut body: only closing tells the client
      }
      if (!piece->data.empty()) {
        if (res_.length && sent + piece->data.size() > *res_.length) {
          piece->data.resize(static_cast<std::size_t>(*res_.length - sent));
        }
        bool ok;
        if (chunked) {
          const std::string size = wire::Hex(piece->data.size()) + "\r\n";
          static constexpr std::string_view kCrlf = "\r\n";
          ok = co_await Write(Buffers(asio::buffer(size), asio::buffer(piece->data), asio::buffer(kCrlf)));
        } else {
          ok = co_await Write(asio::buffer(piece->data));
        }
        if (!ok) {
          source->Cancel();
          co_return false;
        }
        sent += piece->data.size();
      }
      if (piece->end || (res_.length && sent >= *res_.length)) break;
    }
    if (res_.length && sent < *res_.length) co_return false;
    if (chunked) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      co_return co_await Write(asio::buffer(kLast));
    }
    co_return true;
  }

  // The next piece of a streamed body; none when the client went away.
  asio::awaitable<std::optional<BodySource::Piece>> Pull(const std::shared_ptr<BodySource>& source) {
    piece_.reset();
    const auto gen = ++pullGen_;
    auto self = this->shared_from_this();
    // A source may keep `deliver` after the connection or the whole runtime
    // is gone: it holds neither, and does nothing once the runtime stopped.
    BodySource::Deliver deliver = [weak = std::weak_ptr<Connection>(self), gate = rt_.gate, gen](BodySource::Piece p) {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      auto conn = weak.lock();
      if (!conn) return;
      auto shared = std::make_shared<BodySource::Piece>(std::move(p));
      asio::post(conn->socket_.get_executor(), [conn, gen, shared] {
        if (gen != conn->pullGen_ || conn->piece_) return;
        conn->piece_ = std::move(*shared);
        conn->signal_.cancel();
      });
    };
    if (source->Blocking()) {
      rt_.handlers->Submit([source, deliver] {
        if (!workerpool::RunGuarded("http body", [&] { source->Pull(deliver); })) {
          BodySource::Piece failed;
          failed.failed = true;
          deliver(std::move(failed));
        }
      });
    } else if (!workerpool::RunGuarded("http body", [&] { source->Pull(deliver); })) {
      BodySource::Piece failed;
      failed.failed = true;
      co_return failed;
    }
    while (!piece_) {
      // A source waiting on the network learns of a vanished client here.
      signal_.expires_after(std::chrono::milliseconds(250));
      beast::error_code ec;
      co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!piece_ && PeerGone()) co_return std::nullopt;
    }
    co_return std::move(piece_);
  }

  Socket socket_;
  asio::steady_timer timer_;   // enforces deadline_
  asio::steady_timer signal_;  // wakes the coroutine: the chain ended, a piece arrived
  const Router& router_;
  const Listener from_;
  Runtime::Impl& rt_;
  const ServerOptions& o_;
  std::string remote_;
  beast::flat_buffer buffer_;
  // Room for the header fields of a usual request; larger ones take more
  // from the heap until the next request.
  alignas(std::max_align_t) std::byte fieldRoom_[1024];
  std::pmr::monotonic_buffer_resource fieldArena_{fieldRoom_, sizeof fieldRoom_};
  std::optional<http::request_parser<http::buffer_body, std::pmr::polymorphic_allocator<char>>> parser_;
  LazyDeadline deadline_;
  std::uint64_t timerGen_ = 0;  // tells a replaced wait's handler from the current one
  bool timedOut_ = false;
  // The request in the chain; the chain owns them until it ends.
  Request req_;
  Response res_;
  bool closeAfter_ = false;
  bool expectContinue_ = false;
  bool bodyTimedOut_ = false;
  bool bodyTooLarge_ = false;
  Clock::time_point windowStart_;
  std::size_t windowBytes_ = 0;
  std::uint64_t pullGen_ = 0;
  std::optional<BodySource::Piece> piece_;
  std::string head_;                            // the answer's status line and fields, as written
  std::vector<Fields::node_type> spareFields_;  // see RecycleRequest
};

template <class Socket>
void StartConnection(Socket socket, const Router& router, Listener from, Runtime::Impl& rt) {
  auto conn = std::make_shared<Connection<Socket>>(std::move(socket), router, from, rt);
  asio::co_spawn(conn->Executor(), Connection<Socket>::Run(conn), asio::detached);
}

}  // namespace

void ServeConnection(asio::ip::tcp::socket socket, const Router& router, Listener from, Runtime::Impl& rt) {
  StartConnection(std::move(socket), router, from, rt);
}

void ServeConnection(asio::local::stream_protocol::socket socket, const Router& router, Listener from,
                     Runtime::Impl& rt) {
  StartConnection(std::move(socket), router, from, rt);
}

}  // namespace zelk::httpserver
