// The checks a file goes through before it is scraped: whether it needs a
// scrape at all (beforeScrap), and whether its content is already in the
// library under another path (hash).
//
// beforeScrap either refreshes a file the catalogue already knows and skips
// it, or deletes catalogue data that no longer hangs together so that the
// file is scraped anew. The deletions themselves belong to the removal code;
// they are reached through the Removers the caller hands in (the scrape's,
// given to it when the service layer is built). A deletion without its
// remover fails, and a path whose stale data could not be deleted is skipped
// rather than scraped beside it (no duplicate rows; the next scan tries
// again).
//
// All functions are thread-safe; callers serialise work on one path (the
// scan's per-path lock).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/errors/errors.h"
#include "infra/mlog/mlog.h"
#include "internal/common/media_file_message.h"
#include "internal/common/pairing_state.h"
#include "internal/storage/media_file.h"
#include "internal/storage/path_move.h"
#include "internal/util/files.h"

namespace zelk::checker {

// How the checks delete catalogue data. An empty member refuses: the
// deletion is logged as not installed and fails.
//
// The pairing's members commit with their premises (storage::HeldRow: the
// row read at the path looked at still stands there with the hash it had)
// checked in their own transaction; false or none, with nothing changed,
// when a premise failed.
struct Removers {
  // Deletes one item's rows (its media files, links, tags, credits).
  std::function<Status(const std::string& itemGuid)> DelItem{};
  // Deletes an item and everything below it; the options say whether the
  // files go too and whether the paths are remembered as removed.
  std::function<Status(const std::string& itemGuid, bool deleteFiles, bool blackList)> DeleteItem{};
  // Deletes one media file's rows and materials while it stands as held,
  // leaving its item; what caches hold for its path is forgotten with it.
  std::function<Expected<bool>(const storage::HeldRow& row)> DropMediaAt{};
  // Deletes an item left without media files, with its parents left empty.
  std::function<Status(const std::string& itemGuid)> RemoveItem{};
  // The row `moving` takes the path `to` with its file, as a move the folder
  // monitor saw does, over the row `displaced` held there (dropped or
  // parked as `how` says) or, with none, onto a path where the library has
  // no row: where the displaced row waits ("" when none waits).
  std::function<Expected<std::optional<std::string>>(const storage::HeldRow& moving, const std::string& to,
                                                     const std::optional<storage::HeldRow>& displaced,
                                                     storage::Displacement how, const std::string& libraryGuid)>
      MoveOver{};
  // Two files that traded names: each one's rows take the other's path at once.
  std::function<Expected<bool>(const storage::HeldRow& first, const storage::HeldRow& second)> SwapFiles{};
  // A row its scan kept (storage/kept_media.h) and did not pair goes, with
  // its item when that is left without files.
  std::function<Status(const storage::ItemMedia& media)> DropDisplaced{};
};

// The scan's pairing keeps a row it displaced (its path holds another row's
// content now) until the scan ends (storage/kept_media.h), so that a later
// pairing or merge of the same scan finds it by its hash; what the scan did
// not pair by its end goes then. A pairing outside a scan (a folder-monitor
// event) drops the displaced row at once. Rows kept by a scan that did not
// end (the process stopped) or was stopped wait for the library's next scan.
namespace pairing {

// What these hold in memory is the bound scan state's (common::ScanState::
// Pairing): without one no scan is under way and a displaced row goes at
// once.
//
// A scan of the library started / ended (each start ends once). The
// library's only scan takes over the rows kept by scans that did not end:
// while it holds them, a path without a row is looked at as one a pairing
// vacated. `dropKept` drops a kept row at the end (as a removed file's row
// goes); without it the last one handed in (here or by a pairing) is used. When the last scan
// ended and it `completed`, the kept rows it never paired go, and the paths
// it emptied are forgotten; a stopped scan leaves them to the next.
void ScanBegins(const std::string& libraryGuid, std::function<Status(const storage::ItemMedia&)> dropKept = {});
void ScanEnds(const std::string& libraryGuid, bool completed = true);

// While alive, the checks this thread runs for `libraryGuid` belong to its
// scan, until `stop` is requested.
class ScanScope {
 public:
  ScanScope(std::string libraryGuid, std::stop_token stop);
  ~ScanScope();
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;

  const std::string& Library() const { return library_; }
  bool Stopped() const { return stop_.stop_requested(); }
  // The scans under way of the scan state bound when it began; none
  // without one.
  common::ScanSessions* Sessions() const { return scans_; }

 private:
  std::string library_;
  std::stop_token stop_;
  common::ScanSessions* scans_;
  const ScanScope* outer_;
};

}  // namespace pairing

namespace beforeScrap {

// A file the catalogue knew whose content was replaced at the same path: its
// old media row is gone, its old item kept until the new content is
// identified (SettleReplaced).
struct Replaced {
  std::string ItemGuid;   // the old content's item
  std::string MediaGuid;  // its dropped media row
  std::string ZelkId;     // its metadata-service id; "" when it had none
};

// True when the path must not be scraped: it is on the library's removed
// list, it is gone, it is a file no larger than the library's skip size, or
// the catalogue already knows it (then refreshed, see ValidateMedia). Rows at
// the path whose item or library link is missing are deleted first. A known
// file whose size or modification time changed is hashed again: with the
// same hash the new time is stored; with a hash the library holds for
// another path whose file no longer holds it (or a displaced row), that row
// moved here with its file (both rows trade paths when this file's old
// content lies there now; else this path's row is displaced) and is
// refreshed (true); with another hash it is a new file, to be scraped
// (false), and `replaced` (when given) names the old item. A path without a
// row whose row this scan's pairing moved away is looked at the same way.
// Every change is committed only while the rows stand as read; when one
// does not, the path is looked at again.
bool NeedSkip(const Removers& removers, const mlog::Context& ctx, const common::MediaDBConfig& config,
              const std::string& path, std::optional<Replaced>* replaced = nullptr);

// Once the replaced file was scraped again (`newItemGuid` and
// `newMediaGuid`: the item it now belongs to and its new media row, "" when
// none): the users' play records follow it when it is the same title (it
// joined the old item again, as a plain video replaced by a plain video
// does, or has the same metadata-service id), naming the new media row, and
// the old item goes when no media file is left in it. Each replacement
// NeedSkip answers must be settled once; while another file of the same
// item is replaced and not yet settled the item stays, since that file may
// still be identified into it: the last to settle decides.
void SettleReplaced(const Removers& removers, const mlog::Context& ctx, const Replaced& replaced,
                    const std::string& newItemGuid, const std::string& newMediaGuid);

// For a file the library already has a media row for: true (skip) after
// writing its current size and cloud-drive attributes to the row and
// re-reading its subtitle files; false after deleting the row's item when
// the item is gone, lost its library link or its parents.
bool ValidateMedia(const Removers& removers, const mlog::Context& ctx, const std::string& path,
                   const storage::ItemMedia& media, const std::string& libraryGuid, const util::FileInfo& info);

}  // namespace beforeScrap

namespace hash {

// When an item of the library (never a plain video) in the library's
// language already has a media file with the message's file hash, whatever
// that file holds now, adds the file to it and answers the new media row.
// None otherwise or when the merge failed (logged).
std::optional<storage::ItemMedia> ShouldMergeV2(const mlog::Context& ctx, const common::MediaFileMessage& msg,
                                                const std::string& dir, const std::string& fileName);

}  // namespace hash

}  // namespace zelk::checker
