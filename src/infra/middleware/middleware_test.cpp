#include "infra/middleware/middleware.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::middleware {
namespace {

// A non-loopback IPv4 address of this machine, when it has one.
std::optional<std::string> OwnInterfaceAddress() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (::inet_ntop(AF_INET, in, text, sizeof text) != nullptr && std::string(text).rfind("127.", 0) != 0) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string ClientIPOf(const std::string& peer, const std::vector<std::pair<std::string, std::string>>& headers) {
  httpserver::Request req;
  req.remoteAddr = peer;
  for (const auto& [name, value] : headers) req.headers.emplace(name, value);
  httpserver::Response res;
  httpserver::Context c(req, res, httpserver::Listener::Test);
  return ClientIP(c);
}

// The forwarding headers speak for the client only when this machine's proxy
// sent them; from anyone else they would let a client choose the address it
// is counted and locked out under.
TEST(ClientIPTest, ForwardingHeadersCountOnlyFromThisMachine) {
  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no headers", "203.0.113.5", {}, "203.0.113.5"},
      {"forwarded from a foreign peer", "203.0.113.5", {{"X-Forwarded-For", "198.51.100.7"}}, "203.0.113.5"},
      {"real address from a foreign peer", "203.0.113.5", {{"X-Real-IP", "198.51.100.7"}}, "203.0.113.5"},
      {"forwarded from an IPv6 foreign peer", "2001:db8::1", {{"X-Forwarded-For", "198.51.100.7"}}, "2001:db8::1"},
      {"the proxy's entry is the last", "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4, 198.51.100.7"}}, "198.51.100.7"},
      {"IPv6 loopback", "::1", {{"X-Forwarded-For", " 2001:db8::9 "}}, "2001:db8::9"},
      {"the last field of several",
       "127.0.0.1",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "198.51.100.7"}},
       "198.51.100.7"},
      {"a last entry that is no address, then the real address",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7, unknown"}, {"X-Real-IP", "198.51.100.8"}},
       "198.51.100.8"},
      {"nothing usable", "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4,"}, {"X-Real-IP", "nobody"}}, "127.0.0.1"},
      {"loopback without headers", "127.0.0.1", {}, "127.0.0.1"},
      {"unix socket", "", {{"X-Forwarded-For", "198.51.100.7"}, {"X-Real-IP", "198.51.100.8"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientIPOf(c.peer, c.headers), c.want) << c.name;
  }
  // The proxy may reach the server on one of the machine's own addresses:
  // found in the list the process keeps, or read for the request without one.
  if (const auto own = OwnInterfaceAddress()) {
    for (const bool kept : {false, true}) {
      std::optional<BoundInterfaceAddresses> addresses;
      if (kept) addresses.emplace();
      for (int ask = 0; ask < 2; ++ask) {
        EXPECT_EQ(ClientIPOf(*own, {{"X-Forwarded-For", "198.51.100.7"}}), "198.51.100.7") << *own << " " << kept;
        EXPECT_EQ(ClientIPOf("203.0.113.5", {{"X-Forwarded-For", "198.51.100.7"}}), "203.0.113.5") << kept;
      }
    }
  }
}

}  // namespace
}  // namespace zelk::middleware
