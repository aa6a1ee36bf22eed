// What a list page shows of each item beyond its own columns, kept on the
// item's row.
//
// A list page shows for every entry the duration of its newest video stream
// (newest by the stream's creation time; among equals the first by media
// file guid, then by row; no video stream: none) and its resolution tags.
// Reading them for each entry of each page, from the streams and the tags,
// cost more than the rest of the page's reads together: each entry's rows
// sit on pages of their own in large indexes. So the item row keeps them,
// in `newest_video_duration` (null without a video stream) and
// `resolution_tags` (the tags joined by the unit separator; null without
// one). No trigger keeps them: one compiled into every cached statement that
// writes items or media files, on every pooled connection, cost the scan
// memory it cannot spare. Instead every write in this package that can move
// a value works it out again in its own transaction: the writes of stream
// rows (the scan's commits, the rebuild after a probe, the subtitle and
// re-identification writes, the removals) for the files whose streams they
// wrote, the writes of media files (added, moved to another item, removed),
// of tags (added, replaced, removed) and of items (added, written again,
// merged) for the items they touch. A write that only renames paths or
// changes other columns needs none; a removed item takes its values with
// it. A new write of streams, media files, tags or items must call one of
// the two helpers below.
#pragma once

#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/conn.h"

namespace zelk::storage {

// Works both columns out for every item once per library file, in one
// transaction when it opens: a file from before the column, or one an
// earlier build kept by triggers (dropped here), is made true, and a mark in
// the metadata keys keeps later openings from doing it again.
Status KeepListColumns(db::Conn& conn);

// Works the values out again for each item of `itemGuids`, on `conn` inside
// the caller's write transaction, after its write of their rows, tags or of
// the media files they hold or held: one statement an item, which writes
// the item's row only where a value changed. Empty and repeated guids are
// skipped.
Status RefreshListColumnsOfItems(db::Conn& conn, const std::vector<std::string>& itemGuids);

// The same for the items of the media files `mediaGuids`, after a write of
// those files' streams.
Status RefreshListColumnsOfMedia(db::Conn& conn, const std::vector<std::string>& mediaGuids);

// The media files of the stream rows `streamGuids`: read before a write that
// removes the rows or moves them to another file, so that the files they
// leave are worked out again too.
Expected<std::vector<std::string>> MediaOfStreams(db::Conn& conn, const std::vector<std::string>& streamGuids);

// The items of the media files `mediaGuids`: read before a write that
// removes the files or moves them to another item, so that the items they
// leave are worked out again too.
Expected<std::vector<std::string>> ItemsOfMedia(db::Conn& conn, const std::vector<std::string>& mediaGuids);

}  // namespace zelk::storage
