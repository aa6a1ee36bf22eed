#include "internal/storage/item_list.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "infra/textx/textx.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/db/order_compare.h"
#include "internal/storage/db/pool.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_orders.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Value;

constexpr db::Sql kDirectoryFirst = "CASE WHEN item.type = 'Directory' THEN 0 ELSE 1 END";
// Any read of a table: a read transaction's snapshot begins at the first.
constexpr db::Sql kBeginSnapshot = "SELECT count(*) FROM mediadb_config";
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

std::vector<std::string> SplitColumns(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    const auto first = name.find_first_not_of(" \t");
    const auto last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    out.push_back(name.empty() ? std::string("<empty>") : "item." + name);
    start = end + 1;
  }
  return out;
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

namespace {

// Tables a list reads only to filter its items, never to sort them (the lists
// sort by the item's own columns): a commit to them alone moves no member
// from its place in a kept order.
bool OnlyFilterTables(const std::vector<std::string>& tables) {
  return std::all_of(tables.begin(), tables.end(), [](const std::string& t) { return t == "item_user_play"; });
}

}  // namespace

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

namespace {

// A term of a list's sort: a column of the item's own row (or whether the
// item is a folder, from its type), how its text compares, and its
// direction.
struct SortTerm {
  std::string sql;     // as the ORDER BY names it
  std::string column;  // what is read to compare it: "item.<column>"
  db::Collation collation = db::Collation::Binary;
  bool desc = false;
  bool foldersFirst = false;  // 0 for a folder, 1 for anything else
};

// A list's statement, unpaged, and what it sorts by: the guid last, so that
// the order is total (titles that tie keep one order between a whole read and
// a page, and a title can be placed among the others by its keys alone).
struct OrderedList {
  db::Select select;
  std::vector<SortTerm> sort;  // empty for an order given as text
  // The same distinct guids in no order, with tag filters looked up by item:
  // asked which of a few items are members (RestrictToChanged), SQLite
  // starts from those items and reads only their rows. It refers to the
  // arguments OrderedGuids was given: call it only while they live.
  std::function<db::Select()> fewItems;
};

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

// The number of the last commit to the catalogue tables `sql` reads: while it
// stays the same, no commit has changed which rows it selects or their order.
// A progress report, say, commits to the play records alone and moves only
// the lists that filter by them.
std::uint64_t LastChangeRead(const db::Pool& pool, std::string_view sql) {
  return pool.LastChangeOf(tables::ReadBy(sql));
}

// The same, taken before a read whose result is to be kept under it: none
// while a commit to those tables is under way, which the read may or may not
// see (kept under the number, it would be taken for current once done).
std::optional<std::uint64_t> StableChangeRead(const db::Pool& pool, std::string_view sql) {
  return pool.StableChangeOf(tables::ReadBy(sql));
}

std::string OrderKey(const db::Select::Built& built) {
  std::string key = built.sql.Text();
  auto add = [&](const db::Value& v) {
    key += '\x1f';
    key += std::to_string(v.index());
    key += ':';
    if (const auto* i = std::get_if<std::int64_t>(&v))
      key += std::to_string(*i);
    else if (const auto* d = std::get_if<double>(&v))
      key += std::to_string(*d);
    else if (const auto* t = std::get_if<std::string>(&v))
      key += *t;
  };
  for (const auto& arg : built.args) {
    if (const auto* v = std::get_if<db::Value>(&arg)) {
      add(*v);
    } else {
      key += "\x1f[";
      for (const auto& item : std::get<db::List>(arg).items) add(item);
      key += ']';
    }
  }
  return key;
}

// Pages at least this far into a list wait for a whole read of its order
// under way rather than read the rows before them afresh.
constexpr std::int64_t kAwaitOffset = 1000;

// Changed keys past which a list is counted whole again.
constexpr std::size_t kMostChangedKeys = 4096;

// Restricts a list's statement (its tags looked up by item) to the items a
// commit changed, read first: otherwise the planner may walk a filter's items
// (a genre's thousands) or a sort's index to find the few.
void RestrictToChanged(db::Select& list, const std::vector<std::string>& changed) {
  list.DrivenBy("json_each(?) AS changed", {ToList(changed)}).Where("item.guid = changed.value");
}

// The count of `list` in the read under way on `conn`, from the members an
// order of it last read and the items the commits since then changed: those
// members less the changed items among them, plus the changed items that are
// members now. The order must have been read after a mark taken before the
// read under way began (`readMark`), so that every commit its members hold is
// one that read sees. None when no such order of the list is kept, or the
// commits since cannot say which items they changed.
std::optional<std::int64_t> CountFromChanges(Library& library, db::Conn& conn, const OrderedList& ordered,
                                             const std::string& countKey, std::string_view countSql,
                                             std::uint64_t readMark) {
  auto members = library.Orders().MembersOf(countKey, readMark);
  if (!members) return std::nullopt;
  auto changed = library.Pool().KeysChangedSince(members->mark, tables::ReadBy(countSql), kMostChangedKeys);
  if (!changed) return std::nullopt;
  std::int64_t n = static_cast<std::int64_t>(members->guids->size()) - members->guids->CountOf(*changed);
  if (changed->empty()) return n;
  db::Select list = ordered.fewItems();
  RestrictToChanged(list, *changed);
  auto count = list.BuildCount();
  if (!count) return std::nullopt;
  auto now = conn.QueryRow(count->sql, count->args);
  if (!now) {
    zlog::Error("count item error :{}", now.error().Text());
    return std::nullopt;
  }
  return n + db::AsInt(now->front());
}

// The sort keys of titles, by guid, as a list's terms read them.
using SortKeys = std::unordered_map<std::string, std::vector<Value>>;

std::optional<SortKeys> ReadSortKeys(db::Conn& conn, const std::vector<SortTerm>& sort,
                                     const std::vector<std::string>& guids) {
  std::vector<std::string> columns{"item.guid"};
  for (const SortTerm& t : sort) columns.push_back(t.column);
  db::Select q(tables::Item());
  q.Columns(std::move(columns)).Where("item.guid in (SELECT value FROM json_each(?))", {ToList(guids)});
  auto built = q.Build();
  if (!built) {
    zlog::Error("build list sort keys error : {}", built.error().Text());
    return std::nullopt;
  }
  auto rows = conn.Query(built->sql, built->args);
  if (!rows) {
    zlog::Error("read list sort keys error : {}", rows.error().Text());
    return std::nullopt;
  }
  SortKeys out;
  for (auto& row : rows->rows) {
    std::string guid = db::AsText(row.front());
    row.erase(row.begin());
    for (std::size_t i = 0; i < sort.size(); ++i) {
      if (sort[i].foldersFirst) row[i] = Value(std::int64_t{row[i] == Value(itemtype::Directory.Name()) ? 0 : 1});
    }
    out.emplace(std::move(guid), std::move(row));
  }
  return out;
}

// Below, at or above zero as keys `a` come before, with or after keys `b`
// in the list: the comparison its statement's ORDER BY makes.
int CompareSortKeys(const std::vector<SortTerm>& sort, const std::vector<Value>& a, const std::vector<Value>& b) {
  for (std::size_t i = 0; i < sort.size(); ++i) {
    const int r = db::CompareAsOrdered(a[i], b[i], sort[i].collation);
    if (r != 0) return sort[i].desc ? -r : r;
  }
  return 0;
}

// Where each of `joining` (with their keys) goes in `base`, an order of the
// list whose members' keys are unchanged since it was read: how many members
// come before it. The members' keys are read as the search needs them, one
// statement a step for every title at once, so placing k titles costs about
// k times log2 of the list's length in looked-up rows. None when a member's
// row cannot be read.
std::optional<std::vector<std::size_t>> PlaceAmong(db::Conn& conn, const std::vector<SortTerm>& sort,
                                                   const ListOrders::Kept& base,
                                                   const std::vector<std::string>& joining, const SortKeys& keys) {
  const std::size_t k = joining.size();
  std::vector<std::size_t> lo(k, 0), hi(k, base.size());
  for (;;) {
    std::vector<std::size_t> mids;
    for (std::size_t j = 0; j < k; ++j) {
      if (lo[j] < hi[j]) mids.push_back(lo[j] + (hi[j] - lo[j]) / 2);
    }
    if (mids.empty()) return lo;
    std::sort(mids.begin(), mids.end());
    mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
    const std::vector<std::string> members = base.GuidsAt(mids);
    auto memberKeys = ReadSortKeys(conn, sort, members);
    if (!memberKeys) return std::nullopt;
    for (std::size_t j = 0; j < k; ++j) {
      if (lo[j] >= hi[j]) continue;
      const std::size_t mid = lo[j] + (hi[j] - lo[j]) / 2;
      const std::size_t at = static_cast<std::size_t>(std::lower_bound(mids.begin(), mids.end(), mid) - mids.begin());
      auto member = memberKeys->find(members[at]);
      if (member == memberKeys->end()) return std::nullopt;
      if (CompareSortKeys(sort, member->second, keys.at(joining[j])) < 0) {
        lo[j] = mid + 1;
      } else {
        hi[j] = mid;
      }
    }
  }
}

// The kept order of a list (`list`, its statement unpaged, sorting by
// `sort`), read at an older version (or while a commit was under way),
// brought up to the current one from the items the commits since its mark
// changed: those that left are taken out (the rest keep their relative order,
// as their rows are unchanged), a member that only a player's progress or
// mark touched keeps its place (no list sorts by play state), and every other
// changed item that is a member now (one that joined, or whose sort keys may
// have changed) is placed by its keys, by the comparison the statement's
// ORDER BY makes. Null (the list is read as without a kept order) when more
// than ListOrders::kMostPlaced items are to be placed: reading the order
// whole is then about as cheap.
//
// As a whole read does, it takes the list's version before its read and
// keeps the order under it only when no commit to the list's tables was open
// then and none entered before the read began; the commits since the kept
// order's mark are asked once the read has begun, so every commit it sees is
// among them.
//
// A request for a page brings the order up to date on its own path only
// while placing the items costs less than reading its page afresh (as the
// last placing and the last fresh page were measured): otherwise the placing
// is left to the worker pool (PlaceLater), and the request reads its page
// afresh.
struct Patched {
  ListOrders::Order order;  // null when not brought up to date
  // Only a commit under way or entering kept it from it: the next request
  // may, and reading the order whole now would be wasted.
  bool retry = false;
  bool placeLater = false;  // its placing is left to the worker pool
  static Patched Retry() { return {nullptr, true, false}; }
  static Patched LeftToPlace() { return {nullptr, false, true}; }
};
// Who brings an order up to date: a request for a page (`rows` into the
// list: its offset and size; 0 for the whole list), or the worker pool.
struct Patcher {
  bool request = false;
  std::size_t rows = 0;
};
Patched PatchedOrder(Library& library, const OrderedList& list, const std::string& key, std::string_view sql,
                     Patcher by) {
  const std::vector<SortTerm>& sort = list.sort;
  ListOrders& orders = library.Orders();
  auto stale = orders.StaleOf(key);
  if (!stale) return {};
  db::Pool& pool = library.Pool();
  const std::optional<std::uint64_t> changes = StableChangeRead(pool, sql);
  if (!changes) return Patched::Retry();
  const std::uint64_t readMark = pool.ChangeMark();
  auto tx = db::Tx::Begin(pool, db::TxMode::Deferred);
  if (!tx) return {};
  // The snapshot begins at the first read of a table.
  if (!tx->conn().QueryRow(kBeginSnapshot)) return {};
  if (LastChangeRead(pool, sql) != *changes) return Patched::Retry();
  std::vector<std::string> tablesChanged;
  auto changed = pool.KeysChangedSince(stale->mark, tables::ReadBy(sql), kMostChangedKeys, &tablesChanged);
  if (!changed) return {};
  std::vector<std::string> left;     // members that left or are placed again
  std::vector<std::string> joining;  // members now, to be placed
  if (!changed->empty()) {
    db::Select asked = list.fewItems();
    RestrictToChanged(asked, *changed);
    auto built = asked.Build();
    if (!built) return {};
    auto now = kit::Texts(tx->conn(), built->sql, built->args);
    if (!now) {
      zlog::Error("read changed items of a list error : {}", now.error().Text());
      return {};
    }
    const std::unordered_set<std::string> members(now->begin(), now->end());
    const bool inPlace = OnlyFilterTables(tablesChanged);
    std::unordered_set<std::string_view> seen;
    for (const std::string& guid : *changed) {
      if (!seen.insert(guid).second) continue;
      const bool was = stale->guids->Holds(guid);
      const bool is = members.contains(guid);
      if (was && is && inPlace) continue;
      if (was) left.push_back(guid);
      if (is) joining.push_back(guid);
    }
  }
  if (joining.size() > ListOrders::kMostPlaced || (!joining.empty() && sort.empty())) return {};
  if (by.request && !joining.empty() &&
      orders.PlacingDearerThanPage(key, joining.size(), by.rows > 0 ? by.rows : stale->guids->size())) {
    return Patched::LeftToPlace();
  }
  ListOrders::Order order = left.empty() ? stale->guids : stale->guids->Without(left);
  if (!joining.empty()) {
    const auto began = std::chrono::steady_clock::now();
    auto keys = ReadSortKeys(tx->conn(), sort, joining);
    if (!keys || keys->size() != joining.size()) return {};
    std::sort(joining.begin(), joining.end(), [&](const std::string& a, const std::string& b) {
      return CompareSortKeys(sort, keys->at(a), keys->at(b)) < 0;
    });
    auto at = PlaceAmong(tx->conn(), sort, *order, joining, *keys);
    if (!at) return {};
    order = order->With(joining, *at);
    orders.NotePlacing(key, std::chrono::steady_clock::now() - began, joining.size());
  }
  // Another request's may be kept meanwhile: this one is as true.
  orders.KeepPatched(key, stale->guids, order, *changes, readMark, joining.size(), by.request);
  return {std::move(order), false, false};
}

// A caller's turn to bring `key`'s stale order up to date, ended when it
// goes.
class TurnToPatch {
 public:
  TurnToPatch(ListOrders& orders, const std::string& key) : orders_(orders), key_(key), turn_(orders.BeginPatch(key)) {}
  ~TurnToPatch() {
    if (turn_ == ListOrders::PatchTurn::kMine) orders_.EndPatch(key_);
  }
  TurnToPatch(const TurnToPatch&) = delete;
  TurnToPatch& operator=(const TurnToPatch&) = delete;
  ListOrders::PatchTurn Turn() const { return turn_; }

