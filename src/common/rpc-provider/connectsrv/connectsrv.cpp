/*
 * Fetches the remote-connect status with a POST over the connect service's socket, using either
 * the caller's client or a new one per call.
 */
#include "common/rpc-provider/connectsrv/connectsrv.h"

namespace zelk::connectsrv {

namespace {

constexpr char kBaseUrl[] = "http://unix";

hrpctool::UnixClient getClient() {
  return hrpctool::PlatformClient(kSocketPath);
}

}  // namespace

void ReadJson(jsonx::Reader& r, ConnectStatusResp& c) {
  r.Field("status", c.Status).Field("hyId", c.HyId).Field("domain", c.Domain);
}

Expected<std::optional<ConnectStatusResp>> GetStatus(const hrpctool::UnixClient& client) {
  // nullptr becomes a JSON null, so four bytes are sent, not an empty body.
  return hrpctool::Post<ConnectStatusResp>(client, kBaseUrl, "/api/v1/hy/status", nullptr);
}

Expected<std::optional<ConnectStatusResp>> GetStatus() {
  return GetStatus(getClient());
}

}  // namespace zelk::connectsrv
