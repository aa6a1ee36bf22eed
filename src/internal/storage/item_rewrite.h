// Rewrites of catalogue items that must stay whole: a re-identified item gets
// its new row values, may be folded into an existing item of the same title,
// and gains its new links, credits and tags, all in one write transaction, so
// that a failure leaves the catalogue as it was and no media file or user's
// progress is stranded on a removed item.
//
// Thread-safe; must not be called while the caller holds a lease or
// transaction of the library DB.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/commit.h"
#include "internal/storage/item.h"
#include "internal/storage/item_merge.h"

namespace zelk::storage {

struct RewriteParts {
  // Deleted first: the tags and people links of these items (a rebuild
  // gives them new ones) and these stream rows.
  std::vector<std::string> clearTagsAndPeople{};
  std::vector<std::string> dropStreams{};
  // The row of replace->Guid deleted and inserted anew as `replace`, so no
  // column of its former values stays; its media files, links, tags and
  // credits are kept. With keepCreateTime the new row takes the former
  // row's creation time (none when there was no row).
  std::optional<Item> replace{};
  bool keepCreateTime = false;
  // Every non-zero field written on the row of update->Guid.
  std::optional<Item> update{};
  // One item folded into another, as MergeItemRows folds it (an empty tag
  // target takes no creation time).
  std::optional<ItemMergeRows> fold{};
  // Inserted last, as Commit inserts them.
  CommitParts inserts{};
};

// Runs the deletes, the replacement, the update, the fold and the inserts,
// in this order, in one write
// transaction; the first failure rolls everything back and is returned.
// A fold whose source or media target is empty, or whose source equals a
// target, fails before anything is written.
// A re-identification's builder stores through common::CommitBuilt, which
// calls this.
Status CommitRewrite(RewriteParts parts);

// Moves the media file `mediaGuid` onto `item`, a new item created with its
// library link `link`, in one write transaction: the file never points to a
// missing item, and no item is left without its file.
Status SplitMediaOntoNewItem(Item item, ItemAncestor link, const std::string& mediaGuid);

}  // namespace zelk::storage
