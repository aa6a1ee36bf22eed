// The process's platform RPC client and the calls made through it. A call
// succeeds exactly when the platform answers with result "succ"; any other
// answer comes back as an RpcError together with the response, a transport
// failure alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/zelk-rpc-go/zrpc/zrpc.h"
#include "infra/errors/errors.h"

namespace zelk::zelkrpc {

// The process client's identity at the broker and the services it applies
// for.
struct ClientOptions {
  bool disabled = false;  // no client at all
  std::string appId{};
  std::string appKey{};  // a secret: never logged
  std::vector<std::string> serviceIds{};
};

// A reply whose result is not "succ".
struct RpcError {
  std::int64_t Code = 0;  // the reply's error number
  std::string Message;
  std::string Result;
  std::string Reqid;
  // "response: result '<result>', reqid <reqid>, errno <code>, errmsg '<message>'"
  std::string Error() const;
};

RpcError buildRpcError(const zrpc::Response& response);

struct CallFailure {
  zelk::Error error;                       // the transport failure, or the RpcError's text
  std::optional<RpcError> rpcError;        // set when the platform answered with a failure
  std::optional<zrpc::Response> response;  // the answer, when there was one
};
using CallResult = std::expected<zrpc::Response, CallFailure>;

// Builds the process client from `options` (nothing when disabled) and
// applies for the listed services. The
// client is kept even when the application fails; the failure text is
// "ApplyPermission for '[<ids>]' error, <reason>\n". Called once by start-up.
Status defaultInit(const ClientOptions& options);

// The process client, or nullptr when defaultInit did not make one. Owned by
// this package; start-up makes it once and it lives for the process.
zrpc::Client* RpcClient();
// Destroys the process client and joins its threads. Only when no call is in
// flight and no pointer from RpcClient() is kept: tests. A second defaultInit
// replaces the client the same way.
void ResetClient();

// Calls through `client`, or through the process client when it is nullptr
// (failing with "zelk rpc client not initialized" when there is none).
CallResult call(zrpc::Client* client, std::string_view serviceId, std::string_view method,
                const zrpc::Params& params = {});
CallResult callTimeout(zrpc::Client* client, std::string_view serviceId, std::string_view method,
                       std::chrono::milliseconds limit, const zrpc::Params& params = {});

}  // namespace zelk::zelkrpc
