#include "internal/pkg/mediasrv/upstream.h"

#include "infra/curlx/curlx.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <charconv>
#include <mutex>

#include "infra/workerpool/guarded.h"
#include "infra/zlog/zlog.h"

namespace zelk::mediasrv {
namespace {

using curlx::EnsureCurl;

CURL* Easy(void* p) {
  return static_cast<CURL*>(p);
}
CURLM* Multi(void* p) {
  return static_cast<CURLM*>(p);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Idle clients are looked at this often while the upstream sends nothing.
constexpr int kPollMs = 250;

}  // namespace

// ---- connection pool ---------------------------------------------------------

struct ConnectionPool::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  long maxIdle = 60;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->locks[data].unlock(); }
};

ConnectionPool::ConnectionPool(std::chrono::seconds maxIdle) : impl_(std::make_unique<Impl>()) {
  EnsureCurl();
  impl_->maxIdle = static_cast<long>(maxIdle.count());
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

ConnectionPool::~ConnectionPool() {
  curl_share_cleanup(impl_->share);
}

// ---- upstream ----------------------------------------------------------------

Expected<std::shared_ptr<Upstream>> Upstream::Start(UpstreamRequest request, const std::function<bool()>& cancelled) {
  EnsureCurl();
  std::shared_ptr<Upstream> up(new Upstream());
  up->request_ = std::move(request);
  const UpstreamRequest& r = up->request_;
  CURL* h = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (!h || !m) {
    if (h) curl_easy_cleanup(h);
    if (m) curl_multi_cleanup(m);
    return Fail("cannot make an HTTP client");
  }
  up->easy_ = h;
  up->multi_ = m;

  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // curl would add its own form type to a POST, and "Expect: 100-continue" to large ones.
  if (r.noContentType) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  up->headerList_ = list;

  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stallTimeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, up->errbuf_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Upstream::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, up.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Upstream::OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, up.get());
  // Bytes go to the client as they are; a compressed answer is passed on compressed.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  if (!r.unixSocket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, r.unixSocket.c_str());
  if (r.pool) {
    curl_easy_setopt(h, CURLOPT_SHARE, r.pool->impl().share);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, r.pool->impl().maxIdle);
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
  curl_multi_add_handle(m, h);

  while (!up->headersDone_ && !up->done_) {
    up->Step(kPollMs);
    if (!up->headersDone_ && !up->done_ && cancelled && cancelled()) return Fail("the client went away");
  }
  if (!up->headersDone_) {
    std::string text = up->errbuf_[0] ? up->errbuf_ : curl_easy_strerror(static_cast<CURLcode>(up->result_));
    if (up->result_ == CURLE_OK) text = "the media service closed the connection without an answer";
    return Fail(std::move(text));
  }
  return up;
}

Upstream::~Upstream() {
  Release();
}

void Upstream::Release() {
  if (multi_ && easy_) curl_multi_remove_handle(Multi(multi_), Easy(easy_));
  if (easy_) curl_easy_cleanup(Easy(easy_));
  if (multi_) curl_multi_cleanup(Multi(multi_));
  if (headerList_) curl_slist_free_all(static_cast<curl_slist*>(headerList_));
  easy_ = multi_ = headerList_ = nullptr;
  done_ = true;
}