 private:
  ListOrders& orders_;
  const std::string& key_;
  const ListOrders::PatchTurn turn_;
};

// Brings `key`'s stale order up to date on the worker pool, for a request
// that read its page afresh rather than wait for the placing: the list is
// built again from copies of the request's arguments, which the job owns.
void PlaceLater(Library* library, const std::string& key, std::vector<std::string> libraryGuids,
                std::vector<ItemTag> tags, model::ItemListReq req, SqlLimitReq limit, bool wholeCatalogue) {
  library->Orders().PlaceLater(key, [library, key, libraryGuids = std::move(libraryGuids), tags = std::move(tags),
                                     req = std::move(req), limit = std::move(limit), wholeCatalogue] {
    const OrderedList list = OrderedGuids(libraryGuids, tags, req, limit, wholeCatalogue);
    auto built = list.select.Build();
    if (!built) return;
    ListOrders& orders = library->Orders();
    const TurnToPatch turn(orders, key);
    if (turn.Turn() != ListOrders::PatchTurn::kMine) return;
    // Brought up to date meanwhile by a request that placed on its path.
    const auto stale = orders.StaleOf(key);
    if (!stale || stale->changes == LastChangeRead(library->Pool(), built->sql.Text())) return;
    (void)PatchedOrder(*library, list, key, built->sql.Text(), {.request = false, .rows = 0});
  });
}

// A page of an ordered list at its offset and the list's length, read in one
// transaction so that they agree; what a fresh read of the page answers.
ItemguidPage ReadItemguidPage(Library& library, const OrderedList& list, const SqlLimitReq& limit) {
  db::Pool& pool = library.Pool();
  db::Select ordered = list.select;
  auto count = ordered.BuildCount();
  if (limit.PageSize > 0) ApplyPage(ordered, limit.Page, limit.PageSize);
  auto built = ordered.Build();
  if (!count || !built) {
    zlog::Error("build list page error : {}", (count ? built.error() : count.error()).Text());
    return {};
  }
  // Taken before the read: a commit during it makes a kept count stale.
  const std::string countKey = OrderKey(*count);
  const std::optional<std::uint64_t> countChanges = StableChangeRead(pool, count->sql.Text());
  const std::uint64_t readMark = pool.ChangeMark();
  const ListOrders::TestHooks& hooks = library.Orders().Hooks();
  ListOrders::Run(hooks.pageNumberTaken);
  auto tx = db::Tx::Begin(pool, db::TxMode::Deferred);
  if (!tx) {
    zlog::Error("begin list page read error : {}", tx.error().Text());
    return {};
  }
  auto guids = kit::Texts(tx->conn(), built->sql, built->args);
  if (!guids) {
    zlog::Error("read list page error : {}", guids.error().Text());
    return {};
  }
  ItemguidPage page{.Guids = std::move(*guids), .Total = 0};
  // A short first page holds the whole list.
  const auto got = static_cast<std::int64_t>(page.Guids.size());
  if (limit.PageSize <= 0 || (limit.Page <= 1 && got < limit.PageSize)) {
    page.Total = got;
    return page;
  }
  // The read's snapshot began at its first step, after the version was
  // taken: a commit that entered in between may be in the page. A count kept
  // under the version is this read's only while the version has not moved;
  // otherwise, as while a commit to the list's tables is under way, the count
  // is read and not kept.
  const bool current = countChanges && LastChangeRead(pool, count->sql.Text()) == *countChanges;
  ListOrders::Run(hooks.pageReadChecked);
  auto kept = current ? library.Orders().CountOf(countKey, *countChanges)
                      : std::variant<std::int64_t, ListOrders::CountTurn>(ListOrders::CountTurn());
  if (const auto* n = std::get_if<std::int64_t>(&kept)) {
    page.Total = *n;
    return page;
  }
  auto& turn = std::get<ListOrders::CountTurn>(kept);
  // Asked once the read has begun: every commit it sees is in the log by now.
  if (auto n = CountFromChanges(library, tx->conn(), list, countKey, count->sql.Text(), readMark)) {
    page.Total = *n;
    library.Orders().NoteCountFromChanges();
    turn.Keep(page.Total);
    return page;
  }
  auto total = tx->conn().QueryRow(count->sql, count->args);
  if (!total) {
    zlog::Error("count item error :{}", total.error().Text());
    return {};
  }
  page.Total = db::AsInt(total->front());
  turn.Keep(page.Total);
  return page;
}

// Reads the whole order of a list on the worker pool, for ListOrders to keep.
ListOrders::Reader WholeOrderReader(Library* library, db::Select::Built whole, std::string countKey,
                                    db::Statement countSql) {
  return [library, whole = std::move(whole), countKey = std::move(countKey),
          countSql = std::move(countSql)]() -> std::optional<ListOrders::Read> {
    // Taken before the read: a commit during it makes the order stale. Read
    // while a commit is under way, the order serves only as the list's
    // members for counts brought up to date from the commits since.
    ListOrders::Read read{
        .changes = StableChangeRead(library->Pool(), whole.sql.Text()).value_or(ListOrders::kNotCurrent),
        .mark = library->Pool().ChangeMark(),
        .countKey = countKey,
        .guids = {}};
    const std::optional<std::uint64_t> countChanges = StableChangeRead(library->Pool(), countSql.Text());
    ListOrders::Run(library->Orders().Hooks().orderNumberTaken);
    auto lease = library->Pool().Acquire();
    if (!lease) return std::nullopt;
    auto guids = kit::Texts(**lease, whole.sql, whole.args);
    if (!guids) {
      zlog::Error("read whole list order error : {}", guids.error().Text());
      return std::nullopt;
    }
    // A commit that entered between the version and the read's first step
    // may be in the order: kept under that version, it would answer a reader
    // whose snapshot began before the commit.
    if (read.changes != ListOrders::kNotCurrent && LastChangeRead(library->Pool(), whole.sql.Text()) != read.changes) {
      read.changes = ListOrders::kNotCurrent;
    }
    // The order's length is the list's count, for the pages of its other sorts.
    if (countChanges && LastChangeRead(library->Pool(), countSql.Text()) == *countChanges) {
      library->Orders().KeepCount(countKey, *countChanges, static_cast<std::int64_t>(guids->size()));
    }
    read.guids = std::move(*guids);
    return read;
  };
}

}  // namespace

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

