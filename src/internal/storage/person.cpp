/*
 * Reads and writes people and their credits on items, and counts the titles a person appears in.
 * Reads build a db::Select, run it through the kit helpers and turn rows into records through
 * column mappings; writes run under the kit's lock, batches in a transaction. Most list reads and
 * counts return plain values, so their callers cannot tell a failed read from an empty one,
 * whereas CountItemPersonExcludeItemGuid and the writes hand the error back. Title queries fold an
 * item into its parent when it has one, and the list and its count must fold alike for totals to
 * fit the pages.
 */
#include "internal/storage/person.h"

#include <algorithm>
#include <mutex>

#include "infra/zlog/zlog.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Col;

// Describes the rows of a join of item_person and person, with the credit's columns first and the
// person's after. Column names here must match the names the credit queries select. `columns` is a
// static declared before the mapping built from it, so it is constructed earlier and destroyed
// later.
const db::Mapping<ItemPersonExpand>& ExpandMapping() {
  static const db::TableDef columns = [] {
    db::TableDef d;
    d.name = "item_person_expand";
    d.columns = {db::Text("item_guid"),    db::Text("person_guid"), db::Text("role"),
                 db::Text("job"),          db::Int("order"),        db::Text("department"),
                 db::Text("zelk_id"),      db::Text("imdb_id"),     db::Int("tmdb_id"),
                 db::Text("lan"),          db::Text("name"),        db::Text("original_name"),
                 db::Text("also_know_as"), db::Text("biography"),   db::Text("know_for_department"),
                 db::Text("profile_path"), db::Int("gender")};
    d.first = db::FirstOrder::None;
    return d;
  }();
  static const db::Mapping<ItemPersonExpand> m(
      columns, {Col("item_guid", &ItemPersonExpand::ItemGuid), Col("person_guid", &ItemPersonExpand::PersonGuid),
                Col("role", &ItemPersonExpand::Role), Col("job", &ItemPersonExpand::Job),
                Col("order", &ItemPersonExpand::Order), Col("department", &ItemPersonExpand::Department),
                Col("zelk_id", &ItemPersonExpand::ZelkId), Col("imdb_id", &ItemPersonExpand::ImdbId),
                Col("tmdb_id", &ItemPersonExpand::TmdbId), Col("lan", &ItemPersonExpand::Lan),
                Col("name", &ItemPersonExpand::Name), Col("original_name", &ItemPersonExpand::OriginalName),
                Col("also_know_as", &ItemPersonExpand::AlsoKnowAs), Col("biography", &ItemPersonExpand::Biography),
                Col("know_for_department", &ItemPersonExpand::KnownForDepartment),
                Col("profile_path", &ItemPersonExpand::ProfilePath), Col("gender", &ItemPersonExpand::Gender)});
  return m;
}

// Titles of a person in libraries: a season counts as its series, a video in
// a folder as its folder.
db::Select PersonItemQuery(const std::vector<std::string>& libraryGuids, const std::string& personGuid,
                           const std::vector<std::string>& jobs) {
  // The conditions on ia and ip reject the NULLs of an unmatched left join, so both joins act as
  // inner ones. An item comes back once per matching ancestor and credit, for instance twice for a
  // person with two jobs on it, so callers need DISTINCT.
  db::Select q(tables::Item());
  q.Join("Left JOIN item_ancestor ia on item.guid = ia.item_guid")
      .Join("Left JOIN item_person ip on item.guid = ip.item_guid")
      .Where("ia.ancestor_guid IN (SELECT value FROM json_each(?))", {ToList(libraryGuids)})
      .Where("item.type IN (SELECT value FROM json_each(?))", {ToList({"Movie", "TV", "Season", "Video"})})
      .Where("ip.person_guid = ?", {db::Value(personGuid)});
  // An empty job list means any job; the filter has to be left out then, because IN over an empty
  // set matches nothing.
  if (!jobs.empty()) q.Where("ip.job IN (SELECT value FROM json_each(?))", {ToList(jobs)});
  return q;
}

