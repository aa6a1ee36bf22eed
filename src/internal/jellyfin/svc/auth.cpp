/*
 * Answers a login with one JSON record that joins the user, a session description, the access
 * token and the server id. ByName runs in a fixed order: password check, server id, token, answer;
 * a failure in one of the first three returns at once, so the later steps do not run. ClientOf
 * supplies the device id that decides between a reused token and a new one, and the client names
 * that SessionInfoJson repeats. The two JSON helpers only format what ByName hands them.
 */
#include "internal/jellyfin/svc/auth.h"

#include "infra/zlog/zlog.h"
#include "internal/cache/server/server.h"
#include "internal/handler/users.h"
#include "internal/jellyfin/svc/context.h"
#include "internal/jellyfin/svc/time.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/user.h"

namespace zelk::svc::auth {
namespace {

// Sessions are not tracked per device: every login answers the same session id.
constexpr char kSessionId[] = "d5cf7dc6ec14a2e1e51f7d5fda1ef2d7";

// Both dates are the moment of this login, not values read from the user row. IsAdmin is a number
// there, and only exactly 1 is passed on as true.
Json ByNameUserJson(const storage::User& user, const std::string& serverId, const std::string& now) {
  return Json{{"Name", user.Username},
              {"ServerId", serverId},
              {"Id", user.Guid},
              {"HasPassword", true},
              {"HasConfiguredPassword", true},
              {"HasConfiguredEasyPassword", false},
              {"EnableAutoLogin", false},
              {"LastLoginDate", now},
              {"LastActivityDate", now},
              {"Configuration", UserConfigurationJson("A0F8D0B6")},
              {"Policy", PolicyJson(user.IsAdmin == 1, false)}};
}

// Only the user, client, server id and time vary between logins; the play state and capabilities
// are fixed.
Json SessionInfoJson(const Client& client, const storage::User& user, const std::string& serverId,
                     const std::string& now) {
  // An explicit array, so that the lists without entries are written as [] and not as null.
  const Json none = Json::array();
  return Json{{"PlayState",
               {{"CanSeek", false},
                {"IsPaused", false},
                {"IsMuted", false},
                {"RepeatMode", "RepeatNone"},
                {"PlaybackOrder", "Default"}}},
              {"AdditionalUsers", none},
              {"Capabilities",
               {{"PlayableMediaTypes", none},
                {"SupportedCommands", none},
                {"SupportsMediaControl", false},
                {"SupportsPersistentIdentifier", true},
                {"SupportsContentUploading", false},
                {"SupportsSync", false}}},
              {"RemoteEndPoint", ""},
              {"PlayableMediaTypes", none},
              {"Id", kSessionId},
              {"UserId", user.Guid},
              {"UserName", user.Username},
              {"Client", client.Name},
              {"LastActivityDate", now},
              {"LastPlaybackCheckIn", "0001-01-01T00:00:00.0000000Z"},
              {"DeviceName", client.Device},
              {"DeviceId", client.DeviceId},
              {"ApplicationVersion", client.Version},
              {"IsActive", true},
              {"SupportsMediaControl", false},
              {"SupportsRemoteControl", false},
              {"NowPlayingQueue", none},
              {"NowPlayingQueueFullItems", none},
              {"HasCustomDeviceName", false},
              {"ServerId", serverId},
              {"SupportedCommands", none}};
}

}  // namespace

// A value missing from the request comes out as empty text, so a client without a device id still
// logs in, with "" as its device in the token lookup.
Client ClientOf(const httpserver::Context& c) {
  return Client{.Name = ContextText(c, kClientKey),
                .Device = ContextText(c, kDeviceKey),
                .DeviceId = ContextText(c, kDeviceIdKey),
                .Version = ContextText(c, kVersionKey)};
}

std::expected<Json, LoginFailure> ByName(handler::LoginThrottle& logins, handler::PasswordGate::Pass check,
                                         const Client& client, const Auth& req, const std::string& ip) {
  // The pass is moved into the check and cannot be used again below.
  const auto user = handler::CheckLoginPassword(logins, std::move(check), req.Username, req.Pw, ip);
  if (!user) return std::unexpected(LoginFailure::PasswordInvalid);
  // Read before any token exists, so a login that cannot answer leaves none.
  const auto serverId = server::GetId();
  if (!serverId) {
    zlog::Error("get server id failed: {}", serverId.error().Text());
    return std::unexpected(LoginFailure::NoServerId);
  }
  const std::string& deviceId = client.DeviceId;
  std::string token;
  // The lookup takes both user and device: a repeated login from one device gets its earlier token
  // back, while the same user on another device goes to the else branch.
  if (auto existing = activity::GetUserTokenByGuidAndDeviceId(user->Guid, deviceId)) {
    token = existing->Token;
    activity::UserActivityLog log{
        .Token = token, .UserGuid = user->Guid, .Path = std::string(activity::JellyfinLoginPath), .Ip = ip};
    // A failed note is only logged; the login still succeeds with the existing token.
    if (auto s = activity::LogActivityNow(std::move(log)); !s) {
      zlog::Error("note login of an existing token: {}", s.error().Text());
    }
  } else {
    // The name comes from the user found by the check, not from the request. An empty token is how
    // this call reports failure, hence the test below.
    token = handler::GetLoginToken(user->Guid,
                                   handler::LoginReq{.Username = user->Username, .DeviceId = deviceId, .Ip = ip});
    if (token.empty()) {
      zlog::Error("get login token failed, username: {}", user->Username);
      return std::unexpected(LoginFailure::NoToken);
    }
  }
  // Taken once, so that the user and session records carry the same time.
  const std::string now = GetNowStr();
  return Json{{"User", ByNameUserJson(*user, *serverId, now)},
              {"SessionInfo", SessionInfoJson(client, *user, *serverId, now)},
              {"AccessToken", token},
              {"ServerId", *serverId}};
}

}  // namespace zelk::svc::auth
