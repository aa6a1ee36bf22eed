// Each item's newest video duration, kept on the item's row.
//
// A list page shows for every entry the duration of its newest video stream
// (newest by the stream's creation time; among equals the first by media
// file guid, then by row; no video stream: none). Working it out for each
// entry of each page cost as much as the rest of the page's reads together,
// so the item row keeps it in `newest_video_duration` (null when the item has
// no video stream). Triggers in the database work it out again when an item
// is written or renamed and when a media file with a video stream is added,
// removed or moved to another item. Stream rows have none, for the scan's
// sake: every write of stream rows in this package (the scan's commits, the
// rebuild after a probe, the subtitle and re-identification writes, the
// removals) calls RefreshNewestVideoOfMedia in its own transaction for the
// files whose streams it wrote. A new write of stream rows must do the same.
#pragma once

#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/conn.h"

namespace zelk::storage {

// Creates the triggers where the file lacks any of them, and then works the
// column out for every item, in one transaction: a file from before the
// column, or one whose triggers were lost, is made true once when it opens.
Status KeepNewestVideoDurations(db::Conn& conn);

// Works the value out again for the item of each media file in
// `mediaGuids`, on `conn` inside the caller's write transaction, after its
// writes of those files' streams: one statement a file, which writes the
// item's row only where the value changed. Empty and repeated guids are
// skipped.
Status RefreshNewestVideoOfMedia(db::Conn& conn, const std::vector<std::string>& mediaGuids);

// The media files of the stream rows `streamGuids`: read before a write that
// removes the rows or moves them to another file, so that the files they
// leave are worked out again too.
Expected<std::vector<std::string>> MediaOfStreams(db::Conn& conn, const std::vector<std::string>& streamGuids);

}  // namespace zelk::storage