// Credits of one item with the person beside them. The left join keeps a credit whose person row
// does not exist, with NULL in the p columns.
db::Select CreditQuery(const std::string& itemGuid) {
  db::Select q(tables::ItemPerson());
  q.Join("Left JOIN person p on p.guid = item_person.person_guid").Where("item_guid = ?", {db::Value(itemGuid)});
  return q;
}

}  // namespace

// Serves both directions: the inserts write these columns and the reads fill these fields, so a
// new column has to be added here to be stored or loaded.
const db::Mapping<Person>& PersonMapping() {
  static const db::Mapping<Person> m(
      tables::Person(), {Col("guid", &Person::Guid), Col("zelk_id", &Person::ZelkId), Col("imdb_id", &Person::ImdbId),
                         Col("tmdb_id", &Person::TmdbId), Col("lan", &Person::Lan), Col("pinyin", &Person::Pinyin),
                         Col("name", &Person::Name), Col("original_name", &Person::OriginalName),
                         Col("also_know_as", &Person::AlsoKnowAs), Col("biography", &Person::Biography),
                         Col("know_for_department", &Person::KnowForDepartment), Col("images", &Person::Images),
                         Col("profile_path", &Person::ProfilePath), Col("gender", &Person::Gender),
                         Col("create_time", &Person::CreateTime), Col("update_time", &Person::UpdateTime)});
  return m;
}

const db::Mapping<ItemPerson>& ItemPersonMapping() {
  static const db::Mapping<ItemPerson> m(
      tables::ItemPerson(), {Col("item_guid", &ItemPerson::ItemGuid), Col("person_guid", &ItemPerson::PersonGuid),
                             Col("role", &ItemPerson::Role), Col("job", &ItemPerson::Job),
                             Col("order", &ItemPerson::Order), Col("department", &ItemPerson::Department)});
  return m;
}

// Fills just the four columns named, so the result is no base for writing a whole person back.
// OrderByFirst settles which row wins when several match.
std::optional<Person> GetPersonByZelkIdAndLan(const std::string& zelkId, const std::string& lan) {
  db::Select q(tables::Person());
  q.Columns("guid,zelk_id,lan,name").Where("zelk_id = ? and lan = ?", {db::Value(zelkId), db::Value(lan)});
  return kit::First(PersonMapping(), std::move(q.OrderByFirst()));
}

// The language is part of the key, since one tmdb id can stand in several rows, one per language.
// Unlike the lookup by zelk id, this names no columns and so does not narrow the record.
std::optional<Person> GetPersonByTmdbId(std::int64_t tmdbId, const std::string& lan) {
  db::Select q(tables::Person());
  q.Where("tmdb_id = ? and lan = ?", {db::Value(tmdbId), db::Value(lan)});
  return kit::First(PersonMapping(), std::move(q.OrderByFirst()));
}

std::optional<Person> GetPersonDetail(const std::string& guid) {
  db::Select q(tables::Person());
  q.Where("guid = ?", {db::Value(guid)});
  return kit::First(PersonMapping(), std::move(q.OrderByFirst()));
}

std::optional<Person> GetPersonByGuid(const std::string& guid) {
  return GetPersonDetail(guid);
}

// Rows come in no promised order and not by position in `guids`: an unknown guid gives no row, a
// repeated one gives a single row. Of `limit` the column list alone is used; its page and order
// are ignored.
std::vector<Person> GetPersonByGuidList(const std::vector<std::string>& guids, const SqlLimitReq* limit) {
  db::Select q(tables::Person());
  q.Where("guid IN (SELECT value FROM json_each(?))", {ToList(guids)});
  if (limit && !limit->Columns.empty()) q.Columns(limit->Columns);
  return kit::List(PersonMapping(), q, "select person list error : {}");
}

