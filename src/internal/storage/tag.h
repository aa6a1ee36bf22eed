// Tags of catalogue items (table item_tag): the facets by which lists are
// filtered (genre, region, decade, resolution, audio type, colour range and
// the recognition status).
//
// Reads take no lock and never fail towards the caller: they log at error
// level and answer what they read. Writes hold the package write lock and
// return the database error.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/model/tagtype/tagtype.h"

namespace zelk::db {
template <class R>
class Mapping;
}

namespace zelk::storage {

struct ItemTag {
  std::string ItemGuid{};
  std::string Tag{};
  tagtype::TagType Type{};
};

// Table tag: part of the schema, neither written nor read.
struct Tag {
  std::string Guid{};
  std::string Tag{};
  std::string Type{};
  std::string ZelkId{};
};

// A count per tag value (columns group_column, ct).
struct CountItem {
  std::string GroupColumn{};
  std::int64_t Count = 0;
};

// Texts without duplicates.
using TagSet = std::set<std::string>;

// ItemGuid and Tag of the items' tags of one type.
std::vector<ItemTag> GetTagByItemGuidsAndType(const std::vector<std::string>& itemGuids, const tagtype::TagType& type);
std::vector<ItemTag> GetTagByItemGuid(const std::string& itemGuid);
// Distinct (tag, type) of the items linked to the libraries; with a user guid
// only of that user's favourites; with item types ("Movie,TV") only of items
// of those types.
std::vector<ItemTag> GetTagByAccessGuids(const std::vector<std::string>& libraryGuids, const std::string& userGuid,
                                         const std::string& itemTypes);
// Distinct (tag, type) of the library's items that have a media file below
// `folder` (whole path components, case-sensitive); optionally only of videos.
std::vector<ItemTag> GetTagForOtherMdbItem(const std::string& libraryGuid, const std::string& folder, bool onlyVideos);
// Tag rows per value, largest count first; optionally of one type and of the
// given values only.
std::vector<CountItem> CountTagByAccessGuids(const std::vector<std::string>& libraryGuids, const std::string& userGuid,
                                             const std::string& itemTypes, const tagtype::TagType& type,
                                             const std::vector<std::string>& tags);

TagSet GetTagSetByItemGuidsAndType(const std::vector<std::string>& itemGuids, const tagtype::TagType& type);
TagSet GetTagSetByItemGuid(const std::string& itemGuid);
TagSet GetTagSetByAccessGuids(const std::vector<std::string>& libraryGuids, const std::string& userGuid,
                              const std::string& itemTypes);
// The text a tag has in a tag set: its value, or "<type>-Others" for "Others".
std::string TagSetText(const ItemTag& tag);
// MatchType rows are left out and a value "Others" becomes "<type>-Others",
// so that the values of every type share one set without clashing.
TagSet GetTagSet(const std::vector<ItemTag>& tags);
// The values as they are.
TagSet GetTagSetByType(const std::vector<ItemTag>& tags);

// All rows in one multi-row insert (all or nothing); an absent or empty list
// writes nothing.
Status CreateItemTags(const std::optional<std::vector<ItemTag>>& tags);
Status DelTagByItemGuid(const std::string& itemGuid);
Status DelTagByItemGuidAndType(const std::string& itemGuid, const std::vector<tagtype::TagType>& types);
// Puts `tags` in place of the item's tags of `types`, in one transaction:
// readers see the old set or the new one, never the item without either, and
// a failure keeps the old set. An item whose row is gone gets none.
Status ReplaceTagByItemGuidAndType(const std::string& itemGuid, const std::vector<tagtype::TagType>& types,
                                   const std::vector<ItemTag>& tags);

namespace tagDao {
// Inserts the tags that are not stored yet (same item, value and type), in
// one transaction under the write lock; a failure leaves nothing of the list.
Status CreateIfNotExist(const std::vector<ItemTag>& tags);
}  // namespace tagDao

const db::Mapping<ItemTag>& ItemTagMapping();

}  // namespace zelk::storage
