/*
 * Reads and writes the tags of items in item_tag, and answers which tags occur in a set of
 * libraries and how often. Reads build a db::Select and pass it to kit::List with a mapping; the
 * GetTagSet functions then reduce the rows to sets of texts. Writes run inside kit::LockedTx, and
 * those that change tags finish with RefreshListColumnsOfItems in the same transaction, because
 * the item row keeps values worked out from its tags. A new write has to do the same, or the item
 * list shows outdated tags.
 */
#include "internal/storage/tag.h"

#include <mutex>

#include "infra/zlog/zlog.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

// Keeps empty parts and trims nothing: "a,,b" gives "a", "" and "b", and an empty text gives one
// empty part, so the result is never empty. For "ab,c" the comma is at 2, the first part is [0,
// 2), and the second runs from 3 to the end.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// An item's tags in the order they were given, whatever index a read goes
// through (the detail shows them so).
constexpr db::Sql kTagOrder = "item_guid, rowid";

// The joins and conditions that the access reads share: tags of items linked
// to the libraries, optionally of a user's favourites and of item types.
void AccessConditions(db::Select& q, const std::vector<std::string>& libraryGuids, const std::string& userGuid,
                      const std::string& itemTypes) {
  // The condition on ia rejects the NULLs of a failed LEFT JOIN, so items without a link to one of
  // the libraries drop out. The list is bound as a single value, which keeps the statement the
  // same for any number of libraries.
  q.Join("LEFT JOIN item_ancestor ia on ia.item_guid = item_tag.item_guid")
      .Where("ia.ancestor_guid IN (SELECT value FROM json_each(?))", {ToList(libraryGuids)});
  if (!userGuid.empty()) {
    q.Join("LEFT JOIN item_user_favorite fav on fav.item_guid = item_tag.item_guid")
        .Where("fav.user_guid = ?", {db::Value(userGuid)});
  }
  // The alias i is taken only when types are given. Since item has a type column too, callers must
  // write item_tag.type in full.
  if (!itemTypes.empty()) {
    q.Join("LEFT JOIN item i on i.guid = item_tag.item_guid")
        .Where("i.type IN (SELECT value FROM json_each(?))", {ToList(SplitComma(itemTypes))});
  }
}

// Describes a query result, not a stored table: the names group_column and ct must match the
// aliases that CountTagByAccessGuids selects.
const db::Mapping<CountItem>& CountItemMapping() {
  static const db::TableDef columns = [] {
    db::TableDef d;
    d.name = "count_item";
    d.columns = {db::Text("group_column"), db::Int("ct")};
    d.first = db::FirstOrder::None;
    return d;
  }();
  static const db::Mapping<CountItem> m(
      columns, {db::Col("group_column", &CountItem::GroupColumn), db::Col("ct", &CountItem::Count)});
  return m;
}

}  // namespace

// The type is an object and not a plain string, so it goes through EnumCol, while the other two
// fields are mapped directly.
const db::Mapping<ItemTag>& ItemTagMapping() {
  static const db::Mapping<ItemTag> m(
      tables::ItemTag(),
      {db::Col("item_guid", &ItemTag::ItemGuid), db::Col("tag", &ItemTag::Tag), EnumCol("type", &ItemTag::Type)});
  return m;
}

// The type is not selected, since the caller already knows it. The rows therefore suit
// GetTagSetByType, which looks only at the text, and not GetTagSet, which tests the type.
std::vector<ItemTag> GetTagByItemGuidsAndType(const std::vector<std::string>& itemGuids, const tagtype::TagType& type) {
  db::Select q(tables::ItemTag());
  q.Columns("item_guid, tag")
      .Where("item_guid IN (SELECT value FROM json_each(?))", {ToList(itemGuids)})
      .Where("type = ?", {db::Value(type.Name())})
      // Each item's tags in the order they were given, not the index's.
      .OrderBy(kTagOrder);
  return kit::List(ItemTagMapping(), q, "select item tags error : {}");
}

// Selects the type as well, because GetTagSet needs it to filter and to tell "Others" tags apart.
std::vector<ItemTag> GetTagByItemGuid(const std::string& itemGuid) {
  db::Select q(tables::ItemTag());
  q.Columns("item_guid, tag, type").Where("item_guid = ?", {db::Value(itemGuid)}).OrderBy(kTagOrder);
  return kit::List(ItemTagMapping(), q, "select item tags error : {}");
}