// Can return more rows than ids, because a zelk id may have one row per language. As in
// GetPersonByGuidList, only the columns of `limit` count.
std::vector<Person> GetPersonByZelkIdList(const std::vector<std::string>& zelkIds, const SqlLimitReq* limit) {
  db::Select q(tables::Person());
  q.Where("zelk_id IN (SELECT value FROM json_each(?))", {ToList(zelkIds)});
  if (limit && !limit->Columns.empty()) q.Columns(limit->Columns);
  return kit::List(PersonMapping(), q, "select person list error : {}");
}

std::vector<std::string> GetPersonZelkIdListOrderByTitle(const std::vector<std::string>& zelkIds,
                                                         const std::string& sortColumn, const std::string& sortType) {
  db::Select q(tables::Person());
  q.Columns("DISTINCT zelk_id").Where("zelk_id IN (SELECT value FROM json_each(?))", {ToList(zelkIds)});
  // A direction that is not asc/desc counts as empty: ascending.
  const std::string lowered = [&] {
    std::string s = sortType;
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 give where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  // The lowered copy serves the test alone. "DESC" passes and goes on as "DESC", while "down"
  // becomes the empty string.
  const std::string direction = lowered == "asc" || lowered == "desc" ? sortType : std::string();
  // The column name cannot be bound as a parameter, so it goes through CheckOrder; when that
  // yields no term, the ids are returned unsorted.
  if (auto term = db::CheckOrder(tables::Person(), sortColumn, direction)) q.OrderBy(*term);
  return kit::OrLog(kit::Texts(q), "select zelk id error : {}");
}

// DISTINCT because a person holding two jobs on the item has two credit rows.
std::vector<std::string> GetPersonGuidListByItemGuid(const std::string& itemGuid) {
  db::Select q(tables::ItemPerson());
  q.Columns("DISTINCT person_guid").Where("item_guid = ?", {db::Value(itemGuid)});
  return kit::OrLog(kit::Texts(q), "select person guid list by item guid error : {}");
}

std::vector<ItemPerson> GetItemPersonListByItemGuidList(const std::vector<std::string>& itemGuids) {
  db::Select q(tables::ItemPerson());
  q.Where("item_guid IN (SELECT value FROM json_each(?))", {ToList(itemGuids)});
  return kit::List(ItemPersonMapping(), q, "select item person list error : {}");
}

// Counts credit rows on other items, not the items: two jobs on one other item make 2. Zero means
// no credit elsewhere, so a failure is returned as an error and cannot be mistaken for that.
Expected<std::int64_t> CountItemPersonExcludeItemGuid(const std::string& excludeItemGuid,
                                                      const std::string& personGuid) {
  db::Select q(tables::ItemPerson());
  q.Where("person_guid = ? and item_guid != ?", {db::Value(personGuid), db::Value(excludeItemGuid)});
  auto n = kit::Count(q);
  if (!n) zlog::Error("count item guid error : {}", n.error().Text());
  return n;
}

std::vector<ItemPersonExpand> GetPersonByItemGuid(const std::string& itemGuid, const SqlLimitReq& limit) {
  // "order" is an SQL keyword and has to stay quoted in the column list and the sort.
  db::Select q = CreditQuery(itemGuid);
  // Named columns: the person's guid and times would shadow the credit's.
  q.Columns(
       "item_person.item_guid, item_person.person_guid, item_person.role, item_person.job, item_person.\"order\", "
       "item_person.department, p.zelk_id, p.imdb_id, p.tmdb_id, p.lan, p.name, p.original_name, p.also_know_as, "
       "p.biography, p.know_for_department, p.profile_path, p.gender")
      .OrderBy("item_person.\"order\" ASC");
  ApplyPage(q, limit.Page, limit.PageSize);
  return kit::List(ExpandMapping(), q, "select item person error : {}");
}

namespace {

// The credits of the items with `columns` read, grouped by item and in
// credit order, at most `perItem` an item.
std::vector<ItemPersonExpand> CreditsOfItems(const std::vector<std::string>& itemGuids, std::int64_t perItem,
                                             db::Sql columns) {
  // Besides sparing a query, this guarantees perItem >= 1 below, so the first credit of each item
  // is kept and the grouping loop can rely on it.
  if (itemGuids.empty() || perItem <= 0) return {};
  // The item_guid index gives each item's credits in insertion order
  // without a sort; credit order within an item is made here, which spares
  // the database sorting whole rows. `columns` include the order.
  db::Select q(tables::ItemPerson());
  q.Join("Left JOIN person p on p.guid = item_person.person_guid")
      .Where("item_guid IN (SELECT value FROM json_each(?))", {ToList(itemGuids)})
      .Columns(columns)
      .OrderBy("item_person.item_guid, item_person.rowid");
  auto rows = kit::List(ExpandMapping(), q, "select item person error : {}");
  // Has to be a stable sort: credits with an equal Order keep the rowid sequence the query gave
  // them. Both keys are read from the rows, so `columns` must include item_guid as well as the
  // order.
  StableOrder(rows, [](const ItemPersonExpand& a, const ItemPersonExpand& b) {
    if (a.ItemGuid != b.ItemGuid) return a.ItemGuid < b.ItemGuid;
    return a.Order < b.Order;
  });
  // Each item's list ends where a page of its credits would; the credits
  // kept close up in place (nothing moves while none is dropped).
  std::size_t kept = 0;
  std::int64_t taken = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Compares with the last kept row, not with rows[i - 1], which may already have been moved
    // from. With perItem 2 and items A A A B, `taken` runs 1, 2, 3, 1: the third A is dropped and
    // B moves from index 3 to 2, leaving kept at 3.
    taken = kept > 0 && rows[kept - 1].ItemGuid == rows[i].ItemGuid ? taken + 1 : 1;
    if (taken > perItem) continue;
    // Skips moving a row onto itself, which could empty its strings.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

}  // namespace

// One query for many items instead of one GetPersonByItemGuid per item. The result is a flat list
// sorted by item guid, not in the order of the argument, so callers split it on ItemGuid. The
// column list repeats the one in GetPersonByItemGuid and has to change with it.
std::vector<ItemPersonExpand> GetPersonByItemGuids(const std::vector<std::string>& itemGuids, std::int64_t perItem) {
  return CreditsOfItems(
      itemGuids, perItem,
      "item_person.item_guid, item_person.person_guid, item_person.role, item_person.job, item_person.\"order\", "
      "item_person.department, p.zelk_id, p.imdb_id, p.tmdb_id, p.lan, p.name, p.original_name, p.also_know_as, "
      "p.biography, p.know_for_department, p.profile_path, p.gender");
}

// The lighter variant: of the person's columns just the name is read, so long texts such as the
// biography are not fetched.
std::vector<ItemPersonExpand> GetPersonNamesByItemGuids(const std::vector<std::string>& itemGuids,
                                                        std::int64_t perItem) {
  return CreditsOfItems(
      itemGuids, perItem,
      "item_person.item_guid, item_person.person_guid, item_person.role, item_person.job, item_person.\"order\", "
      "p.name");
}

// Counts people, whereas GetPersonByItemGuid lists credits: someone with two jobs on the item is
// two rows there and one here.
std::int64_t CountPersonByItemGuid(const std::string& itemGuid) {
  db::Select q = CreditQuery(itemGuid);
  q.Columns("count(DISTINCT person_guid)");
  return kit::OrLog(kit::Scalar(q), "count person by item guid error : {}");
}

std::vector<std::string> GetPersonItemguidListByCon(const std::vector<std::string>& libraryGuids,
                                                    const std::string& personGuid, const std::vector<std::string>& jobs,
                                                    SqlLimitReq* limit) {
  db::Select q = PersonItemQuery(libraryGuids, personGuid, jobs);
  // A season with parent_guid "tv1" yields "tv1"; a film whose parent_guid is empty or NULL yields
  // its own guid. DISTINCT then merges a series credited both directly and through its seasons.
  q.Columns("DISTINCT COALESCE(NULLIF(item.parent_guid, ''), item.guid)");
  // Without a limit the whole list is returned, in no set order.
  if (limit) {
    // The order names a column of item; the record's text is the server's own
    // or a checked client column.
    std::string order = limit->GetOrderString(tables::Item(), "item");
    // The joined tables may share column names with item, so a bare name could be ambiguous:
    // "create_time DESC" becomes "item.create_time DESC".
    if (!order.starts_with("item.")) order = "item." + order;
    q.OrderBy(PresetOrder(std::move(order)));
    ApplyPage(q, limit->Page, limit->PageSize);
  }
  return kit::OrLog(kit::Texts(q), "select person item list error : {}");
}

std::int64_t CountPersonItemguidByCon(const std::vector<std::string>& libraryGuids, const std::string& personGuid,
                                      const std::vector<std::string>& jobs) {
  db::Select q = PersonItemQuery(libraryGuids, personGuid, jobs);
  // Must stay the same expression as in GetPersonItemguidListByCon, over the same PersonItemQuery,
  // or the total would no longer fit the listed pages.
  q.Columns("count(DISTINCT COALESCE(NULLIF(item.parent_guid, ''), item.guid))");
  return kit::OrLog(kit::Scalar(q), "count item error :{}");
}

std::int64_t CountItemByPersonGuids(const std::vector<std::string>& libraryGuids,
                                    const std::vector<std::string>& personGuids) {
  // Counts titles credited to at least one of the people, so a title two of them share counts
  // once. Starting from the credits, it filters neither by job nor by item type, unlike
  // PersonItemQuery. Where the item row is absent, the title falls back to the credit's own
  // item_guid.
  db::Select q(tables::ItemPerson());
  q.Columns("COUNT(DISTINCT COALESCE(NULLIF(item.parent_guid, ''), item_person.item_guid))")
      .Join("Left JOIN item on item.guid = item_person.item_guid")
      .Join("Left JOIN item_ancestor ia on ia.item_guid = item_person.item_guid")
      .Where("ia.ancestor_guid IN (SELECT value FROM json_each(?))", {ToList(libraryGuids)})
      .Where("person_guid IN (SELECT value FROM json_each(?))", {ToList(personGuids)});
  return kit::OrLog(kit::Scalar(q), "count item error :{}");
}

// Counts like CountItemByPersonGuids, but for many groups in one query; counts[g] belongs to
// groups[g]. A guid may occur in several groups and counts in each.
std::vector<std::int64_t> CountItemByPersonGroups(const std::vector<std::string>& libraryGuids,
                                                  const std::vector<std::vector<std::string>>& groups) {
  // Starts at zero because GROUP BY returns no row for a group without titles, and an empty group
  // never reaches the query.
  std::vector<std::int64_t> counts(groups.size(), 0);
  std::vector<std::string> persons, groupOf;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const auto& guid : groups[g]) {
      persons.push_back(guid);
      // Groups {a, b}, {}, {c} become persons a, b, c and groupOf "0", "0", "2". Both lists must
      // grow together, as the query joins them on their array index.
      groupOf.push_back(std::to_string(g));
    }
  }
  if (persons.empty()) return counts;
  // The two lists pair up by position: a person row and its group.
  static constexpr db::Sql kSql =
      "WITH grp(person_guid, g) AS (SELECT p.value, k.value FROM json_each(?) p JOIN json_each(?) k ON k.key = p.key) "
      "SELECT grp.g, COUNT(DISTINCT COALESCE(NULLIF(item.parent_guid, ''), item_person.item_guid)) FROM grp "
      "JOIN item_person ON item_person.person_guid = grp.person_guid "
      "LEFT JOIN item on item.guid = item_person.item_guid "
      "JOIN item_ancestor ia on ia.item_guid = item_person.item_guid "
      "WHERE ia.ancestor_guid IN (SELECT value FROM json_each(?)) GROUP BY grp.g";
  // The arguments fill the question marks in textual order: people, their groups, then libraries.
  auto rows = kit::WithLease([&](db::Conn& c) {
    return c.Query(kSql, {ToList(persons), ToList(groupOf), ToList(libraryGuids)});
  });
  if (!rows) {
    zlog::Error("count item error :{}", rows.error().Text());
    return counts;
  }
  for (const auto& row : rows->rows) {
    // The group number went in as JSON text and comes back as text. std::stoul throws on anything
    // else, which is fine only while groupOf is written by std::to_string.
    const auto g = static_cast<std::size_t>(std::stoul(db::AsText(row[0])));
    if (g < counts.size()) counts[g] = db::AsInt(row[1]);
  }
  return counts;
}

