#include "internal/handler/token.h"

#include <chrono>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/last_access.h"
#include "internal/handler/settings.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/user.h"

namespace zelk::handler {
namespace {

using namespace std::chrono_literals;

// The cache keys, made on every logged-in request, are built in a buffer of
// the thread, one per key family; a key is valid until the next of its family.
const std::string& ActivityKey(const std::string& token) {
  thread_local std::string key;
  return key.assign("token-activity-").append(token);
}
const std::string& UserKey(const std::string& token) {
  thread_local std::string key;
  return key.assign("token-").append(token);
}
const std::string& LastAccessKey(const std::string& guid) {
  thread_local std::string key;
  return key.assign("last_access_time:-").append(guid);
}
const std::string& TokenUseKey(const std::string& token) {
  thread_local std::string key;
  return key.assign("token-use-").append(token);
}

std::int64_t TokenExpire() {
  const std::int64_t v = Settings().tokenExpire;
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
  // Only the entry's time matters here: it is read in place.
  auto lastUpdate = zelkcache::Read<activity::UserActivityLog>(
      ActivityKey(token), [](const activity::UserActivityLog& row) { return row.UpdateTime; });
  // A cached entry may be up to 300 s behind the log: look again before
  // calling a token in use expired.
  if (!lastUpdate || now - *lastUpdate > expire) {
    if (!mayRead) return std::nullopt;
    const auto last = ReadLastActivity(token);
    lastUpdate = last ? std::optional<std::int64_t>(last->UpdateTime) : std::nullopt;
  }
  if (!lastUpdate) {
    zlog::Debug("token activity is nil, token is expired");
    return TokenCheck{.Status = loginstatus::Expired, .User = std::nullopt};
  }
  if (now - *lastUpdate > expire) {
    zlog::Debug("token is expired, time now is {}, token activity update time is {} and token expire is {}", now,
                *lastUpdate, expire);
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

void SingleNoteTokenUse(const std::string& token) {
  if (token.empty()) return;
  if (!zelkcache::Add(TokenUseKey(token), true, 60s)) return;
  NoteTokenUse(token, clock::NowSeconds());
}

}  // namespace zelk::handler
