/*
 * Trades an authorisation code for an access token, and a token for account details, by posting
 * JSON to the account service over a Unix socket. The free functions first check the source, then
 * run the method of the same name on the bound client, or on an unconfigured one when none is
 * bound. Answers are read into private structs, and their data reaches the public types only when
 * the service's code is 0. A failed request and a refusal by the service give different error
 * texts.
 */
#include "internal/pkg/oauth/oauth.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "infra/jsonx/jsonx.h"
#include "infra/platformpath/platformpath.h"
#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/util/localhttp.h"
#include "internal/util/network.h"

namespace zelk::oauth {

namespace {

constexpr char kNotImplement[] = "not implement";
constexpr char kNetworkError[] = "network error";

struct zelkAccessToken {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
};
// Envelope of the token answer: Data is used only when Code is 0.
struct zelkAccessTokenResult {
  std::string Msg;
  std::int64_t Code = 0;
  zelkAccessToken Data;
};
struct zelkUserInfo {
  std::string Username;
  std::int64_t Uid = 0;
  bool IsAdmin = false;
};
struct zelkUserInfoResult {
  std::string Msg;
  std::int64_t Code = 0;
  zelkUserInfo Data;
};

void ReadJson(jsonx::Reader& r, zelkAccessToken& t) {
  r.Field("access_token", t.AccessToken).Field("expires_in", t.ExpiresIn);
}
void ReadJson(jsonx::Reader& r, zelkAccessTokenResult& a) {
  r.Field("msg", a.Msg).Field("code", a.Code).Field("data", a.Data);
}
void ReadJson(jsonx::Reader& r, zelkUserInfo& u) {
  r.Field("username", u.Username).Field("uid", u.Uid).Field("is_admin", u.IsAdmin);
}
void ReadJson(jsonx::Reader& r, zelkUserInfoResult& a) {
  r.Field("msg", a.Msg).Field("code", a.Code).Field("data", a.Data);
}

// Get() can give null, so each reader below has its own answer for the unbound case.
syncx::Bound<const ZelkOauth> boundOauth;

// What the functions use without a bound client: no id and no secret.
ZelkOauth UnconfiguredClient() {
  // The empty id and secret make VerifyCode stop before it connects; GetUserInfo uses neither and
  // still sends its request.
  return ZelkOauth{{}, {}, platformpath::Path(kSocketPath), kTimeout};
}

}  // namespace

std::pair<VerifyRes, Status> ZelkOauth::VerifyCode(const VerifyParams& params) const {
  const nlohmann::ordered_json body = {
      {"grant_type", "authorization_code"}, {"code", params.Code}, {"redirect_uri", "http://127.0.0.1"}};
  if (AppId.empty() || Secret.empty()) {
    // The deployment did not supply the client: fail as a failed exchange does.
    zlog::Error("request zelk oauth error : {}", "oauth client id or secret is not configured");
    return {VerifyRes{-4, {}}, Fail(kNetworkError)};
  }
  zelkAccessTokenResult answer;
  auto s =
      util::PostToUDSWithBasicAuth(UnixSocket, "oauthapi/token", std::nullopt, body, AppId, Secret, answer, Timeout);
  if (!s) {
    zlog::Error("request zelk oauth error : {}", s.error().Text());
    return {VerifyRes{-4, {}}, Fail(kNetworkError)};
  }
  // The log gets a copy built without the access token, so only the message, code and lifetime are
  // written.
  const nlohmann::ordered_json shown = {
      {"msg", answer.Msg}, {"code", answer.Code}, {"data", {{"expires_in", answer.Data.ExpiresIn}}}};
  zlog::Debug("zelk oauth token answer : {}", shown.dump());
  // The service's own code goes back to the caller, for example 1001 for an unknown authorisation
  // code, and the token stays empty.
  if (answer.Code != 0) return {VerifyRes{answer.Code, {}}, Fail("auth error")};
  return {VerifyRes{0, std::move(answer.Data.AccessToken)}, {}};
}

Expected<UserInfo> ZelkOauth::GetUserInfo(std::string_view accessToken) const {
  zelkUserInfoResult answer;
  // The token is the whole header value, with no scheme word such as Bearer before it.
  const util::Headers headers = {{"Authorization", std::string(accessToken)}};
  auto s = util::PostToUDSWithOriginHeaderAndTimeout(UnixSocket, "oauthapi/userinfo", std::nullopt,
                                                     nlohmann::ordered_json::object(), headers, answer, Timeout);
  if (!s) {
    zlog::Error("request zelk oauth user info error : {}", s.error().Text());
    return Fail(kNetworkError);
  }
  // The result has no field for a refusal code, so it goes into the text: 1002 gives "auth error :
  // 1002".
  if (answer.Code != 0) return Fail(fmt::format("auth error : {}", answer.Code));
  return UserInfo{kZelkNAS, std::to_string(answer.Data.Uid), std::move(answer.Data.Username), answer.Data.IsAdmin};
}

ZelkOauth ClientFromConfig(const config::ConfigData& config) {
  return ZelkOauth{config.Secret("oauth_client_id"), config.Secret("oauth_client_secret"),
                   platformpath::Path(kSocketPath), kTimeout};
}

OauthBinding BindOauth(const ZelkOauth& client) {
  return {boundOauth, client};
}

ZelkOauthConfig GetZelkOauthConfig() {
  // Read once, so that the id and the secret come from the same client.
  const ZelkOauth* client = boundOauth.Get();
  return ZelkOauthConfig{client ? client->AppId : std::string(), client ? client->Secret : std::string(),
                         "http://" + util::GetLocalPrivateIp()};
}

std::pair<VerifyRes, Status> VerifyCode(const VerifyParams& params, std::string_view source) {
  if (source != kZelkNAS) return {VerifyRes{-4, {}}, Fail(kNotImplement)};
  if (const ZelkOauth* client = boundOauth.Get()) return client->VerifyCode(params);
  return UnconfiguredClient().VerifyCode(params);
}

Expected<UserInfo> GetUserInfo(std::string_view accessToken, std::string_view source) {
  if (source != kZelkNAS) return Fail(kNotImplement);
  if (const ZelkOauth* client = boundOauth.Get()) return client->GetUserInfo(accessToken);
  return UnconfiguredClient().GetUserInfo(accessToken);
}

}  // namespace zelk::oauth
