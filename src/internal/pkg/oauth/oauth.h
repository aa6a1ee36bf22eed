// Logging in with a platform account: the OAuth code exchange and the user
// information of the platform account service, and the client settings the
// front end needs.
//
// The client id and secret are deployment secrets ("oauth_client_id",
// "oauth_client_secret"); the secret leaves the server only in the basic
// authorisation of the code exchange and is never logged or serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/config/config.h"

namespace zelk::oauth {

// The one account source that is served.
inline constexpr char kZelkNAS[] = "Zelk-NAS";
inline constexpr char kSocketPath[] = "/var/run/zelk.accountsrv.sock";
inline constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(90);

// Never hand the whole record to a client: Secret is a credential.
struct ZelkOauthConfig {
  std::string AppId;
  std::string Secret;
  std::string Url;  // "http://" + the server's private IPv4 address
};

struct VerifyParams {
  std::string AppId;  // not used by the exchange
  std::string Code;
};

struct VerifyRes {
  std::int64_t Code = 0;  // 0, the service's code, or -4
  std::string AccessToken;
  friend bool operator==(const VerifyRes&, const VerifyRes&) = default;
};

struct UserInfo {
  std::string Source;    // kZelkNAS
  std::string SourceId;  // the account's numeric uid, in decimal
  std::string Name;
  bool IsAdmin = false;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// The account service's OAuth endpoints for one client. Every call makes a
// fresh connection to UnixSocket and is bounded by Timeout. Thread-safe.
struct ZelkOauth {
  std::string AppId;
  std::string Secret;
  std::string UnixSocket;
  std::chrono::milliseconds Timeout = kTimeout;

  // A VerifyRes also on failure: code -4 and "network error" when the
  // exchange fails, the service's code and "auth error" when it refuses.
  std::pair<VerifyRes, Status> VerifyCode(const VerifyParams& params) const;
  // "network error" when the exchange fails, "auth error : <code>" when the
  // service refuses.
  Expected<UserInfo> GetUserInfo(std::string_view accessToken) const;
};

// The client of the deployment: its id and secret from the configuration's
// secrets, on the account socket (re-rooted).
ZelkOauth ClientFromConfig(const config::ConfigData& config);

// Makes `client` the one the functions below use for the binding's lifetime.
// Nests (syncx::Bound).
using OauthBinding = syncx::Bound<const ZelkOauth>::Binding;
[[nodiscard]] OauthBinding BindOauth(const ZelkOauth& client);

// The client the functions below use, as the process keeps it: bound for
// them for its lifetime. Tests build their own.
using BoundOauth = syncx::BoundObject<const ZelkOauth, BindOauth>;

// The bound client's id and secret, and the server's address now. Without a
// bound client the id and secret are empty.
ZelkOauthConfig GetZelkOauthConfig();

// On the bound client; without one, on a client with no id and secret (the
// exchange fails as a failed one does). A source other than kZelkNAS gets
// code -4 and "not implement".
std::pair<VerifyRes, Status> VerifyCode(const VerifyParams& params, std::string_view source);
Expected<UserInfo> GetUserInfo(std::string_view accessToken, std::string_view source);

}  // namespace zelk::oauth
