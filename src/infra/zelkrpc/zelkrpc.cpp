#include "infra/zelkrpc/zelkrpc.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <mutex>

namespace zelk::zelkrpc {
namespace {

struct ProcessClient {
  std::mutex mu;
  std::unique_ptr<zrpc::Client> client;  // guarded by mu; set by defaultInit
};

ProcessClient& Process() {
  static ProcessClient* p = new ProcessClient;  // lives until _exit; never destroyed under running calls
  return *p;
}

}  // namespace

std::string RpcError::Error() const {
  return fmt::format("response: result '{}', reqid {}, errno {}, errmsg '{}'", Result, Reqid, Code, Message);
}

RpcError buildRpcError(const zrpc::Response& response) {
  return RpcError{response.Errno(), response.Errmsg(), response.Result(), response.Reqid()};
}

Status defaultInit(const ClientOptions& options) {
  if (options.disabled) return {};
  const std::vector<std::string>& ids = options.serviceIds;
  auto client = std::make_unique<zrpc::Client>(options.appId, options.appKey);
  zrpc::Client* raw = client.get();
  std::unique_ptr<zrpc::Client> previous;  // only in tests; joined outside the lock
  {
    std::lock_guard lock(Process().mu);
    previous = std::move(Process().client);
    Process().client = std::move(client);
  }
  previous.reset();
  if (auto s = raw->ApplyPermission(ids); !s) {
    return Fail(fmt::format("ApplyPermission for '[{}]' error, {}\n", fmt::join(ids, " "), s.error().Text()));
  }
  return {};
}

void ResetClient() {
  std::unique_ptr<zrpc::Client> previous;
  {
    std::lock_guard lock(Process().mu);
    previous = std::move(Process().client);
  }
}

zrpc::Client* RpcClient() {
  std::lock_guard lock(Process().mu);
  return Process().client.get();
}

CallResult callTimeout(zrpc::Client* client, std::string_view serviceId, std::string_view method,
                       std::chrono::milliseconds limit, const zrpc::Params& params) {
  if (client == nullptr) client = RpcClient();
  if (client == nullptr) return std::unexpected(CallFailure{Error::Plain("zelk rpc client not initialized"), {}, {}});
  auto response = client->CallWithTimeout(serviceId, method, params, limit);
  if (!response) return std::unexpected(CallFailure{response.error(), {}, {}});
  if (response->Result() == "succ") return std::move(*response);
  RpcError rpcError = buildRpcError(*response);
  return std::unexpected(CallFailure{Error::Plain(rpcError.Error()), rpcError, std::move(*response)});
}

CallResult call(zrpc::Client* client, std::string_view serviceId, std::string_view method, const zrpc::Params& params) {
  return callTimeout(client, serviceId, method, zrpc::kDefaultTimeout, params);
}

}  // namespace zelk::zelkrpc
