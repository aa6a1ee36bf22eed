/*
 * Finds the client for a call, sends the request and sorts the outcome into a response or a
 * CallFailure. A BoundClient binds itself to boundClient on construction; RpcClient reads that
 * slot, and callTimeout falls back to it when given no client. call is callTimeout with the
 * default limit.
 */
#include "infra/zelkrpc/zelkrpc.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>

namespace zelk::zelkrpc {
namespace {

syncx::Bound<BoundClient> boundClient;

}  // namespace

std::string RpcError::Error() const {
  return fmt::format("response: result '{}', reqid {}, errno {}, errmsg '{}'", Result, Reqid, Code, Message);
}

RpcError buildRpcError(const zrpc::Response& response) {
  // The values go in by position: Message, Result and Reqid are all strings, so a swap would still
  // compile.
  return RpcError{response.Errno(), response.Errmsg(), response.Result(), response.Reqid()};
}

// binding_ is declared last, so the holder is bound only once client_ is set, and the binding is
// destroyed before client_.
BoundClient::BoundClient(const ClientOptions& options)
    : serviceIds_(options.serviceIds),
      client_(options.disabled ? nullptr : std::make_shared<zrpc::Client>(options.appId, options.appKey)),
      binding_(boundClient, *this) {}

BoundClient::~BoundClient() = default;

Status BoundClient::ApplyPermission() {
  if (!client_) return {};
  if (auto s = client_->ApplyPermission(serviceIds_); !s) {
    return Fail(fmt::format("ApplyPermission for '[{}]' error, {}\n", fmt::join(serviceIds_, " "), s.error().Text()));
  }
  return {};
}

std::shared_ptr<zrpc::Client> RpcClient() {
  const BoundClient* bound = boundClient.Get();
  return bound != nullptr ? bound->Client() : nullptr;
}

CallResult callTimeout(zrpc::Client* client, std::string_view serviceId, std::string_view method,
                       std::chrono::milliseconds limit, const zrpc::Params& params) {
  // The process client is held for the call, so that it outlives it.
  std::shared_ptr<zrpc::Client> held;
  // held stays empty for a client passed in; the caller must keep that one alive during the call.
  if (client == nullptr) {
    held = RpcClient();
    client = held.get();
  }
  if (client == nullptr) return std::unexpected(CallFailure{Error::Plain("zelk rpc client not initialized"), {}, {}});
  auto response = client->CallWithTimeout(serviceId, method, params, limit);
  if (!response) return std::unexpected(CallFailure{response.error(), {}, {}});
  if (response->Result() == "succ") return std::move(*response);
  // Built before the response it reads from is moved into the failure.
  RpcError rpcError = buildRpcError(*response);
  return std::unexpected(CallFailure{Error::Plain(rpcError.Error()), rpcError, std::move(*response)});
}

CallResult call(zrpc::Client* client, std::string_view serviceId, std::string_view method, const zrpc::Params& params) {
  return callTimeout(client, serviceId, method, zrpc::kDefaultTimeout, params);
}

}  // namespace zelk::zelkrpc