// DISTINCT works on the pair of tag and type, so a text used under two types comes back twice,
// while the same pair on many items comes back once. No item guid is selected.
std::vector<ItemTag> GetTagByAccessGuids(const std::vector<std::string>& libraryGuids, const std::string& userGuid,
                                         const std::string& itemTypes) {
  db::Select q(tables::ItemTag());
  q.Columns("DISTINCT tag,item_tag.type");
  AccessConditions(q, libraryGuids, userGuid, itemTypes);
  return kit::List(ItemTagMapping(), q, "select tag by access guids error : {} ");
}

std::vector<ItemTag> GetTagForOtherMdbItem(const std::string& libraryGuid, const std::string& folder, bool onlyVideos) {
  // Media files strictly below the folder, compared literally and by whole
  // path components: every such path sorts in [folder + "/", folder + "0").
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  std::string lower = f == "/" ? "/" : f + "/";
  std::string upper = lower;
  // '0' directly follows '/' in ASCII. For "/films" the range is ["/films/", "/films0"):
  // "/films/a.mkv" lies inside, and "/films2/a.mkv" sorts after the end.
  upper.back() = '0';
  db::Select q(tables::ItemTag());
  q.Columns("DISTINCT tag, item_tag.type")
      .Join("LEFT JOIN item_ancestor ia on ia.item_guid = item_tag.item_guid")
      .Join("LEFT JOIN item_media m on m.item_guid = item_tag.item_guid")
      .Where("ia.ancestor_guid = ?", {db::Value(libraryGuid)})
      .Where("m.path >= ? AND m.path < ?", {db::Value(std::move(lower)), db::Value(std::move(upper))});
  // With an empty folder `lower` is "/", which would take in every absolute path; the constant
  // false condition makes the result empty instead.
  if (f.empty()) q.Where("0");
  if (onlyVideos) {
    q.Join("LEFT JOIN item i on i.guid = item_tag.item_guid").Where("i.type = ?", {db::Value(std::string("Video"))});
  }
  return kit::List(ItemTagMapping(), q, "select tag for other mdb item error : {}");
}

// An empty type or an empty list of tags means no restriction. Groups are formed by the tag text
// alone, so without a type, equal texts of different types share one count. Tags with equal counts
// come in no fixed order.
std::vector<CountItem> CountTagByAccessGuids(const std::vector<std::string>& libraryGuids, const std::string& userGuid,
                                             const std::string& itemTypes, const tagtype::TagType& type,
                                             const std::vector<std::string>& tags) {
  db::Select q(tables::ItemTag());
  q.Columns("tag as group_column, count(item_tag.item_guid) as ct");
  AccessConditions(q, libraryGuids, userGuid, itemTypes);
  if (!type.Empty()) q.Where("item_tag.type = ?", {db::Value(type.Name())});
  if (!tags.empty()) q.Where("item_tag.tag IN (SELECT value FROM json_each(?))", {ToList(tags)});
  q.GroupBy("group_column").OrderBy("ct desc");
  return kit::List(CountItemMapping(), q, "count tag item error : {}");
}

// "Others" can occur under several types and would merge into one entry in a set. With a type
// named "Genres" it becomes "Genres-Others"; other texts stay as they are.
std::string TagSetText(const ItemTag& tag) {
  return tag.Tag == "Others" ? tag.Type.Name() + "-Others" : tag.Tag;
}

// Tags of MatchType are left out, and equal texts collapse into one entry.
TagSet GetTagSet(const std::vector<ItemTag>& tags) {
  TagSet set;
  for (const auto& t : tags) {
    if (t.Type != tagtype::MatchType) set.insert(TagSetText(t));
  }
  return set;
}

// Meant for rows of a single type: it ignores the type, so "Others" stays without a prefix.
TagSet GetTagSetByType(const std::vector<ItemTag>& tags) {
  TagSet set;
  for (const auto& t : tags) set.insert(t.Tag);
  return set;
}

TagSet GetTagSetByItemGuidsAndType(const std::vector<std::string>& itemGuids, const tagtype::TagType& type) {
  return GetTagSetByType(GetTagByItemGuidsAndType(itemGuids, type));
}

TagSet GetTagSetByItemGuid(const std::string& itemGuid) {
  return GetTagSet(GetTagByItemGuid(itemGuid));
}

TagSet GetTagSetByAccessGuids(const std::vector<std::string>& libraryGuids, const std::string& userGuid,
                              const std::string& itemTypes) {
  return GetTagSet(GetTagByAccessGuids(libraryGuids, userGuid, itemTypes));
}

namespace {

// Gives one guid per tag, so an item with three tags appears three times.
std::vector<std::string> ItemsOfTags(const std::vector<ItemTag>& tags) {
  std::vector<std::string> items;
  items.reserve(tags.size());
  for (const ItemTag& t : tags) items.push_back(t.ItemGuid);
  return items;
}

}  // namespace

