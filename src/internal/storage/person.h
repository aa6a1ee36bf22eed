// People (table person, one row per person and language) and their credits
// on items (table item_person).
//
// Lookups answer none for a missing row and on failure alike; when several
// rows match the smallest guid wins. Lists and counts log their failure at
// error level and answer what they read (or 0). Writes hold the package write
// lock and return the database error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/storage.h"

namespace zelk::db {
template <class R>
class Mapping;
}

namespace zelk::storage {

// Times are Unix milliseconds, set by the writer.
struct Person {
  std::string Guid{};
  std::string ZelkId{};
  std::string ImdbId{};
  std::int64_t TmdbId = 0;
  std::string Lan{};
  std::string Pinyin{};
  std::string Name{};
  std::string OriginalName{};
  std::string AlsoKnowAs{};
  std::string Biography{};
  std::string KnowForDepartment{};
  std::string Images{};
  std::string ProfilePath{};
  std::int64_t Gender = 0;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// One credit of a person on an item.
struct ItemPerson {
  std::string ItemGuid{};
  std::string PersonGuid{};
  std::string Role{};
  std::string Job{};
  std::int64_t Order = 0;
  std::string Department{};
};

// A credit joined with its person; the person fields are empty when the
// person row is missing.
struct ItemPersonExpand {
  std::string ItemGuid{};
  std::string PersonGuid{};
  std::string Role{};
  std::string Job{};
  std::int64_t Order = 0;
  std::string Department{};
  std::string ZelkId{};
  std::string ImdbId{};
  std::int64_t TmdbId = 0;
  std::string Lan{};
  std::string Name{};
  std::string OriginalName{};
  std::string AlsoKnowAs{};
  std::string Biography{};
  std::string KnownForDepartment{};
  std::string ProfilePath{};
  std::int64_t Gender = 0;
};

// Only guid, zelk_id, lan and name are read.
std::optional<Person> GetPersonByZelkIdAndLan(const std::string& zelkId, const std::string& lan);
std::optional<Person> GetPersonByTmdbId(std::int64_t tmdbId, const std::string& lan);
std::optional<Person> GetPersonDetail(const std::string& guid);
std::optional<Person> GetPersonByGuid(const std::string& guid);

// The limit record's columns are read when it is given (no paging).
std::vector<Person> GetPersonByGuidList(const std::vector<std::string>& guids, const SqlLimitReq* limit = nullptr);
std::vector<Person> GetPersonByZelkIdList(const std::vector<std::string>& zelkIds, const SqlLimitReq* limit = nullptr);
// Distinct zelk ids ordered by a column of person; a column that is not one
// is ignored, a direction other than asc/desc sorts ascending.
std::vector<std::string> GetPersonZelkIdListOrderByTitle(const std::vector<std::string>& zelkIds,
                                                         const std::string& sortColumn, const std::string& sortType);
std::vector<std::string> GetPersonGuidListByItemGuid(const std::string& itemGuid);
std::vector<ItemPerson> GetItemPersonListByItemGuidList(const std::vector<std::string>& itemGuids);
// Credits of the person on items other than `excludeItemGuid`; the error
// when they cannot be counted, so that no caller takes a failure for none.
Expected<std::int64_t> CountItemPersonExcludeItemGuid(const std::string& excludeItemGuid,
                                                      const std::string& personGuid);
// One page of the item's credits in credit order.
std::vector<ItemPersonExpand> GetPersonByItemGuid(const std::string& itemGuid, const SqlLimitReq& limit);
// The credits of all the items in one read: grouped by item, each item's in
// credit order (ties in the order they were written), at most `perItem` each.
std::vector<ItemPersonExpand> GetPersonByItemGuids(const std::vector<std::string>& itemGuids, std::int64_t perItem);
// The same credits with only the item, person, role, job and the person's
// name read (the rest stay empty): for lists that show who is in each item.
std::vector<ItemPersonExpand> GetPersonNamesByItemGuids(const std::vector<std::string>& itemGuids,
                                                        std::int64_t perItem);
// Distinct people credited on the item.
std::int64_t CountPersonByItemGuid(const std::string& itemGuid);
// Titles (a season counts as its series, a video in a folder as its folder)
// on which the person is credited, in the libraries, optionally only for the
// jobs. With a limit record: ordered and paged (a page size of 0 gives an
// empty page); without: all, unordered.
std::vector<std::string> GetPersonItemguidListByCon(const std::vector<std::string>& libraryGuids,
                                                    const std::string& personGuid, const std::vector<std::string>& jobs,
                                                    SqlLimitReq* limit);
std::int64_t CountPersonItemguidByCon(const std::vector<std::string>& libraryGuids, const std::string& personGuid,
                                      const std::vector<std::string>& jobs);
// Distinct titles credited to any of the person rows (an episode counts as its
// season), in the libraries.
std::int64_t CountItemByPersonGuids(const std::vector<std::string>& libraryGuids,
                                    const std::vector<std::string>& personGuids);
// The same for each group of person rows, in one read; 0 for an empty group.
std::vector<std::int64_t> CountItemByPersonGroups(const std::vector<std::string>& libraryGuids,
                                                  const std::vector<std::vector<std::string>>& groups);
std::int64_t CountPersons();
// The record's columns; paged when its page size is above 0; ordered when it
// has an order text or a usable sort column, else unordered.
std::vector<Person> GetPersons(SqlLimitReq* limit = nullptr);

Status CreatePerson(const Person& person);
// All rows or none; an empty list writes nothing.
Status CreatePersons(const std::vector<Person>& persons);
Status CreateItemPersons(const std::vector<ItemPerson>& credits);
Status DelItemPersonByItemGuid(const std::string& itemGuid);
// Deletes the person and, when it has a zelk id, every user's favourite of it.
// A missing person is no error.
Status DelPerson(const std::string& guid);

const db::Mapping<Person>& PersonMapping();
const db::Mapping<ItemPerson>& ItemPersonMapping();

}  // namespace zelk::storage
