// The commit of every builder: a film, a show, a season or an episode built
// from the metadata service, or an item re-identified, is stored through
// these, never through the storage commits directly, so that what a build
// must do around its commit is done for every builder alike.
#pragma once

#include "infra/errors/errors.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_rewrite.h"

namespace zelk::common {

// Runs the scan's beforeBuiltCommit hook (ScanState), stores the parts as
// storage::CommitItemV2 (or storage::CommitRewrite) does, and once items are
// stored looks for images of theirs that a removal deleted while they were
// built (ImageRemovalWatch).
Status CommitBuilt(storage::CommitParts parts);
Status CommitBuilt(storage::RewriteParts parts);

}  // namespace zelk::common
