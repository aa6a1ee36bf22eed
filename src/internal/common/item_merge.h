// The two merges of catalogue items: folding a duplicate item into another,
// and adding a further media file to an existing item. Each commits in one
// write transaction, so a failure leaves the catalogue as it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/mlog/mlog.h"
#include "internal/common/media_file_message.h"
#include "internal/storage/media_file.h"
#include "internal/storage/tag.h"

namespace zelk::common {

// Folds the item `sourceGuid` into the others: the tags of `tags` that the
// tag target lacks go to it, every media file of the source moves to
// `mediaTargetGuid`, the users' play records and favourites of the source move
// to the media target, the source's row and its own links, tags and credits
// are removed (and its search document dropped), and the tag target takes the
// later of the two creation times. All or nothing.
Status MergeItem(const std::string& sourceGuid, const std::string& mediaTargetGuid,
                 const std::vector<storage::ItemTag>& tags, const std::string& tagTargetGuid);

// Adds the file of `msg` to the existing item `guid` as a new media record
// with its placeholder stream (one transaction), and marks the item (a Video
// or Movie), or an episode's season and series, as created now. None when the
// item is missing or the media record cannot be stored (logged). An item
// removed after it was read stores nothing: the transaction checks that it
// still stands. Runs the scan's beforeMergeCommit hook (ScanState) between
// the read and the commit.
std::optional<storage::ItemMedia> MergeItemByGuid(const mlog::Context& ctx, const std::string& guid,
                                                  const MediaFileMessage& msg);

}  // namespace zelk::common
