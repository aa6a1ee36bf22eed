/*
 * Stores and queries the items and people a user has marked. The list and the count build on one
 * shared select, so both apply the same conditions; the list then adds distinct, an order and a
 * page. Sort columns and directions go into the SQL as text, so an unusable one is replaced by a
 * default first, while guids, tags and types are bound as parameters. The deletes and the
 * conditional insert run under the write lock.
 */
#include "internal/storage/favorite.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "infra/textx/textx.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Col;

// The joins and conditions the count and the list share.
db::Select FavoriteSelect(const FavoriteQuery& f) {
  db::Select q(tables::ItemUserFavorite());
  // item and person are joined on opposite item types, so a favourite matches at most one of the
  // two tables and the other's columns are NULL. item_ancestor gives one row per ancestor, so a
  // favourite can come back several times.
  q.Join("Left JOIN item_ancestor ia on item_user_favorite.item_guid = ia.item_guid")
      .Join("Left JOIN item i on item_user_favorite.item_guid = i.guid and item_user_favorite.item_type != 'Person'")
      .Join("Left JOIN person p on p.guid = item_user_favorite.item_guid and item_user_favorite.item_type = 'Person'");
  // The conditions on ip.watched below need this join. Matching user_guid as well keeps another
  // user's play record from marking the item as watched.
  if (!f.Watched.empty()) {
    q.Join(
        "Left JOIN item_user_play ip on ip.item_guid = item_user_favorite.item_guid and ip.user_guid = "
        "item_user_favorite.user_guid");
  }
  // An empty library list matches no ancestor and leaves only people. The or has to stay grouped:
  // read as a or (b and user), it would let in other users' items.
  q.Where("ia.ancestor_guid in (SELECT value FROM json_each(?)) or item_user_favorite.item_type = 'Person'",
          {ToList(f.LibraryGuids)})
      .Where("item_user_favorite.user_guid = ?", {db::Value(f.UserGuid)});
  // One condition per tag, so an item must carry all of them: with Action and Drama, an item
  // tagged only Action drops out.
  for (const auto& t : f.Tags) {
    q.Where("item_user_favorite.item_guid in (select item_guid from item_tag where tag = ? and type = ?)",
            {db::Value(t.Tag), db::Value(t.Type.Name())});
  }
  if (f.Watched == "1") {
    q.Where("ip.watched = ?", {db::Value(f.Watched)});
  } else if (f.Watched == "0") {
    // Without a play record the left join gives NULL, which counts as not watched. People would
    // pass the same way, hence the second condition.
    q.Where("ip.watched = ? or ip.watched is NULL", {db::Value(f.Watched)})
        .Where("item_user_favorite.item_type != ?", {db::Value(std::string("Person"))});
  }
  if (!f.Types.empty()) q.Where("item_user_favorite.item_type in (SELECT value FROM json_each(?))", {ToList(f.Types)});
  return q;
}

// "asc"/"desc" as given, or `fallback` for an empty or unusable direction.
std::string Direction(const std::string& given, const char* fallback) {
  const std::string d = textx::AsciiLower(given);
  // Only the two literal words or the fallback reach the SQL: "ASC" gives "asc", "sideways" gives
  // the fallback.
  return d == "asc" || d == "desc" ? d : std::string(fallback);
}

// Columns the joined tables share with item must be qualified, or SQLite
// refuses the statement as ambiguous.
std::string FavoriteOrder(const FavoriteQuery& f, const SqlLimitReq& limit) {
  if (f.Types.size() == 1 && f.Types.front() == "Person" && limit.SortColumn == "sort_title") {
    return "p.name " + Direction(limit.SortType, "asc");
  }
  if (limit.SortColumn.empty() || limit.SortColumn == "update_time" || limit.SortColumn == "create_time") {
    const std::string column = limit.SortColumn.empty() ? "update_time" : limit.SortColumn;
    return "item_user_favorite." + column + " " + Direction(limit.SortType, "desc");
  }
  if (auto term = db::CheckOrder(tables::Item(), limit.SortColumn, limit.SortType);
      term && term->column.find('.') == std::string::npos) {
    std::string order = "i." + term->column;
    // NOCASE folds ASCII letters only; it puts "b" before "C", where byte order would not. SQL
    // wants it ahead of the direction.
    if (term->bareName == "sort_title") order += " COLLATE NOCASE";
    return order + " " + Direction(limit.SortType, "desc");
  }
  return "item_user_favorite.update_time desc";
}

Status DeleteLocked(const db::Filter& where) {
  return kit::Locked([&](db::Conn& c) { return db::Delete(c, tables::ItemUserFavorite(), where); },
                     "delete item favorite error : {}");
}

// Describes the result of SumUserFavorite, not a stored table; the names must match that query's
// columns, including the alias count.
const db::TableDef& FavoriteSumColumns() {
  static const db::TableDef t = [] {
    db::TableDef d;
    d.name = "favorite_sum";
    d.columns = {db::Text("item_type"), db::Int("count")};
    d.first = db::FirstOrder::None;
    return d;
  }();
  return t;
}

