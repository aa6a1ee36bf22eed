/*
 * Gathers the database rows that search documents are made of and hands them to buildItemIndex.
 * The page routine first collects the guids that can own person links, then reads the links and
 * the persons in one call each, and joins them in memory per item. The by-guid builder reads one
 * row and sends it through the same routine as a page of one.
 */
#include "internal/service/search/catalogue_documents.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "infra/zlog/zlog.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/person.h"
#include "internal/storage/search_reads.h"

namespace zelk::search {

std::vector<ZelkIndex> BuildItemDocuments(const std::vector<ItemToIndex>& items) {
  std::vector<const ItemToIndex*> kept;
  std::vector<std::string> shows;
  for (const auto& it : items) {
    // Points into items, which the caller keeps alive and nothing here changes.
    kept.push_back(&it);
    if (it.Type == itemtype::TV) shows.push_back(it.Item.Guid);
  }
  if (kept.empty()) return {};

  // Whose person links count for each document: the item itself, and a
  // show's seasons.
  std::unordered_map<std::string, std::vector<std::string>> owners;
  std::vector<std::string> ownerGuids;
  for (const auto* it : kept) {
    owners[it->Item.Guid].push_back(it->Item.Guid);
    ownerGuids.push_back(it->Item.Guid);
  }
  // A failed read is only logged: shows then get just the people of their own links, and other
  // items lose nothing.
  if (auto seasons = storage::GetChildrenByParentsAndType(shows, itemtype::Season); !seasons) {
    zlog::Error("select show seasons error : {}", seasons.error().Text());
  } else {
    for (const auto& s : *seasons) {
      owners[s.ParentGuid].push_back(s.Guid);
      ownerGuids.push_back(s.Guid);
    }
  }

  std::unordered_map<std::string, std::vector<storage::ItemPerson>> linksByOwner;
  std::vector<std::string> personGuids;
  std::unordered_set<std::string> seenPersons;
  for (auto& link : storage::GetItemPersonListByItemGuidList(ownerGuids)) {
    // The guid is taken before the next line moves the link away.
    if (seenPersons.insert(link.PersonGuid).second) personGuids.push_back(link.PersonGuid);
    linksByOwner[link.ItemGuid].push_back(std::move(link));
  }
  std::unordered_map<std::string, storage::Person> persons;
  if (!personGuids.empty()) {
    // Only what buildItemIndex reads is loaded; pinyin is left out, so these persons would not do
    // for buildPersonIndex.
    storage::SqlLimitReq columns{.Columns = {"guid", "name", "also_know_as"}};
    for (auto& p : storage::GetPersonByGuidList(personGuids, &columns)) persons.emplace(p.Guid, std::move(p));
  }

  std::vector<ZelkIndex> docs;
  docs.reserve(kept.size());
  for (const auto* it : kept) {
    std::vector<storage::ItemPerson> links;
    std::vector<storage::Person> people;
    // Fresh for each document: a person linked to two seasons of a show brings both roles but is
    // listed once.
    std::unordered_set<std::string> added;
    for (const auto& owner : owners[it->Item.Guid]) {
      for (const auto& link : linksByOwner[owner]) {
        links.push_back(link);
        auto p = persons.find(link.PersonGuid);
        // A link whose person row was not found still counts for its role.
        if (p != persons.end() && added.insert(link.PersonGuid).second) people.push_back(p->second);
      }
    }
    docs.push_back(buildItemIndex(it->Item, people, links, it->Type));
  }
  return docs;
}

std::optional<ZelkIndex> buildIndexByItemGuid(const IndexGuid& msg) {
  zlog::Debug("++++++++++++get index by guid {{Guid:{} Type:{} Lan:{}}}", msg.Guid, msg.Type.Name(), msg.Lan);
  storage::SqlLimitReq columns{.Columns = storage::SearchItemColumns()};
  auto item = storage::GetItemColumns(msg.Guid, &columns);
  if (!item) {
    zlog::Error("build item index {} not found", msg.Guid);
    return std::nullopt;
  }
  auto docs = BuildItemDocuments({ItemToIndex{.Item = std::move(*item), .Type = msg.Type}});
  if (docs.empty()) return std::nullopt;
  return std::move(docs.front());
}

}  // namespace zelk::search
