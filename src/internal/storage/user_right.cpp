/*
 * Stores which libraries each user may see and answers, in SQL, whether a user reaches an item or
 * a media file. Access rows are added and deleted through the kit's locked helpers, and one
 * mapping per table ties struct fields to columns for reads and inserts alike. Both access checks
 * start from item_ancestor, which links an item to its library, and add the shared condition
 * kUserSeesLibrary, so the two give the same answer for a file and its item. They read the user's
 * flags in the same query, so callers pass only guids.
 */
#include "internal/storage/user_right.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Col;

// The filter alone limits what goes, so a caller must give a condition. Both callers do, and an
// empty guid then matches only rows whose guid is empty, unlike in GetItemUsersByUserGuid, where
// it drops the condition.
Status DeleteLocked(const db::Filter& where) {
  return kit::Locked([&](db::Conn& c) { return db::Delete(c, tables::ItemUser(), where); });
}

// True when the user sees the library `ia` (an item_ancestor row) points at.
constexpr db::Sql kUserSeesLibrary =
    "EXISTS (SELECT 1 FROM user u WHERE u.guid = ? AND (u.is_admin = 1 OR u.media_permission = 2 OR "
    "(u.media_permission != 0 AND EXISTS (SELECT 1 FROM item_user iu WHERE iu.user_guid = u.guid AND "
    "iu.item_guid = ia.ancestor_guid))))";

// One matching row is enough to grant access, and a count that fails ends as false, so an
// unreadable table denies.
bool AnyRow(const db::Select& q) {
  return kit::OrLog(kit::Count(q), "check user library access error : {}") > 0;
}

}  // namespace

const db::Mapping<ItemUser>& ItemUserMapping() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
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
  // The two conditions are added independently and both must hold: "u2" with "L1" lists only the
  // row u2/L1.
  if (!userGuid.empty()) q.Where("user_guid = ?", {db::Value(userGuid)});
  if (!libraryGuid.empty()) q.Where("item_guid = ?", {db::Value(libraryGuid)});
  return kit::List(ItemUserMapping(), q, "select user media db erro : {}");
}

Status CreateItemUser(const ItemUser& row) {
  return kit::Locked([&](db::Conn& c) { return db::Insert(c, ItemUserMapping(), row); });
}

Status BatchCreateItemUser(const std::vector<ItemUser>& rows) {
  if (rows.empty()) return {};
  // A client list that names a library twice must not cost the user all of
  // its libraries.
  std::vector<ItemUser> unique;
  // Keyed by user and library together, so the first row of a repeat is kept with its own IsAdmin
  // and times: u1/L1, u1/L2, u1/L1 becomes two rows.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : rows) {
    if (seen.emplace(r.UserGuid, r.ItemGuid).second) unique.push_back(r);
  }
  return kit::LockedTx([&](db::Conn& c) { return db::InsertMany(c, ItemUserMapping(), unique); },
                       "batch create item error : {}");
}

Status DelItemUserByUserGuid(const std::string& userGuid) {
  return DeleteLocked(db::Filter("user_guid = ?", {db::Value(userGuid)}));
}

Status DelItemUserByAncestorGuid(const std::string& libraryGuid) {
  return DeleteLocked(db::Filter("item_guid = ?", {db::Value(libraryGuid)}));
}

std::optional<Permission> GetUserPermission(const std::string& userGuid, const std::string& permission) {
  db::Select q(tables::UserPermission());
  // The status is part of the condition, so a right that is stored but not granted looks the same
  // as one that was never stored.
  q.Where("user_guid = ? and permission = ? and status = ?",
          {db::Value(userGuid), db::Value(permission), db::Value(std::int64_t{1})})
      .OrderByFirst();
  auto row = kit::First(UserPermissionMapping(), std::move(q));
  if (!row) return std::nullopt;
  return Permission{.Permission = row->Permission, .CreateTime = row->CreateTime, .UpdateTime = row->UpdateTime};
}

bool UserMayAccessItem(const std::string& userGuid, const std::string& itemGuid) {
  if (userGuid.empty() || itemGuid.empty()) return false;
  // The alias must stay "ia", because kUserSeesLibrary refers to ia.ancestor_guid.
  db::Select q(tables::ItemAncestor(), "ia");
  // For a user with media_permission 1 and a row for L1, an item under L1 counts one row and an
  // item under L2 none.
  q.Where("ia.item_guid = ?", {db::Value(itemGuid)}).Where(kUserSeesLibrary, {db::Value(userGuid)});
  return AnyRow(q);
}

bool UserMayAccessMedia(const std::string& userGuid, const std::string& mediaGuid) {
  if (userGuid.empty() || mediaGuid.empty()) return false;
  db::Select q(tables::ItemAncestor(), "ia");
  // An unknown media guid makes the inner select empty, so no ancestor row matches, even for an
  // administrator.
  q.Where("ia.item_guid IN (SELECT item_guid FROM item_media WHERE guid = ?)", {db::Value(mediaGuid)})
      .Where(kUserSeesLibrary, {db::Value(userGuid)});
  return AnyRow(q);
}

}  // namespace zelk::storage
