/*
 * Sends HTTP requests through libcurl, with optional name lookup of its own, address check and
 * request signing. GetHttpClient builds a CurlTransport and puts a Signer in front of it when
 * requests are to be signed. A round trip resolves the host, leases a curl handle, sets its
 * options anew, performs the transfer and turns the outcome into a Response or an error. Threads
 * share only idle handles, under a mutex; each is reset before it is kept, because its options
 * point into the exchange that has just ended.
 */
#include "infra/zelkhttp/client.h"

#include "infra/curlx/curlx.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "infra/apisigner/apisigner.h"
#include "infra/zlog/zlog.h"

namespace zelk::zelkhttp {

namespace {

using curlx::EnsureCurl;

using curlx::Sink;

using curlx::WriteBody;

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which RoundTrip
// reports as cancelled.
int AbandonWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

using ListPtr = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// The address check of one exchange, for curl's socket callback.
struct AddressGate {
  // Borrowed from the transport's options, which outlive the exchange.
  const std::function<bool(const struct sockaddr*)>* allow;
  bool refused = false;
};

// libcurl calls this for each connection it is about to open, after the name is resolved, so
// redirects and every address tried pass the check. The refusal is noted in the gate because
// libcurl itself would report only a failed connection.
curl_socket_t OpenAllowedSocket(void* data, curlsocktype, struct curl_sockaddr* address) {
  auto* gate = static_cast<AddressGate*>(data);
  if (!(*gate->allow)(&address->addr)) {
    gate->refused = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps a program started with exec from inheriting the socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Uses libcurl's own URL parser so that host and port agree with what the transfer will use; the
// resolve entry in RoundTrip takes effect only if they match.
Expected<HostPort> ParseHostPort(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail(fmt::format("malformed URL {}", url));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  // Fills in the scheme's port when the URL names none: 80 for http, 443 for https.
  curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  // Copied before the curl_free calls below; a part that is absent leaves a null pointer and
  // becomes empty.
  HostPort out{host ? host : "", port ? port : ""};
  std::string s = scheme ? scheme : "";
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  if (s != "http" && s != "https") return Fail(fmt::format("unsupported protocol scheme \"{}\"", s));
  // IPv6 hosts come in brackets, and the literal test in RoundTrip needs the bare address.
  if (out.host.size() > 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(Options options) : options_(std::move(options)) {
    // libcurl takes a timeout of 0 as no limit at all, so zero and negative values get the
    // default.
    if (options_.Timeout.count() <= 0) options_.Timeout = kDefaultTimeout;
    // With no resolver_ RoundTrip adds no addresses, and libcurl looks names up itself where it
    // needs to.
    if (!options_.Socket.empty() || options_.NoNeedDNSResolver) return;
    ServerSource source = options_.DnsServers ? options_.DnsServers
                                              : ResolvConfServers(std::string(kResolvConfPath), options_.FallbackDns);
    // Cache times below 1 second, zero and negative ones included, become 600 seconds.
    const int serversTime = options_.DnsServersCacheTime < 1 ? 600 : options_.DnsServersCacheTime;
    const int cacheTime = options_.DnsCacheTime < 1 ? 600 : options_.DnsCacheTime;
    manager_ = std::make_unique<DNSManager>(std::move(source), std::chrono::seconds(serversTime), options_.Clock);
    resolver_ = std::make_unique<Resolver>(*manager_, std::chrono::seconds(cacheTime), !options_.DnsNoIpv6,
                                           options_.DnsQuery ? options_.DnsQuery : QueryFn(AresQuery), options_.Clock);
    // Every client says it; a detail of each, not news of the process.
    zlog::Debug("set dns server with zelk dns query");
  }

  // Frees the idle handles only. A leased one returns to this object when its exchange ends, so no
  // RoundTrip may still be running here.
  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  // libcurl reads the body and the stop token in place, so the request must stay unchanged until
  // this returns.
  Expected<Response> RoundTrip(Request& request) override {
    EnsureCurl();
    auto target = ParseHostPort(request.url);
    if (!target) return Fail(target.error());

    ListPtr resolve(nullptr, &curl_slist_free_all);
    if (resolver_ && !IsIpLiteral(target->host)) {
      auto addresses = resolver_->Lookup(target->host);
      if (!addresses) return Fail(addresses.error());
      // Builds libcurl's HOST:PORT:ADDRESS[,ADDRESS] form: host h on port 443 with an IPv4 address
      // a and an IPv6 address b gives h:443:a,[b]. The connection then goes to these addresses,
      // while the Host header and the certificate check keep the name.
      std::string entry = fmt::format("{}:{}:", target->host, target->port);
      for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::string& a = (*addresses)[i];
        entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
      }
      resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    }

    Lease curl(*this);
    if (!curl.get()) return Fail("curl: cannot make a handle");
    CURL* h = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Sink sink{{}, options_.MaxBodyBytes};
    const long timeoutMs = static_cast<long>(options_.Timeout.count());

    ListPtr headers(nullptr, &curl_slist_free_all);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // A header without a value removes the one libcurl would add, so a larger body is sent without
    // waiting for a 100 Continue.
    list = curl_slist_append(list, "Expect:");
    headers.reset(list);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Connecting may take the whole timeout but at most a minute: 10000 ms stays 10000, 300000 ms
    // is cut to 60000.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 60000L));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 300L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 300L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CUSTOMREQUEST changes only the method's name; without NOBODY libcurl would wait for a body
    // that a HEAD answer does not have.
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // Methods other than GET and HEAD go through this even with an empty body, so that an explicit
    // size of 0 is set. libcurl does not copy the bytes.
    if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Only a GET or HEAD goes on a kept connection: libcurl sends a request
    // again, unasked, when a kept connection dies before the answer, and a
    // POST must reach the service once per attempt.
    if (Reusing() && (request.method == "GET" || request.method == "HEAD")) {
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    } else {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    AddressGate gate{&options_.AllowAddress};
    if (options_.AllowAddress) {
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenAllowedSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &gate);
      // A kept connection was opened for another exchange, and a proxy from
      // the environment would connect where the check cannot see.
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    // The signature is made from the method, URL and body, so it would not fit the target of a
    // redirect. A signed request therefore gets the 3xx answer itself, and so does one over a Unix
    // socket.
    const bool signedRequest = request.headers.contains(std::string(apisigner::kHeader));
    const bool follow = options_.Socket.empty() && !signedRequest;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (!options_.Socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.Socket.c_str());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    if (options_.InsecureSkipVerify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!options_.CaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.CaFile.c_str());

    if (request.stop.stop_possible()) {
      // libcurl asks this at least once a second, also while it waits.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbandonWhenStopped);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.stop);
    }
    // A request stopped beforehand never starts a transfer.
    CURLcode rc = request.stop.stop_requested() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(fmt::format("{} \"{}\": cancelled", request.method, request.url));
    // Tested before the general error so that the message names the size limit.
    if (sink.overflow) {
      return Fail(
          fmt::format("{} \"{}\": answer larger than {} bytes", request.method, request.url, options_.MaxBodyBytes));
    }
    // A refusal alone is not a failure: when a host has several addresses, libcurl may go on to
    // one that is allowed.
    if (gate.refused && rc != CURLE_OK) {
      return Fail(fmt::format("{} \"{}\": the address is not allowed", request.method, request.url));
    }
    if (rc == CURLE_COULDNT_CONNECT && resolve) {
      return Fail(fmt::format("unable to connect to {}:{}", target->host, target->port));
    }
    if (rc != CURLE_OK) {
      return Fail(
          fmt::format("{} \"{}\": {}", request.method, request.url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    // Any completed exchange arrives here, a 404 or 500 included, so callers must look at the
    // status.
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* contentType = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
    // The text belongs to the handle, so it is copied before the lease gives the handle back.
    if (contentType) response.contentType = contentType;
    response.body = std::move(sink.body);
    return response;
  }

 private:
  // A handle keeps its open connections, so handing a finished one to the
  // next exchange saves a connect per request. A socket client and one that
  // disables keep-alives open a new connection every time.
  static constexpr std::size_t kMaxIdleHandles = 5;
  // A connection idle for longer than this is not reused, since the other side is more likely to
  // have closed it.
  static constexpr long kIdleSeconds = 2;

  bool Reusing() const { return options_.Socket.empty() && !options_.DisableKeepAlives; }

  // Gives the handle back on every way out of RoundTrip, error returns included. It cannot be
  // copied, as two leases would return the same handle twice.
  class Lease {
   public:
    explicit Lease(CurlTransport& owner) : owner_(owner), h_(owner.Take()) {}
    ~Lease() { owner_.Give(h_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return h_; }

   private:
    CurlTransport& owner_;
    CURL* h_;
  };

  // Prefers the handle returned last, whose connection has been idle for the shortest time. The
  // result may be null when libcurl cannot make a new one; RoundTrip checks for that.
  CURL* Take() {
    if (Reusing()) {
      std::lock_guard lock(idleMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Clears the options (they point into the finished exchange) but keeps the
  // connection; beyond the idle bound the handle and its connection go.
  void Give(CURL* h) {
    if (!h) return;
    if (Reusing()) {
      // Must come before the push: once in the list, the handle can be taken by another thread.
      curl_easy_reset(h);
      std::lock_guard lock(idleMu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  Options options_;
  std::mutex idleMu_;
  std::vector<CURL*> idle_;  // guarded by idleMu_
  // Declared before resolver_, which is built on it, so that it is destroyed after it.
  std::unique_ptr<DNSManager> manager_;
  std::unique_ptr<Resolver> resolver_;
};

}  // namespace

Signer::Signer(std::unique_ptr<Transport> transport, std::string apiKey, std::string salt)
    : transport_(std::move(transport)), apiKey_(std::move(apiKey)), salt_(std::move(salt)) {}

// Signs the request as it stands, so method, URL and body must not change afterwards. Assigning
// the header replaces an earlier signature when the same request is sent again. If signing fails,
// nothing is sent.
Expected<Response> Signer::RoundTrip(Request& request) {
  auto authx = apisigner::GenerateAuth({request.method, request.url, request.body}, apiKey_, salt_);
  if (!authx) return Fail(authx.error());
  request.headers[std::string(apisigner::kHeader)] = std::move(*authx);
  return transport_->RoundTrip(request);
}

// The sign flag, key and salt are read before options is moved into the transport, since its
// strings have unspecified contents afterwards. A client on a Unix socket is left unsigned even
// when ApiSign is set.
std::unique_ptr<Transport> GetHttpClient(Options options) {
  const bool sign = options.ApiSign && options.Socket.empty();
  std::string key = options.ApiSignKey;
  std::string salt = options.ApiSignSalt;
  std::unique_ptr<Transport> transport = std::make_unique<CurlTransport>(std::move(options));
  if (!sign) return transport;
  return std::make_unique<Signer>(std::move(transport), std::move(key), std::move(salt));
}

}  // namespace zelk::zelkhttp
