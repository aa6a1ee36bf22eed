// The platform RPC client: announces the application to the broker, learns
// the services it may use, and calls their methods. Calls on JSON services
// carry a request text {"data":{"req":"<service>.<method>","reqid":"<id>",
// <parameters>...}}; calls on command services carry a command record.
// Diagnostics go to standard output. A Client is thread-safe; it owns its
// connections and their receiving threads, which it joins when destroyed.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/zelk-rpc-go/zrpccommands/zrpccommands.h"
#include "common/zelk-rpc-go/zrpcpacket/zrpcpacket.h"
#include "common/zelk-rpc-go/zrpcsrv/zrpcsrv.h"
#include "infra/errors/errors.h"

namespace zelk::zrpcbase {
class ConnectionTable;
}

namespace zelk::zrpc {

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kAppIdPrefix = "com.zelk.";

// Parameters of a call: none, a JSON object (JSON services) or a command
// record (command services).
using Params = std::variant<std::monostate, nlohmann::ordered_json, zrpccommands::CommandParams>;

// One call's request: a JSON request (the request text is made by Marshal)
// or a command request (the command record goes to the packet as it is).
class Request {
 public:
  Request(std::string serviceId, std::string method, bool command)
      : serviceId_(std::move(serviceId)), method_(std::move(method)), command_(command) {}

  const std::string& ServiceId() const { return serviceId_; }
  const std::string& Method() const { return method_; }
  bool NeedMarshal() const { return !command_; }
  // The request text with a new request id. Parameters must be absent or a
  // JSON object; their members follow "reqid" in their own order.
  Expected<std::string> Marshal(const Params& params) const;

 private:
  std::string serviceId_;
  std::string method_;
  bool command_;
};

// A decoded reply of either kind.
class Response {
 public:
  // A JSON service's reply: the data section of the reply packet. Fails when
  // it is too short or its object does not decode.
  static Expected<Response> FromRpcData(std::string_view dataSection);
  // A command service's reply.
  static Expected<Response> FromCommandPacket(zrpcpacket::ZelkSrvPacket& packet);

  // The object of the first member "data" of the reply text found by a
  // bracket scan (JSON replies), else empty.
  std::string AppData() const;
  // The reply object text (JSON) or the reply payload (command).
  const std::string& Data() const { return data_; }
  const std::string& Errmsg() const { return errmsg_; }
  std::int64_t Errno() const { return errno_; }
  void Print() const;
  const std::string& Reqid() const { return reqid_; }
  const std::string& Result() const { return result_; }
  // The decoded command result record (command replies).
  const zrpccommands::CommandResult& ResultStruct() const { return resultData_; }
  bool IsCommand() const { return command_; }

 private:
  Response() = default;
  bool command_ = false;
  std::string result_;
  std::string reqid_;
  std::int64_t errno_ = 0;
  std::string errmsg_;
  std::string data_;
  zrpccommands::CommandResult resultData_;
};

// Lower-case letters (any script) and '-', '.', '_' only.
bool isLowerCase(std::string_view text);

class Client {
 public:
  struct Options {
    // The broker's socket; empty means the fixed broker path, re-rooted.
    std::string brokerSocket;
  };

  Client(std::string appId, std::string appKey, Options options);
  Client(std::string appId, std::string appKey) : Client(std::move(appId), std::move(appKey), Options{}) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& AppId() const { return appId_; }

  // Checks the id and key, asks the broker for `serviceIds` and registers the
  // services it lists. Fails with "permission deny" when refused, and with
  // "not all services ready, request:N, received:M" when fewer are listed
  // (those listed stay usable).
  Status ApplyPermission(const std::vector<std::string>& serviceIds);

  // A zero `limit` waits without limit; the forms without one wait 10 s.
  Expected<Response> Call(std::string_view serviceId, std::string_view method, const Params& params = {});
  Expected<Response> CallWithTimeout(std::string_view serviceId, std::string_view method, const Params& params,
                                     std::chrono::milliseconds limit);
  Expected<Response> CallUseRequest(const Request& request, const Params& params = {});
  Expected<Response> CallUseRequestWithTimeout(const Request& request, const Params& params,
                                               std::chrono::milliseconds limit);

  // A command request when the registry gives the id a type other than 0.
  Request NewRequest(std::string_view serviceId, std::string_view method) const;
  std::optional<zrpcsrv::ServiceInfo> GetServiceInfo(std::string_view serviceId) const;
  Status checkIdKey() const;

 private:
  Expected<std::unique_ptr<zrpcpacket::Packet>> CallerCall(std::string_view serviceId, std::string_view method,
                                                           const zrpcpacket::Payload& payload,
                                                           std::chrono::milliseconds limit);

  const std::string appId_;
  const std::string appKey_;  // never printed or logged
  zrpcsrv::ServiceRegistry registry_;
  std::unique_ptr<zrpcbase::ConnectionTable> connections_;
};

}  // namespace zelk::zrpc
