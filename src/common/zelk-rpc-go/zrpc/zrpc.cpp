/*
 * Turns a method call into packet bytes and the reply packet into a Response. The call forms all
 * end in CallUseRequestWithTimeout, which marshals a JSON text or takes the command record, has
 * CallerCall send it, and decodes by the kind of packet that comes back. ApplyPermission takes the
 * same path to the broker and files the answer in the registry. Request kinds and connections are
 * looked up there, so it has to run before calls on the services it asks for.
 */
#include "common/zelk-rpc-go/zrpc/zrpc.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdio>

#include "common/zelk-rpc-go/wirejson/wirejson.h"
#include "common/zelk-rpc-go/zrpcbase/zrpcbase.h"
#include "infra/platformpath/platformpath.h"

namespace zelk::zrpc {
namespace {

// Eight bytes long, the same count that FromRpcData cuts off the front of a reply.
constexpr std::string_view kWrapperOpen = "{\"data\":";
constexpr std::size_t kAppKeyLength = 36;

std::string Dump(const nlohmann::ordered_json& j) {
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw on them.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---- Request ---------------------------------------------------------------

Expected<std::string> Request::Marshal(const Params& params) const {
  std::string reqid = zrpcbase::GenerateId();
  if (reqid.empty()) return Fail("ZRPC generate request id error");
  const nlohmann::ordered_json* members = nullptr;
  if (const auto* j = std::get_if<nlohmann::ordered_json>(&params)) {
    if (!j->is_object()) return Fail("ZRPC request parameters must be a JSON object");
    members = j;
  } else if (std::holds_alternative<zrpccommands::CommandParams>(params)) {
    return Fail("ZRPC request parameters must be a JSON object");
  }
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["req"] = serviceId_ + "." + method_;
  head["reqid"] = reqid;
  std::string text = Dump(head);
  text.pop_back();  // the closing brace; parameter members follow "reqid"
  if (members != nullptr) {
    for (auto it = members->begin(); it != members->end(); ++it) {
      text += ',';
      text += Dump(nlohmann::ordered_json(it.key()));
      text += ':';
      text += Dump(it.value());
    }
  }
  text += '}';
  // Service a, method b and {"pid":12} give {"data":{"req":"a.b","reqid":"...","pid":12}}.
  return std::string(kWrapperOpen) + text + "}";
}

// ---- Response --------------------------------------------------------------

Expected<Response> Response::FromRpcData(std::string_view section) {
  // The opening {"data": takes 8 bytes and the closing brace one more: {"data":{}} has 11, so
  // substr(8, 2) leaves {}.
  if (section.size() <= 8) return Fail(fmt::format("rpc res unmarshal, data too short: {} bytes", section.size()));
  Response r;
  // The one-member wrapper {"data":...} is cut off without being looked at.
  r.data_ = std::string(section.substr(8, section.size() - 9));
  auto fail = [&](const Error& e) -> Expected<Response> {
    PrintLine(fmt::format("rpc res unmarshal, err, data: {}\n", r.data_));
    return std::unexpected(e);
  };
  auto obj = wirejson::Parse(r.data_);
  if (!obj) return fail(obj.error());
  if (!obj->is_object())
    return fail(Error::Plain("json: cannot unmarshal " + std::string(obj->type_name()) + " into reply object"));
  // All four reads run before the loop, which reports the first failure in this order. An absent
  // member is no failure: the reply {} gives an empty result and errno 0, so errno 0 alone does
  // not prove success.
  for (auto s : {wirejson::Read(*obj, "result", r.result_), wirejson::Read(*obj, "reqid", r.reqid_),
                 wirejson::Read(*obj, "errno", r.errno_), wirejson::Read(*obj, "errmsg", r.errmsg_)}) {
    if (!s) return fail(s.error());
  }
  return r;
}

Expected<Response> Response::FromCommandPacket(zrpcpacket::ZelkSrvPacket& packet) {
  auto result = packet.BuildReturnResult();
  if (!result) return std::unexpected(result.error());
  Response r;
  r.command_ = true;
  r.errno_ = packet.ErrorNo();
  // The result word is derived from the error number, so Result() can be tested alike for both
  // reply kinds; reqid_ and errmsg_ stay empty.
  r.result_ = r.errno_ == 0 ? "succ" : "fail";
  r.data_ = packet.Data();
  r.resultData_ = std::move(*result);
  return r;
}

std::string Response::AppData() const {
  if (command_) return "";
  // A bracket scan, not a parse: brackets inside strings count too. Callers
  // only use it on the small error objects of refused replies.
  const std::size_t key = data_.find("\"data\"");
  if (key == std::string::npos) return "";
  // The bracket need not belong to the key's own value: in {"data":5,"other":{"errorNo":9}} the
  // search passes the 5 and takes {"errorNo":9}.
  const std::size_t open = data_.find_first_of("{[", key);
  if (open == std::string::npos) return "";
  const char opening = data_[open];
  const char closing = opening == '{' ? '}' : ']';
  // Only the kind of bracket that opened the value is counted: [1,[2]] runs through depths 1, 2,
  // 1, 0 and ends at the last bracket. Text that ends sooner gives an empty string.
  int depth = 0;
  for (std::size_t i = open; i < data_.size(); ++i) {
    if (data_[i] == opening) ++depth;
    if (data_[i] == closing && --depth == 0) return data_.substr(open, i - open + 1);
  }
  return "";
}

void Response::Print() const {
  if (command_) {
    PrintLine(fmt::format("ZelkSrvResponse: result '{}', errno {}\n", result_, errno_));
  } else {
    PrintLine(fmt::format("RpcResponse: result '{}', reqid '{}', errno {}, errmsg '{}', data '{}'\n", result_, reqid_,
                          errno_, errmsg_, data_));
  }
}

// ---- Client ----------------------------------------------------------------

bool isLowerCase(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  // U8_NEXT moves i past a whole code point, so a letter of several bytes is tested once, and it
  // yields a negative value for malformed UTF-8. Digits are not lower-case letters and are
  // refused; empty text passes.
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
    if (c == '-' || c == '.' || c == '_') continue;
    if (!u_islower(c)) return false;
  }
  return true;
}

// registry_ is declared before connections_, so it is ready when the table is built on it and is
// destroyed after it.
Client::Client(std::string appId, std::string appKey, Options options)
    : appId_(std::move(appId)),
      appKey_(std::move(appKey)),
      registry_(options.brokerSocket.empty() ? platformpath::Path(zrpcsrv::kBrokerSocket)
                                             : std::move(options.brokerSocket)),
      connections_(std::make_unique<zrpcbase::ConnectionTable>(registry_)) {}

// Defined here because deleting the ConnectionTable needs its full type, which zrpc.h only
// forward-declares.
Client::~Client() = default;

Status Client::checkIdKey() const {
  // The prefix is 9 bytes with its final dot, so a bare com.zelk fails here. The key is later
  // checked by its byte length alone.
  if (appId_.size() <= 8 || !appId_.starts_with(kAppIdPrefix)) {
    return Fail(fmt::format("AppId missing prefix '{}'", kAppIdPrefix));
  }
  if (!isLowerCase(appId_)) return Fail("AppId format error");
  if (appKey_.size() != kAppKeyLength) return Fail("AppKey format error");
  return {};
}

Status Client::ApplyPermission(const std::vector<std::string>& serviceIds) {
  if (auto s = checkIdKey(); !s) return s;
  nlohmann::ordered_json params = {{"pid", static_cast<std::int64_t>(::getpid())}, {"services", serviceIds}};
  auto response = CallWithTimeout(zrpcsrv::kBrokerId, "apply", params, kDefaultTimeout);
  if (!response) return std::unexpected(response.error());
  if (response->Result() != "succ") {
    response->Print();
    return Fail("permission deny");
  }
  // Registration comes before the comparison, which keeps the listed services usable after a
  // failure: with 3 requested and 2 listed, the 2 are registered and the call then fails.
  const int listed = registry_.HandleServiceInfo(response->Data());
  if (static_cast<std::size_t>(listed) < serviceIds.size()) {
    return Fail(fmt::format("not all services ready, request:{}, received:{}", serviceIds.size(), listed));
  }
  return {};
}

Request Client::NewRequest(std::string_view serviceId, std::string_view method) const {
  // The kind is fixed from the registry at this moment; a Request made earlier does not change
  // when the service is later listed with another type.
  return Request(std::string(serviceId), std::string(method), registry_.GetServiceType(serviceId) != 0);
}

std::optional<zrpcsrv::ServiceInfo> Client::GetServiceInfo(std::string_view serviceId) const {
  return registry_.GetServiceInfo(serviceId);
}

Expected<Response> Client::Call(std::string_view serviceId, std::string_view method, const Params& params) {
  return CallUseRequest(NewRequest(serviceId, method), params);
}

Expected<Response> Client::CallWithTimeout(std::string_view serviceId, std::string_view method, const Params& params,
                                           std::chrono::milliseconds limit) {
  return CallUseRequestWithTimeout(NewRequest(serviceId, method), params, limit);
}

Expected<Response> Client::CallUseRequest(const Request& request, const Params& params) {
  return CallUseRequestWithTimeout(request, params, kDefaultTimeout);
}

Expected<Response> Client::CallUseRequestWithTimeout(const Request& request, const Params& params,
                                                     std::chrono::milliseconds limit) {
  zrpcpacket::Payload payload;
  if (request.NeedMarshal()) {
    auto text = request.Marshal(params);
    if (!text) return std::unexpected(text.error());
    payload = std::move(*text);
  } else if (const auto* record = std::get_if<zrpccommands::CommandParams>(&params)) {
    payload = *record;
  } else {
    return Fail("invalid command parameters");
  }
  auto packet = CallerCall(request.ServiceId(), request.Method(), payload, limit);
  if (!packet) return std::unexpected(packet.error());
  if (auto* command = dynamic_cast<zrpcpacket::ZelkSrvPacket*>(packet->get())) {
    return Response::FromCommandPacket(*command);
  }
  return Response::FromRpcData((*packet)->Data());
}

Expected<std::unique_ptr<zrpcpacket::Packet>> Client::CallerCall(std::string_view serviceId, std::string_view method,
                                                                 const zrpcpacket::Payload& payload,
                                                                 std::chrono::milliseconds limit) {
  auto conn = connections_->NewRpcConnection(serviceId);
  if (!conn) return std::unexpected(conn.error());
  // The type kept in the connection picks the packet kind. The receiving thread uses the same
  // value to parse replies, so both directions agree.
  auto packet = zrpcpacket::NewPacket((*conn)->SrvInfo().Type != 0, method, appId_, appKey_);
  auto bytes = packet->Serialize(payload);
  if (!bytes) return std::unexpected(bytes.error());
  // The session id pairs the reply with this call. The limit bounds the write and then, counted
  // afresh, the wait for the reply.
  return (*conn)->SendInSync(packet->SessionId(), *bytes, limit);
}

}  // namespace zelk::zrpc
