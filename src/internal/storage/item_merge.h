// Folding one catalogue item into another, in one write transaction: either
// every row moves and the duplicate is gone, or nothing changed.
#pragma once

#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/tag.h"

namespace zelk::storage {

struct ItemMergeRows {
  std::string SourceGuid{};       // the duplicate; its row is removed
  std::string MediaTargetGuid{};  // takes the media files, play records and favourites
  std::string TagTargetGuid{};    // takes `AddTags` and the later creation time
  std::vector<ItemTag> AddTags{};
};

// In one transaction under the write lock: inserts AddTags; moves the
// source's media files to the media target; moves its play records (a user
// with records on both keeps the more recently updated one) and favourites
// (one per user) there; removes the source's row with its library links,
// tags and credits; and sets the tag target's create_time to the source's
// when that is later. A source equal to either target, or an empty guid,
// fails without a statement; a target that is not stored (removed since it
// was chosen) fails with a NotFound error and changes nothing.
Status MergeItemRows(const ItemMergeRows& merge);

}  // namespace zelk::storage
