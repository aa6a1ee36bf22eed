// Removal of catalogue items and the moves of folder items that follow a
// folder on disk. Each call is one write transaction under the package write
// lock, so a failure leaves every row as it was and no row is left pointing
// at a removed item.
//
// Thread-safe; must not be called while the caller holds a lease or
// transaction of the library DB.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::storage {

// Deletes the item's row and everything that hangs on it: its library links,
// media files with their streams and properties, tags, credits, every user's
// favourites and play records of it, and the rows scans keep for it. People credited on it who are credited
// on no other item go too (with the favourites filed under their zelk id).
// Answers the guids of the people deleted, for their search documents. A
// missing item is no failure (rows hanging on its guid still go).
Expected<std::vector<std::string>> DeleteItemRows(const std::string& itemGuid);
// The same, only while the item has no media file (kept rows count), checked in the same
// transaction: answers none (and deletes nothing) when it has one.
Expected<std::optional<std::vector<std::string>>> DeleteItemRowsWithoutMedia(const std::string& itemGuid);

// Whether any item names `parentGuid` as its parent; the error on failure,
// so that a failed read never passes for an empty parent.
Expected<bool> HasChildItem(const std::string& parentGuid);

// One folder item that followed its folder.
struct MovedFolderItem {
  std::string ItemGuid{};
  std::string LibraryGuid{};
  std::string OldPath{};
  std::string NewPath{};
  bool Folded = false;  // the library already had a folder item at NewPath: this one was folded into it
};

// A folder moved from `oldDir` to `newDir`: the Directory and Video items
// strictly below the old folder (whole path components, case-sensitive) take
// the new path and folder column; their titles stay. Where the item's library
// already holds a Directory item at the new path, the moved folder item is
// folded into it: its users' play records and its child items move there
// (the most recently updated record per user wins) and its row and links go. Answers what
// changed.
Expected<std::vector<MovedFolderItem>> MoveLogicItemsBelowPath(const std::string& oldDir, const std::string& newDir);

}  // namespace zelk::storage
