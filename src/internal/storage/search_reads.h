// Reads of the search-index builder: the catalogue items and the people that
// get a search document, page by page in guid order, and the children of
// several shows at once.
//
// Pages are keyed by the last guid read (guid > after, ascending), not by
// offset: rows added or removed while a rebuild walks the table never make it
// skip or repeat a row that stays. Reads only, no lock. Failures are returned
// (not logged), so that a rebuild can tell an empty table from a broken one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/db/query.h"
#include "internal/storage/item.h"
#include "internal/storage/person.h"

namespace zelk::storage {

// The item columns a search document is built from: guid, parent_guid, type,
// title, lan, pinyin, original_title, alternative_titles, episode_number,
// season_number and logic_type.
const std::vector<std::string>& SearchItemColumns();

// The item types that have search documents: Video, TV, Directory, Movie.
const std::vector<itemtype::ItemType>& SearchItemTypes();

// Up to `limit` items of the search types whose guid sorts after `afterGuid`
// (empty: from the start), ascending by guid, with SearchItemColumns().
Expected<std::vector<Item>> GetSearchItemPage(const std::string& afterGuid, std::int64_t limit);

// Up to `limit` people whose guid sorts after `afterGuid`, ascending by guid,
// with the columns guid, name, pinyin, also_know_as and lan.
Expected<std::vector<Person>> GetSearchPersonPage(const std::string& afterGuid, std::int64_t limit);

// guid and parent_guid of the direct children of the parents that have the
// type, ordered by guid. An empty parent list reads nothing.
Expected<std::vector<Item>> GetChildrenByParentsAndType(const std::vector<std::string>& parentGuids,
                                                        const itemtype::ItemType& type);

// The statements of GetSearchItemPage and GetChildrenByParentsAndType, for
// the tests of the way SQLite walks them.
db::Select SearchItemPageQuery(const std::string& afterGuid, std::int64_t limit);
db::Select ChildrenByParentsAndTypeQuery(const std::vector<std::string>& parentGuids, const itemtype::ItemType& type);

}  // namespace zelk::storage
