// Whether a file found in a library by its name may be used: a link planted
// in a library folder (a subtitle, a video, a disc folder pointing at the
// server's databases or at system files) would otherwise be catalogued and
// served to everybody who sees the title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/media_file.h"
#include "internal/storage/server_row.h"
#include "internal/util/opened_file.h"
#include "internal/util/opened_folder.h"

namespace zelk::setting {

// A library folder is the real folder it resolved to when the library was
// created or last saved: its pin, kept per library in a private
// sys_metadata row. Whoever may rename in the folder above a library's root
// could otherwise swap the root for a link and move the whole library to any
// folder the server can read. A folder that resolves elsewhere now (or not
// at all) is refused: nothing under it is served, handed over, catalogued,
// removed from the catalogue or deleted, until the library is saved again.
// A library saved before pins were kept is pinned when first met; a folder
// that cannot be resolved then is pinned when it first resolves.

// Pins each of `folders` of library `guid` where it resolves now; one that
// cannot be resolved keeps its earlier pin. Called when the library is
// created or saved. A folder holding entries takes the mount point it lies
// at now, except while the one recorded is not mounted (or none is recorded)
// and none of its catalogued files is found below it: then the one recorded
// stays, and why is logged.
Status PinLibraryFolders(const std::string& guid, const std::vector<std::string>& folders);

// Writes the row that pins a library's folders; a library's creation or
// save writes it in one transaction with its own rows.
using PinRowWrite = std::function<Status(storage::SysMetadata row)>;
// PinLibraryFolders with the pin row written by `write`: the pins hold only
// when it succeeds, and its error is answered.
Status PinLibraryFolders(const std::string& guid, const std::vector<std::string>& folders, const PinRowWrite& write);

// Forgets the pins of a library that is removed.
void ForgetLibraryFolders(const std::string& guid);

// The pinned real path of folder `folder` of library `guid` while the
// folder still resolves there (a folder met for the first time is pinned
// now); empty when it is refused. A folder found elsewhere is warned about
// once per library and place.
std::string PinnedLibraryFolder(const std::string& guid, const std::string& folder);

// A library folder is storage that cannot be reached when the mount point it
// lay at or below when saved (the nearest folder at or above it whose device
// differs from its parent's, kept by path with the pin: device numbers change
// across remounts) is on its parent's device now, or when it holds no entry
// a scan would walk while the catalogue holds files below it (fsck's
// "lost+found" at the top of a mount point is no such entry). The scan skips
// it and the data check deletes none of its rows; it is no refusal. A folder
// pinned without a mount point takes it here when it holds entries and a
// catalogued file of it is found below it (or the catalogue holds none
// there): a stray entry in the mount point of a volume that is missing would
// otherwise make the root its mount point. Answers why, or empty when the
// folder can be reached (or is refused, or cannot be listed, which other
// rules judge).
std::string UnreachableLibraryFolder(const std::string& guid, const std::string& folder);

// How the files a library catalogues at or below one of its folders stand.
enum class CataloguedFiles : std::uint8_t {
  None,       // the catalogue holds none there (of those asked about)
  Found,      // a look found one
  NoneFound,  // at least one is catalogued and no look found any
  Unread,     // the catalogue could not be read
};

// Looks for the files library `guid` catalogues at or below `folder` that
// `counts` takes (given each row's guid and path), one at a time with
// `look`, and stops at the first one found. A look that cannot tell finds
// nothing.
CataloguedFiles LookForCataloguedFiles(const std::string& guid, const std::string& folder,
                                       const std::function<bool(const storage::ItemMedia& row)>& counts,
                                       const std::function<util::Found(const std::string& path)>& look);

// Whether a library folder that holds `path` by name is refused now (see
// PinnedLibraryFolder): scans and monitor events there catalogue and remove
// nothing.
bool InRefusedLibraryFolder(const std::string& path);

// How a path stands against the libraries that hold it by name. A path is
// used only when no folder that holds it by name is refused and, every link
// resolved, it lies inside the pinned folders of each library that holds it:
// a folder's refusal is never undone by another folder of the same or
// another library, and a library nested in another's folder is judged as
// itself (so a link in the nested folder leading into the outer library is
// refused for both). A path that passes outside and resolves back inside is
// inside.
enum class PathStanding : std::uint8_t {
  // No library holds it by name: not a library file, not judged here.
  NotHeld,
  Inside,
  // It does not resolve, and what it names lies inside.
  MissingInside,
  // A folder holding it is refused, or it resolves outside.
  LeadsOut,
  // It does not resolve, and a link on it names a place outside (or the
  // links on it loop). Clients are answered as for LeadsOut, so that a link
  // tells nothing of whether its target exists; the server's own reads may
  // treat it as a file that is not there.
  DanglingOut,
};

// How `path` stands now, links followed as they lead now. The judges here
// take the libraries' folders from a list kept in the process cache, read
// again from the library rows after a minute and whenever a library is
// created, saved or removed (PinLibraryFolders, ForgetLibraryFolders).
PathStanding JudgeLibraryPath(const std::string& path);

// True when `path` may be used: it lies inside each library that holds it
// by name, or is missing inside it (a file about to be written or looked
// for), or no library holds it by name (the server's own files under the
// metadata folder; a media row's files are judged by JudgeMediaFile). The
// folder itself
// counts, for a disc folder at a library's top. Checked when a file is found
// and again when it is served, since the link can be swapped in between.
bool LibraryFileInside(const std::string& path);

// Whether the folder above `dir` lies in each library that holds `dir`, by
// folders that are where they were saved: false at a library's top (a nested
// library's top included), so nothing beside the library is read for it. A
// folder no library holds is not judged here (true).
bool ParentInLibrary(const std::string& dir);

// `path` opened for reading when what was opened is a regular file that
// LibraryFileInside's rule accepts, judged by the descriptor's real path, so
// a link swapped in after any earlier check cannot redirect the read. Every
// byte served or parsed must come from the answer. Errors say why.
Expected<util::OpenedFile> OpenLibraryFile(const std::string& path);

// How a file of media row `mediaGuid` stands, `path` being the row's own
// path or that of an external subtitle file of it: as JudgeLibraryPath
// judges it where a folder of the row's own library holds it by name. One
// that no folder of its library holds (a row left under a folder its library
// no longer names) leads out, judged by its name alone, so no link on it is
// followed; the server's own files in the metadata folder (subtitles
// extracted, converted or fetched for the row) are judged as
// JudgeLibraryPath does.
PathStanding JudgeMediaFile(const std::string& path, const std::string& mediaGuid);

// LibraryFileInside for a file of media row `mediaGuid`, with
// JudgeMediaFile's rule for one that no folder of its library holds.
bool MediaFileInside(const std::string& path, const std::string& mediaGuid);

// OpenLibraryFile for a file of media row `mediaGuid`: one that no folder of
// its library holds (JudgeMediaFile) is refused before anything is opened.
Expected<util::OpenedFile> OpenMediaFile(const std::string& path, const std::string& mediaGuid);

// Whether the app-center grant is asked for the stored path before a
// hand-over: client routes ask it (answered from its short cache), the
// server's own background work does not.
enum class HandOverGrant : bool { NotAsked, Asked };

// The walk of a disc handed over: how many levels below the folder handed
// over it reads (the disc's own folders, "BDMV" and the like, are the first
// level) and how many entries in all; a disc past either is refused unjudged.
// Discs with menus keep files six levels down ("BDMV/BACKUP/JAR/<n>/<folder>/
// <file>").
inline constexpr int kHandOverMaxDepth = 8;
inline constexpr std::size_t kHandOverMaxEntries = 10'000;

// The path to hand to the media service, which opens `path` in its own
// process, so only the name reaches it: `path` with every link resolved, when
// a library holds `path` by name and it stands Inside (see PathStanding; a
// link that stays in the library is fine). For a folder (a disc), what a disc
// player reads of it ("BDMV", "CERTIFICATE" and "AACS") is walked, links
// followed, within kHandOverMaxDepth and kHandOverMaxEntries, and every entry
// must resolve inside the library too; a link leading nowhere or a tree past
// the bounds refuses the disc. The folder's other entries (extras, posters)
// are not part of the disc and are not walked. A path no library holds by
// name is refused, unlike LibraryFileInside. Judged afresh on every call,
// never from a cache: call it at the hand-over itself. The library is judged
// before the grant is asked, so a path that leads out gets one answer
// whether or not its target exists: -16 "Auth Permission Error", for a link
// leading nowhere too; the grant load's error where it fails; -11 "File Not
// exist" only for a path missing inside its library. A swap after this call,
// before the media service opens the name, is beyond what the server can
// see.
Expected<std::string> JudgeHandOver(const std::string& path, HandOverGrant grant);

// JudgeHandOver's answer with how the path stood, for the server's own work
// that treats a link leading nowhere as a file not there (a failed try)
// rather than a refusal.
struct HandOverJudgement {
  Expected<std::string> handed;
  PathStanding standing;
};
HandOverJudgement JudgeHandOverStanding(const std::string& path, HandOverGrant grant);

}  // namespace zelk::setting
