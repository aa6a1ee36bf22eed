#include "internal/storage/item_list.h"

#include <algorithm>
#include <optional>

#include "infra/textx/textx.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/db/order_compare.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_statement.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Value;

constexpr db::Sql kDirectoryFirst = "CASE WHEN item.type = 'Directory' THEN 0 ELSE 1 END";
constexpr db::Sql kTagIn = "item.guid in (select item_guid from item_tag where tag = ? and type = ?)";
constexpr db::Sql kTagOfItem =
    "EXISTS (SELECT 1 FROM item_tag it WHERE it.item_guid = item.guid and it.tag = ? and it.type = ?)";

Value I(std::int64_t v) {
  return Value(v);
}
using kit::T;

void AddTagFilter(db::Select& q, const ItemTag& tag, TagLookup lookup) {
  const std::string type = tag.Type.Name();
  const db::Sql tagIn = lookup == TagLookup::ByTag ? kTagIn : kTagOfItem;
  if (type == tagtype::Resolution.Name() && tag.Tag == "Others") {
    // Interlaced resolutions are grouped with the others.
    const db::Args args{ToList({"Others", "360i", "480i", "720i", "1080i"}), T(type)};
    if (lookup == TagLookup::ByTag) {
      q.Where(
          "item.guid in (select item_guid from item_tag where tag in (SELECT value FROM json_each(?)) and type = ?)",
          args);
    } else {
      q.Where(
          "EXISTS (SELECT 1 FROM item_tag it WHERE it.item_guid = item.guid and it.tag in (SELECT value FROM "
          "json_each(?)) and it.type = ?)",
          args);
    }
    return;
  }
  if (type == tagtype::MatchType.Name()) {
    if (tag.Tag == std::to_string(tagtype::RecognitionDefault)) {
      q.Where("item.zelk_id = ''");
    } else if (tag.Tag == std::to_string(tagtype::RecognitionService)) {
      q.Where("item.zelk_id != ''");
    } else if (tag.Tag == std::to_string(tagtype::RecognitionNfo)) {
      q.Where(tagIn, {T(tag.Tag), T(type)});
    }
    return;  // any other status filters nothing
  }
  q.Where(tagIn, {T(tag.Tag), T(type)});
}

// The play record of (item, user) is unique, so testing it with EXISTS
// selects the same rows as a LEFT JOIN without multiplying them.
void AddWatchedFilter(db::Select& q, const std::string& watched, const std::string& userGuid) {
  if (watched == "0") {
    q.Where(
        "NOT EXISTS (SELECT 1 FROM item_user_play ip WHERE ip.item_guid = item.guid and ip.user_guid = ? and "
        "ip.watched != ?)",
        {T(userGuid), I(0)});
  } else {
    q.Where(
        "EXISTS (SELECT 1 FROM item_user_play ip WHERE ip.item_guid = item.guid and ip.user_guid = ? and "
        "ip.watched = ?)",
        {T(userGuid), I(1)});
  }
}

}  // namespace

// Whether an item is in a list depends only on its own row and on the rows of
// these tables that name it (besides the libraries' settings, which every
// member of a library shares): a commit's changed rows in them name the
// items whose place in a list it may have changed.
std::vector<db::RowKey> ListRowKeys() {
  return {{"item", "guid"},
          {"item_ancestor", "item_guid"},
          {"item_tag", "item_guid"},
          {"item_user_play", "item_guid"},
          {"item_media", "item_guid"}};
}

ItemListQuery makeSqlByConn(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                            const model::ItemListReq& req, bool wholeCatalogue, TagLookup lookup) {
  ItemListQuery out{db::Select(tables::Item()), {}};
  db::Select& q = out.select;
  q.Join("Left JOIN item_ancestor ia on item.guid = ia.item_guid")
      .Where("ia.ancestor_guid in (SELECT value FROM json_each(?))", {ToList(libraryGuids)})
      .Join("LEFT JOIN mediadb_config mc on mc.item_guid = ia.ancestor_guid");
  // Which items form the list depends on how each library is shown; a library
  // without settings shows nothing.
  if (wholeCatalogue) {
    q.Where(
        "(mc.category = ? AND mc.view_type = ? AND item.type = ?) OR (mc.category = ? AND mc.view_type != ? AND "
        "item.logic_type = ?) OR (mc.category != ? AND item.parent_guid = '' AND item.logic_type = ?)",
        {T("Others"), I(1), T("Video"), T("Others"), I(1), I(1), T("Others"), I(0)});
    out.foldersFirst = tags.empty();
  } else {
    q.Where(
        "(mc.category = ? AND mc.view_type = ? AND item.type = ?) OR (NOT (mc.category = ? AND mc.view_type = ?) "
        "AND item.logic_type = ?)",
        {T("Others"), I(1), T("Video"), T("Others"), I(1), I(0)});
  }
  for (const auto& tag : tags) AddTagFilter(q, tag, lookup);
  if (!req.Tags.Watched.empty()) AddWatchedFilter(q, req.Tags.Watched, req.UserGuid);
  if (!req.ParentGuid.empty()) q.Where("item.parent_guid = ?", {T(req.ParentGuid)});
  if (!req.Tags.Type.empty()) {
    std::vector<std::string> types;
    for (const auto& t : req.Tags.Type) types.push_back(t.Name());
    q.Where("item.type in (SELECT value FROM json_each(?))", {ToList(types)});
  }
  if (req.ExcludeGroupedVideo > 0) {
    // Videos and folders inside a parent are listed through their parent.
    q.Where("NOT (item.type = ? and item.parent_guid != '')", {T("Video")});
    q.Where("NOT (item.type = ? and item.parent_guid != '')", {T("Directory")});
  }
  if (!req.StartDir.empty()) {
    q.Join("LEFT JOIN item_media im on im.item_guid = item.guid")
        .Where("im.dir = ? or (item.type = ? AND item.dir = ?)", {T(req.StartDir), T("Directory"), T(req.StartDir)});
  }
  return out;
}

