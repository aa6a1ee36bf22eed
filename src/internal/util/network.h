// The server's own IPv4 address and network interfaces, for the OAuth
// configuration, DNS-SD announcements and client discovery.
//
// An interface is eligible when it is up, is not a loopback interface, and
// its name does not begin with "docker", "lo", "br" or "virbr". The system
// facts come through NetSource so tests can replace them. Thread-safe.
#pragma once

#include <net/if.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/syncx/bound.h"

namespace zelk::util {

struct NetInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::string hardwareAddr;            // "aa:bb:cc:dd:ee:ff", empty when none
  unsigned flags = 0;                  // IFF_* bits
  std::vector<std::string> addresses;  // numeric, IPv4 dotted or IPv6 text, in system order
  bool addressesReadable = true;
};

class NetSource {
 public:
  virtual ~NetSource() = default;
  // Interfaces in the system's order; false when they cannot be listed.
  virtual bool List(std::vector<NetInterface>& out) = 0;
  // Link speed of the interface from "/sys/class/net/<name>/speed"; 0 when unknown.
  virtual long Speed(const std::string& name) = 0;
};

// Reads the running system (getifaddrs and /sys/class/net).
std::unique_ptr<NetSource> NewSystemNetSource();

class Network {
 public:
  explicit Network(std::unique_ptr<NetSource> source = NewSystemNetSource());
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // The first IPv4 (an IPv4-mapped IPv6 address counts), non-loopback address
  // of the first eligible interface that has one; remembered once found, for
  // the life of the instance. Empty when none (nothing remembered then).
  std::string GetLocalPrivateIp();
  // The remembered address when there is one; otherwise the last IPv4 address
  // of the eligible interface with the highest positive speed (the first of
  // equal speeds). Not remembered.
  std::string GetFastestLocalPrivateIp();
  // Every eligible interface whose addresses can be read.
  std::vector<NetInterface> GetLocalNetInterfaces();

 private:
  std::unique_ptr<NetSource> source_;
  std::mutex mu_;
  std::string remembered_;  // guarded by mu_; set once
};

// Whether a fetch the server makes for somebody else (a web playlist a
// client relays, a photo a library file names) may connect to `address`:
// never to this machine (loopback, its own interface addresses,
// unspecified), a link-local or a multicast address, nor over anything but
// IPv4 and IPv6, so that such a fetch cannot reach the server's own
// listeners or the services beside it. Reads the interfaces on each call.
bool OutsideAddress(const struct sockaddr* address);

// Makes `network` the one the functions below use for the binding's
// lifetime. Nests (syncx::Bound).
using NetworkBinding = syncx::Bound<Network>::Binding;
[[nodiscard]] NetworkBinding BindNetwork(Network& network);

// The network the functions below use, as the process keeps it: on the
// system source unless given another, bound for its lifetime.
using BoundNetwork = syncx::BoundObject<Network, BindNetwork>;

// Free-function forms on the bound network; without one, on the system
// source read afresh for the call (nothing remembered).
std::string GetLocalPrivateIp();
std::string GetFastestLocalPrivateIp();
std::vector<NetInterface> GetLocalNetInterfaces();

}  // namespace zelk::util
