/*
 * Turns host names into addresses. Resolver::Lookup passes IP literals through, serves live cache
 * entries and otherwise has Resolve ask the name servers in turn. Their list comes from
 * DNSManager, which calls its source again once the list has expired. AresQuery, the default
 * exchange, runs a c-ares channel of its own until OnAnswer marks the query done. Both caches sit
 * behind a shared mutex: readers share it, and changes take it exclusively.
 */
#include "infra/zelkhttp/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "infra/zlog/zlog.h"

namespace zelk::zelkhttp {

namespace {

constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;
constexpr int kClassIn = 1;

void EnsureAres() {
  // Process-wide: the resolver library's own global set-up, made once before its first use.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Lives on AresQuery's stack while c-ares holds a pointer to it; the loop there runs until done is
// set, so the callback does not outlast it. ipv6 picks the parser.
struct QueryState {
  bool done = false;
  bool ipv6 = false;
  std::vector<std::string> addresses;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<QueryState*>(arg);
  // Set before any check, because a failed or timed-out query must end the wait in AresQuery as
  // well.
  state->done = true;
  if (status != ARES_SUCCESS || abuf == nullptr) return;
  char text[INET6_ADDRSTRLEN] = {0};
  if (!state->ipv6) {
    ares_addrttl records[32];
    // Capacity on the way in, number of records filled on the way out; addresses beyond 32 are
    // dropped.
    int count = 32;
    if (ares_parse_a_reply(abuf, alen, nullptr, records, &count) != ARES_SUCCESS) return;
    for (int i = 0; i < count; ++i) {
      if (inet_ntop(AF_INET, &records[i].ipaddr, text, sizeof text)) state->addresses.emplace_back(text);
    }
  } else {
    ares_addr6ttl records[32];
    int count = 32;
    if (ares_parse_aaaa_reply(abuf, alen, nullptr, records, &count) != ARES_SUCCESS) return;
    for (int i = 0; i < count; ++i) {
      if (inet_ntop(AF_INET6, &records[i].ip6addr, text, sizeof text)) state->addresses.emplace_back(text);
    }
  }
}

}  // namespace

// Accepts the bracketed form of URLs too: "[::1]" is tested as "::1". The copy gives inet_pton the
// terminating null that a string_view need not have, and the buffer fits the larger IPv6 address.
bool IsIpLiteral(std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

ServerList ParseResolvConf(std::string_view text, const std::string& fallback) {
  ServerList servers;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, address;
    // The keyword must match exactly; comments and other settings fail that test, and words after
    // the address are not read.
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
    // Has to come before the literal check, since inet_pton refuses a zone: "fe80::1%eth0" becomes
    // "fe80::1".
    if (address.find('%') != std::string::npos) address = address.substr(0, address.find('%'));  // zone id
    if (!IsIpLiteral(address)) continue;
    servers.push_back(address.find(':') == std::string::npos ? address + ":53" : "[" + address + "]:53");
  }
  // The fallback is taken as it stands, so it must carry its own port. If it is empty too, the
  // list stays empty and Resolve fails.
  if (servers.empty() && !fallback.empty()) servers.push_back(fallback);
  return servers;
}

ServerSource ResolvConfServers(std::string path, std::string fallback) {
  return [path = std::move(path), fallback = std::move(fallback)]() -> Expected<ServerList> {
    std::ifstream in(path);
    if (!in) return Fail(fmt::format("failed to get DNS config: open {}: {}", path, std::strerror(errno)));
    std::stringstream text;
    text << in.rdbuf();
    return ParseResolvConf(text.str(), fallback);
  };
}

DNSManager::DNSManager(ServerSource fetch, std::chrono::seconds lifetime, const clock::Clock* clock)
    : fetch_(std::move(fetch)), lifetime_(lifetime), clock_(clock) {}

clock::TimePoint DNSManager::Now() const {
  return clock_ ? clock_->Now() : clock::Now();
}

Expected<ServerList> DNSManager::GetServers() {
  {
    std::shared_lock lock(mu_);
    // expiry_ starts at the epoch, so the first call goes on to fetch. The shared lock ends with
    // this block, because RefreshServers takes the same mutex exclusively and would otherwise
    // block on it.
    if (Now() < expiry_) return servers_;
  }
  return RefreshServers();
}

Expected<ServerList> DNSManager::RefreshServers() {
  std::unique_lock lock(mu_);
  // The source runs under the exclusive lock, so readers wait for it. The lifetime counts from the
  // end of the read.
  auto list = fetch_();
  if (!list) return Fail(list.error());
  servers_ = *list;
  expiry_ = Now() + lifetime_;
  return servers_;
}

// Each call has its own channel, so concurrent callers share no c-ares state; the call blocks
// until an answer, an error or the time-out.
std::vector<std::string> AresQuery(const std::string& server, const std::string& name, bool ipv6) {
  EnsureAres();
  ares_options options{};
  options.timeout = static_cast<int>(kQueryTimeout.count());
  // One attempt at one server: silence costs about kQueryTimeout, and moving on to another server
  // is left to Resolve.
  options.tries = 1;
  options.flags = ARES_FLAG_NOSEARCH;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS) != ARES_SUCCESS) {
    return {};
  }
  std::unique_ptr<std::remove_pointer_t<ares_channel>, void (*)(ares_channel)> guard(channel, &ares_destroy);
  if (ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS) return {};

