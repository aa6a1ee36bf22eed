#include "internal/handler/token.h"

#include <chrono>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/handler/last_access.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/user.h"

namespace zelk::handler {
namespace {

using namespace std::chrono_literals;

std::string ActivityKey(const std::string& token) {
  return "token-activity-" + token;
}
std::string UserKey(const std::string& token) {
  return "token-" + token;
}
std::string LastAccessKey(const std::string& guid) {
  return "last_access_time:-" + guid;
}

std::int64_t TokenExpire() {
  const std::int64_t v = config::Get().User.TokenExpire;
  return v > 0 ? v : 2592000;
}

std::optional<activity::UserActivityLog> ReadLastActivity(const std::string& token) {
  auto row = activity::GetLastActivityLogByToken(token);
  if (row) zelkcache::Set(ActivityKey(token), *row, 300s);
  return row;
}

std::optional<UserInfo> ReadUser(const std::string& token) {
  auto tokenRow = activity::GetUserTokenByToken(token);
  if (!tokenRow) return std::nullopt;
  if (tokenRow->UserGuid.empty()) {
    zlog::Debug("token is invalid because of no user guid find");
    return std::nullopt;
  }
  auto user = storage::GetUserByGuid(tokenRow->UserGuid);
  // A deleted account's tokens end with it.
  if (!user || user->Status != storage::UserStatusActive) return std::nullopt;
  UserInfo info{.Guid = user->Guid,
                .Username = user->Username,
                .Lan = user->Lan,
                .IsAdmin = user->IsAdmin,
                .LastLoginTime = user->LastLoginTime,
                .Sources = {}};
  zelkcache::Set(UserKey(token), info);
  return info;
}

// Without a database read (`mayRead` false), none where one is needed.
std::optional<TokenCheck> Check(const std::string& token, bool mayRead) {
  if (token.empty()) return TokenCheck{};
  const std::int64_t expire = TokenExpire();
  const std::int64_t now = clock::NowSeconds();
  auto last = zelkcache::Get<activity::UserActivityLog>(ActivityKey(token));
  // A cached entry may be up to 300 s behind the log: look again before
  // calling a token in use expired.
  if (!last || now - last->UpdateTime > expire) {
    if (!mayRead) return std::nullopt;
    last = ReadLastActivity(token);
  }
  if (!last) {
    zlog::Debug("token activity is nil, token is expired");
    return TokenCheck{.Status = loginstatus::Expired, .User = std::nullopt};
  }
  if (now - last->UpdateTime > expire) {
    zlog::Debug("token is expired, time now is {}, token activity update time is {} and token expire is {}", now,
                last->UpdateTime, expire);
    return TokenCheck{.Status = loginstatus::Expired, .User = std::nullopt};
  }
  auto user = zelkcache::Get<UserInfo>(UserKey(token));
  if (!user) {
    if (!mayRead) return std::nullopt;
    user = ReadUser(token);
  }
  if (!user || user->Guid.empty()) return TokenCheck{};
  return TokenCheck{.Status = loginstatus::Valid, .User = std::move(user)};
}

}  // namespace

TokenCheck CheckTokenValid(const std::string& token) {
  return *Check(token, true);
}

std::optional<TokenCheck> CheckTokenValidCached(const std::string& token) {
  return Check(token, false);
}

void DropTokenUser(const std::string& token) {
  zelkcache::Delete(UserKey(token));
}

void SingleUpdateUserLastLoginTime(const std::string& userGuid) {
  if (userGuid.empty()) return;
  // The marker goes in before the write: of concurrent callers only the one
  // that placed it writes, and a failed write is not retried on every request.
  if (!zelkcache::Add(LastAccessKey(userGuid), true, 60s)) return;
  NoteLastAccess(userGuid, clock::NowSeconds());
}

}  // namespace zelk::handler
