/*
 * Serves a person's details, the credits of one item, and the items a person is credited on. Both
 * lists return one page together with a total counted separately. The item list is limited to the
 * libraries the user may read: it gets the ordered guids first, loads their rows in a second read
 * and puts them back in order before the patch helpers add the user's own state.
 */
#include <unordered_map>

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

model::Result PersonError(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

// A credit as it is read: the credit's fields, then its person's.
model::Json CreditJson(const storage::ItemPersonExpand& c) {
  // Credit and person fields share one flat object, so a new key must differ from those below or
  // it would overwrite the earlier value.
  model::Json j = model::Json::object();
  j["item_guid"] = c.ItemGuid;
  j["person_guid"] = c.PersonGuid;
  j["role"] = c.Role;
  j["job"] = c.Job;
  j["order"] = c.Order;
  j["department"] = c.Department;
  j["zelk_id"] = c.ZelkId;
  j["imdb_id"] = c.ImdbId;
  j["tmdb_id"] = c.TmdbId;
  j["lan"] = c.Lan;
  j["name"] = c.Name;
  j["original_name"] = c.OriginalName;
  j["also_know_as"] = c.AlsoKnowAs;
  j["biography"] = c.Biography;
  j["known_for_department"] = c.KnownForDepartment;
  j["profile_path"] = c.ProfilePath;
  j["gender"] = c.Gender;
  return j;
}

// A writer is listed with the screenplay authors and the other way round.
std::vector<std::string> JobsOf(const std::string& job) {
  // "Writer" and "Screenplay" both give the same two names, while "Director" gives only itself. An
  // empty job gives an empty list, not a list holding an empty name.
  if (job.empty()) return {};
  if (job == "Writer" || job == "Screenplay") return {"Writer", "Screenplay"};
  return {job};
}

}  // namespace

model::Result GetPersonDetail(const std::string& personGuid, const std::string& /*lan*/, const std::string& userGuid) {
  std::optional<storage::Person> person = storage::GetPersonDetail(personGuid);
  if (!person) return PersonError(zelkerror::NotFound);
  model::PersonDetail detail;
  detail.Guid = personGuid;
  detail.Name = person->Name;
  detail.ImdbId = person->ImdbId;
  detail.OriginalName = person->OriginalName;
  detail.Profile = person->ProfilePath;
  detail.Biography = TrimSourceMark(person->Biography);
  // People are marked under their zelk id, so the mark shows on every row of
  // the same person; a person without one cannot be marked.
  if (!person->ZelkId.empty() && storage::GetUserFavorite(userGuid, person->ZelkId)) detail.IsFavorite = 1;
  return model::Success(detail.ToJson());
}

model::Result GetCreditList(const model::ItemListReq& req) {
  if (auto library = requireItemAccess(req.UserGuid, req.ItemGuid);
      !library && zelkerror::FromError(library.error()) == zelkerror::PermissionError) {
    return PersonError(zelkerror::PermissionError);
  }
  // The total covers all the item's credits, not just the page: with 30 credits and a page of 20,
  // the list holds 20 and the total says 30.
  const std::int64_t total = storage::CountPersonByItemGuid(req.ItemGuid);
  if (total < 1) return model::Success(model::PageResult(0, model::Json::array()));
  storage::SqlLimitReq limit = getSqlLimitReq(req);
  // Credits keep their own order; a client's sort does not apply here.
  limit.SortColumn.clear();
  limit.SortType.clear();
  model::Json list = model::Json::array();
  for (const storage::ItemPersonExpand& credit : storage::GetPersonByItemGuid(req.ItemGuid, limit)) {
    list.push_back(CreditJson(credit));
  }
  return model::Success(model::PageResult(total, std::move(list)));
}

model::Result GetPersonItemList(const model::ItemListReq& req) {
  if (!checkSortReq(req)) return PersonError(zelkerror::InvalidParams);
  storage::SqlLimitReq limit = getSqlLimitReq(req);
  const std::vector<std::string> readable = GetUserAccessItemGuid(req.UserGuid, req.AncestorGuid);
  if (readable.empty()) return model::Success(model::PageResult(0, model::Json::array()));
  const std::vector<std::string> jobs = JobsOf(req.Job.Name());
  // The page and the count below must get the same libraries, person and jobs, or the total would
  // not belong to the list. Only the page takes the limit.
  const std::vector<std::string> ids = storage::GetPersonItemguidListByCon(readable, req.PersonGuid, jobs, &limit);
  const std::int64_t total = storage::CountPersonItemguidByCon(readable, req.PersonGuid, jobs);
  // A page without ids ends here with a total of 0, whatever the count returned.
  if (ids.empty()) return model::Success(model::PageResult(0, model::Json::array()));

  std::unordered_map<std::string, storage::Item> rows;
  for (storage::Item& row : storage::GetItemListByGuidList(ids, &ListEntryColumns())) rows.emplace(row.Guid, std::move(row));
  // The page is in the requested order; the rows come back in any order.
  std::vector<model::ItemInfo> entries;
  // Walking the ids, not the map, restores the order: ids c, a, b give entries c, a, b however the
  // rows arrived. An id whose row is gone is skipped, and the total is not lowered for it.
  for (const std::string& id : ids) {
    if (auto it = rows.find(id); it != rows.end()) entries.push_back(getItemInfoFromItem(it->second));
  }
  patchItemWatched(req.UserGuid, entries);
  patchFavoriteInfo(req.UserGuid, entries);
  patchResolutionTag(entries);
  // Converted last, because the patches above change the entries and not their JSON.
  model::Json list = model::Json::array();
  for (const model::ItemInfo& e : entries) list.push_back(e.ToJson());
  return model::Success(model::PageResult(total, std::move(list)));
}

}  // namespace zelk::handler