ItemguidPage GetItemguidPageByCon(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                                  const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue) {
  OrderedList list = OrderedGuids(libraryGuids, tags, req, limit, wholeCatalogue);
  const db::Select& ordered = list.select;
  auto built = ordered.Build();
  if (!built) {
    zlog::Error("build list error : {}", built.error().Text());
    return {};
  }
  const std::string key = OrderKey(*built);
  Library* library = CurrentLibrary();
  if (library == nullptr) {
    zlog::Error("read list page error : {}", NotOpenError().Text());
    return {};
  }
  auto slice = [&](const ListOrders::Order& order) {
    ItemguidPage page{.Guids = {}, .Total = static_cast<std::int64_t>(order->size())};
    const std::size_t n = order->size();
    std::size_t from = 0, to = n;
    if (limit.PageSize > 0) {
      const auto size = static_cast<std::uint64_t>(limit.PageSize);
      const auto skipped = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.Page, 1) - 1);
      from = skipped > n / size ? n : static_cast<std::size_t>(skipped * size);
      to = from + static_cast<std::size_t>(std::min<std::uint64_t>(size, n - from));
    }
    page.Guids = order->Guids(from, to);
    return page;
  };
  const std::uint64_t changes = LastChangeRead(library->Pool(), built->sql.Text());
  if (auto order = library->Orders().Find(key, changes)) return slice(order);
  // A page far into the list costs every row before it to read afresh.
  const std::int64_t offset =
      limit.PageSize > 0 && limit.Page > 1
          ? (std::min<std::int64_t>(limit.Page, INT64_MAX / limit.PageSize) - 1) * limit.PageSize
          : 0;
  ListOrders& orders = library->Orders();
  const bool deep = offset >= kAwaitOffset;
  // How far into the list the page reads afresh.
  const std::size_t rows =
      limit.PageSize > 0
          ? static_cast<std::size_t>(std::min<std::int64_t>(offset, INT64_MAX - limit.PageSize) + limit.PageSize)
          : 0;
  bool retryPatch = false;
  bool placeLater = false;
  {
    const TurnToPatch turn(orders, key);
    switch (turn.Turn()) {
      case ListOrders::PatchTurn::kMine: {
        // Brought up to date by the caller whose turn just ended.
        if (auto order = orders.Find(key, changes)) return slice(order);
        Patched patched = PatchedOrder(*library, list, key, built->sql.Text(), {.request = true, .rows = rows});
        if (patched.order) return slice(patched.order);
        retryPatch = patched.retry || patched.placeLater;
        placeLater = patched.placeLater;
        break;
      }
      case ListOrders::PatchTurn::kOthers:
        // Another request (or the worker pool) is bringing the order up to
        // date for the requests after this one: a deep page waits for it, a
        // shallow one is read afresh meanwhile, and neither reads the order
        // whole.
        retryPatch = true;
        if (deep) {
          if (auto order = orders.AwaitPatch(key, changes, ListOrders::kAwaitRead)) return slice(order);
        }
        break;
      case ListOrders::PatchTurn::kNothingKept:
        break;
    }
  }
  // Once this request's turn ended, so that the job can take it.
  if (placeLater) PlaceLater(library, key, libraryGuids, tags, req, limit, wholeCatalogue);
  auto count = ordered.BuildCount();
  if (!count) {
    zlog::Error("build list count error : {}", count.error().Text());
    return {};
  }
  // The whole order is read off this request's path: it costs a large
  // library's every title, where the page alone costs its offset. A list
  // asked once is not read whole: among many lists, it would push out one
  // asked often. Nor is one whose kept order a commit under way kept from
  // being brought up to date: the next request will.
  if (!retryPatch && orders.AskedAgain(key)) {
    orders.ReadLater(key, WholeOrderReader(library, *built, OrderKey(*count), count->sql));
  }
  // While the whole order is being read, a deep page waits for it a little
  // instead.
  if (deep) {
    if (auto order = orders.AwaitRead(key, changes, ListOrders::kAwaitRead)) return slice(order);
  }
  const auto started = std::chrono::steady_clock::now();
  ItemguidPage page = ReadItemguidPage(*library, list, limit);
  // What a page costs afresh, against which a whole read is waited for (a
  // deep one) and placing is done on the request's path.
  if (rows > 0) orders.NotePageRead(key, std::chrono::steady_clock::now() - started, deep, rows);
  return page;
}

