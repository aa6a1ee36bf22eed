// The process's platform RPC client and the calls made through it. A call
// succeeds exactly when the platform answers with result "succ"; any other
// answer comes back as an RpcError together with the response, a transport
// failure alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/zelk-rpc-go/zrpc/zrpc.h"
#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"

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

// The process client and its binding, as the process keeps it: made from
// `options` (none when disabled) and reached by RpcClient() and the calls
// without a client of their own for the holder's lifetime. A call holds the
// client it runs on, so the client is never destroyed under a running call:
// it ends (its threads joined) with the holder or, past it, with the last
// call that reached it.
class BoundClient {
 public:
  explicit BoundClient(const ClientOptions& options);
  ~BoundClient();
  BoundClient(const BoundClient&) = delete;
  BoundClient& operator=(const BoundClient&) = delete;

  // Applies for the options' services (nothing when disabled). The client is
  // kept when it fails; the failure text is
  // "ApplyPermission for '[<ids>]' error, <reason>\n".
  Status ApplyPermission();
  std::shared_ptr<zrpc::Client> Client() const { return client_; }

 private:
  const std::vector<std::string> serviceIds_;
  const std::shared_ptr<zrpc::Client> client_;
  syncx::Bound<BoundClient>::Binding binding_;
};

// The bound holder's client; null when none is bound or it made none.
std::shared_ptr<zrpc::Client> RpcClient();

// Calls through `client`, or through the process client when it is nullptr
// (failing with "zelk rpc client not initialized" when there is none).
CallResult call(zrpc::Client* client, std::string_view serviceId, std::string_view method,
                const zrpc::Params& params = {});
CallResult callTimeout(zrpc::Client* client, std::string_view serviceId, std::string_view method,
                       std::chrono::milliseconds limit, const zrpc::Params& params = {});

}  // namespace zelk::zelkrpc
