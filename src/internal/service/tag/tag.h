// Rebuilds of the tags an item derives from its media: the recognition
// statuses ("MatchType") and the stream qualities ("Resolution", "AudioType",
// "ColorRange"), rolled up to the item's season and series.
//
// The rebuilds take no lock: two rebuilds of one item may interleave and the
// last writer's tags remain. Store failures are logged and end the step that
// met them. Thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/storage/stream.h"
#include "internal/storage/tag.h"

namespace zelk::tag {

// Gives the item, its parent and its grandparent exactly the recognition
// statuses of the item's own media files. An item without media files (or a
// failed read) changes nothing.
void RebuildMatchTag(const std::string& itemGuid);

// Replaces the item's stream-quality tags with those of its streams, then
// rolls them up to its parent and, through an existing parent, to its
// grandparent. A failure inside is logged under the job name
// "RebuildStreamTag" and goes no further.
void RebuildStreamTag(const std::string& itemGuid);

// The video, audio and subtitle streams of all the item's media files, and
// the quality tags they give: per video stream its resolution and colour
// range, per audio stream its audio type, as stored (empty texts and repeats
// included).
std::pair<std::vector<storage::MediaStream>, std::vector<storage::ItemTag>> GetStreamListAndTagListByGuid(
    const std::string& itemGuid);

}  // namespace zelk::tag
