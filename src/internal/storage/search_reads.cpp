/*
 * Builds and runs guid-ordered reads over items and people, plus a lookup of children by their
 * parents. Each statement names its columns, so record fields that are not selected keep their
 * defaults. A caller pages by handing the last guid of one page back as afterGuid until a page
 * comes back empty. The item statements are built apart from being run, so their query plans can
 * be checked on their own.
 */
#include "internal/storage/search_reads.h"

#include "internal/storage/db/mapper.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

// The type column holds names, so types are compared by Name(). Binding them as one JSON array
// keeps the SQL text the same however many types there are.
db::List TypeList(const std::vector<itemtype::ItemType>& types) {
  std::vector<std::string> names;
  names.reserve(types.size());
  for (const auto& t : types) names.push_back(t.Name());
  return ToList(names);
}

}  // namespace

const std::vector<std::string>& SearchItemColumns() {
  static const std::vector<std::string> columns = {
      "guid",           "parent_guid",        "type",           "title",         "lan",       "pinyin",
      "original_title", "alternative_titles", "episode_number", "season_number", "logic_type"};
  return columns;
}

const std::vector<itemtype::ItemType>& SearchItemTypes() {
  static const std::vector<itemtype::ItemType> types = {itemtype::Video, itemtype::TV, itemtype::Directory,
                                                        itemtype::Movie};
  return types;
}

db::Select SearchItemPageQuery(const std::string& afterGuid, std::int64_t limit) {
  db::Select q(tables::Item());
  // Walking the guid key from the cursor reads little more than the page;
  // taking every row of the four types and sorting them for each page would
  // make a rebuild cost the square of the catalogue.
  q.Columns(SearchItemColumns())
      .Where("type IN (SELECT value FROM json_each(?))", {TypeList(SearchItemTypes())})
      .Where("guid > ?", {db::Value(afterGuid)})
      .OrderBy("guid")
      .Limit(limit);
  return q;
}

Expected<std::vector<Item>> GetSearchItemPage(const std::string& afterGuid, std::int64_t limit) {
  return kit::Rows(ItemMapping(), SearchItemPageQuery(afterGuid, limit));
}

Expected<std::vector<Person>> GetSearchPersonPage(const std::string& afterGuid, std::int64_t limit) {
  db::Select q(tables::Person());
  q.Columns(std::vector<std::string>{"guid", "name", "pinyin", "also_know_as", "lan"})
      .Where("guid > ?", {db::Value(afterGuid)})
      .OrderBy("guid")
      .Limit(limit);
  return kit::Rows(PersonMapping(), q);
}

db::Select ChildrenByParentsAndTypeQuery(const std::vector<std::string>& parentGuids, const itemtype::ItemType& type) {
  db::Select q(tables::Item());
  // The parents' index finds their few children.
  q.Columns(std::vector<std::string>{"guid", "parent_guid"})
      .Where("parent_guid IN (SELECT value FROM json_each(?)) AND type = ?",
             {ToList(parentGuids), db::Value(type.Name())})
      .OrderBy("guid");
  // The order runs across parents, not within each: s2 under t1 and s1 under t2 come back as s1,
  // s2, and parent_guid tells whose child a row is.
  return q;
}

Expected<std::vector<Item>> GetChildrenByParentsAndType(const std::vector<std::string>& parentGuids,
                                                        const itemtype::ItemType& type) {
  // An empty list would match no row anyway; returning here spares the query.
  if (parentGuids.empty()) return std::vector<Item>{};
  return kit::Rows(ItemMapping(), ChildrenByParentsAndTypeQuery(parentGuids, type));
}

}  // namespace zelk::storage
