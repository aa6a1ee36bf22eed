// Outgoing HTTP clients: a factory of libcurl transports that speak http and
// https only, resolve names with the server's own resolver (the answers reach
// libcurl as fixed entries, so TLS still checks the real host name) or go to
// a unix socket, and optionally sign every request ("authx").
//
// A Transport is thread-safe and may serve any number of exchanges at once;
// every exchange has the client's time-out and uses a fresh connection.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "infra/clock/clock.h"
#include "infra/errors/errors.h"
#include "infra/zelkhttp/resolver.h"

namespace zelk::zelkhttp {

inline constexpr std::chrono::seconds kDefaultTimeout{60};
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;  // canonical names
  std::string body;
  // The caller's stop: once requested, the exchange is abandoned within about
  // a second and fails.
  std::stop_token stop{};
};

struct Response {
  long status = 0;
  std::string contentType;
  std::string body;
};

// Sends one request. The request may be changed in place (a Signer adds its
// header). An error means the exchange itself failed; any status is an answer.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Expected<Response> RoundTrip(Request& request) = 0;
};

struct Options {
  bool ApiSign = false;
  std::string ApiSignKey;                // secret
  std::string ApiSignSalt;               // secret: the front-end or the service salt
  std::chrono::milliseconds Timeout{0};  // <= 0: kDefaultTimeout
  bool DisableKeepAlives = false;
  std::string Socket;              // a unix socket: every connection goes there
  bool NoNeedDNSResolver = false;  // the system's resolution instead of ours
  int DnsCacheTime = 0;            // seconds; < 1: 600
  int DnsServersCacheTime = 0;     // seconds; < 1: 600
  bool DnsNoIpv6 = false;
  bool InsecureSkipVerify = false;
  // Ours: where the name servers come from (default: the resolver file with
  // FallbackDns), a CA bundle for TLS (default: the system's), the body cap,
  // the DNS exchange and the clock of the caches.
  ServerSource DnsServers;
  std::string FallbackDns;
  std::string CaFile;
  std::size_t MaxBodyBytes = kMaxBodyBytes;
  QueryFn DnsQuery;
  const clock::Clock* Clock = nullptr;
  // When set, every connection (a redirect's too) is opened only to an
  // address it allows, judged on the resolved address; connections are not
  // kept nor taken through a proxy, whose address it could not judge.
  std::function<bool(const struct sockaddr*)> AllowAddress;
};

// The client factory. A socket client has neither resolver nor signature.
// Signed clients never follow redirects (the signature and its key must not
// travel to another host); plain ones follow at most 10, to http and https.
std::unique_ptr<Transport> GetHttpClient(Options options);

// Signs each request with the key and salt, then hands it on. A request that
// cannot be signed is not sent.
class Signer final : public Transport {
 public:
  Signer(std::unique_ptr<Transport> transport, std::string apiKey, std::string salt);
  Expected<Response> RoundTrip(Request& request) override;

 private:
  const std::unique_ptr<Transport> transport_;
  const std::string apiKey_;
  const std::string salt_;
};

}  // namespace zelk::zelkhttp