// An absent list and an empty one both succeed without taking the lock. Nothing checks for tags
// already stored, so repeats are added again; CreateIfNotExist is the variant that checks.
Status CreateItemTags(const std::optional<std::vector<ItemTag>>& tags) {
  if (!tags || tags->empty()) return {};
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // The insert has to come first: the refresh is given only guids and must find the new tags
        // in the database.
        if (auto r = db::InsertMany(c, ItemTagMapping(), *tags); !r) return r;
        return RefreshListColumnsOfItems(c, ItemsOfTags(*tags));
      },
      "create item tag batch error : {}");
}

namespace {

// Deletes the tags `where` picks of the item `itemGuid` and works out again
// what its row keeps of them.
Status DeleteItemTags(const std::string& itemGuid, const db::Filter& where) {
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        if (auto r = kit::Done(db::Delete(c, tables::ItemTag(), where)); !r) return r;
        return RefreshListColumnsOfItems(c, {itemGuid});
      },
      "delete tag error : {}");
}

}  // namespace

// DeleteItemTags uses the guid only for the refresh, so the filter must name the item itself, or
// the tags of other items would go too.
Status DelTagByItemGuid(const std::string& itemGuid) {
  return DeleteItemTags(itemGuid, db::Filter("item_guid = ?", {db::Value(itemGuid)}));
}

namespace {

// The type names travel as one bound list. An empty `types` matches no row, so a deletion then
// removes nothing.
db::Filter ItemTagsOfTypes(const std::string& itemGuid, const std::vector<tagtype::TagType>& types) {
  db::List typeList;
  for (const auto& t : types) typeList.items.emplace_back(t.Name());
  db::Filter where("item_guid = ?", {db::Value(itemGuid)});
  where.And("type IN (SELECT value FROM json_each(?))", {std::move(typeList)});
  return where;
}

}  // namespace

Status DelTagByItemGuidAndType(const std::string& itemGuid, const std::vector<tagtype::TagType>& types) {
  return DeleteItemTags(itemGuid, ItemTagsOfTypes(itemGuid, types));
}

// `tags` are stored with the item guid and type they carry, but only itemGuid is cleared and
// refreshed, so they should all belong to that item and to `types`.
Status ReplaceTagByItemGuidAndType(const std::string& itemGuid, const std::vector<tagtype::TagType>& types,
                                   const std::vector<ItemTag>& tags) {
  const db::Filter where = ItemTagsOfTypes(itemGuid, types);
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // A rebuild that read the item before its removal committed must not
        // leave tags behind for a row that is gone.
        auto live = c.Query(db::Sql("SELECT 1 FROM item WHERE guid = ? LIMIT 1"), {db::Value(itemGuid)});
        if (!live) return std::unexpected(live.error());
        // A missing item is no error: the call succeeds and writes nothing.
        if (live->rows.empty()) return {};
        // Deleting comes before inserting, since the new tags may match the same filter and would
        // be removed again.
        if (auto r = kit::Done(db::Delete(c, tables::ItemTag(), where)); !r) return r;
        if (auto r = db::InsertMany(c, ItemTagMapping(), tags); !r) return r;
        return RefreshListColumnsOfItems(c, {itemGuid});
      },
      "replace item tags error : {}");
}

namespace tagDao {

// item_tag has no unique index, so each tag is looked up before it is inserted. Both steps share
// one transaction, and a tag given twice in `tags` is found on its second turn and skipped.
Status CreateIfNotExist(const std::vector<ItemTag>& tags) {
  return kit::LockedTx([&](db::Conn& conn) -> Status {
    for (const auto& tag : tags) {
      auto found = db::First(conn, ItemTagMapping(),
                             db::Filter("item_guid = ? AND tag = ? AND type = ?",
                                        {db::Value(tag.ItemGuid), db::Value(tag.Tag), db::Value(tag.Type.Name())}));
      if (found) continue;
      // The lookup reports a missing row as an error too. Only that one leads to the insert; any
      // other ends the call, as the tag's presence is then unknown.
      if (!found.error().IsNotFound()) {
        zlog::Error("failed to check if item tag exists: {}", found.error().Text());
        return std::unexpected(found.error());
      }
      if (auto r = db::Insert(conn, ItemTagMapping(), tag); !r) {
        zlog::Error("failed to create item tag: {}", r.error().Text());
        return r;
      }
    }
    // Covers every item named in `tags`, including those whose tags were already there.
    return RefreshListColumnsOfItems(conn, ItemsOfTags(tags));
  });
}

}  // namespace tagDao

}  // namespace zelk::storage