const db::Mapping<FavoriteSum>& FavoriteSumMapping() {
  static const db::Mapping<FavoriteSum> m(
      FavoriteSumColumns(), {Col("item_type", &FavoriteSum::ItemType), Col("count", &FavoriteSum::Count)});
  return m;
}

}  // namespace

const db::Mapping<ItemUserFavorite>& ItemUserFavoriteMapping() {
  static const db::Mapping<ItemUserFavorite> m(
      tables::ItemUserFavorite(),
      {Col("user_guid", &ItemUserFavorite::UserGuid), Col("item_guid", &ItemUserFavorite::ItemGuid),
       Col("item_type", &ItemUserFavorite::ItemType), Col("create_time", &ItemUserFavorite::CreateTime),
       Col("update_time", &ItemUserFavorite::UpdateTime)});
  return m;
}

std::optional<ItemUserFavorite> GetUserFavorite(const std::string& userGuid, const std::string& itemGuid) {
  db::Select q(tables::ItemUserFavorite());
  q.Columns("user_guid,item_guid")
      .Where("user_guid = ? and item_guid = ?", {db::Value(userGuid), db::Value(itemGuid)})
      .OrderByFirst();
  return kit::First(ItemUserFavoriteMapping(), std::move(q));
}

std::vector<ItemUserFavorite> GetUserFavoriteList(const std::string& userGuid,
                                                  const std::vector<std::string>& itemGuids) {
  if (itemGuids.empty()) return {};
  db::Select q(tables::ItemUserFavorite());
  q.Columns("item_guid")
      .Where("user_guid = ? and item_guid in (SELECT value FROM json_each(?))",
             {db::Value(userGuid), ToList(itemGuids)});
  return kit::List(ItemUserFavoriteMapping(), q, "select user favirote list error : {}");
}

std::int64_t CountAllUserAccessFavorite(const FavoriteQuery& query) {
  db::Select q = FavoriteSelect(query);
  q.Columns("item_user_favorite.item_guid");
  return kit::OrLog(kit::Count(q), "get favorite total error : {}");
}

std::vector<ItemUserFavorite> GetAllUserAccessFavoriteList(const FavoriteQuery& query, SqlLimitReq limit) {
  db::Select q = FavoriteSelect(query);
  // Distinct merges the copies a favourite gets from several ancestors. Such copies come from one
  // favourite row and one item, so they share the sort value and can merge without upsetting the
  // order.
  q.Columns("item_user_favorite.item_guid, item_user_favorite.item_type")
      .Distinct()
      .OrderBy(PresetOrder(FavoriteOrder(query, limit)));
  ApplyPage(q, limit.Page, limit.PageSize);
  return kit::List(ItemUserFavoriteMapping(), q, "select favorite list error : {}");
}

std::vector<FavoriteSum> SumUserFavorite(const std::string& userGuid) {
  db::Select q(tables::ItemUserFavorite());
  q.Columns("item_type, count(*) as count").Where("user_guid = ?", {db::Value(userGuid)}).GroupBy("item_type");
  return kit::List(FavoriteSumMapping(), q, "sum user favorite error : {}");
}

Expected<bool> CreateUserFavoriteIfAbsent(const ItemUserFavorite& row) {
  kit::WriteGuard guard;
  auto added = kit::WithLease([&](db::Conn& c) {
    // Check and insert are one statement: the SELECT yields its row of values only if the user has
    // no row for the item, so the number of changed rows is 1 or 0. The last two parameters repeat
    // user and item for the inner check.
    return c.Exec(db::Sql("INSERT INTO item_user_favorite (user_guid, item_guid, item_type, create_time, update_time) "
                          "SELECT ?, ?, ?, ?, ? WHERE NOT EXISTS "
                          "(SELECT 1 FROM item_user_favorite WHERE user_guid = ? AND item_guid = ?)"),
                  {db::Value(row.UserGuid), db::Value(row.ItemGuid), db::Value(row.ItemType), db::Value(row.CreateTime),
                   db::Value(row.UpdateTime), db::Value(row.UserGuid), db::Value(row.ItemGuid)});
  });
  if (!added) {
    zlog::Error("create item favorite error : {}", added.error().Text());
    return std::unexpected(added.error());
  }
  return *added > 0;
}

// Takes the item first and the user second, the reverse of GetUserFavorite; both are strings, so a
// swapped call still compiles.
Status DelItemFavorite(const std::string& itemGuid, const std::string& userGuid) {
  return DeleteLocked(db::Filter("item_guid = ? and user_guid = ?", {db::Value(itemGuid), db::Value(userGuid)}));
}

Status DelItemFavoriteByItemGuid(const std::string& itemGuid) {
  return DeleteLocked(db::Filter("item_guid = ?", {db::Value(itemGuid)}));
}

}  // namespace zelk::storage
