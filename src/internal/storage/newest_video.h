// Each item's newest video duration, kept on the item's row by the database.
//
// A list page shows for every entry the duration of its newest video stream
// (newest by the stream's creation time; among equals the first by media
// file guid, then by row; no video stream: none). Working it out for each
// entry of each page cost as much as the rest of the page's reads together,
// so the item row keeps it in `newest_video_duration` (null when the item has
// no video stream), and triggers in the database work it out again whenever
// a row it depends on changes: a stream added, removed or changed, a media
// file added, removed or moved to another item, an item written or renamed.
// Because the triggers live in the file, every write keeps it true, whichever
// code path (or older build of this program) makes it.
#pragma once

#include "infra/errors/errors.h"
#include "internal/storage/db/conn.h"

namespace zelk::storage {

// Creates the triggers where the file lacks any of them, and then works the
// column out for every item, in one transaction: a file from before the
// column, or one whose triggers were lost, is made true once when it opens.
Status KeepNewestVideoDurations(db::Conn& conn);

}  // namespace zelk::storage
