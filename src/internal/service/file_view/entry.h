// Package-internal: the listing's file entry of one folder-view row.
#pragma once

#include "internal/service/file_view/file_view.h"
#include "internal/storage/folder_view.h"

namespace zelk::file_view {

// Item, media file and video stream fields; an episode also gets its series
// title and season count. No last-play mark, no ancestor fields.
model::ItemInfo FileEntry(const storage::FileViewDo& row);

}  // namespace zelk::file_view
