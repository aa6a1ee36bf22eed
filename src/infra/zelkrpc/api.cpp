/*
 * Each call sends JSON parameters through call or callTimeout and turns the outcome into a plain
 * value or an error. A transport failure or a result other than "succ" ends a data query before
 * any decoding; otherwise the reply is parsed, "data" is picked out and its members are read into
 * the response structs. The access check works the other way round: a success needs no decoding,
 * and a refusal is read for its application data.
 */
#include "infra/zelkrpc/api.h"

#include <fmt/format.h>

#include "common/zelk-rpc-go/wirejson/wirejson.h"
#include "infra/zelkrpc/zelkrpc.h"

namespace zelk::zelkrpc {
namespace {

using wirejson::Json;

// The member "data" of the answer's reply object; nullptr when absent or
// null.
Expected<const Json*> DataMember(const Json& reply) {
  const Json* data = wirejson::Member(reply, "data");
  if (data == nullptr || data->is_null()) return nullptr;
  return data;
}

// The braced list runs every read before the loop looks at the first status, so after a failure
// later fields may be filled too. The error returned is the first in list order, and DecodeList
// drops the half-filled item.
Status Decode(const Json& j, HardwareVolInfoResp& v) {
  for (auto s :
       {wirejson::Read(j, "index", v.Index), wirejson::Read(j, "sysname", v.Sysname),
        wirejson::Read(j, "state", v.State), wirejson::Read(j, "uuid", v.UUID), wirejson::Read(j, "size", v.Size),
        wirejson::Read(j, "used", v.Used), wirejson::Read(j, "voltype", v.Voltype)}) {
    if (!s) return s;
  }
  return {};
}

Status Decode(const Json& j, AppAuthorizedDirResp& d) {
  for (auto s : {wirejson::Read(j, "path", d.Path), wirejson::Read(j, "storageType", d.StorageType),
                 wirejson::Read(j, "uname", d.Uname), wirejson::Read(j, "address", d.Address),
                 wirejson::Read(j, "comment", d.Comment), wirejson::Read(j, "type", d.Type),
                 wirejson::Read(j, "proto", d.Proto), wirejson::Read(j, "username", d.Username),
                 wirejson::Read(j, "port", d.Port), wirejson::Read(j, "cloudStorageType", d.CloudStorageType)}) {
    if (!s) return s;
  }
  return {};
}

// Decodes a JSON list whose items are objects (null items stay zero).
template <typename T>
Expected<std::vector<T>> DecodeList(const Json* list, std::string_view what) {
  std::vector<T> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail(fmt::format("json: cannot unmarshal {} into {} list", list->type_name(), what));
  for (const auto& item : *list) {
    T v;
    // A null item is still appended, so [null, {...}] gives two entries and positions match the
    // reply.
    if (!item.is_null()) {
      if (!item.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into {}", item.type_name(), what));
      if (auto s = Decode(item, v); !s) return std::unexpected(s.error());
    }
    out.push_back(std::move(v));
  }
  return out;
}

Expected<Json> ParseReply(const zrpc::Response& response) {
  return wirejson::Parse(response.Data());
}

}  // namespace

Expected<std::int64_t> ComZelkUsersrvApi::GetUserID(std::string_view user,
                                                    std::optional<std::chrono::milliseconds> limit) const {
  std::chrono::milliseconds wait = zrpc::kDefaultTimeout;
  // Zero has to pass this test, since it asks for a wait without limit; -1 falls back to the
  // default.
  if (limit && limit->count() >= 0) wait = *limit;
  nlohmann::ordered_json params = {{"user", std::string(user)}};
  auto r = callTimeout(client_, serviceId_, "getUserId", wait, params);
  if (!r) {
    // Only this error number becomes the fixed text; errno 5, say, keeps the RpcError's wording.
    if (r.error().rpcError && r.error().rpcError->Code == kUnknownUserErrno) {
      return Fail(std::string(kErrUserNotExists));
    }
    return std::unexpected(r.error().error);
  }
  auto reply = ParseReply(*r);
  if (!reply) return std::unexpected(reply.error());
  auto data = DataMember(*reply);
  if (!data) return std::unexpected(data.error());
  // Presence is settled before Read, because out starts at 0 and a reply such as {"data":{}} must
  // not yield that 0.
  const Json* uid = *data ? wirejson::Member(**data, "uid") : nullptr;
  if (uid == nullptr || uid->is_null()) return Fail(std::string(kErrNoUid));
  std::int64_t out = 0;
  if (auto s = wirejson::Read(**data, "uid", out); !s) return std::unexpected(s.error());
  return out;
}

Expected<GetAllVolsInfoResp> ComZelkSysinfoApi::GetAllVolsInfo() const {
  auto r = call(client_, serviceId_, "getAllVolsInfo");
  if (!r) return std::unexpected(r.error().error);
  auto reply = ParseReply(*r);
  if (!reply) return std::unexpected(reply.error());
  auto data = DataMember(*reply);
  if (!data) return std::unexpected(data.error());
  GetAllVolsInfoResp out;
  // A successful reply without data counts as no volumes: Count stays 0 and Vols empty.
  if (*data == nullptr) return out;
  if (!(*data)->is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into volume info", (*data)->type_name()));
  if (auto s = wirejson::Read(**data, "count", out.Count); !s) return std::unexpected(s.error());
  // Count and Vols are read independently and not compared: count 3 without vols gives Count 3 and
  // an empty list.
  auto vols = DecodeList<HardwareVolInfoResp>(wirejson::Member(**data, "vols"), "volume");
  if (!vols) return std::unexpected(vols.error());
  out.Vols = std::move(*vols);
  return out;
}

Expected<std::vector<AppAuthorizedDirResp>> ComZelkFilestorApi::GetAppAuthorizedDir(std::string_view appName,
                                                                                    std::int64_t uid) const {
  nlohmann::ordered_json params = {{"appName", std::string(appName)}, {"uid", uid}};
  auto r = call(client_, serviceId_, "getAppAuthorizedDir", params);
  if (!r) return std::unexpected(r.error().error);
  auto reply = ParseReply(*r);
  if (!reply) return std::unexpected(reply.error());
  auto data = DataMember(*reply);
  if (!data) return std::unexpected(data.error());
  // Here data is the list itself, so absent data gives an empty vector, not an error.
  return DecodeList<AppAuthorizedDirResp>(*data, "authorized directory");
}

Status ZelkAccessStat(std::uint32_t uid, std::string_view file, std::int64_t type, std::int64_t flag,
                      std::int64_t accessFlag, zrpc::Client* client) {
  nlohmann::ordered_json params = {
      {"uid", uid}, {"file", std::string(file)}, {"type", type}, {"flag", flag}, {"accessFlag", accessFlag}};
  auto r = call(client, kSysinfoId, "zelkAccessStat", params);
  if (r) return {};
  const CallFailure& f = r.error();
  // callTimeout sets both only when the platform answered; a transport failure leaves no refusal
  // to decode.
  if (!f.rpcError || !f.response) return std::unexpected(f.error);
  const std::string appData = f.response->AppData();
  if (appData.empty()) return std::unexpected(f.error);
  auto info = wirejson::Parse(appData);
  // Once there is application data, a parse or read error in it is returned in place of the
  // RpcError.
  if (!info) return std::unexpected(info.error());
  std::int64_t errorNo = 0;
  if (auto s = wirejson::Read(*info, "errorNo", errorNo); !s) return std::unexpected(s.error());
  // errorNo comes from inside the application data and is not the reply's own errno. With 2 the
  // caller gets the missing-file text; with 5, or with 0, the RpcError's text.
  switch (errorNo) {
    case 1:
      return Fail(std::string(kErrNotPermitted));
    case 2:
      return Fail(std::string(kErrNoSuchFile));
    case 9:
      return Fail(std::string(kErrBadFileNumber));
    default:
      return std::unexpected(f.error);
  }
}

}  // namespace zelk::zelkrpc
