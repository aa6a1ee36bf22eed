/*
 * Works out which of the machine's addresses to present to others, and whether a given target
 * address lies outside the machine. The system source folds the per-address records of getifaddrs
 * into one NetInterface per name; Network filters those and picks an address, keeping the one
 * found by GetLocalPrivateIp. The free functions run the same methods on the bound instance or on
 * a temporary one. OutsideAddress stands apart: it asks getifaddrs directly, so a replaced
 * NetSource does not affect it.
 */
#include "internal/util/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

namespace zelk::util {

namespace {

// Compares the address bytes alone, so port and IPv6 scope make no difference.
bool LocalInterfaceAddress(const struct sockaddr* address) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != address->sa_family) continue;
    if (address->sa_family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
              reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    } else if (address->sa_family == AF_INET6) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof(in6_addr)) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

bool RefusedIpv4(std::uint32_t a) {
  const auto b0 = a >> 24, b1 = (a >> 16) & 0xff;
  return b0 == 0 || b0 == 127 || (b0 == 169 && b1 == 254) || b0 >= 224;
}

bool Eligible(const NetInterface& i) {
  if (!(i.flags & IFF_UP) || (i.flags & IFF_LOOPBACK)) return false;
  // Prefixes match at the start only: br catches br-1 but not virbr0, which therefore has its own
  // entry.
  for (const char* prefix : {"docker", "lo", "br", "virbr"}) {
    if (i.name.starts_with(prefix)) return false;
  }
  return true;
}

// The dotted IPv4 form of a non-loopback IPv4 (or IPv4-mapped) address.
std::optional<std::string> NonLoopbackIpv4(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) != 1) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    std::memcpy(&v4, &v6.s6_addr[12], 4);
  }
  if ((ntohl(v4.s_addr) >> 24) == 127) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &v4, text, sizeof text);
  return std::string(text);
}

class SystemNetSource final : public NetSource {
 public:
  bool List(std::vector<NetInterface>& out) override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, &::freeifaddrs);
    std::map<std::string, std::size_t> byName;
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // getifaddrs repeats an interface for each of its addresses. The map keeps the position in
      // out rather than a pointer, since push_back may move the elements.
      auto [it, fresh] = byName.emplace(a->ifa_name, out.size());
      if (fresh) {
        NetInterface i;
        i.name = a->ifa_name;
        i.index = static_cast<int>(::if_nametoindex(a->ifa_name));
        i.flags = a->ifa_flags;
        ifreq req{};
        std::strncpy(req.ifr_name, a->ifa_name, IFNAMSIZ - 1);
        if (sock >= 0 && ::ioctl(sock, SIOCGIFMTU, &req) == 0) i.mtu = req.ifr_mtu;
        out.push_back(std::move(i));
      }
      NetInterface& i = out[it->second];
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {0};
      if (a->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        i.addresses.emplace_back(text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
        i.addresses.emplace_back(text);
      } else if (a->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        std::string mac;
        // Bytes 02 and 42 give "02:42"; part has room for a colon, two digits and the terminator.
        for (int b = 0; b < ll->sll_halen; ++b) {
          char part[4];
          std::snprintf(part, sizeof part, b ? ":%02x" : "%02x", ll->sll_addr[b]);
          mac += part;
        }
        i.hardwareAddr = mac;
      }
    }
    if (sock >= 0) ::close(sock);
    return true;
  }

  long Speed(const std::string& name) override {
    // A slash would let the name point at another directory.
    if (name.find('/') != std::string::npos) return 0;
    std::ifstream in("/sys/class/net/" + name + "/speed");
    long speed = 0;
    if (!(in >> speed)) return 0;
    return speed;
  }
};

}  // namespace

std::unique_ptr<NetSource> NewSystemNetSource() {
  return std::make_unique<SystemNetSource>();
}

Network::Network(std::unique_ptr<NetSource> source) : source_(std::move(source)) {}

namespace {
syncx::Bound<Network> boundNetwork;

// Runs `call` on the bound network, or on one of the system made for it.
template <typename Call>
auto OnNetwork(Call call) {
  if (Network* network = boundNetwork.Get()) return call(*network);
  // This temporary Network dies on return, so the result must be a value, which the plain auto
  // return type ensures.
  Network once(NewSystemNetSource());
  return call(once);
}
}  // namespace

NetworkBinding BindNetwork(Network& network) {
  return {boundNetwork, network};
}

std::string Network::GetLocalPrivateIp() {
  // Held across the listing, so simultaneous first callers wait for one search and then share its
  // result.
  std::lock_guard lock(mu_);
  if (!remembered_.empty()) return remembered_;
  std::vector<NetInterface> list;
  if (!source_->List(list)) return {};
  for (const NetInterface& i : list) {
    if (!Eligible(i)) continue;
    for (const std::string& address : i.addresses) {
      if (auto v4 = NonLoopbackIpv4(address)) {
        remembered_ = *v4;
        return remembered_;
      }
    }
  }
  return {};
}

std::string Network::GetFastestLocalPrivateIp() {
  {
    // Locked just for the look at remembered_. The listing and speed queries below run unlocked,
    // so a NetSource must cope with calls from several threads.
    std::lock_guard lock(mu_);
    if (!remembered_.empty()) return remembered_;
  }
  std::vector<NetInterface> list;
  if (!source_->List(list)) return {};
  long best = 0;
  std::string result;
  for (const NetInterface& i : list) {
    if (!Eligible(i)) continue;
    long speed = source_->Speed(i.name);
    // best rises when an IPv4 address is found, so a fast interface without one does not hide a
    // slower one that has it. Starting at 0 drops unknown and negative speeds.
    if (speed <= best) continue;
    for (const std::string& address : i.addresses) {
      if (auto v4 = NonLoopbackIpv4(address)) {
        result = *v4;
        best = speed;
      }
    }
  }
  return result;
}

std::vector<NetInterface> Network::GetLocalNetInterfaces() {
  std::vector<NetInterface> list;
  if (!source_->List(list)) return {};
  std::vector<NetInterface> out;
  for (NetInterface& i : list) {
    if (Eligible(i) && i.addressesReadable) out.push_back(std::move(i));
  }
  return out;
}

std::string GetLocalPrivateIp() {
  return OnNetwork([](Network& n) { return n.GetLocalPrivateIp(); });
}
std::string GetFastestLocalPrivateIp() {
  return OnNetwork([](Network& n) { return n.GetFastestLocalPrivateIp(); });
}
std::vector<NetInterface> GetLocalNetInterfaces() {
  return OnNetwork([](Network& n) { return n.GetLocalNetInterfaces(); });
}

bool OutsideAddress(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (RefusedIpv4(ntohl(in->sin_addr.s_addr))) return false;
  } else if (address->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_MULTICAST(&a)) {
      return false;
    }
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      std::uint32_t v4 = 0;
      std::memcpy(&v4, &a.s6_addr[12], 4);
      if (RefusedIpv4(ntohl(v4))) return false;
      sockaddr_in mapped{};
      mapped.sin_family = AF_INET;
      mapped.sin_addr.s_addr = v4;
      if (LocalInterfaceAddress(reinterpret_cast<const sockaddr*>(&mapped))) return false;
    }
  } else {
    return false;  // unix sockets and anything else
  }
  return !LocalInterfaceAddress(address);
}

}  // namespace zelk::util
