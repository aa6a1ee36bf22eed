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

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/item_delete.h"
#include "internal/storage/media_file.h"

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

// A media row as a scan's pairing read it at a path: what a pairing's
// commit requires to be still true (the row stands at `Path` with the hash
// `FileHash`), checked in the commit's own transaction. A row the pairing
// keeps (kept_media.h) is held at no path (`Path` empty): it is kept with
// that hash.
struct HeldRow {
  std::string Guid{};
  std::string Path{};
  std::string FileHash{};
};

// SwapStoredPaths of `first.Path` and `second.Path` while both rows stand
// there as held; none (nothing changed) when either does not.
Expected<std::optional<std::pair<PathMove, PathMove>>> SwapHeldPaths(const HeldRow& first, const HeldRow& second);

// What the row displaced by a move over its path becomes.
enum class Displacement {
  Drop,  // deleted (its item stays, for the caller to settle)
  Park,  // kept for the library's scans (kept_media.h), its item as it stands
};

struct MovedOver {
  PathMove Moved{};                    // the moving row's move to the path
  std::string From{};                  // the path the moving row left
  std::optional<ItemMedia> Dropped{};  // the displaced row deleted (Drop)
  std::string KeptFrom{};              // the path the displaced row left, kept (Park)
  std::string KeptItem{};              // the kept row's item
};

// The row `moving` takes the path `to` (MoveStoredPaths of `moving.Path`;
// a kept row returns to the catalogue there, its item's row following it
// from the path the row left) in one transaction with its premises:
// `moving` stands as held, and at `to` stands `displaced` as held, or, with
// none, no media row of the library `libraryGuid`. The displaced row is
// dropped or kept first. None (nothing changed) when a premise failed.
Expected<std::optional<MovedOver>> MoveHeldOver(const HeldRow& moving, const std::string& to,
                                                const std::optional<HeldRow>& displaced, Displacement how,
                                                const std::string& libraryGuid);

// The item's row, while it stands at `from` (the path a dropped kept row
// left), takes the path of one of its media files left (none: unchanged).
Status RepointItemPath(const std::string& itemGuid, const std::string& from);

}  // namespace zelk::storage
