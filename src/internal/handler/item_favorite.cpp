/*
 * Adds and removes a user's favourite marks, counts them by type and lists them a page at a time.
 * An item's mark is kept under the item's guid and a person's under the zelk id, so one mark
 * covers all person rows that share the id. Changes are written to storage first and then drop the
 * user's cached summary, which would otherwise keep old counts. The list turns one page of marks
 * into item entries followed by person entries, and fills both in with the shared patch helpers.
 */
#include <algorithm>
#include <map>
#include <unordered_map>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/handler/item_access.h"
#include "internal/handler/item_convert.h"
#include "internal/handler/item_detail.h"
#include "internal/model/item_info.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/storage/favorite.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/person.h"

namespace zelk::handler {
namespace {

model::Result FavoriteError(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

// Stores the mark; the library summary's favourite count follows at once.
Expected<bool> StoreFavorite(const std::string& userGuid, const std::string& itemGuid, const std::string& type) {
  // One clock reading serves both fields, so a new mark starts with equal create and update times.
  const std::int64_t now = clock::NowMillis();
  auto added = storage::CreateUserFavoriteIfAbsent(storage::ItemUserFavorite{
      .UserGuid = userGuid, .ItemGuid = itemGuid, .ItemType = type, .CreateTime = now, .UpdateTime = now});
  // The result has three outcomes: an error, false for a mark that was already there, and true for
  // a new one. Only the last changes a count, so only then is the cache dropped.
  if (added && *added) mdbcache::Sum::DelSumByUserGuid(userGuid);
  return added;
}

// Most recently updated person rows first.
void SortNewestFirst(std::vector<storage::Person>& rows) {
  // The comparison is reversed to sort downwards: update times 10, 30, 20 become 30, 20, 10. Rows
  // with equal times keep the order they were read in.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const storage::Person& a, const storage::Person& b) { return b.UpdateTime < a.UpdateTime; });
}

}  // namespace

// The guid is tried as an item first and as a person row only when no item has it. Marking
// something twice is still a success; the data is then false instead of true.
model::Result AddFavoriteItem(const std::string& userGuid, const std::string& itemGuid) {
  if (std::optional<storage::Item> item = storage::GetItem(itemGuid)) {
    // Marking is acting on the item: only for items the user may read.
    if (!requireItemAccess(userGuid, itemGuid)) return FavoriteError(zelkerror::PermissionError);
    auto added = StoreFavorite(userGuid, itemGuid, item->Type.Name());
    if (!added) return FavoriteError(zelkerror::InternalError);
    if (*added) zlog::Debug("create item favorite suc");
    return model::Success(*added);
  }
  if (std::optional<storage::Person> person = storage::GetPersonByGuid(itemGuid)) {
    // The mark goes under the zelk id, not the row guid the caller sent, because GetFavoriteList
    // matches person rows by that id.
    auto added = StoreFavorite(userGuid, person->ZelkId, itemtype::Person.Name());
    if (!added) return FavoriteError(zelkerror::InternalError);
    if (*added) zlog::Info("create person favorite suc");
    return model::Success(*added);
  }
  return FavoriteError(zelkerror::NotFound);
}

model::Result DelFavoriteItem(const std::string& userGuid, const std::string& itemGuid) {
  // The item comes before the user here, the reverse of this function's own parameters; both are
  // strings, so the compiler would not notice a swap.
  Status removed = storage::DelItemFavorite(itemGuid, userGuid);
  if (removed) {
    // The caller may send a person row's guid while the mark sits under the zelk id, so the delete
    // is repeated with that id.
    if (std::optional<storage::Person> person = storage::GetPersonByGuid(itemGuid); person && !person->ZelkId.empty()) {
      removed = storage::DelItemFavorite(person->ZelkId, userGuid);
    }
  }
  // Dropped even on failure, since the first delete may have gone through before the second one
  // failed.
  mdbcache::Sum::DelSumByUserGuid(userGuid);
  if (!removed) return FavoriteError(zelkerror::InternalError);
  return model::Success(true);
}

model::Result FavoriteSum(const std::string& userGuid) {
  std::map<std::string, std::int64_t> counts;
  for (const storage::FavoriteSum& row : storage::SumUserFavorite(userGuid)) counts[row.ItemType] = row.Count;
  model::Json data = model::Json::object();
  // A type without a row is created by operator[] with the value 0, so all four keys are present
  // in the reply.
  data["movieCount"] = counts[itemtype::Movie.Name()];
  data["tvCount"] = counts[itemtype::TV.Name()];
  data["epiCount"] = counts[itemtype::Episode.Name()];
  data["personCount"] = counts[itemtype::Person.Name()];
  return model::Success(std::move(data));
}

model::Result GetFavoriteList(const model::ItemListReq& req) {
  if (!checkSortReq(req)) return FavoriteError(zelkerror::InvalidParams);
  const std::vector<std::string> readable = GetUserAccessItemGuid(req.UserGuid, req.AncestorGuid);
  if (readable.empty()) return model::Success(model::PageResult(0, model::Json::array()));

  storage::FavoriteQuery query{.UserGuid = req.UserGuid,
                               .LibraryGuids = readable,
                               .Tags = getTagsFromReq(req),
                               .Watched = req.Tags.Watched,
                               .Types = {}};
  for (const itemtype::ItemType& type : req.Tags.Type) query.Types.push_back(type.Name());
  const std::int64_t total = storage::CountAllUserAccessFavorite(query);
  if (total <= 0) return model::Success(model::PageResult(0, nullptr));

  const storage::SqlLimitReq limit = getSqlLimitReq(req);
  std::vector<std::string> itemGuids, zelkIds;
  // Splitting the page by type keeps the order within each half but puts people last: movie A,
  // person P, movie B are listed as A, B, P.
  for (storage::ItemUserFavorite& f : storage::GetAllUserAccessFavoriteList(query, limit)) {
    (f.ItemType == itemtype::Person.Name() ? zelkIds : itemGuids).push_back(std::move(f.ItemGuid));
  }

  std::unordered_map<std::string, storage::Item> rows;
  for (storage::Item& row : storage::GetItemListByGuidList(itemGuids, &ListEntryColumns())) rows.emplace(row.Guid, std::move(row));
  std::vector<model::ItemInfo> entries;
  for (const std::string& guid : itemGuids) {
    // A favourite whose item is gone has nothing to show.
    if (auto it = rows.find(guid); it != rows.end()) entries.push_back(getItemInfoFromItem(it->second));
  }
  // The watched filter was already part of the query, so the entries take its value and the
  // per-user lookup is skipped.
  if (!req.Tags.Watched.empty()) {
    const std::int8_t watched = req.Tags.GetWatched();
    for (model::ItemInfo& e : entries) e.Watched = watched;
  } else {
    patchItemWatched(req.UserGuid, entries);
  }
  patchFavoriteInfo(req.UserGuid, entries);
  patchResolutionTag(entries);

  // Only these columns are read. zelk_id is needed for the grouping and update_time for
  // SortNewestFirst, so neither can be left out.
  const storage::SqlLimitReq personColumns{
      .Columns = {"guid", "zelk_id", "imdb_id", "name", "profile_path", "biography", "update_time"}};
  std::unordered_map<std::string, std::vector<storage::Person>> groups;
  for (storage::Person& p : storage::GetPersonByZelkIdList(zelkIds, &personColumns)) {
    groups[p.ZelkId].push_back(std::move(p));
  }
  // Name order applies only when people are the sole type asked for; in a mixed list they keep the
  // order of the page.
  const bool peopleByName =
      req.Tags.Type.size() == 1 && req.Tags.Type.front() == itemtype::Person && req.SortColum.Name() == "sort_title";
  if (peopleByName) {
    zelkIds = storage::GetPersonZelkIdListOrderByTitle(zelkIds, "name", req.SortType.Name());
  } else {
    for (auto& [id, group] : groups) SortNewestFirst(group);
  }
  for (const std::string& id : zelkIds) {
    auto it = groups.find(id);
    if (it == groups.end() || it->second.empty()) continue;
    std::vector<std::string> personGuids;
    for (const storage::Person& p : it->second) personGuids.push_back(p.Guid);
    // The front row supplies the shown fields, while the item count covers the guids of the whole
    // group within the readable libraries.
    model::ItemInfo entry =
        getItemInfoFromPerson(it->second.front(), storage::CountItemByPersonGuids(readable, personGuids));
    entry.IsFavorite = 1;
    entries.push_back(std::move(entry));
  }
  patchEpisodeAndSeasonInfo(entries);
  patchTVAndMediaDBInfo(entries, readable);
  return model::Success(model::PageResult(total, model::ListJson(entries)));
}

}  // namespace zelk::handler
