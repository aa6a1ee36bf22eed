// What a user may reach: the media libraries it sees (table item_user), the
// management rights it holds (table user_permission), and the checks that
// decide whether a user may reach one item or media file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::db {
template <class R>
class Mapping;
}

namespace zelk::storage {

// One visible library of a user. IsAdmin is 1 on rows an administrator wrote,
// 0 on rows copied from the template user; nothing reads it.
struct ItemUser {
  std::string UserGuid{};
  std::string ItemGuid{};  // the library item's guid
  std::int8_t IsAdmin = 0;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// A management right granted to a user (only read by the server).
struct UserPermission {
  std::string UserGuid{};
  std::string Permission{};
  std::int64_t Status = 0;  // 1 granted
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// A matched right as callers see it.
struct Permission {
  std::string Permission{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// The seeded management rights.
inline constexpr const char* PermissionMdbManager = "mdb_manager";
inline constexpr const char* PermissionUserManager = "user_manager";
inline constexpr const char* PermissionMetadataManager = "metadata_manager";
inline constexpr const char* PermissionServerManager = "server_manager";
inline constexpr const char* PermissionTaskManager = "task_manager";

// Access rows with only ItemGuid and UserGuid read. An empty argument sets no
// condition, so two empty arguments list every row. Empty on failure (logged).
std::vector<ItemUser> GetItemUsersByUserGuid(const std::string& userGuid, const std::string& libraryGuid);
// Under the write lock.
Status CreateItemUser(const ItemUser& row);
// All rows or none, under the write lock; repeats within the list are written
// once, and a row that already exists fails the whole list with its error
// (logged). An empty list writes nothing.
Status BatchCreateItemUser(const std::vector<ItemUser>& rows);
// Under the write lock.
Status DelItemUserByUserGuid(const std::string& userGuid);
// Every user's row for that library, under the write lock.
Status DelItemUserByAncestorGuid(const std::string& libraryGuid);

// The user's granted row for that right, or none (also on failure).
std::optional<Permission> GetUserPermission(const std::string& userGuid, const std::string& permission);

// Whether the user sees the library of the item (or the library of the media
// file's item): administrators and users with media_permission 2 see every
// library, users with another non-zero value the libraries of their access
// rows, anyone else none. An item without a library, an unknown media file or
// user, empty guids and read failures (logged) all answer false.
bool UserMayAccessItem(const std::string& userGuid, const std::string& itemGuid);
bool UserMayAccessMedia(const std::string& userGuid, const std::string& mediaGuid);

const db::Mapping<ItemUser>& ItemUserMapping();
const db::Mapping<UserPermission>& UserPermissionMapping();

}  // namespace zelk::storage
