// Client of the platform account service's status call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/rpc-provider/hrpctool/hrpctool.h"
#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"

namespace zelk::accountsrv {

inline constexpr char kSocketPath[] = "/var/run/zelk.accountsrv.sock";

struct ConnectEntitlement {
  std::string Type;
  std::int64_t Endtime = 0;
};

struct AccountStatusResp {
  std::string Token;  // a credential: never log it
  std::string Account;
  std::int64_t Status = 0;
  std::optional<accountsrv::ConnectEntitlement> ConnectEntitlement;
};

void ReadJson(jsonx::Reader& r, ConnectEntitlement& e);
void ReadJson(jsonx::Reader& r, AccountStatusResp& a);

// The account status; nullopt when the service answers without data. A
// non-zero answer code is a BizError; a non-200 status fails with its status
// text.
Expected<std::optional<AccountStatusResp>> GetStatus(const hrpctool::UnixClient& client, bool detail);

// The same on a client of the account socket (the platform path; 10 s to
// connect, 30 s per request). Thread-safe.
Expected<std::optional<AccountStatusResp>> GetStatus(bool detail);

}  // namespace zelk::accountsrv
