/*
 * Asks the app center over its Unix socket which folders an application may use, and hands out the
 * client that does so. GetAuthPath builds the query, doRequest sends it and turns transport
 * failures and statuses other than 200 into a ClientError, and parseResponse decodes the envelope.
 * A non-zero envelope code is no error here but goes back with the list. The one piece of shared
 * state is boundClient: Init fills it, and AppCenterClient copies from it or falls back to the
 * default socket.
 */
#include "appcenter/appstoreclient/appstoreclient.h"

#include <fmt/format.h>

#include "infra/jsonx/jsonx.h"
#include "infra/platformpath/platformpath.h"

namespace zelk::appstoreclient {

namespace {

// Data is a plain T, not an optional, so an answer without data leaves it default-made: for the
// path list, an empty list.
template <typename T>
struct Result {
  std::int64_t Code = 0;
  std::string Msg;
  T Data{};
};

template <typename T>
void ReadJson(jsonx::Reader& r, Result<T>& a) {
  r.Field("code", a.Code).Field("msg", a.Msg).Field("data", a.Data);
}

// The app name goes into the query percent-encoded, so that "&" or "#" in it
// cannot add or cut query members.
std::string Escape(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, which
  // bytes from 0x80 up would be where char is signed.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // "&" (0x26) becomes "%26", and a two-byte UTF-8 letter becomes two such triplets.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

template <typename T>
std::expected<Result<T>, ClientError> parseResponse(const hrpctool::Response& response) {
  Result<T> out;
  auto value = jsonx::ParseFirst(response.body);
  if (!value)
    return std::unexpected(ClientError{ClientError::Kind::Parse, "Failed to parse response", value.error().Text()});
  if (auto s = jsonx::Decode(*value, out); !s) {
    return std::unexpected(ClientError{ClientError::Kind::Parse, "Failed to parse response", s.error().Text()});
  }
  return out;
}

}  // namespace

void ReadJson(jsonx::Reader& r, AppAuthPathResultItem& i) {
  r.Field("path", i.Path).Field("perm", i.Perm).Field("isEditable", i.IsEditable).Field("status", i.Status);
}
void ReadJson(jsonx::Reader& r, AppAuthPathResult& a) {
  r.Field("list", a.List);
}

std::string ClientError::Error() const {
  // A kind other than Request and Network reads as "ParseError", so a new Kind needs its own
  // branch here.
  const char* name = kind == Kind::Request ? "RequestError" : kind == Kind::Network ? "NetworkError" : "ParseError";
  return fmt::format("{}: {}, Err: {}", name, Message, Err);
}

RpcClient::RpcClient(std::string socketPath, std::chrono::milliseconds timeout)
    : client_(std::move(socketPath),
              hrpctool::UnixClientOptions{.connectTimeout = timeout, .requestTimeout = timeout}) {}

std::unique_ptr<RpcClient> NewRpcClient(std::string socketPath, std::chrono::milliseconds timeout) {
  return std::make_unique<RpcClient>(std::move(socketPath), timeout);
}

std::expected<hrpctool::Response, ClientError> RpcClient::doRequest(std::string_view method, const std::string& path,
                                                                    const std::optional<std::string>& body) const {
  hrpctool::Request request;
  request.method = std::string(method);
  // The host only completes the URL; the connection goes to the client's socket.
  request.url = "http://unix" + path;
  request.headers["Content-Type"] = "application/json";
  request.body = body;
  auto response = client_.Do(request);
  if (!response) {
    return std::unexpected(ClientError{ClientError::Kind::Network, "Failed to send request", response.error().Text()});
  }
  // Redirects are not followed, so a 3xx answer ends here too, as does a 204.
  if (response->status != 200) {
    return std::unexpected(ClientError{ClientError::Kind::Request, "Failed to send request",
                                       fmt::format("status code: {}", response->status)});
  }
  return std::move(*response);
}

std::expected<AuthPathAnswer, ClientError> RpcClient::GetAuthPath(std::string_view appName,
                                                                  std::optional<bool> notCheckPermission) const {
  const std::string path = "/rpc/v1/sysconfig/app/auth-path?appName=" + Escape(appName) +
                           "&notCheckPermission=" + (notCheckPermission.value_or(false) ? "true" : "false");
  auto response = doRequest("GET", path, std::nullopt);
  if (!response) return std::unexpected(response.error());
  auto result = parseResponse<AppAuthPathResult>(*response);
  if (!result) return std::unexpected(result.error());
  return AuthPathAnswer{std::move(result->Data), result->Code};
}

namespace {
syncx::Bound<const RpcClient> boundClient;

// Only the default is re-rooted; a path from the setting is used exactly as given.
std::string SocketOf(std::string_view setting) {
  return setting.empty() ? platformpath::Path(kDefaultSocketPath) : std::string(setting);
}
}  // namespace

AppCenterBinding BindAppCenterClient(const RpcClient& client) {
  return {boundClient, client};
}

// The caller must keep the result: destroying it ends the binding, and AppCenterClient goes back
// to the default socket.
std::unique_ptr<BoundAppCenterClient> Init(std::string_view socketSetting) {
  return std::make_unique<BoundAppCenterClient>(SocketOf(socketSetting));
}

RpcClient AppCenterClient() {
  if (const RpcClient* bound = boundClient.Get()) return *bound;
  return RpcClient(SocketOf({}));
}

}  // namespace zelk::appstoreclient
