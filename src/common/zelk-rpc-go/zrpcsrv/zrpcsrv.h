// The registry of platform services: which sockets the RPC client may dial.
// It starts with the broker and learns the rest from the broker's answer.
// Entries are added or replaced, never removed. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zelk::zrpcsrv {

inline constexpr std::string_view kBrokerId = "com.zelk.rpcbroker";
inline constexpr std::string_view kBrokerName = "Broker";
// Re-rooted through platformpath.
inline constexpr std::string_view kBrokerSocket = "/run/zelk_app_cgi/rpcbroker";

// 0: the service speaks JSON packets; any other value: command packets.
using ServiceType = std::uint32_t;

struct ServiceInfo {
  std::string ID;
  std::string Name;
  std::string UDS;    // path of the service's unix stream socket
  std::string IP;     // carried, not used
  std::string Token;  // carried, not used
  ServiceType Type = 0;
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

class ServiceRegistry {
 public:
  // Seeded with the broker at `brokerSocket`.
  explicit ServiceRegistry(std::string brokerSocket);
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  std::optional<ServiceInfo> GetServiceInfo(std::string_view id) const;
  // 0 when the id is not registered.
  ServiceType GetServiceType(std::string_view id) const;
  // Registers the services listed in the member "data" of a broker reply
  // object and returns how many were listed; a reply that does not decode
  // registers nothing and counts 0.
  int HandleServiceInfo(std::string_view replyObject);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ServiceInfo, std::less<>> infos_;  // guarded by mu_
};

}  // namespace zelk::zrpcsrv