bool Upstream::Step(int pollMs) {
  int running = 0;
  curl_multi_perform(Multi(multi_), &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(Multi(multi_), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  // Start() waits for the headers only; Next() for the next delivery.
  if (done_ || wrote_ || (headersDone_ && out_ == nullptr)) return true;
  int fds = 0;
  curl_multi_poll(Multi(multi_), nullptr, 0, pollMs, &fds);
  return fds > 0;
}

std::size_t Upstream::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* up = static_cast<Upstream*>(self);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    up->headers_.clear();
    const auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), status);
    }
    up->status_ = status;
  } else if (Trim(line).empty()) {
    // A blank line ends a header block; 1xx blocks are followed by the real one.
    if (up->status_ >= 200) up->headersDone_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    up->headers_.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

std::size_t Upstream::OnWrite(char* data, std::size_t size, std::size_t n, void* self) {
  auto* up = static_cast<Upstream*>(self);
  const std::size_t len = size * n;
  // Between deliveries curl keeps the bytes until resumed: the client sets the pace.
  if (up->out_ == nullptr) return CURL_WRITEFUNC_PAUSE;
  up->out_->append(data, len);
  up->wrote_ = true;
  return len;
}

bool Upstream::Next(std::string& out, bool& end) {
  end = false;
  out_ = &out;
  wrote_ = false;
  if (!done_) curl_easy_pause(Easy(easy_), CURLPAUSE_CONT);
  while (!wrote_ && !done_ && !cancelled_) Step(kPollMs);
  if (!easy_) return false;  // released
  out_ = nullptr;
  if (cancelled_) {
    clientGone_ = true;
    return false;
  }
  if (done_ && !wrote_) {
    if (result_ != CURLE_OK) {
      error_ = errbuf_[0] ? errbuf_ : curl_easy_strerror(static_cast<CURLcode>(result_));
      return false;
    }
    end = true;
  }
  return true;
}

std::optional<std::uint64_t> Upstream::ContentLength() const {
  for (auto it = headers_.rbegin(); it != headers_.rend(); ++it) {
    if (!EqualFold(it->first, "Content-Length")) continue;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
    if (ec == std::errc() && p == it->second.data() + it->second.size()) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string Upstream::ContentType() const {
  for (auto it = headers_.rbegin(); it != headers_.rend(); ++it) {
    if (EqualFold(it->first, "Content-Type")) return it->second;
  }
  return {};
}

namespace {

// The upstream's body as the engine pulls it, on the handler pool.
class UpstreamSource final : public httpserver::BodySource {
 public:
  UpstreamSource(std::shared_ptr<Upstream> upstream, std::optional<std::uint64_t> length,
                 std::function<void(const std::string&)> onCopyFailure)
      : upstream_(std::move(upstream)), left_(length), onCopyFailure_(std::move(onCopyFailure)) {}

  bool Blocking() const override { return true; }
  void Pull(Deliver deliver) override {
    Piece piece;
    bool ok = false;
    workerpool::RunGuarded("mediasrv relay", [&] { ok = upstream_->Next(piece.data, piece.end); });
    if (ok && left_) {
      // A fixed-length answer that ends short cannot be completed.
      if (piece.end && piece.data.size() < *left_) {
        ok = false;
        failure_ = "the media service ended the answer early";
      } else {
        *left_ -= std::min<std::uint64_t>(*left_, piece.data.size());
      }
    }
    if (!ok) {
      const std::string why = failure_.empty() ? upstream_->ErrorText() : failure_;
      if (!upstream_->ClientGone() && !why.empty() && onCopyFailure_) onCopyFailure_(why);
      piece.failed = true;
    }
    // Done or failed: the transfer and its connection end now, not with the answer.
    if (piece.end || piece.failed) upstream_->Release();
    deliver(std::move(piece));
  }
  void Cancel() override { upstream_->Cancel(); }

 private:
  const std::shared_ptr<Upstream> upstream_;
  std::optional<std::uint64_t> left_;
  std::function<void(const std::string&)> onCopyFailure_;
  std::string failure_;
};

}  // namespace

void StreamBody(httpserver::Context& c, int status, std::shared_ptr<Upstream> upstream,
                std::function<void(const std::string&)> onCopyFailure) {
  const std::string type = upstream->ContentType();
  const auto length = upstream->ContentLength();
  if (c.Method() == "HEAD" || (length && *length == 0)) {
    if (c.Method() == "HEAD" && length) {
      // The length of what a GET would send, without the body.
      c.Stream(status, type, length, std::make_shared<UpstreamSource>(std::move(upstream), length, nullptr));
    } else {
      c.String(status, "", type);
    }
    return;
  }
  c.Stream(status, type, length,
           std::make_shared<UpstreamSource>(std::move(upstream), length, std::move(onCopyFailure)));
}

}  // namespace zelk::mediasrv
