/*
 * Decides whether a login token is still good and whose it is, using two cache entries per token:
 * its latest activity and its user. CheckTokenValid looks at the activity first, going back to the
 * activity log when needed, and only for a token used recently enough does it fetch the user, from
 * the cache or from the token row and the user table. DropTokenUser removes just the user entry,
 * so the next check reads the user afresh. Last login times are written separately, with a 60 s
 * pause per user after each attempt.
 */
#include "internal/web/token.h"

#include <chrono>

#include "infra/clock/clock.h"
#include "infra/syncx/singleflight.h"
#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/user.h"

namespace zelk::web {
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

// Zero or a negative setting counts as unset and gives 2592000 s, which is 30 days.
std::int64_t TokenExpire() {
  const std::int64_t v = config::Get().User.TokenExpire;
  return v > 0 ? v : 2592000;
}

std::optional<activity::UserActivityLog> ReadLastActivity(const std::string& token) {
  auto row = activity::GetLastActivityLogByToken(token);
  if (row) zelkcache::Set(ActivityKey(token), *row, 300s);
  return row;
}

// Only a user that was found and is active is cached; a refusal is looked up again at the next
// check.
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
  // While this entry lives, CheckTokenValid takes the user from it without reading the status
  // again.
  zelkcache::Set(UserKey(token), info);
  return info;
}

// One last-access write in flight per user; later callers wait for it.
syncx::SingleFlight<bool>& LastAccessWrites() {
  static auto* calls = new syncx::SingleFlight<bool>();
  return *calls;
}

}  // namespace

TokenCheck CheckTokenValid(const std::string& token) {
  if (token.empty()) return {};
  const std::int64_t expire = TokenExpire();
  const std::int64_t now = clock::NowSeconds();
  auto last = zelkcache::Get<activity::UserActivityLog>(ActivityKey(token));
  // A cached entry may be up to 300 s behind the log: look again before
  // calling a token in use expired.
  if (!last || now - last->UpdateTime > expire) last = ReadLastActivity(token);
  if (!last) {
    zlog::Debug("token activity is nil, token is expired");
    return {.Status = loginstatus::Expired, .User = std::nullopt};
  }
  // The limit itself still counts as valid: with 2592000 s, a token last used exactly that long
  // ago passes and one second more expires it.
  if (now - last->UpdateTime > expire) {
    zlog::Debug("token is expired, time now is {}, token activity update time is {} and token expire is {}", now,
                last->UpdateTime, expire);
    return {.Status = loginstatus::Expired, .User = std::nullopt};
  }
  auto user = zelkcache::Get<UserInfo>(UserKey(token));
  if (!user) user = ReadUser(token);
  if (!user || user->Guid.empty()) return {};
  return {.Status = loginstatus::Valid, .User = std::move(user)};
}

void DropTokenUser(const std::string& token) {
  zelkcache::Delete(UserKey(token));
}

void SingleUpdateUserLastLoginTime(const std::string& userGuid) {
  if (userGuid.empty() || zelkcache::Has(LastAccessKey(userGuid))) return;
  LastAccessWrites().Do(userGuid, [&] {
    // A caller can pass the check outside just before another's write ends and then start a flight
    // of its own; looking again here spares the second write.
    if (zelkcache::Has(LastAccessKey(userGuid))) return true;
    if (auto s = storage::UpdateUserProps(userGuid, {{"last_login_time", db::Value(clock::NowSeconds())}}); !s) {
      zlog::Error("update user {} last login time: {}", userGuid, s.error().Text());
    }
    // Also after a failure: a broken write is not retried on every request.
    zelkcache::Set(LastAccessKey(userGuid), true, 60s);
    return true;
  });
}

}  // namespace zelk::web
