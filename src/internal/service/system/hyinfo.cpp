/*
 * Fetches account and connect status one after the other, merges them into one HyInfo and writes
 * that as JSON. Both GetHyInfo overloads wrap their two calls in lambdas and pass them to Combine,
 * so explicit clients and shared ones follow the same rules. Combine makes the second call only
 * when the first answer gives it a reason to.
 */
#include "internal/service/system/hyinfo.h"

#include <functional>

#include "common/rpc-provider/accountsrv/accountsrv.h"
#include "common/rpc-provider/connectsrv/connectsrv.h"
#include "infra/zlog/zlog.h"

namespace zelk::system {

namespace {

// The account answer for the log, without its token (a credential).
std::string AccountForLog(const std::optional<accountsrv::AccountStatusResp>& a) {
  if (!a) return "null";
  nlohmann::ordered_json j = {{"account", a->Account}, {"status", a->Status}, {"connectEntitlement", nullptr}};
  if (a->ConnectEntitlement) {
    j["connectEntitlement"] = {{"type", a->ConnectEntitlement->Type}, {"endTime", a->ConnectEntitlement->Endtime}};
  }
  return j.dump();
}

std::string ConnectForLog(const std::optional<connectsrv::ConnectStatusResp>& c) {
  if (!c) return "null";
  nlohmann::ordered_json j = {{"status", c->Status}};
  if (!c->HyId.empty()) j["hyId"] = c->HyId;
  if (!c->Domain.empty()) j["domain"] = c->Domain;
  return j.dump();
}

using AccountCall = std::function<Expected<std::optional<accountsrv::AccountStatusResp>>()>;
using ConnectCall = std::function<Expected<std::optional<connectsrv::ConnectStatusResp>>()>;

// Absence comes in two layers: the Expected holds a failed call, the optional inside it an answer
// without data. So !account returns the error, while !*account falls back to defaults.
Expected<HyInfo> Combine(const AccountCall& accountStatus, const ConnectCall& connectStatus) {
  auto account = accountStatus();
  if (!account) return Fail(account.error());
  if (!*account || !(*account)->ConnectEntitlement) {
    zlog::Entry()
        .WithField("accountInfo", AccountForLog(*account))
        .Debug("GetHyInfo: accountInfo is nil or ConnectEntitlement is nil, using default values");
    return HyInfo{};
  }
  auto connect = connectStatus();
  if (!connect) return Fail(connect.error());
  // The status is dropped together with the missing id: status "offline" without a hyId gives an
  // empty ConnectStatus, not "offline".
  if (!*connect || (*connect)->HyId.empty()) {
    zlog::Entry()
        .WithField("connectInfo", ConnectForLog(*connect))
        .Debug("GetHyInfo: connectInfo is nil or HyId is empty, using default values");
    return HyInfo{};
  }
  const auto& entitlement = *(*account)->ConnectEntitlement;
  return HyInfo{(*connect)->HyId, (*connect)->Status, HyConnectEntitlement{entitlement.Type, entitlement.Endtime}};
}

}  // namespace

nlohmann::ordered_json ToJson(const HyInfo& info) {
  // The null entry keeps the key present, in third place, when there is no entitlement;
  // ordered_json writes keys in insertion order.
  nlohmann::ordered_json j = {
      {"connectId", info.ConnectId}, {"connectStatus", info.ConnectStatus}, {"connectEntitlement", nullptr}};
  if (info.ConnectEntitlement) {
    j["connectEntitlement"] = {{"type", info.ConnectEntitlement->Type}, {"endTime", info.ConnectEntitlement->Endtime}};
  }
  return j;
}

Expected<HyInfo> GetHyInfo(const hrpctool::UnixClient& account, const hrpctool::UnixClient& connect) {
  // Capturing by reference works because Combine runs both lambdas before it returns.
  return Combine([&] { return accountsrv::GetStatus(account, true); }, [&] { return connectsrv::GetStatus(connect); });
}

Expected<HyInfo> GetHyInfo() {
  return Combine([] { return accountsrv::GetStatus(true); }, [] { return connectsrv::GetStatus(); });
}

}  // namespace zelk::system