// Counts rows, so a person stored in two languages counts twice.
std::int64_t CountPersons() {
  return kit::OrLog(kit::Count(db::Select(tables::Person())), "count person count {}");
}

std::vector<Person> GetPersons(SqlLimitReq* limit) {
  db::Select q(tables::Person());
  if (limit) {
    if (!limit->Columns.empty()) q.Columns(limit->Columns);
    // A ready order text takes precedence over SortColumn. A sort column that CheckOrder does not
    // accept leaves the list unsorted instead of failing.
    if (!limit->OrderText.Empty()) {
      q.OrderBy(limit->OrderText);
    } else if (!limit->SortColumn.empty() && db::CheckOrder(tables::Person(), limit->SortColumn, limit->SortType)) {
      q.OrderBy(PresetOrder(limit->GetOrderString(tables::Person())));
    }
    // A page size of zero or less means no paging: every row is returned.
    if (limit->PageSize > 0) ApplyPage(q, limit->Page, limit->PageSize);
  }
  return kit::List(PersonMapping(), q, "select persons error : {}");
}

Status CreatePerson(const Person& person) {
  return kit::Locked([&](db::Conn& c) { return db::Insert(c, PersonMapping(), person); });
}

Status CreatePersons(const std::vector<Person>& persons) {
  // An empty list counts as success and takes no lock.
  if (persons.empty()) return {};
  // A long list takes several statements; the transaction keeps it whole.
  return kit::LockedTx([&](db::Conn& c) { return db::InsertMany(c, PersonMapping(), persons); },
                       "create batch persons error : {}");
}

