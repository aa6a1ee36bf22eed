// Accounts (table user) and the external accounts bound to them (table
// user_source).
//
// Times are Unix milliseconds, except last_login_time (Unix seconds). User
// names are unique whatever the case of their ASCII letters: the login lookup
// ignores case, so "Admin" and "admin" must not both exist. A stored password
// is always the text encrypt::HashPassword made; any other non-empty text is
// refused by the writes below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/value.h"
#include "internal/storage/server_row.h"

namespace zelk::db {
template <class R>
class Mapping;
}

namespace zelk::storage {

// media_permission values: which libraries a user sees. Administrators see
// every library whatever the value holds.
inline constexpr std::int64_t MediaPermissionNone = 0;
inline constexpr std::int64_t MediaPermissionListed = 1;  // the libraries of its item_user rows
inline constexpr std::int64_t MediaPermissionAll = 2;

inline constexpr std::int64_t UserStatusActive = 1;
inline constexpr std::int64_t UserStatusDeleted = 0;  // also the template user's status

// The seeded user whose rights are copied to users an external login creates.
inline constexpr const char* TemplateUserGuid = "default-user-template";

// The one external account source in use: the platform account service.
inline constexpr const char* OauthTypeZelkNas = "Zelk-NAS";

struct User {
  std::string Guid{};
  std::string Username{};
  std::string Passwd{};  // encrypt::HashPassword's text; empty for external logins
  std::string Lan{};
  std::int64_t LastLoginTime = 0;  // Unix seconds
  std::int64_t IsAdmin = 0;
  std::int64_t MediaPermission = 0;
  std::int64_t Status = 0;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

struct UserSource {
  std::string UserGuid{};
  std::string SourceId{};
  std::string Source{};
  std::string SourceName{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// Reads of one user answer none on any failure, a missing row included.
// The active user with that name, ignoring the case of ASCII letters.
std::optional<User> GetUserByUsername(const std::string& username);
// Any status.
std::optional<User> GetUserByGuid(const std::string& guid);
// Empty when there is no such user (or on failure).
std::string GetUserPasswd(const std::string& guid);
// Active users, administrators first, then newest first; empty on failure
// (logged).
std::vector<User> GetUserList();
// The first administrator of any status.
std::optional<User> GetAdminUser();

// Inserts the record under the write lock. Fails when another user has the
// same name in any letter case, or the password is not in stored-hash form.
Status CreateUser(const User& user);
// Writes the record's non-empty, non-zero fields on the row with its guid,
// under the write lock; cannot clear a field or set is_admin to 0 (use
// UpdateUserProps). A new name is checked as CreateUser checks it.
Status UpdateUser(const User& user);
// Writes exactly the given columns (names checked against the table) of the
// user's row, under the write lock; the same name and password checks apply.
Status UpdateUserProps(const std::string& guid, const std::map<std::string, db::Value>& set);
// The system's first set-up: inserts the server row (both times stamped now,
// ms; direct_link_enable 0 stored as 1) and writes `set` on the user's row in
// one transaction under the write lock, so neither change stays without the
// other. Fails, writing nothing, when the user's row is missing or the checks
// of UpdateUserProps fail.
Status CreateServerWithAdmin(MediaServer server, const std::string& userGuid,
                             const std::map<std::string, db::Value>& set);

// The user's bindings; empty on failure (logged).
std::vector<UserSource> GetUserSources(const std::string& userGuid);
// The binding of an active user to that external account. None when nothing
// matches; an empty record (empty UserGuid) on any other read failure.
std::optional<UserSource> GetUserSourceBySource(const std::string& sourceId, const std::string& source);
// Inserts the binding (no write lock).
Status CreateUserSource(const UserSource& source);

const db::Mapping<User>& UserMapping();
const db::Mapping<UserSource>& UserSourceMapping();

}  // namespace zelk::storage
