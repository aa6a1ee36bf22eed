/*
 * Fetches the account status with a POST to the account service's socket, where the overload
 * without a client makes a new one for each call and hands it to the other.
 */
#include "common/rpc-provider/accountsrv/accountsrv.h"

namespace zelk::accountsrv {

namespace {

constexpr char kBaseUrl[] = "http://unix";

hrpctool::UnixClient getClient() {
  return hrpctool::PlatformClient(kSocketPath);
}

}  // namespace

void ReadJson(jsonx::Reader& r, ConnectEntitlement& e) {
  r.Field("type", e.Type).Field("endTime", e.Endtime);
}

void ReadJson(jsonx::Reader& r, AccountStatusResp& a) {
  r.Field("token", a.Token).Field("account", a.Account).Field("status", a.Status);
  r.Field("connectEntitlement", a.ConnectEntitlement);
}

Expected<std::optional<AccountStatusResp>> GetStatus(const hrpctool::UnixClient& client, bool detail) {
  // The nested braces make a JSON object, so true is sent as {"detail":true}.
  nlohmann::ordered_json body = {{"detail", detail}};
  return hrpctool::Post<AccountStatusResp>(client, kBaseUrl, "/rpc/get-account-status", body);
}

Expected<std::optional<AccountStatusResp>> GetStatus(bool detail) {
  return GetStatus(getClient(), detail);
}

}  // namespace zelk::accountsrv
