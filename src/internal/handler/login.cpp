// The login, administrator and permission checks of the API's routes.
#include <array>
#include <optional>
#include <string_view>

#include "infra/middleware/middleware.h"
#include "infra/textx/textx.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/middleware.h"
#include "internal/handler/token.h"
#include "internal/handler/useragent.h"
#include "internal/model/model.h"
#include "internal/service/activity/activity.h"
#include "internal/service/auth/auth.h"
#include "internal/storage/server_row.h"

namespace zelk::handler {
namespace {

constexpr const char* kUserKey = "User";

// Routes that clients poll: they must not keep a token alive on their own.
constexpr std::array<std::string_view, 1> kActivityExempt = {"/v/api/v1/task/running"};

bool ActivityExempt(std::string_view route) {
  for (auto r : kActivityExempt) {
    if (r == route) return true;
  }
  return false;
}

const std::string* FirstContained(const std::string& text, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (text.find(entry) != std::string::npos) return &entry;
  }
  return nullptr;
}

}  // namespace

std::optional<TokenCheck> CheckTokenWhereRunning(httpserver::Context& c, const std::string& token) {
  if (c.OnIoThread()) {
    if (auto check = CheckTokenValidCached(token)) return check;
    if (c.RunOnPool()) return std::nullopt;
  }
  return CheckTokenValid(token);
}

void CheckLogin(httpserver::Context& c) {
  std::string token = getToken(c);
  // Nothing before the check leaves a trace: on the pool it runs again.
  std::optional<TokenCheck> check = CheckTokenWhereRunning(c, token);
  if (!check) return;
  if (check->Status != loginstatus::Valid || !check->User) return respAuthFailed(c);
  c.Set(kUserKey, std::move(*check->User));
  if (ActivityExempt(c.FullPath())) return;
  // The stored user outlives the request's last use of it here.
  const std::string& guid = CurrentUser(c)->Guid;
  SingleNoteTokenUse(token);
  activity::UserActivityLog record{.Token = std::move(token),
                                   .UserGuid = guid,
                                   .Path = std::string(c.FullPath()),
                                   .Ip = middleware::ClientIP(c),
                                   .CreateTime = 0,
                                   .UpdateTime = 0};
  if (!activity::PushActivityLog(std::move(record))) zlog::Error("activity log queue is closed; record dropped");
  SingleUpdateUserLastLoginTime(guid);
}

namespace {

void CheckStaticResLogin(httpserver::Context& c, const UserAgentLists& agents) {
  // The agent lists only feed these debug lines: players fetch images and
  // subtitles by the dozen, so nothing of them is done unless they are kept.
  std::optional<zlog::Entry> log;
  if (zlog::Logger::Default().Enabled(zlog::Level::Debug)) {
    // The path only: players put the token in the query.
    log = zlog::Entry().WithField("func", "CheckLoginWithStaticRes").WithField("url", c.Path());
    const std::string ua = textx::AsciiLower(c.Header("User-Agent"));
    log->Debug("ua: {}", ua);
    if (const std::string* black = FirstContained(ua, agents.Black())) {
      log->Debug("blacked by {}", *black);
    } else if (const std::string* white = FirstContained(ua, agents.White())) {
      log->Debug("whited by {}", *white);
    }
  }
  const std::optional<TokenCheck> check = CheckTokenWhereRunning(c, getToken(c));
  if (!check) return;
  if (log) log->Debug("loginStatus {}", check->Status.Name());
  if (check->Status == loginstatus::Valid) return;
  c.JSON(401, model::NewZelkError(zelkerror::AuthFailed.Code, zelkerror::AuthFailed.Msg).ToJson());
  c.Abort();
}

}  // namespace

httpserver::Handler CheckLoginWithStaticRes(const UserAgentLists& agents) {
  return [&agents](httpserver::Context& c) { CheckStaticResLogin(c, agents); };
}

void CheckAdmin(httpserver::Context& c) {
  const std::string guid = getUserGuid(c);
  if (guid.empty()) return;
  // The server row and the first administrator are created together, and
  // the last administrator can never be removed; so "no server row" is the
  // only uninitialised state, and a server row without an administrator
  // keeps the check closed.
  if (!storage::GetMediaServer()) return;
  if (!auth::IsAdmin(guid)) respError(c, zelkerror::PermissionError);
}

httpserver::Handler CheckPermission(std::string permission) {
  return [permission = std::move(permission)](httpserver::Context& c) {
    const std::string guid = getUserGuid(c);
    if (guid.empty()) return;
    if (!auth::CheckPermission(guid, permission)) respError(c, zelkerror::PermissionError);
  };
}

const UserInfo* CurrentUser(const httpserver::Context& c) {
  const std::any* value = c.Get(kUserKey);
  return value ? std::any_cast<UserInfo>(value) : nullptr;
}

void SetCurrentUser(httpserver::Context& c, UserInfo user) {
  c.Set(kUserKey, std::move(user));
}

std::string getUserGuid(httpserver::Context& c) {
  const UserInfo* user = CurrentUser(c);
  if (!user || user->Guid.empty()) {
    respAuthFailed(c);
    return {};
  }
  return user->Guid;
}

}  // namespace zelk::handler
