// Client of the platform app center: the folders the platform authorises
// for an application.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rpc-provider/hrpctool/hrpctool.h"
#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"
#include "infra/syncx/bound.h"

namespace zelk::appstoreclient {

// The setting that names the app center's socket; when it is empty the
// client dials kDefaultSocketPath (re-rooted under the platform root).
inline constexpr char kSocketSetting[] = "infra.appstore.rpc.socket";
inline constexpr char kDefaultSocketPath[] = "/var/run/com.zelk.app.center.sock";
// A hung app center must not hang the file-access checks that ask it.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);

struct AppAuthPathResultItem {
  std::string Path;
  std::uint8_t Perm = 0;  // permission bits; above 5 means writable
  bool IsEditable = false;
  std::int64_t Status = 0;
};

struct AppAuthPathResult {
  std::vector<AppAuthPathResultItem> List;
};

void ReadJson(jsonx::Reader& r, AppAuthPathResultItem& i);
void ReadJson(jsonx::Reader& r, AppAuthPathResult& a);

// RequestError, NetworkError and ParseError: a message and the cause's text.
struct ClientError {
  enum class Kind { Request, Network, Parse };
  Kind kind = Kind::Request;
  std::string Message;
  std::string Err;

  // "RequestError: <message>, Err: <cause>" (and so on per kind).
  std::string Error() const;
};

// The answer of GetAuthPath: the list and the answer's code, which is the
// caller's to judge (non-zero means failure).
struct AuthPathAnswer {
  AppAuthPathResult Result;
  std::int64_t Code = 0;
};

class RpcClient {
 public:
  RpcClient(std::string socketPath, std::chrono::milliseconds timeout = kRequestTimeout);

  const std::string& SocketPath() const { return client_.SocketPath(); }

  // GET "/rpc/v1/sysconfig/app/auth-path?appName=<name>&notCheckPermission=<flag>";
  // the flag is false unless given. Thread-safe.
  std::expected<AuthPathAnswer, ClientError> GetAuthPath(std::string_view appName,
                                                         std::optional<bool> notCheckPermission = {}) const;

 private:
  std::expected<hrpctool::Response, ClientError> doRequest(std::string_view method, const std::string& path,
                                                           const std::optional<std::string>& body) const;

  hrpctool::UnixClient client_;
};

std::unique_ptr<RpcClient> NewRpcClient(std::string socketPath, std::chrono::milliseconds timeout = kRequestTimeout);

// The process's client, bound for AppCenterClient while it lives.
using AppCenterBinding = syncx::Bound<const RpcClient>::Binding;
[[nodiscard]] AppCenterBinding BindAppCenterClient(const RpcClient& client);
using BoundAppCenterClient = syncx::BoundObject<const RpcClient, BindAppCenterClient>;

// Makes the process's client (start-up): on the socket the setting
// kSocketSetting names (`socketSetting`), or on kDefaultSocketPath,
// re-rooted, when it is empty.
std::unique_ptr<BoundAppCenterClient> Init(std::string_view socketSetting = {});

// The client Init made, while it is bound; else one on kDefaultSocketPath,
// re-rooted. A client holds nothing but its socket and limits and each
// request dials afresh, so the answer is a copy. Thread-safe.
RpcClient AppCenterClient();

}  // namespace zelk::appstoreclient
