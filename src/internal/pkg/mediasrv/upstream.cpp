#include "internal/pkg/mediasrv/upstream.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "infra/curlx/curlx.h"
#include "infra/textx/textx.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/forward_headers.h"

namespace zelk::mediasrv {
// Named, not anonymous: MediaRelay holds the loop.
namespace relay_loop {

using Deliver = httpserver::BodySource::Deliver;
using Piece = httpserver::BodySource::Piece;

// One exchange. Everything in it is used on the relay thread only; the
// engine's requests reach it as commands.
struct Transfer {
  UpstreamRequest request;
  RelayAnswer answer;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  UpstreamHead head;
  bool headDone = false;  // the final header block is in
  bool headSent = false;  // the client's head went to the engine
  std::string buffer;     // body bytes not yet delivered
  std::uint64_t received = 0;
  bool paused = false;
  bool overflow = false;  // a body went over its limit
  bool refusedAddress = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  Deliver pending;  // the engine waits for a piece
  bool ended = false;

  std::string Error() const {
    if (overflow) return "the answer is too large";
    if (refusedAddress) return "the address is not allowed";
    if (errbuf[0]) return errbuf;
    if (result != CURLE_OK) return curl_easy_strerror(result);
    return "the media service closed the connection without an answer";
  }
  bool Streams() const { return !answer.collect; }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->head.headers.clear();
    const auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), status);
    }
    t->head.status = status;
  } else if (textx::TrimAscii(line, " \t\r\n").empty()) {
    // A blank line ends a header block; 1xx blocks are followed by the real one.
    if (t->head.status >= 200) {
      if (const auto length = t->head.ContentLength();
          t->request.maxBody > 0 && length && *length > t->request.maxBody) {
        t->overflow = true;
        return 0;  // curl stops before the head is passed on
      }
      t->headDone = true;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Blanks around the name and the value go; the line break ends the line.
    constexpr std::string_view kBlank = " \t", kBlankOrBreak = " \t\r\n";
    const std::string_view name =
        textx::TrimAsciiLeft(textx::TrimAsciiRight(line.substr(0, colon), kBlankOrBreak), kBlank);
    const std::string_view value =
        textx::TrimAsciiLeft(textx::TrimAsciiRight(line.substr(colon + 1), kBlankOrBreak), kBlank);
    t->head.headers.emplace_back(std::string(name), std::string(value));
  }
  return len;
}

std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  if (!t->Streams()) {
    if (t->buffer.size() + len > t->answer.collectLimit) {
      t->overflow = true;
      return 0;  // curl stops with a write error
    }
    t->buffer.append(data, len);
    return len;
  }
  if (t->request.maxBody > 0 && t->received + len > t->request.maxBody) {
    t->overflow = true;
    return 0;
  }
  // The client sets the pace: what it has not taken stays with curl.
  if (t->buffer.size() >= kRelayBuffer) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer.append(data, len);
  t->received += len;
  return len;
}

