/*
 * Reads and writes accounts and their external bindings through column mappings shared by reads
 * and inserts. Writes to the user table follow one order: the password form is checked first,
 * without the database, then a locked transaction checks that the name is free and writes the row.
 * Returning a failure from inside the transaction undoes what it had written. Reads turn a missing
 * row into none or an empty value, and each query decides for itself whether deleted users count.
 */
#include "internal/storage/user.h"
#include "internal/pkg/encrypt/encrypt.h"

#include <fmt/format.h>

#include <mutex>

#include "infra/zlog/zlog.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Col;

// The form encrypt::HashPassword writes; anything else (plain text, the old
// reversible form) must not be stored again.
bool IsStoredPasswordForm(const std::string& passwd) {
  // Empty passes because accounts from external logins have no password, and because an update
  // that leaves the password alone arrives here as empty text.
  return passwd.empty() || encrypt::IsPasswordHash(passwd);
}

// Fails when a user other than `guid` holds `username` in any letter case.
// Runs inside the writer's transaction, so the answer holds for its write.
Status CheckNameFree(db::Conn& conn, const std::string& username, const std::string& guid) {
  // An empty name stands for "name not being changed" in the updates, so there is nothing to
  // compare.
  if (username.empty()) return {};
  db::Select q(tables::User());
  // Leaving out the user's own guid lets it keep its name or change only the case, such as "Admin"
  // to "admin". There is no status condition, so the name of a deleted user stays taken.
  q.Where("username = ? COLLATE NOCASE and guid != ?", {db::Value(username), db::Value(guid)});
  auto n = db::Count(conn, q);
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail("user name already exists: " + username);
  return {};
}

// The error text leaves out the refused value, which may be a plain password.
Status CheckPasswordForm(const std::string& passwd) {
  if (IsStoredPasswordForm(passwd)) return {};
  return Fail("password is not in stored-hash form");
}

// A column missing from the set reads as empty text, which both checks accept; that is how an
// update touching neither name nor password gets through them.
std::string TextOf(const std::map<std::string, db::Value>& set, const char* column) {
  auto it = set.find(column);
  return it == set.end() ? std::string() : db::AsText(it->second);
}

}  // namespace

// Built on the first call, which C++ makes safe between threads, and kept until the program ends,
// so callers may hold the reference.
const db::Mapping<User>& UserMapping() {
  static const db::Mapping<User> m(
      tables::User(),
      {Col("guid", &User::Guid), Col("username", &User::Username), Col("passwd", &User::Passwd), Col("lan", &User::Lan),
       Col("last_login_time", &User::LastLoginTime), Col("is_admin", &User::IsAdmin),
       Col("media_permission", &User::MediaPermission), Col("status", &User::Status),
       Col("create_time", &User::CreateTime), Col("update_time", &User::UpdateTime)});
  return m;
}

const db::Mapping<UserSource>& UserSourceMapping() {
  static const db::Mapping<UserSource> m(
      tables::UserSource(), {Col("user_guid", &UserSource::UserGuid), Col("source_id", &UserSource::SourceId),
                             Col("source", &UserSource::Source), Col("source_name", &UserSource::SourceName),
                             Col("create_time", &UserSource::CreateTime), Col("update_time", &UserSource::UpdateTime)});
  return m;
}

std::optional<User> GetUserByUsername(const std::string& username) {
  db::Select q(tables::User());
  q.Where("username = ? COLLATE NOCASE and status = ?", {db::Value(username), db::Value(UserStatusActive)})
      .OrderByFirst()
      .Limit(1);
  return kit::First(UserMapping(), q);
}

// Deleted users are found too; a caller that needs an active one has to look at Status.
std::optional<User> GetUserByGuid(const std::string& guid) {
  return kit::FirstWhere(UserMapping(), db::Filter("guid = ?", {db::Value(guid)}));
}

std::string GetUserPasswd(const std::string& guid) {
  db::Select q(tables::User());
  // Only passwd is selected, so nothing else in the record may be relied on. The empty answer
  // covers a missing user, a failed read and an account without a password, and must not be taken
  // as a password that matches.
  q.Columns("passwd").Where("guid = ?", {db::Value(guid)}).Limit(1);
  auto user = kit::First(UserMapping(), q);
  return user ? user->Passwd : std::string();
}