// Adds credits and clears none; an item's old ones go through DelItemPersonByItemGuid, which takes
// the lock separately.
Status CreateItemPersons(const std::vector<ItemPerson>& credits) {
  if (credits.empty()) return {};
  return kit::LockedTx([&](db::Conn& c) { return db::InsertMany(c, ItemPersonMapping(), credits); },
                       "create person batch error : {}");
}

Status DelItemPersonByItemGuid(const std::string& itemGuid) {
  return kit::Locked(
      [&](db::Conn& c) {
        return db::Delete(c, tables::ItemPerson(), db::Filter("item_guid = ?", {db::Value(itemGuid)}));
      },
      "remove item person error {}");
}

Status DelPerson(const std::string& guid) {
  return kit::Locked(
      [&](db::Conn& conn) {
        // The person has to be read before its row goes, since the favourites are found by its
        // zelk id. A failed lookup is logged and the delete below still runs.
        auto person = db::First(conn, PersonMapping(), db::Filter("guid = ?", {db::Value(guid)}));
        if (!person) {
          zlog::Error("select person error : {}", person.error().Text());
        } else if (!person->ZelkId.empty()) {
          // Favourites of people are keyed by the person's zelk id.
          auto r =
              db::Delete(conn, tables::ItemUserFavorite(), db::Filter("item_guid = ?", {db::Value(person->ZelkId)}));
          // Logged only: a failure here does not stop the person's removal.
          if (!r) zlog::Error("delete item user favorite error : {}", r.error().Text());
        }
        // The status returned is that of this delete alone. The steps share the lock but no
        // explicit transaction is opened here, and item_person is not touched by these statements.
        return db::Delete(conn, tables::Person(), db::Filter("guid = ?", {db::Value(guid)}));
      },
      "delete person error : {}");
}

}  // namespace zelk::storage
