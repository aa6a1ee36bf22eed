// Remote-connect facts for the system-information answer, combined from the
// platform account and connect services.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/rpc-provider/hrpctool/hrpctool.h"
#include "infra/errors/errors.h"

namespace zelk::system {

struct HyConnectEntitlement {
  std::string Type;
  std::int64_t Endtime = 0;
  friend bool operator==(const HyConnectEntitlement&, const HyConnectEntitlement&) = default;
};

struct HyInfo {
  std::string ConnectId;
  std::string ConnectStatus;
  std::optional<HyConnectEntitlement> ConnectEntitlement;
  friend bool operator==(const HyInfo&, const HyInfo&) = default;
};

// {"connectId","connectStatus","connectEntitlement": {"type","endTime"} or null}.
nlohmann::ordered_json ToJson(const HyInfo& info);

// Empty values, not an error, when the account has no remote-connect
// entitlement (the connect service is then not asked) or remote connect has
// no id. A failure of either service is returned.
Expected<HyInfo> GetHyInfo(const hrpctool::UnixClient& account, const hrpctool::UnixClient& connect);
// The same on the services' shared clients.
Expected<HyInfo> GetHyInfo();

}  // namespace zelk::system