std::string ItemguidOrderKey(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                             const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue) {
  auto built = OrderedGuids(libraryGuids, tags, req, limit, wholeCatalogue).select.Build();
  return built ? OrderKey(*built) : std::string();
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

db::Select getSqlByReq(const ItemFilterReq& req) {
  db::Select q(tables::Item());
  q.Columns("item.*");
  if (!req.Columns.empty()) q.Columns(SplitColumns(req.Columns));
  if (!req.AncestorGuids.empty()) {
    q.Join("Left JOIN item_ancestor ia on item.guid = ia.item_guid")
        .Where("ia.ancestor_guid in (SELECT value FROM json_each(?))", {ToList(req.AncestorGuids)});
  }
  if (!req.ImdbId.empty()) q.Where("item.imdb_id = ?", {T(req.ImdbId)});
  if (!req.Types.empty()) {
    std::vector<std::string> types;
    for (const auto& t : req.Types) types.push_back(t.Name());
    q.Where("item.type in (SELECT value FROM json_each(?))", {ToList(types)});
  }
  if (req.TmdbId > 0) q.Where("item.tmdb_id = ?", {I(req.TmdbId)});
  if (!req.ZelkId.empty()) q.Where("item.zelk_id = ?", {T(req.ZelkId)});
  return q;
}

std::vector<Item> GetItemByReq(const ItemFilterReq& req, const SqlLimitReq* limit) {
  db::Select q = getSqlByReq(req);
  // The stored order, stated: paging stays stable while rows are added.
  q.OrderBy("item.rowid");
  if (limit && limit->PageSize > 0) ApplyPage(q, limit->Page, limit->PageSize);
  return kit::List(ItemMapping(), q, "select item By req erro : {}");
}

std::int64_t CountItemByReq(const ItemFilterReq& req) {
  auto n = kit::Count(getSqlByReq(req));
  if (!n) {
    zlog::Error("count item error : {}", n.error().Text());
    return 0;
  }
  return *n;
}

}  // namespace zelk::storage
