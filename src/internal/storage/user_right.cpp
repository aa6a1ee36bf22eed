#include "internal/storage/user_right.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/internal.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Col;

Status DeleteLocked(const db::Filter& where) {
  std::lock_guard lock(WriteLock());
  auto lease = LibraryDB().Acquire();
  if (!lease) return Fail(lease.error());
  auto n = db::Delete(**lease, tables::ItemUser(), where);
  if (!n) return Fail(n.error());
  return {};
}

// True when the user sees the library `ia` (an item_ancestor row) points at.
constexpr db::Sql kUserSeesLibrary =
    "EXISTS (SELECT 1 FROM user u WHERE u.guid = ? AND (u.is_admin = 1 OR u.media_permission = 2 OR "
    "(u.media_permission != 0 AND EXISTS (SELECT 1 FROM item_user iu WHERE iu.user_guid = u.guid AND "
    "iu.item_guid = ia.ancestor_guid))))";

bool AnyRow(const db::Select& q) {
  auto lease = LibraryDB().Acquire();
  auto n = lease ? db::Count(**lease, q) : Expected<std::int64_t>(std::unexpected(lease.error()));
  if (!n) {
    zlog::Error("check user library access error : {}", n.error().Text());
    return false;
  }
  return *n > 0;
}

}  // namespace

const db::Mapping<ItemUser>& ItemUserMapping() {
  static const db::Mapping<ItemUser> m(tables::ItemUser(),
                                       {Col("user_guid", &ItemUser::UserGuid), Col("item_guid", &ItemUser::ItemGuid),
                                        Col("is_admin", &ItemUser::IsAdmin), Col("create_time", &ItemUser::CreateTime),
                                        Col("update_time", &ItemUser::UpdateTime)});
  return m;
}

const db::Mapping<UserPermission>& UserPermissionMapping() {
  static const db::Mapping<UserPermission> m(
      tables::UserPermission(),
      {Col("user_guid", &UserPermission::UserGuid), Col("permission", &UserPermission::Permission),
       Col("status", &UserPermission::Status), Col("create_time", &UserPermission::CreateTime),
       Col("update_time", &UserPermission::UpdateTime)});
  return m;
}

std::vector<ItemUser> GetItemUsersByUserGuid(const std::string& userGuid, const std::string& libraryGuid) {
  db::Select q(tables::ItemUser());
  q.Columns("item_guid,user_guid");
  if (!userGuid.empty()) q.Where("user_guid = ?", {db::Value(userGuid)});
  if (!libraryGuid.empty()) q.Where("item_guid = ?", {db::Value(libraryGuid)});
  auto lease = LibraryDB().Acquire();
  auto rows =
      lease ? db::Find(**lease, ItemUserMapping(), q) : Expected<std::vector<ItemUser>>(std::unexpected(lease.error()));
  if (!rows) {
    zlog::Error("select user media db erro : {}", rows.error().Text());
    return {};
  }
  return std::move(*rows);
}

Status CreateItemUser(const ItemUser& row) {
  std::lock_guard lock(WriteLock());
  auto lease = LibraryDB().Acquire();
  if (!lease) return Fail(lease.error());
  return db::Insert(**lease, ItemUserMapping(), row);
}

Status BatchCreateItemUser(const std::vector<ItemUser>& rows) {
  if (rows.empty()) return {};
  // A client list that names a library twice must not cost the user all of
  // its libraries.
  std::vector<ItemUser> unique;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : rows) {
    if (seen.emplace(r.UserGuid, r.ItemGuid).second) unique.push_back(r);
  }
  std::lock_guard lock(WriteLock());
  auto r = db::InTx(LibraryDB(), [&](db::Conn& conn) { return db::InsertMany(conn, ItemUserMapping(), unique); });
  if (!r) zlog::Error("batch create item error : {}", r.error().Text());
  return r;
}

Status DelItemUserByUserGuid(const std::string& userGuid) {
  return DeleteLocked(db::Filter("user_guid = ?", {db::Value(userGuid)}));
}

Status DelItemUserByAncestorGuid(const std::string& libraryGuid) {
  return DeleteLocked(db::Filter("item_guid = ?", {db::Value(libraryGuid)}));
}

std::optional<Permission> GetUserPermission(const std::string& userGuid, const std::string& permission) {
  db::Select q(tables::UserPermission());
  q.Where("user_guid = ? and permission = ? and status = ?",
          {db::Value(userGuid), db::Value(permission), db::Value(std::int64_t{1})})
      .OrderByFirst()
      .Limit(1);
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::nullopt;
  auto rows = db::Find(**lease, UserPermissionMapping(), q);
  if (!rows || rows->empty()) return std::nullopt;
  const auto& row = rows->front();
  return Permission{.Permission = row.Permission, .CreateTime = row.CreateTime, .UpdateTime = row.UpdateTime};
}

bool UserMayAccessItem(const std::string& userGuid, const std::string& itemGuid) {
  if (userGuid.empty() || itemGuid.empty()) return false;
  db::Select q(tables::ItemAncestor(), "ia");
  q.Where("ia.item_guid = ?", {db::Value(itemGuid)}).Where(kUserSeesLibrary, {db::Value(userGuid)});
  return AnyRow(q);
}

bool UserMayAccessMedia(const std::string& userGuid, const std::string& mediaGuid) {
  if (userGuid.empty() || mediaGuid.empty()) return false;
  db::Select q(tables::ItemAncestor(), "ia");
  q.Where("ia.item_guid IN (SELECT item_guid FROM item_media WHERE guid = ?)", {db::Value(mediaGuid)})
      .Where(kUserSeesLibrary, {db::Value(userGuid)});
  return AnyRow(q);
}

}  // namespace zelk::storage