curl_socket_t OnOpenSocket(void* self, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  if (t->request.allowAddress && !t->request.allowAddress(&address->addr)) {
    t->refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The relay thread and its multi handle.
class RelayLoop {
 public:
  RelayLoop() {
    curlx::EnsureCurl();
    multi_ = curl_multi_init();
    // Idle kept connections beyond these are closed.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 16L);
    thread_ = std::thread([this] {
      workerpool::SetThreadName("mediasrv-relay");
      Run();
    });
  }
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;
  ~RelayLoop() { curl_multi_cleanup(multi_); }

  // From any thread: runs `command` on the relay thread soon. False, with
  // nothing run, once the loop stopped.
  bool Post(std::function<void()> command) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
    return true;
  }
  // Runs the commands posted so far, ends every exchange (a piece waited
  // for is a failure), then joins the thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopRequested_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }
  std::size_t InFlight() const { return inFlight_.load(); }

  // ---- on the relay thread ----
  void Add(const std::shared_ptr<Transfer>& t) {
    if (!Configure(*t)) {
      t->finished = true;
      t->result = CURLE_FAILED_INIT;
      Settle(t);
      return;
    }
    transfers_[t->easy] = t;
    inFlight_ = transfers_.size();
    curl_multi_add_handle(multi_, t->easy);
  }
  void Pull(const std::shared_ptr<Transfer>& t, Deliver deliver) {
    if (t->ended) return;
    t->pending = std::move(deliver);
    if (t->paused && t->easy && !t->finished) {
      t->paused = false;
      // Curl hands over what it held back, into the emptied buffer.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    Settle(t);
  }
  void Cancel(const std::shared_ptr<Transfer>& t) {
    t->pending = nullptr;
    t->ended = true;
    Drop(*t);
  }

 private:
  bool Configure(Transfer& t) {
    const UpstreamRequest& r = t.request;
    CURL* h = curl_easy_init();
    if (!h) return false;
    t.easy = h;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : r.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // curl would add its own form type to a POST, and "Expect: 100-continue" to large ones.
    if (r.noContentType) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    t.headerList = list;
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
    // A paused transfer is not counted as stalled: only a service that sends nothing is.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stallTimeout.count()));
    if (r.totalTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.totalTimeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Bytes go to the client as they are; a compressed answer is passed on compressed.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    if (!r.unixSocket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, r.unixSocket.c_str());
    if (r.allowAddress) {
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
      // A kept connection was opened for another exchange, unchecked; a
      // proxy from the environment would connect where the check cannot see.
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (r.reuseConnection) {
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 60L);
    } else {
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    if (r.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (r.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    return true;
  }

  // Ends the curl side of a transfer: a finished one may leave its
  // connection for reuse, a cut one closes it.
  void Drop(Transfer& t) {
    if (t.easy) {
      transfers_.erase(t.easy);
      inFlight_ = transfers_.size();
      curl_multi_remove_handle(multi_, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.headerList) {
      curl_slist_free_all(t.headerList);
      t.headerList = nullptr;
    }
  }

  void Send(Transfer& t, Piece piece) {
    Deliver deliver = std::move(t.pending);
    t.pending = nullptr;
    if (piece.end || piece.failed) {
      t.ended = true;
      Drop(t);
    }
    deliver(std::move(piece));
  }

  // Gives the engine what it waits for, when there is something to give.
  void Settle(const std::shared_ptr<Transfer>& tp) {
    Transfer& t = *tp;
    if (!t.pending || t.ended) return;
    const bool headless = t.request.method == "HEAD";
    if (!t.headSent) {
      Piece piece;
      httpserver::Head head;
      const bool ok = t.headDone && (t.Streams() || (t.finished && t.result == CURLE_OK && !t.overflow));
      if (ok && t.Streams()) {
        workerpool::RunGuarded("mediasrv relay head", [&] { t.answer.shape(t.head, head); });
        const auto length = t.head.ContentLength();
        head.length = length;
        piece.end = headless || (length && *length == 0);
      } else if (ok) {
        std::string body = std::move(t.buffer);
        t.buffer.clear();
        workerpool::RunGuarded("mediasrv relay answer",
                               [&] { t.answer.collect(t.head, std::move(body), head, piece.data); });
        piece.end = true;
      } else if (t.finished) {
        const std::string why = t.Error();
        workerpool::RunGuarded("mediasrv relay failure", [&] { t.answer.failed(why, head, piece.data); });
        head.length = piece.data.size();
        piece.end = true;
      } else {
        return;  // the head is still on its way
      }
      piece.head = std::move(head);
      t.headSent = true;
      if (!piece.end && !t.buffer.empty()) {
        piece.data = std::move(t.buffer);
        t.buffer.clear();
      }
      Send(t, std::move(piece));
      return;
    }
    if (!t.buffer.empty()) {
      Piece piece;
      piece.data = std::move(t.buffer);
      t.buffer.clear();
      Send(t, std::move(piece));
      return;
    }
    if (!t.finished) return;
    Piece piece;
    std::string why;
    const auto length = t.head.ContentLength();
    if (t.result != CURLE_OK) {
      why = t.Error();
    } else if (length && t.received < *length) {
      why = "the media service ended the answer early";
    }
    if (why.empty()) {
      piece.end = true;
    } else {
      piece.failed = true;
      if (t.answer.copyFailed) workerpool::RunGuarded("mediasrv relay", [&] { t.answer.copyFailed(why); });
    }
    Send(t, std::move(piece));
  }

  void Run() {
    for (;;) {
      std::vector<std::function<void()>> commands;
      bool stop = false;
      {
        std::lock_guard lock(mu_);
        commands.swap(commands_);
        // The commands taken with the stop are the last: later posts fail.
        stop = stopped_ = stopRequested_;
      }
      for (auto& command : commands) workerpool::RunGuarded("mediasrv relay", command);
      if (stop) {
        EndAll();
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = transfers_.find(msg->easy_handle);
        if (it == transfers_.end()) continue;
        it->second->finished = true;
        it->second->result = msg->data.result;
      }
      // Copy: settling may drop transfers from the map.
      std::vector<std::shared_ptr<Transfer>> all;
      all.reserve(transfers_.size());
      for (auto& [easy, t] : transfers_) all.push_back(t);
      for (auto& t : all) {
        Settle(t);
        // Finished and nobody waits yet: the connection need not wait with it.
        if (t->finished && t->easy && t->buffer.empty() && !t->pending && t->headSent) Drop(*t);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void EndAll() {
    std::vector<std::shared_ptr<Transfer>> all;
    for (auto& [easy, t] : transfers_) all.push_back(t);
    for (auto& t : all) {
      if (t->pending && !t->ended) {
        Piece piece;
        piece.failed = true;
        Send(*t, std::move(piece));
      } else {
        t->ended = true;
        Drop(*t);
      }
    }
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<std::size_t> inFlight_{0};
  std::mutex mu_;
  // Guarded by mu_:
  std::vector<std::function<void()>> commands_;
  bool stopRequested_ = false;
  bool stopped_ = false;
  // Relay thread only:
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

// The engine's view of one exchange. It keeps the loop (not its thread)
// alive: a piece asked for after the loop stopped is a failure.
class RelaySource final : public httpserver::BodySource {
 public:
  RelaySource(std::shared_ptr<RelayLoop> loop, std::shared_ptr<Transfer> t)
      : loop_(std::move(loop)), t_(std::move(t)) {}
  ~RelaySource() override { Cancel(); }
  void Pull(Deliver deliver) override {
    // Kept here too: a refused post hands the command back to nobody.
    auto shared = std::make_shared<Deliver>(std::move(deliver));
    if (loop_->Post([loop = loop_.get(), t = t_, shared] { loop->Pull(t, std::move(*shared)); })) return;
    Piece piece;
    piece.failed = true;
    (*shared)(std::move(piece));
  }
  void Cancel() override {
    if (cancelled_.exchange(true)) return;
    loop_->Post([loop = loop_.get(), t = t_] { loop->Cancel(t); });
  }

 private:
  const std::shared_ptr<RelayLoop> loop_;
  const std::shared_ptr<Transfer> t_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace relay_loop

class MediaRelay::Loop final : public relay_loop::RelayLoop {};

std::optional<std::uint64_t> UpstreamHead::ContentLength() const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (!textx::EqualsIgnoreAsciiCase(it->first, "Content-Length")) continue;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
    if (ec == std::errc() && p == it->second.data() + it->second.size()) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string UpstreamHead::ContentType() const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (textx::EqualsIgnoreAsciiCase(it->first, "Content-Type")) return it->second;
  }
  return {};
}

MediaRelay::MediaRelay(MediaRelayOptions options) : options_(std::move(options)), loop_(std::make_shared<Loop>()) {}

MediaRelay::~MediaRelay() {
  loop_->Stop();
}

void MediaRelay::Relay(httpserver::Context& c, UpstreamRequest request, RelayAnswer answer) {
  auto t = std::make_shared<relay_loop::Transfer>();
  t->request = std::move(request);
  t->answer = std::move(answer);
  c.Defer(std::make_shared<relay_loop::RelaySource>(loop_, t));
  // A relay being stopped fails the exchange when its first piece is asked for.
  loop_->Post([loop = loop_.get(), t] { loop->Add(t); });
}

std::size_t MediaRelay::InFlight() const {
  return loop_->InFlight();
}

Expected<std::shared_ptr<const RelayTarget>> MediaRelay::Target() {
  std::lock_guard lock(targetMu_);
  if (target_) return target_;
  auto parsed = ParseRelayTarget(options_.endpoint ? options_.endpoint() : CurrentEndpoint());
  if (!parsed) return Fail(parsed.error());
  target_ = std::make_shared<const RelayTarget>(std::move(*parsed));
  return target_;
}

namespace {

using Deliver = httpserver::BodySource::Deliver;
using Piece = httpserver::BodySource::Piece;

// The relay the forwards reach; not an owner.
syncx::Bound<MediaRelay> boundRelay;

// The client's answer when no relay is bound: the answer's failure, as an
// unreachable service gives it.
class UnrelayedSource final : public httpserver::BodySource {
 public:
  explicit UnrelayedSource(RelayAnswer answer) : answer_(std::move(answer)) {}
  void Pull(Deliver deliver) override {
    httpserver::Head head;
    Piece piece;
    if (answer_.failed) {
      workerpool::RunGuarded("mediasrv relay failure",
                             [&] { answer_.failed("the media service relay is not started", head, piece.data); });
    }
    head.length = piece.data.size();
    piece.head = std::move(head);
    piece.end = true;
    deliver(std::move(piece));
  }

 private:
  RelayAnswer answer_;
};

}  // namespace

MediaRelayBinding BindMediaRelay(MediaRelay& relay) {
  return {boundRelay, relay};
}

void Relay(httpserver::Context& c, UpstreamRequest request, RelayAnswer answer) {
  if (MediaRelay* relay = boundRelay.Get()) return relay->Relay(c, std::move(request), std::move(answer));
  c.Defer(std::make_shared<UnrelayedSource>(std::move(answer)));
}

std::size_t RelaysInFlight() {
  MediaRelay* relay = boundRelay.Get();
  return relay != nullptr ? relay->InFlight() : 0;
}

Expected<std::shared_ptr<const RelayTarget>> CurrentRelayTarget() {
  if (MediaRelay* relay = boundRelay.Get()) return relay->Target();
  return Fail("the media service relay is not started");
}

}  // namespace zelk::mediasrv