  QueryState state;
  state.ipv6 = ipv6;
  // c-ares may call OnAnswer from inside this call, for instance when sending fails, so the loop
  // tests done before it waits.
  ares_query(channel, name.c_str(), kClassIn, ipv6 ? kTypeAaaa : kTypeA, &OnAnswer, &state);
  // poll(), not select(): the server may hold more than FD_SETSIZE descriptors.
  while (!state.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }
    timeval tv{};
    timeval* wait = ares_timeout(channel, nullptr, &tv);
    // Rounded down to milliseconds; waking slightly early only means another turn of the loop.
    int timeoutMs = wait ? static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000) : 100;
    if (!fds.empty()) {
      ::poll(fds.data(), fds.size(), timeoutMs);
    } else if (wait != nullptr) {
      ::poll(nullptr, 0, timeoutMs);
    }
    if (fds.empty()) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& p : fds) {
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and notices
      // the failure.
      ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
    if (std::all_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents == 0; })) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares run its time-outs
    }
  }
  return state.addresses;
}

Resolver::Resolver(DNSManager& servers, std::chrono::seconds cacheTime, bool ipv6, QueryFn query,
                   const clock::Clock* clock)
    : servers_(servers), cacheTime_(cacheTime), ipv6_(ipv6), query_(std::move(query)), clock_(clock) {}

clock::TimePoint Resolver::Now() const {
  return clock_ ? clock_->Now() : clock::Now();
}

Expected<std::vector<std::string>> Resolver::Lookup(const std::string& host) {
  if (IsIpLiteral(host)) return std::vector<std::string>{host};
  const std::string key = host + "-1";
  std::optional<std::vector<std::string>> cached;
  bool expired = false;
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      auto nowMs = std::chrono::time_point_cast<std::chrono::milliseconds>(Now());
      if (nowMs >= it->second.Expiry) {
        expired = true;
      } else {
        // Copied while the lock is held, as another thread may erase or replace the entry
        // afterwards.
        cached = it->second.IPs;
      }
    }
  }
  if (expired) {
    std::unique_lock lock(mu_);
    // The expiry is tested again because another thread may have stored a fresh entry between the
    // two locks; that one must stay.
    if (auto it = cache_.find(key); it != cache_.end() && Now() >= it->second.Expiry) cache_.erase(it);
  }
  if (!cached) {
    auto resolved = Resolve(host);
    // A failure is returned without being stored, so the next lookup asks again.
    if (!resolved) return resolved;
    cached = std::move(*resolved);
  }
  zlog::Debug("[DNS] Resolved {} to [{}]", host, fmt::join(*cached, " "));
  return *cached;
}

Expected<std::vector<std::string>> Resolver::Resolve(const std::string& host) {
  auto servers = servers_.GetServers();
  if (!servers) return Fail(servers.error());
  // The final dot marks the name as complete. The cache key keeps the caller's spelling, so
  // "meta.test" and "meta.test." have separate entries.
  const std::string name = host.ends_with('.') ? host : host + ".";
  std::vector<std::string> found;
  // Every server is asked for A before any is asked for AAAA, so a host with both kinds yields its
  // IPv4 addresses only.
  for (bool v6 : {false, true}) {
    if (v6 && !ipv6_) break;
    for (const std::string& server : *servers) {
      found = query_(server, name, v6);
      if (!found.empty()) break;
    }
    if (!found.empty()) break;
  }
  if (found.empty()) return Fail(fmt::format("failed to resolve domain {}", host));
  std::unique_lock lock(mu_);
  // The entry lives for cacheTime_, whatever TTL the records carry.
  cache_[host + "-1"] = DnsEntry{found, Now() + cacheTime_};
  return found;
}

}  // namespace zelk::zelkhttp