std::vector<User> GetUserList() {
  db::Select q(tables::User());
  q.Where("status = ?", {db::Value(UserStatusActive)}).OrderBy("is_admin desc, create_time desc");
  return kit::List(UserMapping(), q, "select user list error : {}");
}

// Status is not part of the condition, so a deleted administrator can be the answer.
std::optional<User> GetAdminUser() {
  return kit::FirstWhere(UserMapping(), db::Filter("is_admin = ?", {db::Value(std::int64_t{1})}));
}

Status CreateUser(const User& user) {
  if (auto ok = CheckPasswordForm(user.Passwd); !ok) return ok;
  return kit::LockedTx([&](db::Conn& conn) -> Status {
    // Check and insert share one locked transaction; apart, two callers could both find the name
    // free and both store it.
    if (auto ok = CheckNameFree(conn, user.Username, user.Guid); !ok) return ok;
    return db::Insert(conn, UserMapping(), user);
  });
}

Status UpdateUser(const User& user) {
  if (auto ok = CheckPasswordForm(user.Passwd); !ok) return ok;
  return kit::LockedTx([&](db::Conn& conn) -> Status {
    if (auto ok = CheckNameFree(conn, user.Username, user.Guid); !ok) return ok;
    auto n = db::UpdateNonZero(conn, UserMapping(), user);
    if (!n) return Fail(n.error());
    return {};
  });
}

Status UpdateUserProps(const std::string& guid, const std::map<std::string, db::Value>& set) {
  if (auto ok = CheckPasswordForm(TextOf(set, "passwd")); !ok) return ok;
  return kit::LockedTx([&](db::Conn& conn) -> Status {
    if (auto ok = CheckNameFree(conn, TextOf(set, "username"), guid); !ok) return ok;
    // Takes the given values as they are, zero and empty included, unlike UpdateUser. The row
    // count is not looked at, so an unknown guid changes nothing and still succeeds.
    auto n = db::UpdateColumns(conn, tables::User(), set, db::Filter("guid = ?", {db::Value(guid)}));
    if (!n) return Fail(n.error());
    return {};
  });
}

Status CreateServerWithAdmin(MediaServer server, const std::string& userGuid,
                             const std::map<std::string, db::Value>& set) {
  if (auto ok = CheckPasswordForm(TextOf(set, "passwd")); !ok) return ok;
  return kit::LockedTx([&](db::Conn& conn) -> Status {
    // The server record is moved from, so this body can run only once per call. The row goes in
    // first and relies on the rollback if a later step fails.
    if (auto ok = InsertMediaServer(conn, std::move(server)); !ok) return ok;
    if (auto ok = CheckNameFree(conn, TextOf(set, "username"), userGuid); !ok) return ok;
    auto n = db::UpdateColumns(conn, tables::User(), set, db::Filter("guid = ?", {db::Value(userGuid)}));
    if (!n) return Fail(n.error());
    // Here an update that hits no row is a failure, since success would leave a server without its
    // administrator.
    if (*n == 0) return Fail("no user " + userGuid);
    return {};
  });
}

// Lists bindings whatever the user's status, unlike the lookup by external account below.
std::vector<UserSource> GetUserSources(const std::string& userGuid) {
  db::Select q(tables::UserSource());
  q.Where("user_guid = ?", {db::Value(userGuid)});
  return kit::List(UserSourceMapping(), q, "select user source error : {}");
}

std::optional<UserSource> GetUserSourceBySource(const std::string& sourceId, const std::string& source) {
  db::Select q(tables::UserSource());
  // Both tables have create_time and update_time; naming user_source.* keeps the user's values out
  // of the record.
  q.Columns("user_source.*")
      .Join("LEFT JOIN user on user.guid = user_source.user_guid")
      .Where("source_id = ? and source = ? and user.status = ?",
             {db::Value(sourceId), db::Value(source), db::Value(UserStatusActive)})
      .OrderByFirst()
      .Limit(1);
  // A failed read answers an empty record, not "none".
  auto rows = kit::Rows(UserSourceMapping(), q);
  if (!rows) return UserSource{};
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

Status CreateUserSource(const UserSource& source) {
  return kit::Write([&](db::Conn& c) { return db::Insert(c, UserSourceMapping(), source); });
}

}  // namespace zelk::storage
