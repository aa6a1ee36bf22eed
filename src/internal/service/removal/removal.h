// The catalogue follows files and folders that disappear or move: media rows
// take their new paths or are deleted, an item that loses its last media file
// goes with everything that hangs on it (images, extracted subtitles,
// thumbnails, tags, people, play records, search documents), and a season or
// show left without children goes too.
//
// Folder conditions match literally and case-sensitively on whole path
// components: removing "/a/TV" never touches "/a/TV2" or "/a/tv", and "%" and
// "_" in names are ordinary characters. The folder's own media row (a Blu-ray
// folder) counts as below it.
//
// Removal and move events run without a per-path lock; every step tolerates
// rows already gone. Thread-safe; none may be called while the caller holds a
// lease or transaction of the library DB.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/scan_6_bus_handlers.h"
#include "internal/storage/media_file.h"
#include "internal/storage/path_move.h"
#include "internal/util/opened_folder.h"

namespace zelk::removal {

// Handlers of the scrape bus's REMOVED and MOVED events. A move rewrites
// every stored path at or below the old one in one transaction
// (storage::MoveStoredPaths) and deletes the media files that left their
// library. Each handler makes every cache keyed by the paths, media files
// and items it changed forget them (zelkcache::Forget*).
void delFile(const std::string& path);
void delDir(const std::string& dir);
void changeDir(const std::string& oldDir, const std::string& newDir);
void changeFileDir(const std::string& oldPath, const std::string& newPath);

// The scan's pairing commits, each with its premises checked in its own
// transaction (storage::HeldRow): false or none, with nothing changed, when
// a row does not stand as held. The rest of the catalogue follows the rows
// as after the folder monitor's moves, once they changed; a dropped row's
// materials go only once it went.
//
// Two files that traded names: each one's rows take the other's path
// (storage::SwapHeldPaths).
Expected<bool> SwapHeld(const storage::HeldRow& first, const storage::HeldRow& second);
// The row `moving` takes `to` over `displaced` (see storage::MoveHeldOver):
// the path the displaced row left when it is kept ("" when dropped or
// none), none when a premise failed.
Expected<std::optional<std::string>> MoveHeld(const storage::HeldRow& moving, const std::string& to,
                                              const std::optional<storage::HeldRow>& displaced,
                                              storage::Displacement how, const std::string& libraryGuid);
// One media file's subtitle files, extraction, thumbnail folder, row and
// streams go, while the row stands as held: false when it does not. The item
// stays, whatever is left in it.
Expected<bool> DropHeld(const storage::HeldRow& row);

// Deletes one media file's catalogue data (and what caches hold of it): its subtitle files in the metadata
// directory, its queued or running extraction, its thumbnail folder (unless
// shared), its row and streams; then the item when no media file is left
// (RemoveItem), else the item's tags are rebuilt in the background. The
// error is the database's.
Status DoDelMedia(const storage::ItemMedia& media);
// DoDelMedia of the media file `media` names (by its guid) while its row
// still stands at `media`'s path. Callers judged the file at that path gone
// a while ago; a row a move has since taken elsewhere follows its file and
// stays. A row gone already: nothing.
Status DelMediaAt(const storage::ItemMedia& media);
// A row a scan's pairing kept (storage/kept_media.h, by its guid) goes as a
// removed file's row goes: its materials and streams, then its item when
// that is left without files, else the item's path, while it names the
// path the row left, names a file left. Gone already: nothing.
Status DropKept(const storage::ItemMedia& media);
// Every row kept for the library's scans goes as DropKept has it go, its
// properties too, also a row whose item is gone already: the library is
// being deleted. The first error is answered; the other rows still go.
Status DropKeptOfLibrary(const std::string& libraryGuid);
// The scrape bus's delStored: DelMediaAt of the media row `mediaGuid` at `path`.
void delStored(const std::string& path, const std::string& mediaGuid);
// Deletes the item with its materials and rows, then its parent and
// grandparent when left without children, unless it has a media file again
// (checked as it is deleted): callers call it once its last file is gone. A
// missing item does nothing.
Status RemoveItem(const std::string& itemGuid);

// How the data check looks for a file at a path (see util::Found): through
// its library folder as it was opened for the check.
using Look = std::function<util::Found(const std::string& path)>;

// Drops the library's removed-path records whose paths `look` finds missing.
void CheckBlackList(const std::string& libraryGuid, const Look& look);

// The entry that lists a missing media file for the user's decision: its
// folder-view entry, or what the catalogue knows of it.
model::ItemInfo NeedCheckEntry(const storage::ItemMedia& media);

// One media file of the data check, looked for with `look`. A missing file
// is deleted (DelMediaAt), except in a cloud-drive mount folder, where
// nothing is deleted and its folder-view entry is answered for the user to
// decide. A present file loses the stream rows of subtitle files beside it
// that `look` finds missing. A file the look could not tell about stays as it
// is. None unless answered for the user.
std::optional<model::ItemInfo> CheckOneMediaExist(const storage::ItemMedia& media, const Look& look);

// Deletes the stream rows of the media file's external subtitle files that
// `look` finds missing (only rows: no file is touched).
void DropGoneSubtitles(const storage::ItemMedia& media, const Look& look);

// The scrape bus's steps for files and folders that disappeared or moved
// (delFile, delDir, delStored, changeDir, changeFileDir); the scrape itself
// is left empty.
service::ScrapHandlers ScrapSteps();

}  // namespace zelk::removal
