// Tokens, login codes and log entries.
#include "infra/clock/clock.h"
#include "internal/service/activity/store.h"

namespace zelk::activity {

namespace {

// The functions that answer a Status or an Expected give this error when no store is bound; the
// reads built on Lookup answer none instead.
Error NotOpen() {
  return Error::Plain("activity database is not open");
}

// Runs `read` on a leased connection; none on any failure.
template <class T, class F>
std::optional<T> Lookup(F&& read) {
  Store* store = Current();
  if (!store) return std::nullopt;
  auto lease = store->Pool().Acquire();
  if (!lease) return std::nullopt;
  // An error from `read`, a not-found error included, becomes none here, so a caller can't tell a
  // missing row from a failed query.
  Expected<T> r = read(**lease);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Runs `write` once on a leased connection and passes its status on, so unlike Lookup the cause of
// a failure reaches the caller. It opens no transaction itself; CreateUseToken, whose rows must
// land together, uses db::InTx instead.
template <class F>
Status Write(F&& write) {
  Store* store = Current();
  if (!store) return Fail(NotOpen());
  auto lease = store->Pool().Acquire();
  if (!lease) return Fail(lease.error());
  return write(**lease);
}

// Keeps only the error of a statement: the number it answers is dropped, so zero counts as success
// too.
Status Done(const Expected<std::int64_t>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// A row with any other status is filtered out, so to GetUserTokenByToken such a token looks the
// same as an unknown one.
db::Filter UsableToken(const std::string& token) {
  return db::Filter("token = ? and status = ?", {db::Value(token), db::Value(StatusUsable)});
}

}  // namespace

Status CreateUseToken(const UserToken& token, std::string_view loginPath, std::vector<std::string>* removed) {
  Store* store = Current();
  if (!store) return Fail(NotOpen());
  // Read once, so that the first entry has equal create and update times. The token's own times
  // are stored as the caller set them.
  const std::int64_t now = clock::NowSeconds();
  UserActivityLog first{.Token = token.Token,
                        .UserGuid = token.UserGuid,
                        .Path = std::string(loginPath),
                        .Ip = token.Ip,
                        .CreateTime = now,
                        .UpdateTime = now};
  // The token and the entry that makes it valid land together or not at all.
  std::vector<std::string> gone;
  Status s = db::InTx(store->Pool(), [&](db::Conn& conn) -> Status {
    // Emptied at the start of the body, so the list holds only what this run of it removed.
    gone.clear();
    if (auto r = db::Insert(conn, UserTokenMapping(), token); !r) return r;
    if (auto r = db::Insert(conn, UserActivityLogMapping(), first); !r) return r;
    // Must follow the insert of the token, in the same transaction: the caps count the new token
    // but never remove it.
    auto capped = store->CapTokens(conn, token);
    if (!capped) return std::unexpected(capped.error());
    gone = std::move(*capped);
    return {};
  });
  // Handed out only on success, since a failed transaction removed no tokens; on failure `removed`
  // keeps what it held. It may be null.
  if (s && removed) *removed = std::move(gone);
  return s;
}

std::optional<UserToken> GetUserTokenByToken(const std::string& token) {
  return Lookup<UserToken>([&](db::Conn& c) { return db::First(c, UserTokenMapping(), UsableToken(token)); });
}

std::optional<UserToken> GetUserTokenByGuidAndDeviceId(const std::string& userGuid, const std::string& deviceId) {
  return Lookup<UserToken>([&](db::Conn& c) {
    return db::First(c, UserTokenMapping(),
                     db::Filter("user_guid = ? and device_id = ? and status = ?",
                                {db::Value(userGuid), db::Value(deviceId), db::Value(StatusUsable)}));
  });
}

// An empty list means no usable token or a failed read, so it doesn't prove that the user has
// none.
std::vector<UserToken> GetUserTokenByGuid(const std::string& userGuid) {
  auto rows = Lookup<std::vector<UserToken>>([&](db::Conn& c) {
    db::Select q(UserTokenTable());
    q.Where("user_guid = ? and status = ?", {db::Value(userGuid), db::Value(StatusUsable)}).OrderByFirst();
    return db::Find(c, UserTokenMapping(), q);
  });
  return rows.value_or(std::vector<UserToken>{});
}

// Matches by token alone, whatever its status, unlike the reads above.
Status DelUserToken(const std::string& token) {
  return Write(
      [&](db::Conn& c) { return Done(db::Delete(c, UserTokenTable(), db::Filter("token = ?", {db::Value(token)}))); });
}

Status NoteTokenUse(const std::string& token, std::int64_t seconds) {
  // A use within the login's own second is noted a second after it: the
  // caps take a token whose noted use is its login for one never used.
  return Write([&](db::Conn& c) {
    // The noted use only moves forward. With create_time 1000, a use at 1000 is stored as 1001; a
    // use at 1500 then stores 1500, and a late one at 1400 changes nothing, as 1500 < 1400 fails.
    // The coalesce calls are needed because max and < give NULL in SQLite once an operand is NULL.
    return Done(c.Exec(db::Sql("UPDATE user_token SET update_time = max(?, coalesce(create_time, 0) + 1) "
                               "WHERE token = ? AND coalesce(update_time, 0) < max(?, coalesce(create_time, 0) + 1)"),
                       {db::Value(seconds), db::Value(token), db::Value(seconds)}));
  });
}

// The code starts with an empty token, which CheckLoginCode reads as pending until a token is
// stored with it.
Status CreateLoginCode(const std::string& code) {
  const std::int64_t now = clock::NowSeconds();
  return Write([&](db::Conn& c) -> Status {
    if (auto r = db::Insert(
            c, LoginCodeMapping(),
            LoginCode{.Code = code, .Token = "", .Status = StatusUsable, .CreateTime = now, .UpdateTime = now});
        !r) {
      return r;
    }
    // Zero or less means no cap. With a cap of 100 and a highest row id of 120, ids up to 20 go
    // and 21 to 120 stay.
    const std::int64_t most = Current()->Opts().MaxLoginCodes;
    if (most <= 0) return {};
    // Rows go in in order: the newest codes are the highest row ids.
    return Done(c.Exec(db::Sql("DELETE FROM login_code WHERE rowid <= (SELECT max(rowid) FROM login_code) - ?"),
                       {db::Value(most)}));
  });
}

// Age isn't looked at here: an expired code is still returned, and CheckLoginCode judges it.
std::optional<LoginCode> GetLoginCode(const std::string& code) {
  return Lookup<LoginCode>(
      [&](db::Conn& c) { return db::First(c, LoginCodeMapping(), db::Filter("code = ?", {db::Value(code)})); });
}

Status UpdateLoginCodeProperties(const std::string& code, Properties& properties) {
  // Written into the caller's own map, replacing an update_time it may already hold.
  properties["update_time"] = db::Value(clock::NowSeconds());
  return Write([&](db::Conn& c) {
    return Done(db::UpdateColumns(c, LoginCodeTable(), properties, db::Filter("code = ?", {db::Value(code)})));
  });
}

std::optional<UserActivityLog> GetLastActivityLogByToken(const std::string& token) {
  return Lookup<UserActivityLog>([&](db::Conn& c) -> Expected<UserActivityLog> {
    db::Select q(UserActivityLogTable());
    // Only these three columns are read, so callers must not rely on the entry's other fields.
    q.Columns("user_guid,token,update_time")
        .Where("token = ?", {db::Value(token)})
        .OrderBy("update_time DESC")
        .Limit(1);
    auto rows = db::Find(c, UserActivityLogMapping(), q);
    if (!rows) return std::unexpected(rows.error());
    // A query without rows is no error to Find, so it is made one here, before front() would touch
    // an empty list.
    if (rows->empty()) return Fail(db::NotFoundError());
    return std::move(rows->front());
  });
}

// Stores the entry as given, with its own times and unmerged; LogActivityNow stamps and merges.
Status CreateUserActivityLog(const UserActivityLog& log) {
  return Write([&](db::Conn& c) { return db::Insert(c, UserActivityLogMapping(), log); });
}

// True means queued, not yet written. False means no store is bound or its queue is closed.
bool PushActivityLog(UserActivityLog log) {
  Store* store = Current();
  return store && store->Push(std::move(log));
}

// Bypasses the queue and writes on the calling thread, so a failure reaches the caller.
Status LogActivityNow(UserActivityLog log) {
  Store* store = Current();
  if (!store) return Fail(NotOpen());
  const std::int64_t now = clock::NowSeconds();
  return Write([&](db::Conn& c) -> Status {
    std::vector<UserActivityLog> one;
    // Moves the entry out of `log`, so this body may run only once, as Write does.
    one.push_back(std::move(log));
    if (auto n = store->WriteEntries(c, std::move(one), now); !n) return std::unexpected(n.error());
    return {};
  });
}

Expected<std::int64_t> TrimActivityLog() {
  Store* store = Current();
  if (!store) return Fail(NotOpen());
  return store->TrimLog();
}

// Age is tested before the token, so a code that got its token but is too old answers Expired, not
// Success. A code exactly LoginCodeMaxAgeSeconds old still counts. Invalid also covers a failed
// read.
logincodestatus::LoginCodeStatus CheckLoginCode(const std::string& code) {
  const auto row = GetLoginCode(code);
  if (!row) return logincodestatus::Invalid;
  if (clock::NowSeconds() - row->CreateTime > LoginCodeMaxAgeSeconds) return logincodestatus::Expired;
  if (!row->Token.empty()) return logincodestatus::Success;
  return logincodestatus::Pending;
}

}  // namespace zelk::activity
