// Client of the platform connect service (remote-connect state).
#pragma once

#include <optional>
#include <string>

#include "common/rpc-provider/hrpctool/hrpctool.h"
#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"

namespace zelk::connectsrv {

inline constexpr char kSocketPath[] = "/var/run/zelk-connect.sock";

struct ConnectStatusResp {
  std::string Status;
  std::string HyId;    // empty when remote connect has no id
  std::string Domain;  // empty when none
};

void ReadJson(jsonx::Reader& r, ConnectStatusResp& c);

// The connect status (the request body is the JSON text null); nullopt when
// the service answers without data. Errors as hrpctool::Post.
Expected<std::optional<ConnectStatusResp>> GetStatus(const hrpctool::UnixClient& client);

// The same on a client of the connect socket (the platform path; 10 s to
// connect, 30 s per request). Thread-safe.
Expected<std::optional<ConnectStatusResp>> GetStatus();

}  // namespace zelk::connectsrv
