/*
 * Sets and clears a user's watched marks for a folder or a single video. Each request takes its
 * lock, resolves the item to a library and a path, gathers the guids concerned and only then
 * writes. Marking reaches downward only, while clearing also reaches the folders above, since a
 * folder can't stay watched once something inside it is unwatched.
 */
#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/watched/watched.h"
#include "internal/storage/folder_view.h"
#include "internal/storage/item_library.h"
#include "internal/storage/media_file.h"
#include "internal/util/file.h"

namespace zelk::file_view {
namespace {

// Held for the whole change; a second request for the same user and guid
// fails at once instead of queueing behind it.
std::optional<keylock::Lock> TryMarkLock(const watched::ItemPlayReq& req) {
  // The key joins user and item, so other users, and the same user on another item, are not held
  // up.
  keylock::Lock lock = keylock::Default().New("file_view_watched_" + req.UserGuid + "_" + req.ItemGuid);
  if (!lock.TryLock()) return std::nullopt;
  return lock;
}

// Best effort: a failed write neither stops the remaining ones nor reaches the caller, so a true
// result means that every write was tried.
void SetAll(const std::string& userGuid, const std::vector<std::string>& guids, std::int8_t watched) {
  for (const std::string& guid : guids) (void)watched::SetItemRecordWatchStatus(userGuid, guid, watched);
}

// Guids of the library's folder items at the folders above `path`.
std::vector<std::string> FoldersAbove(const std::string& mdbGuid, const std::string& path) {
  auto guids = storage::itemDao::GetItemGuidsByMdbAndStartDirs(mdbGuid, util::File::SplitPathToDirs(path));
  // A failed lookup is logged and counts as no folders, so the requested item is still cleared.
  if (!guids) {
    zlog::Error("GetItemGuidsByMdbAndStartDirs error: {}", guids.error().Text());
    return {};
  }
  return *guids;
}

}  // namespace

Expected<bool> WatchedFileView(const watched::ItemPlayReq& req) {
  auto lock = TryMarkLock(req);
  if (!lock) return std::unexpected(zelkerror::TooManyRequest);
  std::optional<storage::FolderConfig> folder = storage::GetDirItemWithAncestorByGuid(req.ItemGuid);
  if (!folder) return std::unexpected(zelkerror::NotFound);
  auto below = storage::itemDao::GetAllItemGuidByMdbGuidAndStartDir(folder->MdbGuid, folder->Path);
  // Checked before the first write, so a failed listing leaves all marks as they were.
  if (!below) return std::unexpected(zelkerror::NotFound);
  SetAll(req.UserGuid, {req.ItemGuid}, 1);
  SetAll(req.UserGuid, *below, 1);
  return true;
}

Expected<bool> CancelWatchedFileView(const watched::ItemPlayReq& req) {
  auto lock = TryMarkLock(req);
  if (!lock) return std::unexpected(zelkerror::TooManyRequest);
  std::optional<storage::FolderConfig> folder = storage::GetDirItemWithAncestorByGuid(req.ItemGuid);
  if (!folder) return std::unexpected(zelkerror::NotFound);
  // For a folder at /films/a/b this gathers the folder items above it; the folder itself and what
  // lies below it are appended further down, and one pass then clears them all.
  std::vector<std::string> guids = FoldersAbove(folder->MdbGuid, folder->Path);
  auto below = storage::itemDao::GetAllItemGuidByMdbGuidAndStartDir(folder->MdbGuid, folder->Path);
  if (!below) return std::unexpected(zelkerror::NotFound);
  guids.push_back(req.ItemGuid);
  guids.insert(guids.end(), below->begin(), below->end());
  SetAll(req.UserGuid, guids, 0);
  return true;
}

Expected<bool> CancelWatchedOtherMdbVideo(const watched::ItemPlayReq& req) {
  auto lock = TryMarkLock(req);
  if (!lock) return std::unexpected(zelkerror::TooManyRequest);
  const std::vector<storage::ItemMedia> medias = storage::GetItemMediasByItemGuids({req.ItemGuid});
  std::optional<storage::ItemAncestor> link = storage::GetItemAncestorByItemGuid(req.ItemGuid);
  // A video has no folder record to read, so its path comes from its first media row and its
  // library from the ancestor link. Both are needed to find the folders above.
  if (medias.empty() || !link) return std::unexpected(zelkerror::NotFound);
  std::vector<std::string> guids = FoldersAbove(link->AncestorGuid, medias.front().Path);
  guids.push_back(req.ItemGuid);
  SetAll(req.UserGuid, guids, 0);
  return true;
}

}  // namespace zelk::file_view
