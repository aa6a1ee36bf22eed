// The server's own name resolution for outgoing HTTP: the name servers of
// "/etc/resolv.conf" (or a fallback) asked directly with A, then AAAA,
// queries, and the answers kept for a while.
//
// Everything here is thread-safe. No lock is held during a DNS query; two
// callers that miss the cache together may both ask, and the later store
// wins.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/errors/errors.h"

namespace zelk::zelkhttp {

inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
inline constexpr std::chrono::milliseconds kQueryTimeout{2000};

// Name servers as "address:port" ("[v6]:port" for IPv6), in order.
using ServerList = std::vector<std::string>;
// Where the server list comes from; tests hand in the stand-in's address
// (a resolver file has no port syntax).
using ServerSource = std::function<Expected<ServerList>()>;

// The "nameserver" lines of a resolver file, with port 53; `fallback` alone
// when there are none.
ServerList ParseResolvConf(std::string_view text, const std::string& fallback);
// Reads `path` at each call; an unreadable file fails with
// "failed to get DNS config: <cause>".
ServerSource ResolvConfServers(std::string path, std::string fallback);

// The cached server list. Read again after `lifetime`; a failed read leaves
// the previous list and its expiry unchanged and returns the error.
class DNSManager {
 public:
  DNSManager(ServerSource fetch, std::chrono::seconds lifetime, const clock::Clock* clock = nullptr);
  DNSManager(const DNSManager&) = delete;
  DNSManager& operator=(const DNSManager&) = delete;

  Expected<ServerList> GetServers();
  Expected<ServerList> RefreshServers();

 private:
  clock::TimePoint Now() const;

  const ServerSource fetch_;
  const std::chrono::seconds lifetime_;
  const clock::Clock* const clock_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  ServerList servers_;
  clock::TimePoint expiry_{};
};

// One DNS exchange: the addresses of the records of `type` ("A" or "AAAA")
// in the answer to `name` asked of `server`; empty when the server failed,
// timed out or had none. Replaceable for tests of the resolver's order.
using QueryFn = std::function<std::vector<std::string>(const std::string& server, const std::string& name, bool ipv6)>;
// The c-ares exchange over UDP, kQueryTimeout per query, recursion desired.
std::vector<std::string> AresQuery(const std::string& server, const std::string& name, bool ipv6);

class Resolver {
 public:
  Resolver(DNSManager& servers, std::chrono::seconds cacheTime, bool ipv6, QueryFn query = AresQuery,
           const clock::Clock* clock = nullptr);
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Addresses of `host`: an IP literal as it is (no query), else from the
  // cache or a fresh resolution. Errors: "failed to get DNS config: ...",
  // "failed to resolve domain <host>".
  Expected<std::vector<std::string>> Lookup(const std::string& host);
  // Asks the servers in order, A first, then AAAA unless IPv6 is off.
  Expected<std::vector<std::string>> Resolve(const std::string& host);

 private:
  clock::TimePoint Now() const;

  struct DnsEntry {
    std::vector<std::string> IPs;
    clock::TimePoint Expiry;
  };

  DNSManager& servers_;
  const std::chrono::seconds cacheTime_;
  const bool ipv6_;
  const QueryFn query_;
  const clock::Clock* const clock_;
  std::shared_mutex mu_;
  std::map<std::string, DnsEntry> cache_;  // guarded by mu_; key "<host>-1"
};

bool IsIpLiteral(std::string_view host);

}  // namespace zelk::zelkhttp
