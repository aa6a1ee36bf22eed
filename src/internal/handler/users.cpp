/*
 * Turns requests about accounts, logins, tokens and TV login codes into storage and activity calls
 * and answers them with a Result. The two password logins share one check, which looks up the
 * user, asks the throttle and compares the password; new tokens then come from GetLoginToken.
 * User-info answers and the users behind tokens are also cached, so a token is ended in the store
 * first and dropped from the cache afterwards. Failures of side notes, such as the last login
 * time, are logged and do not spoil the main answer.
 */
#include "internal/handler/users.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/clock/clock.h"
#include "infra/middleware/middleware.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/login_throttle.h"
#include "internal/handler/mdb_admin.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/handler/settings.h"
#include "internal/handler/token.h"
#include "internal/manager/manager.h"
#include "internal/model/model.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/oauth/oauth.h"
#include "internal/pkg/zelkcache/polled_lock.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/mdb/mdb.h"
#include "internal/storage/library.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/util/text.h"

namespace zelk::handler {
namespace {

using Json = nlohmann::ordered_json;
using model::Result;

Result Fail(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

Result TokenRes(const std::string& token) {
  return model::Success(Json{{"token", token}});
}

// GetUserInfo, UpdateUserInfo and DropUserInfoCache build the key here, so that a deletion hits
// the entry that was stored.
std::string UserInfoKey(const std::string& guid) {
  return "userinfo-" + guid;
}

void SetLastLogin(const std::string& guid) {
  // Not reported: a login stands even when this note fails.
  if (auto s = storage::UpdateUserProps(guid, {{"last_login_time", db::Value(clock::NowSeconds())}}); !s) {
    zlog::Error("update last login time of user {}: {}", guid, s.error().Text());
  }
}

// Keeps a device's existing token alive for a repeated login.
void TouchToken(const activity::UserToken& token, const std::string& ip) {
  // The entry is filed under the login path with the address of this login, so the token the
  // device already holds is noted as used and no new row is needed.
  activity::UserActivityLog log{
      .Token = token.Token, .UserGuid = token.UserGuid, .Path = std::string(activity::LoginPath), .Ip = ip};
  if (auto s = activity::LogActivityNow(std::move(log)); !s) {
    zlog::Error("note login of an existing token: {}", s.error().Text());
  }
}

// Ends the user's tokens, all but `except`.
void LogoutUser(const std::string& guid, const std::string& except = {}) {
  // The row goes before the cache entry: the other way round, a request in between could cache the
  // token again from the row still there. A deletion that fails is logged, and the loop goes on
  // with the remaining tokens.
  for (const auto& t : activity::GetUserTokenByGuid(guid)) {
    if (t.Token == except) continue;
    if (auto s = activity::DelUserToken(t.Token); !s) zlog::Error("logout of a token: {}", s.error().Text());
    DropTokenUser(t.Token);
  }
}

// Gives the text to store, or none when hashing fails. The cause is logged here, so the callers
// only have to answer an internal error.
std::optional<std::string> Protect(const std::string& password) {
  auto hashed = encrypt::HashPassword(password);
  if (!hashed) {
    zlog::Error("protect password: {}", hashed.error().Text());
    return std::nullopt;
  }
  return std::move(*hashed);
}

// Grants the listed guids that are libraries.
Status GrantLibraries(const std::string& userGuid, const std::vector<std::string>& guids, std::int8_t byAdmin) {
  // An empty list is a success with nothing written. GetMediaDB is not asked with an empty list
  // here, nor in AllLibraries and GrantedLibraries.
  if (guids.empty()) return {};
  const std::int64_t now = clock::NowMillis();
  std::vector<storage::ItemUser> rows;
  // Rows are made from what GetMediaDB finds, not from the list given: with guids L1 and X, where
  // only L1 is found, one row is written and X is skipped without an error. The rows of one call
  // share one time.
  for (const auto& lib : storage::GetMediaDB(guids)) {
    rows.push_back(
        {.UserGuid = userGuid, .ItemGuid = lib.Guid, .IsAdmin = byAdmin, .CreateTime = now, .UpdateTime = now});
  }
  return storage::BatchCreateItemUser(rows);
}

// The title is left out when empty, while posters, category and view type are fixed fillers that
// do not depend on the library.
Json LibraryInfos(const std::vector<storage::Item>& libs) {
  Json list = Json::array();
  for (const auto& lib : libs) {
    Json one{{"guid", lib.Guid}};
    if (!lib.Title.empty()) one["title"] = lib.Title;
    one["posters"] = nullptr;
    one["category"] = "";
    one["view_type"] = 0;
    list.push_back(std::move(one));
  }
  return list;
}

std::vector<storage::Item> AllLibraries() {
  std::vector<std::string> guids;
  for (const auto& lib : storage::GetALlMediaDB()) guids.push_back(lib.Guid);
  return guids.empty() ? std::vector<storage::Item>{} : storage::GetMediaDB(guids);
}

std::vector<storage::Item> GrantedLibraries(const std::string& userGuid) {
  std::vector<std::string> guids;
  for (const auto& row : storage::GetItemUsersByUserGuid(userGuid, "")) guids.push_back(row.ItemGuid);
  return guids.empty() ? std::vector<storage::Item>{} : storage::GetMediaDB(guids);
}

Json SourcesJson(const std::string& guid) {
  Json list = Json::array();
  for (const auto& s : storage::GetUserSources(guid)) {
    list.push_back(Json{{"source", s.Source}, {"source_id", s.SourceId}, {"source_name", s.SourceName}});
  }
  return list;
}

// A user who is not an active administrator cannot be the last one, so the list is not read for
// them. With administrators A and B in the list, asking about A meets B and gives false; with A
// alone it gives true.
bool IsLastAdmin(const storage::User& user) {
  if (user.IsAdmin != 1 || user.Status != storage::UserStatusActive) return false;
  for (const auto& u : storage::GetUserList()) {
    if (u.IsAdmin == 1 && u.Guid != user.Guid) return false;
  }
  return true;
}

// A stored password no one knows, checked for names no user has.
const std::string& DecoyPasswordHash() {
  // Made on the first call from a random text and kept while the process runs, so later checks pay
  // for the verification alone. A static of a function is initialised once even when several
  // threads arrive together.
  static const std::string hash = encrypt::HashPassword(util::GenerateGuid()).value_or(std::string());
  return hash;
}

// The "token" key is left out when there is no token, so a pending code answers with "status"
// alone.
Json CodeState(const std::string& status, const std::string& token = {}) {
  Json j = Json::object();
  if (!token.empty()) j["token"] = token;
  j["status"] = status;
  return j;
}

// The unix socket's empty address, and this machine's, which stands for
// every client the proxy did not name.
bool SharedClientAddress(const std::string& ip) {
  return ip.empty() || middleware::IsThisMachine(ip);
}

}  // namespace

bool PasswordMatches(const storage::User& user, const std::string& given) {
  if (given.empty()) return false;
  const auto v = encrypt::VerifyPassword(user.Passwd, given);
  // A replacement can only be made while the plain password is at hand, which is now. A failed
  // write is logged and the match still counts; the old value stays stored and can be replaced at
  // a later login.
  if (v.match && !v.replacement.empty()) {
    if (auto s = storage::UpdateUserProps(user.Guid, {{"passwd", db::Value(v.replacement)}}); !s) {
      zlog::Error("rehash password of user {}: {}", user.Guid, s.error().Text());
    }
  }
  return v.match;
}

std::string GetLoginToken(const std::string& userGuid, const LoginReq& req) {
  // Token rows take seconds, while the user, grant and source rows written here take milliseconds.
  const std::int64_t now = clock::NowSeconds();
  activity::UserToken row{.Token = util::GenerateGuid(),
                          .UserGuid = userGuid,
                          .Ip = req.Ip,
                          .Device = req.Device,
                          .DeviceId = req.DeviceId,
                          .AppName = req.AppName,
                          .Status = activity::StatusUsable,
                          .CreateTime = now,
                          .UpdateTime = now};
  std::vector<std::string> removed;
  // The row is not moved into the call, since its token is returned below. The callers test for
  // the empty text and turn it into an error, so it is not handed out as a token.
  if (auto s = activity::CreateUseToken(row, activity::LoginPath, &removed); !s) {
    zlog::Error("create token for user {}: {}", userGuid, s.error().Text());
    return {};
  }
  // Past the user's caps, the tokens not in use went: none of them may
  // stay valid through the cache.
  for (const auto& token : removed) DropTokenUser(token);
  SetLastLogin(userGuid);
  return row.Token;
}

// The address comes from the caller of this function; an "ip" key in the body is not read.
LoginReq DecodeLoginReq(const nlohmann::json& j, std::string ip) {
  return LoginReq{.Username = JsonText(j, "username"),
                  .Password = JsonText(j, "password"),
                  .Device = JsonText(j, "device"),
                  .DeviceId = JsonText(j, "device_id"),
                  .AppName = JsonText(j, "app_name"),
                  .Ip = std::move(ip)};
}

// Nothing is checked here, because an empty value means different things later: CreateUser refuses
// an empty username or password, while UpdateUser takes it as "leave as it is".
UserCreateReq DecodeUserCreateReq(const nlohmann::json& j) {
  return UserCreateReq{.Username = JsonText(j, "username"),
                       .Password = JsonText(j, "password"),
                       .Lan = JsonText(j, "lan"),
                       .MediaPermission = JsonInt(j, "media_permission"),
                       .MediadbList = JsonTexts(j, "mediadb_list")};
}

// Passes on whether the address is a shared one by the same test as CheckLoginPassword, so that
// the throttle judges a client alike in both calls.
std::string ReturningAccount(LoginThrottle& logins, const std::string& username, const std::string& ip) {
  return logins.Returning(username, ip, SharedClientAddress(ip));
}

// Refusals for a missing place, a throttled attempt, an unknown name and a wrong password all end
// in the same empty result, so the callers can give one answer that does not tell them apart. Once
// an attempt is allowed, each path reports Failed or Succeeded before it returns; a new early
// return must do so too.
std::optional<storage::User> CheckLoginPassword(LoginThrottle& logins, PasswordGate::Pass check,
                                                const std::string& username, const std::string& password,
                                                const std::string& ip) {
  // No place for the check: refused unchecked, before the throttle counts it.
  if (!check) return std::nullopt;
  // The name is looked up before the throttle judges the attempt: what it
  // learns of a real user is kept where guesses at made-up names cannot
  // push it out.
  std::optional<storage::User> user;
  // A pair the throttle does not count costs no database read: the user stays empty and Begin gets
  // an empty guid.
  if (logins.Countable(username, ip)) user = storage::GetUserByUsername(username);
  auto attempt = logins.Begin(username, ip, SharedClientAddress(ip), user ? user->Guid : std::string());
  // A refused attempt ends before any password hashing, so guesses past the limit do not cost the
  // server that work.
  if (!attempt.Allowed()) return std::nullopt;
  if (!user) {
    // A name no user has costs what a wrong password costs, so that the
    // answer's time does not tell which names exist.
    if (!password.empty()) (void)encrypt::VerifyPassword(DecoyPasswordHash(), password);
    attempt.Failed();
    return std::nullopt;
  }
  // PasswordMatches returns at once for an empty password, and the branch above skips its decoy
  // check for one as well, so known and unknown names cost alike in that case too.
  if (!PasswordMatches(*user, password)) {
    attempt.Failed();
    return std::nullopt;
  }
  attempt.Succeeded();
  return user;
}

// A device that already has a token gets the same one back, so repeated logins from it do not pile
// up rows. Without a device id there is nothing to look up and a new token is issued.
Result Login(LoginThrottle& logins, PasswordGate::Pass check, const LoginReq& req) {
  auto user = CheckLoginPassword(logins, std::move(check), req.Username, req.Password, req.Ip);
  if (!user) return Fail(zelkerror::PasswordIncorrect);
  if (!req.DeviceId.empty()) {
    if (auto existing = activity::GetUserTokenByGuidAndDeviceId(user->Guid, req.DeviceId)) {
      TouchToken(*existing, req.Ip);
      SetLastLogin(user->Guid);
      return TokenRes(existing->Token);
    }
  }
  const std::string token = GetLoginToken(user->Guid, req);
  if (token.empty()) return Fail(zelkerror::InternalError);
  return TokenRes(token);
}

// Differs from Login in two ways: an empty name or password is refused as a bad parameter before
// the throttle sees it, and the answer carries a new token even when the device already had one.
Result LoginByPassword(LoginThrottle& logins, PasswordGate::Pass check, const LoginReq& req) {
  if (req.Username.empty() || req.Password.empty()) return Fail(zelkerror::InvalidParams);
  auto user = CheckLoginPassword(logins, std::move(check), req.Username, req.Password, req.Ip);
  if (!user) return Fail(zelkerror::PasswordIncorrect);
  // The old token is noted as used before the new one is created, because creating a token can
  // remove those not in use once the user is past the caps.
  if (!req.DeviceId.empty()) {
    if (auto existing = activity::GetUserTokenByGuidAndDeviceId(user->Guid, req.DeviceId)) {
      TouchToken(*existing, req.Ip);
    }
  }
  const std::string token = GetLoginToken(user->Guid, req);
  if (token.empty()) return Fail(zelkerror::InternalError);
  return TokenRes(token);
}

// Logs in with a code of an outside platform: the code is exchanged for an access token, the token
// for the account, and the account for the user bound to it. An account with no binding gets a new
// user, shaped by the permission template, and a binding for the next login.
Result Auth(const std::string& source, const std::string& code, const LoginReq& req) {
  auto [verified, err] = oauth::VerifyCode({.AppId = {}, .Code = code}, source);
  // `err` is false on failure, hence the negation. The code of the answer comes from `verified`,
  // the text from `err`.
  if (!err) return model::NewZelkError(verified.Code, err.error().Text());
  if (verified.AccessToken.empty()) return model::NewZelkError(zelkerror::InternalError.Code, "access token empty");
  auto account = oauth::GetUserInfo(verified.AccessToken, source);
  if (!account) return model::NewZelkError(zelkerror::InternalError.Code, account.error().Text());
  // Until the system is set up, only an administrator of the platform gets in. The test stands
  // before the writes, so a refused account leaves no user behind.
  if (!manager::IsSysInitialized() && !account->IsAdmin) return Fail(zelkerror::AuthPermissionError);

  // Logins of one platform account run one after another. Without the lock, two first logins at
  // the same moment could both miss the binding and create two users. It is held until the
  // function returns, so the binding is stored by then.
  auto lock = zelkcache::GetLock(fmt::format("user-auth-{}-{}", account->Source, account->SourceId));
  // A binding with an empty user guid counts as none and leads on to the creation below. A binding
  // whose user is not found is an error and does not create a replacement.
  if (auto bound = storage::GetUserSourceBySource(account->SourceId, account->Source);
      bound && !bound->UserGuid.empty()) {
    if (!storage::GetUserByGuid(bound->UserGuid)) return Fail(zelkerror::InternalError);
    const std::string token = GetLoginToken(bound->UserGuid, req);
    if (token.empty()) return Fail(zelkerror::InternalError);
    return TokenRes(token);
  }
  // The template decides what a new platform user may see; when its row is not found, the user
  // starts with no library permission.
  auto tmpl = storage::GetUserByGuid(storage::TemplateUserGuid);
  const std::int64_t now = clock::NowMillis();
  storage::User user{.Guid = util::GenerateGuid(),
                     .Username = account->Name,
                     .Passwd = {},
                     .Lan = "zh-CN",
                     .LastLoginTime = 0,
                     .IsAdmin = 0,
                     .MediaPermission = tmpl ? tmpl->MediaPermission : storage::MediaPermissionNone,
                     .Status = storage::UserStatusActive,
                     .CreateTime = now,
                     .UpdateTime = now};
  // A name clash must not stop the login, so a taken name gets a random tail: "anna" becomes
  // "anna-" and a new guid. The binding below still stores the platform's own name.
  if (storage::GetUserByUsername(user.Username)) user.Username += "-" + util::GenerateGuid();
  if (auto s = storage::CreateUser(user); !s) {
    zlog::Error("create user of platform account {}: {}", account->SourceId, s.error().Text());
    return Fail(zelkerror::InternalError);
  }
  // The grants are copied as they are at this moment; later changes of the template do not reach
  // this user. They are marked 0, where lists given through the administration calls are marked 1.
  // A failed copy costs the grants, not the login.
  if (user.MediaPermission == storage::MediaPermissionListed) {
    std::vector<std::string> libs;
    for (const auto& row : storage::GetItemUsersByUserGuid(storage::TemplateUserGuid, "")) libs.push_back(row.ItemGuid);
    if (auto s = GrantLibraries(user.Guid, libs, 0); !s) zlog::Error("copy template grants: {}", s.error().Text());
  }
  storage::UserSource link{.UserGuid = user.Guid,
                           .SourceId = account->SourceId,
                           .Source = account->Source,
                           .SourceName = account->Name,
                           .CreateTime = now,
                           .UpdateTime = now};
  if (auto s = storage::CreateUserSource(link); !s) {
    zlog::Error("bind platform account {}: {}", account->SourceId, s.error().Text());
    return Fail(zelkerror::InternalError);
  }
  const std::string token = GetLoginToken(user.Guid, req);
  if (token.empty()) return Fail(zelkerror::InternalError);
  return TokenRes(token);
}

// The store is read only on a miss. A guid that is not found is not cached, so a user created
// later is seen at once.
Result GetUserInfo(const std::string& guid) {
  if (auto cached = zelkcache::Get<Json>(UserInfoKey(guid))) return model::Success(std::move(*cached));
  auto user = storage::GetUserByGuid(guid);
  if (!user) return Fail(zelkerror::InvalidParams);
  // The last login time is a fixed 0 here, so a login does not make the cached answer stale. The
  // real value is in the answer of GetUserList.
  Json info{{"guid", user->Guid},        {"username", user->Username}, {"lan", user->Lan},
            {"is_admin", user->IsAdmin}, {"last_login_time", 0},       {"sources", SourcesJson(guid)}};
  // For `cache_minutes` minutes as set: 0 takes the cache's default lifetime,
  // a negative setting keeps the answer until a change of the user drops it.
  zelkcache::Set(UserInfoKey(guid), info, std::chrono::minutes(Settings().cacheMinutes));
  return model::Success(std::move(info));
}

Result UpdateUserInfo(const std::string& guid, const std::string& lan) {
  if (!storage::GetUserByGuid(guid)) return Fail(zelkerror::InvalidParams);
  if (auto s =
          storage::UpdateUserProps(guid, {{"lan", db::Value(lan)}, {"update_time", db::Value(clock::NowMillis())}});
      !s) {
    zlog::Error("update language of user {}: {}", guid, s.error().Text());
    return Fail(zelkerror::InternalError);
  }
  // Dropped after the write: a request between an earlier deletion and the write would cache the
  // old language again.
  zelkcache::Delete(UserInfoKey(guid));
  return model::Success(true);
}

Result UpdateUserPassword(const std::string& guid, const std::string& password) {
  if (!storage::GetUserByGuid(guid)) return Fail(zelkerror::AuthFailed);
  if (password.empty()) return Fail(zelkerror::InvalidParams);
  auto hashed = Protect(password);
  if (!hashed) return Fail(zelkerror::InternalError);
  if (auto s = storage::UpdateUserProps(guid, {{"passwd", db::Value(*hashed)}}); !s) {
    zlog::Error("store password of user {}: {}", guid, s.error().Text());
    return Fail(zelkerror::InternalError);
  }
  // The order matters: the new password is stored, then the user's tokens end, the caller's among
  // them, and only then is a new one issued. A token made before this line would be ended with the
  // others.
  LogoutUser(guid);
  const std::string token = GetLoginToken(guid, LoginReq{});
  if (token.empty()) return Fail(zelkerror::InternalError);
  // The answer is the bare token text, while the logins wrap it in an object with the key "token".
  return model::Success(token);
}

Result CreateUser(const UserCreateReq& req) {
  if (req.Username.empty() || req.Password.empty()) return Fail(zelkerror::InvalidParams);
  // Looked up before the password is hashed, so a taken name is answered without that work.
  if (storage::GetUserByUsername(req.Username)) return Fail(zelkerror::DuplicateRecord);
  auto hashed = Protect(req.Password);
  if (!hashed) return Fail(zelkerror::InternalError);
  const std::int64_t now = clock::NowMillis();
  storage::User user{.Guid = util::GenerateGuid(),
                     .Username = req.Username,
                     .Passwd = *hashed,
                     .Lan = req.Lan,
                     .LastLoginTime = 0,
                     .IsAdmin = 0,
                     .MediaPermission = req.MediaPermission,
                     .Status = storage::UserStatusActive,
                     .CreateTime = now,
                     .UpdateTime = now};
  if (auto s = storage::CreateUser(user); !s) {
    // The name check above races with other creations; the store's own
    // check is the one that holds.
    if (storage::GetUserByUsername(req.Username)) return Fail(zelkerror::DuplicateRecord);
    zlog::Error("create user: {}", s.error().Text());
    return Fail(zelkerror::InternalError);
  }
  // The user exists by now, so a failed grant is only logged and the guid is still answered.
  if (auto s = GrantLibraries(user.Guid, req.MediadbList, 1); !s) zlog::Error("grant libraries: {}", s.error().Text());
  return model::Success(Json{{"guid", user.Guid}});
}

Result GetUserList() {
  Json list = Json::array();
  // Loaded when the first user who sees all libraries comes up, and then reused for the others.
  // The optional keeps "not loaded yet" apart from "loaded and empty", so a server with no library
  // does not ask again for each user.
  std::optional<std::vector<storage::Item>> all;
  for (const auto& u : storage::GetUserList()) {
    Json one{{"guid", u.Guid}, {"username", u.Username}};
    if (!u.Lan.empty()) one["lan"] = u.Lan;
    one["is_admin"] = u.IsAdmin;
    if (Json sources = SourcesJson(u.Guid); !sources.empty()) one["sources"] = std::move(sources);
    one["last_login_time"] = u.LastLoginTime;
    one["media_permission"] = u.MediaPermission;
    std::vector<storage::Item> libs;
    // Administrators see all libraries whatever their permission says. A permission that is
    // neither all nor listed leaves the list empty, and the key is then left out.
    if (u.IsAdmin == 1 || u.MediaPermission == storage::MediaPermissionAll) {
      if (!all) all = AllLibraries();
      libs = *all;
    } else if (u.MediaPermission == storage::MediaPermissionListed) {
      libs = GrantedLibraries(u.Guid);
    }
    if (!libs.empty()) one["mediadb_list"] = LibraryInfos(libs);
    list.push_back(std::move(one));
  }
  return model::Success(std::move(list));
}

// Collects the changed columns and writes them in one update, so name, password and permission
// change together. An empty name, password or language leaves its column alone; the media
// permission has no such unset value and is written each time.
Result UpdateUser(const std::string& guid, const UserCreateReq& req, const std::string& currentGuid,
                  const std::string& callerToken, LoginThrottle& logins) {
  auto user = storage::GetUserByGuid(guid);
  if (!user || user->Status != storage::UserStatusActive) return Fail(zelkerror::InvalidParams);
  // A new name or password ends the user's sessions only when someone else set it. When A resets
  // the password of B, `other` is true and B is logged out; when B changes it through this call, B
  // stays logged in.
  const bool other = currentGuid != guid;
  std::map<std::string, db::Value> set;
  bool logout = false;
  if (!req.Username.empty() && req.Username != user->Username) {
    // A name that turns out to belong to this same user is not a duplicate.
    if (auto holder = storage::GetUserByUsername(req.Username); holder && holder->Guid != guid) {
      return Fail(zelkerror::DuplicateRecord);
    }
    set["username"] = db::Value(req.Username);
    logout = other;
  }
  if (!req.Password.empty()) {
    auto hashed = Protect(req.Password);
    if (!hashed) return Fail(zelkerror::InternalError);
    set["passwd"] = db::Value(*hashed);
    logout = logout || other;
  }
  if (!req.Lan.empty()) set["lan"] = db::Value(req.Lan);
  set["media_permission"] = db::Value(req.MediaPermission);
  set["update_time"] = db::Value(clock::NowMillis());
  if (auto s = storage::UpdateUserProps(guid, set); !s) {
    // Another request can take the name between the check above and the update. The second lookup
    // tells that case from a real storage failure.
    if (set.contains("username") && storage::GetUserByUsername(req.Username)) return Fail(zelkerror::DuplicateRecord);
    zlog::Error("update user {}: {}", guid, s.error().Text());
    return Fail(zelkerror::InternalError);
  }
  // Its old name is no returning user's any more.
  if (set.contains("username")) logins.Renamed(guid);
  if (logout) LogoutUser(guid, callerToken);
  // Grants are replaced, not merged: a user with L1 and L2 whose request lists L2 and L3 ends up
  // with L2 and L3. A caller who wants to keep the list must send it again. Administrators are
  // skipped, as they see all libraries without grants.
  if (user->IsAdmin != 1) {
    if (auto s = storage::DelItemUserByUserGuid(guid); !s) return Fail(zelkerror::InternalError);
    if (req.MediaPermission == storage::MediaPermissionListed) {
      if (auto s = GrantLibraries(guid, req.MediadbList, 1); !s) zlog::Error("grant libraries: {}", s.error().Text());
    }
  }
  // Its library list, access lists, record and counts.
  clearItemUserCacheByUserGuid(guid);
  return model::Success(true);
}

Result DeleteUser(const std::string& guid, std::mutex& deleteMu, LoginThrottle& logins) {
  // Held from reading the user until the row is marked as deleted. Without it, two calls deleting
  // the last two administrators could each still see the other one and both go through.
  std::unique_lock lock(deleteMu);
  auto user = storage::GetUserByGuid(guid);
  // A deleted row (the template among them) is no user to delete again.
  if (!user || user->Status != storage::UserStatusActive) return Fail(zelkerror::InvalidParams);
  // With no administrator left nobody could manage the server again.
  if (IsLastAdmin(*user)) return Fail(zelkerror::PermissionError);
  if (auto s = storage::DelItemUserByUserGuid(guid); !s) return Fail(zelkerror::InternalError);
  // The row stays and is only marked, under a name that frees the old one for a new user: "anna"
  // deleted at second 1000 becomes "anna_deleted_1000".
  const std::string name = fmt::format("{}_deleted_{}", user->Username, clock::NowSeconds());
  if (auto s = storage::UpdateUserProps(guid, {{"username", db::Value(name)},
                                               {"status", db::Value(storage::UserStatusDeleted)},
                                               {"update_time", db::Value(clock::NowMillis())}});
      !s) {
    zlog::Error("delete user {}: {}", guid, s.error().Text());
    return Fail(zelkerror::InternalError);
  }
  // The count of administrators is settled once the row is marked, so ending tokens and clearing
  // caches need not hold up other deletions.
  lock.unlock();
  // Comes after the row was renamed and marked, so that tokens issued while the deletion was under
  // way are ended as well.
  LogoutUser(guid);
  logins.ForgetAccount(guid);
  // Its library list, access lists, record and counts.
  clearItemUserCacheByUserGuid(guid);
  return model::Success(true);
}

// The library list is null unless the permission is the listed one, so a client can tell "not
// used" from "listed, but empty".
Result GetUserPermissionTemplate() {
  auto tmpl = storage::GetUserByGuid(storage::TemplateUserGuid);
  if (!tmpl) return Fail(zelkerror::InternalError);
  Json libs = nullptr;
  if (tmpl->MediaPermission == storage::MediaPermissionListed) libs = LibraryInfos(GrantedLibraries(tmpl->Guid));
  return model::Success(Json{{"media_permission", tmpl->MediaPermission}, {"mediadb_list", std::move(libs)}});
}

// Replaces the template's grants and then its permission. A failed grant fails the call here,
// while UpdateUser only logs it: Auth copies these rows to each new platform user when the
// permission is the listed one.
Result UpdateUserPermissionTemplate(std::int64_t permission, const std::vector<std::string>& libraries) {
  if (!storage::GetUserByGuid(storage::TemplateUserGuid)) return Fail(zelkerror::InternalError);
  if (auto s = storage::DelItemUserByUserGuid(storage::TemplateUserGuid); !s) return Fail(zelkerror::InternalError);
  if (permission == storage::MediaPermissionListed) {
    if (auto s = GrantLibraries(storage::TemplateUserGuid, libraries, 1); !s) return Fail(zelkerror::InternalError);
  }
  if (auto s = storage::UpdateUserProps(storage::TemplateUserGuid, {{"media_permission", db::Value(permission)}}); !s) {
    return Fail(zelkerror::InternalError);
  }
  return model::Success(true);
}

Result Logout(const std::string& token) {
  if (auto s = activity::DelUserToken(token); !s) zlog::Error("logout: {}", s.error().Text());
  // The row goes first and the cached user second, in the same order as in LogoutUser.
  DropTokenUser(token);
  return model::Success(true);
}

Result GetLoginCode() {
  const std::string code = util::GenerateGuid();
  if (auto s = activity::CreateLoginCode(code); !s) return Fail(zelkerror::DuplicateRecord);
  return model::Success(Json{{"code", code}});
}

// The code can disappear between the two reads; the status is then answered without a token.
Result CheckLoginCode(const std::string& code) {
  const auto status = activity::CheckLoginCode(code);
  if (status == logincodestatus::Success) {
    auto row = activity::GetLoginCode(code);
    return model::Success(CodeState(status.Name(), row ? row->Token : std::string()));
  }
  return model::Success(CodeState(status.Name()));
}

Result BindLoginCode(const std::string& code, const std::string& callerToken, const std::string& ip) {
  if (!manager::IsSysInitialized()) return model::Success(CodeState(logincodestatus::Pending.Name()));
  // Confirmations of one code run one after another, so a second caller reads the state the first
  // one left and two tokens are not issued for the same reading of a pending code.
  auto lock = zelkcache::GetLock("login-code-" + code);
  const auto status = activity::CheckLoginCode(code);
  if (status == logincodestatus::Success) return Fail(zelkerror::DuplicateRecord);
  // A code in another state than pending is answered with that state as a success, before the
  // caller's token is looked at.
  if (status != logincodestatus::Pending) return model::Success(CodeState(status.Name()));
  const TokenCheck caller = CheckTokenValid(callerToken);
  if (caller.Status != loginstatus::Valid || !caller.User || caller.User->Guid.empty()) {
    return Fail(zelkerror::AuthFailed);
  }
  // The code gets a token of its own for the caller's account, not the caller's token, so either
  // can be ended without the other. CheckLoginCode hands it to the client that asks with the code.
  const std::string token =
      GetLoginToken(caller.User->Guid, LoginReq{.AppName = std::string(activity::TvCodeAppName), .Ip = ip});
  if (token.empty()) return Fail(zelkerror::AuthFailed);
  activity::Properties set{{"token", db::Value(token)}};
  // When the code cannot take the token, the token is deleted again, as no client would ever learn
  // it.
  if (auto s = activity::UpdateLoginCodeProperties(code, set); !s) {
    zlog::Error("bind login code: {}", s.error().Text());
    (void)activity::DelUserToken(token);
    return Fail(zelkerror::InternalError);
  }
  return model::Success(CodeState(logincodestatus::Success.Name(), callerToken));
}

// Serves code that changes a user elsewhere. With a negative cache setting the old answer would
// otherwise stay for good.
void DropUserInfoCache(const std::string& userGuid) {
  zelkcache::Delete(UserInfoKey(userGuid));
}
}  // namespace zelk::handler