// The list's distinct guids in order, unpaged.
OrderedList OrderedGuids(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                         const model::ItemListReq& req, const SqlLimitReq& limit, bool wholeCatalogue) {
  ItemListQuery built = makeSqlByConn(libraryGuids, tags, req, wholeCatalogue);
  OrderedList out{std::move(built.select), {}, [&libraryGuids, &tags, &req, wholeCatalogue] {
                    db::Select q = makeSqlByConn(libraryGuids, tags, req, wholeCatalogue, TagLookup::ByItem).select;
                    q.Columns("DISTINCT item.guid");
                    return q;
                  }};
  std::string text;
  if (built.foldersFirst || !req.StartDir.empty()) {
    out.sort.push_back({std::string(kDirectoryFirst.Text()), "item.type", db::Collation::Binary, false, true});
    text = std::string(kDirectoryFirst.Text()) + ", ";
  }
  if (!limit.OrderText.Empty()) {
    // Kept and sliced like any other list: the guid makes its order total.
    out.sort.clear();
    text += std::string(limit.OrderText.Text()) + ", item.guid ASC";
  } else {
    // The sort names a plain column of item; a qualified one, or anything
    // unusable, counts as not given: newest update first.
    std::optional<db::OrderTerm> term;
    if (limit.SortColumn.find('.') == std::string::npos) {
      term = db::CheckOrder(tables::Item(), limit.SortColumn, limit.SortType);
    }
    if (term) {
      out.sort.push_back({"item." + term->column, "item." + term->bareName,
                          term->bareName == "sort_title" ? db::Collation::NoCase : db::Collation::Binary,
                          textx::AsciiLower(term->direction) != "asc", false});
    } else {
      out.sort.push_back({"item.update_time", "item.update_time", db::Collation::Binary, true, false});
    }
    out.sort.push_back({"item.guid", "item.guid", db::Collation::Binary, false, false});
    text.clear();
    for (const SortTerm& t : out.sort) {
      text += (text.empty() ? "" : ", ") + t.sql + (t.collation == db::Collation::NoCase ? " COLLATE NOCASE" : "") +
              (t.desc ? " DESC" : " ASC");
    }
  }
  out.select.Columns("DISTINCT item.guid").OrderBy(PresetOrder(text));
  return out;
}

db::Select ItemguidListQuery(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                             const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue) {
  db::Select q = OrderedGuids(libraryGuids, tags, req, limit, wholeCatalogue).select;
  if (limit.PageSize > 0) ApplyPage(q, limit.Page, limit.PageSize);
  return q;
}

std::vector<std::string> GetItemguidListByCon(const std::vector<std::string>& libraryGuids,
                                              const std::vector<ItemTag>& tags, const model::ItemListReq& req,
                                              SqlLimitReq limit, bool wholeCatalogue) {
  auto guids = kit::Texts(ItemguidListQuery(libraryGuids, tags, req, limit, wholeCatalogue));
  if (!guids) {
    zlog::Error("read list error : {}", guids.error().Text());
    return {};
  }
  return std::move(*guids);
}

std::int64_t CountItemguidByCon(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                                const model::ItemListReq& req, bool wholeCatalogue) {
  ItemListQuery built = makeSqlByConn(libraryGuids, tags, req, wholeCatalogue);
  // Counted over distinct guids: several media files or links of one item
  // count once, as the list shows it once.
  built.select.Columns("DISTINCT item.guid");
  auto n = kit::Count(built.select);
  if (!n) {
    zlog::Error("count item error :{}", n.error().Text());
    return 0;
  }
  return *n;
}
}  // namespace zelk::storage
