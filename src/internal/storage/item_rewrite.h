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

#include "infra/errors/errors.h"
#include "internal/storage/commit.h"
#include "internal/storage/item.h"
#include "internal/storage/item_merge.h"

namespace zelk::storage {

struct RewriteParts {
  // The row of replace->Guid deleted and inserted anew as `replace`, so no
  // column of its former values stays; its media files, links, tags and
  // credits are kept.
  std::optional<Item> replace{};
  // Every non-zero field written on the row of update->Guid.
  std::optional<Item> update{};
  // One item folded into another, as MergeItemRows folds it (an empty tag
  // target takes no creation time).
  std::optional<ItemMergeRows> fold{};
  // Inserted last, as Commit inserts them.
  CommitParts inserts{};
};

// Runs the replacement, the update, the fold and the inserts, in this order, in one write
// transaction; the first failure rolls everything back and is returned.
// A fold whose source or media target is empty, or whose source equals a
// target, fails before anything is written.
Status CommitRewrite(RewriteParts parts);

}  // namespace zelk::storage
