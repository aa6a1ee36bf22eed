// A file or folder that moved on disk takes every stored path along: item
// rows (path, dir, file name), media rows (path, dir), subtitle files beside
// the videos (stream file paths), the library's removed-path records and the
// download tasks' source and output files. Paths match literally and
// case-sensitively on whole path components; library rows, whose path lists
// the library's folders, are never touched.
//
// Thread-safe; must not be called while the caller holds a lease or
// transaction of the library DB.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/item_delete.h"

namespace zelk::storage {

// One media row that followed its file.
struct MovedMedia {
  std::string Guid{};
  std::string ItemGuid{};
  std::string OldPath{};
  std::string NewPath{};
};

// What a move changed.
struct PathMove {
  std::vector<MovedMedia> Media{};
  // Items whose row changed or went (folder items folded into another).
  std::vector<std::string> ItemGuids{};
  // Folder and plain-video items strictly below a moved folder
  // (MoveLogicItemsBelowPath).
  std::vector<MovedFolderItem> Folders{};
  // Media files whose subtitle rows followed (a row of the same media
  // already at the new place gives way to the moving one).
  std::vector<std::string> SubtitleMedia{};
  // The subtitle rows that followed their file.
  std::vector<std::string> SubtitleRows{};
};

// `path` at or below `oldPath`, re-rooted at `newPath`.
std::string Rerooted(const std::string& path, const std::string& oldPath, const std::string& newPath);

// Rewrites every stored path at or below `oldPath` (cleaned paths) to lie at
// or below `newPath`, in one transaction under the package write lock: all
// of it or, on failure, none. For a folder (`isDir`) its folder and
// plain-video items follow as UpdateLogicItemByPath and
// MoveLogicItemsBelowPath say; for a file only rows of exactly that path
// change. An item's file name follows when it named the moved file or
// folder itself. A removed-path record at a new path gives way to the one
// that moves there.
Expected<PathMove> MoveStoredPaths(const std::string& oldPath, const std::string& newPath, bool isDir);

// Two files that traded names: the stored paths of each take the other's
// name, in one transaction under the package write lock (cleaned file
// paths; nothing below them moves). Answers the first file's move (to
// `second`) and the second's (to `first`).
Expected<std::pair<PathMove, PathMove>> SwapStoredPaths(const std::string& first, const std::string& second);

}  // namespace zelk::storage
