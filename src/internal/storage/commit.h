// Writes of catalogue items (table item) and the commits that store a freshly
// built title in one go.
//
// The single writes hold the package write lock for their statement and
// return the database error; a statement that matches no row is no failure.
// The commits take no program lock: each is one write transaction (begun
// IMMEDIATE, so it waits for the file's write lock instead of failing on a
// lock upgrade) in which every list is one multi-row insert; a failure rolls
// back everything of the call. All functions are thread-safe; none may be
// called while the caller holds a lease or transaction of the library DB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/item.h"
#include "internal/storage/media_file.h"
#include "internal/storage/person.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"

namespace zelk::storage {

// One entry of a library reordering request.
struct MdbSortDetail {
  std::string Guid{};
  std::int64_t SortNum = 0;
};

// ---- single writes (locked) -------------------------------------------------------

// The Item hook sets dir from path.
Status CreateItem(Item item);
// One multi-row insert; nothing for an empty list.
Status CreateItems(std::vector<Item> items);
// Writes every non-zero field of the record on the row of item.Guid.
Status UpdateItemByGuid(const Item& item);
// Writes exactly `set` on the row of `guid`; an empty guid fails without a statement.
Status UpdateItem(const std::string& guid, const db::ChangeSet& set);
// Records the measured poster size, but only while the item's posters are
// still `posters` (a replaced poster is left alone, without error).
Status UpdateItemByPoster(const std::string& guid, const std::string& posters, std::int64_t width, std::int64_t height);
Status UpdateItemByBackdrops(const std::string& guid, const std::string& backdrops, std::int64_t width,
                             std::int64_t height);
Status IncreaseItemPosterHeightWidthTry(const std::string& guid);
Status IncreaseItemBackdropHeightWidthTry(const std::string& guid);
Status RemoveItemByGuid(const std::string& guid);

// ---- transactions ---------------------------------------------------------------

// A folder or video moved from `oldPath` to `newPath`: the Directory and
// Video items at the old path get the new path, title, dir and sort title,
// except in libraries that already hold an item at the new path. Locked for
// the whole transaction.
Status UpdateLogicItemByPath(const std::string& oldPath, const std::string& newPath);

// The lists of one commit. Each non-empty list is one multi-row insert, run
// in this order: items, the media file, its stream, persons, credits, library
// links, tags.
struct CommitParts {
  std::vector<Item> items{};
  std::optional<ItemMedia> media{};
  std::optional<MediaStream> stream{};
  std::vector<Person> persons{};
  std::vector<ItemPerson> itemPersons{};
  std::vector<ItemAncestor> ancestors{};
  std::vector<ItemTag> tags{};
  // The media file joins an item stored earlier: the commit stores nothing
  // and fails with a NotFound error when that item is gone by then (judged
  // inside the transaction, so a removal that ran since its read never
  // leaves a file on no item).
  bool mediaJoinsStoredItem = false;

  bool Empty() const {
    return items.empty() && !media && !stream && persons.empty() && itemPersons.empty() && ancestors.empty() &&
           tags.empty();
  }
};

// The item commits: each stores its lists in one write transaction, nothing
// for empty lists. CommitItemV2 takes every list (a title with its media
// file and stream); CommitItem and CommitItemCopy the five without them.
// A builder stores its title through common::CommitBuilt, which calls these.
Status CommitItemV2(CommitParts parts);
Status CommitItemV2(std::vector<Item> items, std::optional<ItemMedia> media, std::optional<MediaStream> stream,
                    std::vector<Person> persons, std::vector<ItemPerson> itemPersons,
                    std::vector<ItemAncestor> ancestors, std::vector<ItemTag> tags);
Status CommitItem(std::vector<Item> items, std::vector<Person> persons, std::vector<ItemPerson> itemPersons,
                  std::vector<ItemAncestor> ancestors, std::vector<ItemTag> tags);
Status CommitItemCopy(std::vector<Item> items, std::vector<Person> persons, std::vector<ItemPerson> itemPersons,
                      std::vector<ItemAncestor> ancestors, std::vector<ItemTag> tags);

// Sets sort_num of each library in one transaction; a guid that is no
// library changes nothing.
Status BatchUpdateSortNum(const std::vector<MdbSortDetail>& details);

}  // namespace zelk::storage
