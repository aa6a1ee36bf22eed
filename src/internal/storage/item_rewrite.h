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

namespace zelk::storage {

// One item folded into another.
struct ItemFold {
  // Removed, with its library links, tags and credits.
  std::string Source{};
  // Takes the source's media files and users' play records (a user with
  // records on both keeps the more recently updated one).
  std::string MediaTarget{};
  // Takes the source's create_time when that is later than its own; empty:
  // none does.
  std::string TimeTarget{};
};

struct RewriteParts {
  // Every non-zero field written on the row of update->Guid.
  std::optional<Item> update{};
  std::optional<ItemFold> fold{};
  // Inserted last, as Commit inserts them.
  CommitParts inserts{};
};

// Runs the update, the fold and the inserts, in this order, in one write
// transaction; the first failure rolls everything back and is returned.
// A fold whose source is empty or equals its media target fails before
// anything is written.
Status CommitRewrite(RewriteParts parts);

}  // namespace zelk::storage
