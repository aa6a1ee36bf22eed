// Deleting catalogue items: an item's rows with everything that hangs on
// them (DelItem), the files the item owns in the metadata directory
// (RemoveItemMaterials), a parent left without children (CheckParentDelete)
// and whole subtrees (mediaSvc::DeleteItem).
//
// Files outside the metadata directory are never touched, except the media
// files themselves when DeleteItem is asked to delete them. Every function
// tolerates rows that are already gone, so two removals of one item may run
// at once. Thread-safe; none may be called while the caller holds a lease or
// transaction of the library DB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/pkg/mediasrv/task_records.h"
#include "internal/storage/media_file.h"

namespace zelk::cleaner {

// One running extraction to cancel.
struct ExtraSubtitleItem {
  mediasrv::SubtitleOutputFile OutputFile{};
  std::string Format{};
  std::string SubtitleGuid{};
  std::string Filename{};
};

// Deletes the item's rows in one transaction (row, library links, media rows
// with their streams and properties, tags, credits, favourites, every user's
// play records), then its search document and those of the people left
// without any item. Extractions still running for its media files are
// cancelled at the media service first. The error is the database's; the
// catalogue is then unchanged.
Status DelItem(const std::string& itemGuid);
// The item's rows, search documents and images (RemoveItemMaterials) go as
// with DelItem, only while it has no media file, checked in the deleting
// transaction: a file that joined it since its last one was counted gone
// keeps it. Answers whether it was deleted.
Expected<bool> DelItemWithoutMedia(const std::string& itemGuid);

// Deletes the item's rows and materials, its media files' thumbnails and
// queued extractions, its parent and grandparent when left empty, then its
// media files on disk (deleteFiles 1, only files inside the item's library;
// their paths are added to `deletedFiles` when given) or on the library's
// removed list (blackList 1). A missing item does nothing but its leftover
// rows.
Status ClearItemAllData(const std::string& itemGuid, std::int64_t deleteFiles, std::int64_t blackList,
                        std::vector<std::string>* deletedFiles = nullptr);
// Asks the media service to stop the extractions still under way (status 2)
// of the media's embedded picture subtitles. A refusal is logged.
void CancelExtraSubtitle(const storage::ItemMedia& media);

// Deletes the item's images (unless another item with the same identity
// shares them) and the subtitle files extracted or fetched for its media
// files; subtitle files beside the video are never deleted. A missing item
// does nothing. The images' locks (common::LockImage) are held from the
// judgement to the deletion, here and in DelItemWithoutMedia.
void RemoveItemMaterials(const std::string& itemGuid);

// Whether `path` lies strictly inside one of the library's folders, its folder
// resolving inside where the library was saved: a media file is deleted from
// disk only then, so a row whose path points elsewhere (stale, or written by
// a fault, or under a root swapped for a link) never costs a file outside the
// library.
bool InLibraryFolders(const std::string& libraryGuid, const std::string& path);
// DelItem of the item when it has no child item left; an empty guid and "-1"
// do nothing. The item's own materials stay.
Status CheckParentDelete(const std::string& itemGuid);

// Drops the cached item counts of every user with rights on the library and
// the library's cached information, and refreshes its top-level folders.
void ClearMediaDBSumCacheByAncestorGuid(const std::string& libraryGuid);

namespace mediaSvc {
// Deletes the item, its children and grandchildren with all their data, then
// a season or show left empty above it. With deleteFiles 1 the media files
// are deleted from disk (where the server may write them); otherwise, with
// blackList 1, their paths are recorded as removed for the item's library so
// that scans leave them out. A library item is refused with -1 "Invalid
// Params"; a database failure is returned (what was deleted before it stays
// deleted).
// The paths of the files deleted from disk are added to `deletedFiles` when given.
Status DeleteItem(const std::string& itemGuid, std::int64_t deleteFiles, std::int64_t blackList,
                  std::vector<std::string>* deletedFiles = nullptr);
}  // namespace mediaSvc

}  // namespace zelk::cleaner
