#include "internal/service/removal/removal.h"

#include <string_view>
#include <thread>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/textx/textx.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/common/scan_state.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/progress_thumb/progress_thumb.h"
#include "internal/service/setting/setting.h"
#include "internal/service/stream/play.h"
#include "internal/service/subtitle/local.h"
#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/service/tag/tag.h"
#include "internal/service/video/video.h"
#include "internal/storage/commit.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/item_delete.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/kept_media.h"
#include "internal/storage/path_move.h"
#include "internal/storage/stream.h"
#include "internal/util/dirs.h"
#include "internal/util/file.h"
#include "internal/util/paths.h"
#include "internal/util/subtitle_files.h"

namespace zelk::removal {

namespace {

// The media rows at or below `dir`; the storage match is exact already, the
// second test keeps this step honest whatever the read does.
std::vector<storage::ItemMedia> MediaBelow(const std::string& dir) {
  std::vector<storage::ItemMedia> out;
  for (auto& m : storage::GetMediaListByPathPrefix(dir))
    if (util::IsSubdirectoryOf(m.Path, std::string(textx::TrimTrailingSlashes(dir)))) out.push_back(std::move(m));
  return out;
}

void Logged(const Status& s, std::string_view what) {
  if (!s) zlog::Error("{} error : {}", what, s.error().Text());
}

// The library the item belongs to when `path` lies outside every folder of
// it; none without a library link or library (nothing to compare with).
std::optional<storage::Item> LibraryLeft(const std::string& path, const std::string& itemGuid) {
  auto link = storage::GetItemAncestorByItemGuid(itemGuid);
  if (!link) return std::nullopt;
  auto library = storage::GetItem(link->AncestorGuid);
  if (!library) return std::nullopt;
  for (const std::string& folder : setting::SplitLibraryFolders(library->Path)) {
    if (util::IsSubdirectoryOf(path, folder)) return std::nullopt;
  }
  return library;
}

// The subtitle files beside a moved video that are gone from its old folder
// and lie in its new one under the same names moved with it: their rows
// follow now, whichever of the files' moves is seen first.
void CarrySubtitles(const storage::MovedMedia& m) {
  const std::string oldDir = util::GetFileDirAndName(m.OldPath).first;
  const std::string newDir = util::GetFileDirAndName(m.NewPath).first;
  if (oldDir == newDir) return;
  for (const auto& s : storage::GetMediaStreamByMediaGuidAndType(m.Guid, "subtitle")) {
    if (s.IsExternal != 1 || s.FilePath.empty()) continue;
    const auto [dir, name] = util::GetFileDirAndName(s.FilePath);
    if (dir != oldDir || !util::PathNotExist(s.FilePath)) continue;
    const std::string target = newDir + "/" + std::string(name);
    if (util::PathNotExist(target)) continue;
    zlog::Debug("subtitle {} of media {} moved with it to {}", s.FilePath, m.Guid, target);
    if (auto r = storage::MoveStoredPaths(s.FilePath, target, false); !r) {
      Logged(std::unexpected(r.error()), "move subtitle " + s.FilePath);
      continue;
    }
    zelkcache::ForgetPath(s.FilePath);
    zelkcache::ForgetPath(target);
  }
  zelkcache::ForgetMedia(m.Guid);
}

// A plain video moved to another folder joins that folder's grouping; the
// folder item it left goes when nothing is left under it.
void Regroup(const std::string& itemGuid) {
  auto* builder = video::Bound();
  if (builder == nullptr) return;
  const std::string left = builder->Regroup(itemGuid);
  zelkcache::ForgetItem(itemGuid);
  if (left.empty()) return;
  zelkcache::ForgetItem(left);
  Logged(cleaner::CheckParentDelete(left), "delete folder item " + left);
}

// Once the stored paths at or below `from` took `to` (`moved`): every cache
// that answered for the old rows or paths forgets them, and the media files
// that left their library go (with their item when it has no other file).
void Followed(const std::string& from, const std::string& to, bool isDir, const storage::PathMove& moved) {
  for (const auto& guid : moved.ItemGuids) zelkcache::ForgetItem(guid);
  for (const auto& guid : moved.SubtitleMedia) zelkcache::ForgetMedia(guid);
  for (const auto& m : moved.Media) {
    zlog::Debug("update item media {} path {}", m.Guid, m.NewPath);
    zelkcache::ForgetMedia(m.Guid);
    zelkcache::ForgetItem(m.ItemGuid);
  }
  for (const auto& m : moved.Media) {
    auto library = LibraryLeft(m.NewPath, m.ItemGuid);
    if (!library) continue;
    auto media = storage::GetItemMediaByGuid(m.Guid);
    if (!media) continue;
    zlog::Info("mdb: {}-{} delete media {} : change path {}", library->Guid, library->Title, m.ItemGuid, m.NewPath);
    Logged(DoDelMedia(*media), "delete media " + m.Guid);
  }
  // A folder's move took its folder items and subtitle files along; a file
  // moved on its own takes its subtitle files and its place among the new
  // folder's videos.
  if (!isDir) {
    for (const auto& m : moved.Media) {
      if (!storage::GetItemMediaByGuid(m.Guid)) continue;  // left its library
      // The new folder's folder-view records, as a new file there gets them.
      if (auto link = storage::GetItemAncestorByItemGuid(m.ItemGuid))
        file_view::GenFileViewItemBetween(link->AncestorGuid, util::GetFileDirAndName(m.NewPath).first);
      CarrySubtitles(m);
      Regroup(m.ItemGuid);
    }
    // A subtitle file belongs to the videos of its folder that the rule
    // gives it: a video or a subtitle file that moved or was renamed may
    // change which ones.
    if (!moved.Media.empty() || !moved.SubtitleRows.empty() || util::IsSubtitleFile(to))
      subtitle::RematchAfterMove(from, to, moved.Media.empty() ? std::string() : moved.Media.front().Guid,
                                 moved.SubtitleRows);
  }
}

// Every stored path at or below the old one follows in one transaction, and
// then the rest of the catalogue (Followed). The media rows that followed.
Expected<std::vector<storage::MovedMedia>> MovePaths(const std::string& oldPath, const std::string& newPath,
                                                     bool isDir) {
  const std::string from = util::CleanPath(oldPath);
  const std::string to = util::CleanPath(newPath);
  auto moved = storage::MoveStoredPaths(from, to, isDir);
  // Whatever the outcome: what is cached for either path may be untrue now.
  zelkcache::ForgetPath(from);
  zelkcache::ForgetPath(to);
  if (!moved) {
    Logged(std::unexpected(moved.error()), "move " + from + " -> " + to);
    return std::unexpected(moved.error());
  }
  Followed(from, to, isDir, *moved);
  return std::move(moved->Media);
}

// The scan paired these rows with other files: a player's look before the
// pairing may have probed the other file's content into them.
void ProbePairedAgain(const std::vector<storage::MovedMedia>& rows) {
  for (const auto& m : rows) stream::ProbePairedAgain(m.Guid);
}

}  // namespace

void delFile(const std::string& path) {
  zlog::Info("zelknotify event remove file {}", path);
  if (path.empty()) return;
  zelkcache::ForgetPath(path);
  for (const auto& m : storage::GetMediaListByPath(path)) {
    zlog::Info("delete item {} because of file {} removed", m.Guid, path);
    Logged(DoDelMedia(m), "delete media " + m.Guid);
  }
}

void delDir(const std::string& dir) {
  zlog::Info("zelknotify event remove dir {}", dir);
  if (dir.empty()) return;
  zelkcache::ForgetPath(dir);
  const auto rows = MediaBelow(dir);
  zlog::Debug("remove media list count : {}", rows.size());
  for (const auto& m : rows) {
    zlog::Info("media file {} is sub directory of {}, remove", m.Path, dir);
    Logged(DoDelMedia(m), "delete media " + m.Guid);
  }
}

void changeDir(const std::string& oldDir, const std::string& newDir) {
  zlog::Info("zelknotify event change dir {} -> {}", oldDir, newDir);
  if (oldDir.empty() || newDir.empty()) return;
  (void)MovePaths(oldDir, newDir, true);
}

void changeFileDir(const std::string& oldPath, const std::string& newPath) {
  if (oldPath.empty() || newPath.empty()) return;
  (void)MovePaths(oldPath, newPath, false);
}

namespace {

// The media row as stored: callers may hold only a few columns (the data
// check's list), while the row itself names the thumbnail folder.
storage::ItemMedia StoredMedia(const storage::ItemMedia& given) {
  return storage::GetItemMediaByGuid(given.Guid).value_or(given);
}

// What goes with a media row besides the row and its streams: its subtitle
// files in the metadata directory, its queued or running extraction, its
// converted subtitles and its thumbnail folder.
void DropMediaFiles(const storage::ItemMedia& media, progress_thumb::OwnRow own) {
  for (const auto& s : storage::GetMediaStreamByMediaGuidAndType(media.Guid, "subtitle")) {
    if (s.IsExternal != 1 && s.Ext1 != 1) continue;
    zlog::Debug("delete subtitle filepath : {}", s.FilePath);
    // Only files inside the metadata directory go; a file beside the video stays.
    setting::metaUtil::DelFile(s.FilePath);
  }
  subtitle_extra::Cancel(media.Guid);
  subtitle::RemoveConverted(media.Guid);
  progress_thumb::CleanDir(media.ProgressThumbHashDir, own);
}

Status DropStoredMedia(const storage::ItemMedia& media) {
  DropMediaFiles(media, progress_thumb::OwnRow::Stored);
  if (auto s = storage::DelItemMedia(media.Guid); !s) return s;
  zelkcache::ForgetMedia(media.Guid);
  return storage::DelStreamByMediaGuid(media.Guid);
}

// Once a media row went: the item goes when no media file is left in it,
// else its tags are rebuilt in the background.
Status AfterMediaDropped(const storage::ItemMedia& media) {
  if (media.ItemGuid.empty()) return {};
  zelkcache::ForgetItem(media.ItemGuid);
  auto left = storage::CountWithKeptByItemGuid(media.ItemGuid);
  if (!left) return std::unexpected(left.error());
  if (*left > 0) {
    // The item's path may name the file that went: it names one the item
    // still has.
    Logged(storage::RepointItemPath(media.ItemGuid, media.Path), "repoint item " + media.ItemGuid);
    const std::string itemGuid = media.ItemGuid;
    workerpool::WorkerPool().Submit([itemGuid] {
      workerpool::RunGuarded("RebuildTags", [&] {
        tag::RebuildMatchTag(itemGuid);
        tag::RebuildStreamTag(itemGuid);
      });
    });
    return {};
  }
  return RemoveItem(media.ItemGuid);
}

}  // namespace

Status DoDelMedia(const storage::ItemMedia& given) {
  const storage::ItemMedia media = StoredMedia(given);
  if (auto s = DropStoredMedia(media); !s) return s;
  return AfterMediaDropped(media);
}

namespace {

// What goes with a media row once it went: what caches hold of it, its
// materials and its streams.
Status AfterRowDeleted(const storage::ItemMedia& row) {
  zelkcache::ForgetMedia(row.Guid);
  DropMediaFiles(row, progress_thumb::OwnRow::Deleted);
  return storage::DelStreamByMediaGuid(row.Guid);
}

}  // namespace

Status DelMediaAt(const storage::ItemMedia& media) {
  // The row goes in one statement with the test of its path, so a move the
  // bus applies meanwhile keeps it; everything else follows only once it went.
  const auto gone = storage::DelItemMediaAt(media.Guid, media.Path);
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) {
    if (const auto stored = storage::GetItemMediaByGuid(media.Guid))
      zlog::Info("media {} moved from {} to {} since it was judged gone, kept", media.Guid, media.Path, stored->Path);
    return {};
  }
  if (auto s = AfterRowDeleted(**gone); !s) return s;
  return AfterMediaDropped(**gone);
}

namespace {

// The kept row goes with its materials and streams; none when it went already.
Expected<std::optional<storage::ItemMedia>> DelKeptRow(const std::string& guid) {
  auto gone = storage::DelKeptMedia(guid);
  if (!gone || !*gone) return gone;
  if (auto s = AfterRowDeleted(**gone); !s) return std::unexpected(s.error());
  return gone;
}

}  // namespace

Status DropKept(const storage::ItemMedia& media) {
  const auto gone = DelKeptRow(media.Guid);
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) return {};
  zlog::Info("kept media {} of {} went with its scan, its content met nowhere", media.Guid, (*gone)->Path);
  return AfterMediaDropped(**gone);
}

Status DropKeptOfLibrary(const std::string& libraryGuid) {
  Status first;
  for (const auto& kept : storage::ListKeptMedia(libraryGuid)) {
    auto gone = DelKeptRow(kept.Guid);
    Status s = gone ? storage::DelMediaProperty(kept.Guid) : Status(std::unexpected(gone.error()));
    if (gone && s && *gone) zlog::Info("kept media {} of {} went with its library", kept.Guid, kept.Path);
    if (!s && first) first = std::move(s);
  }
  return first;
}

Expected<bool> DropHeld(const storage::HeldRow& held) {
  const auto gone = storage::DelItemMediaAt(held.Guid, held.Path, held.FileHash);
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) return false;
  zelkcache::ForgetPath(held.Path);
  if (auto s = AfterRowDeleted(**gone); !s) return std::unexpected(s.error());
  return true;
}

Expected<bool> SwapHeld(const storage::HeldRow& first, const storage::HeldRow& second) {
  auto swapped = storage::SwapHeldPaths(first, second);
  zelkcache::ForgetPath(first.Path);
  zelkcache::ForgetPath(second.Path);
  if (!swapped) {
    Logged(std::unexpected(swapped.error()), "swap " + first.Path + " <-> " + second.Path);
    return std::unexpected(swapped.error());
  }
  if (!*swapped) return false;
  zlog::Info("files {} and {} traded names, their rows follow", first.Path, second.Path);
  Followed(first.Path, second.Path, false, (*swapped)->first);
  Followed(second.Path, first.Path, false, (*swapped)->second);
  ProbePairedAgain((*swapped)->first.Media);
  ProbePairedAgain((*swapped)->second.Media);
  return true;
}

Expected<std::optional<std::string>> MoveHeld(const storage::HeldRow& moving, const std::string& to,
                                              const std::optional<storage::HeldRow>& displaced,
                                              storage::Displacement how, const std::string& libraryGuid) {
  auto over = storage::MoveHeldOver(moving, to, displaced, how, libraryGuid);
  zelkcache::ForgetPath(to);
  if (!over) {
    if (!moving.Path.empty()) zelkcache::ForgetPath(moving.Path);
    Logged(std::unexpected(over.error()), "move " + moving.Path + " -> " + to);
    return std::unexpected(over.error());
  }
  if (!*over) {
    if (!moving.Path.empty()) zelkcache::ForgetPath(moving.Path);
    return std::optional<std::string>();
  }
  const std::string& from = (*over)->From;
  common::RunScanHook(&common::ScanHooks::afterPairedMove, from);
  zelkcache::ForgetPath(from);
  zlog::Info("file {} now lies at {}, its rows follow", from, to);
  if (const auto& dropped = (*over)->Dropped) {
    if (auto s = AfterRowDeleted(*dropped); !s) Logged(s, "drop displaced media " + dropped->Guid);
  } else if (displaced) {
    zelkcache::ForgetMedia(displaced->Guid);
    zelkcache::ForgetItem((*over)->KeptItem);
  }
  Followed(from, to, false, (*over)->Moved);
  ProbePairedAgain((*over)->Moved.Media);
  return std::optional<std::string>((*over)->KeptFrom);
}

void delStored(const std::string& path, const std::string& mediaGuid) {
  zlog::Info("delete item {} because of file {} removed", mediaGuid, path);
  zelkcache::ForgetPath(path);
  Logged(DelMediaAt({.Guid = mediaGuid, .Path = path}), "delete media " + mediaGuid);
}

Status RemoveItem(const std::string& itemGuid) {
  zlog::Debug("item {} has no media left, delete it", itemGuid);
  auto item = storage::GetItem(itemGuid);
  if (!item) return {};
  // Callers found no media file left; one merged into the item since (a copy
  // of its content, found by its hash) keeps it.
  auto deleted = cleaner::DelItemWithoutMedia(itemGuid);
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) {
    zlog::Info("item {} has a media file again, kept", itemGuid);
    return {};
  }
  if (item->ParentGuid.empty()) return {};
  auto parent = storage::GetItem(item->ParentGuid);
  if (auto s = cleaner::CheckParentDelete(item->ParentGuid); !s) return s;
  if (parent) return cleaner::CheckParentDelete(parent->ParentGuid);
  return {};
}

void CheckBlackList(const std::string& libraryGuid, const Look& look) {
  for (const auto& record : storage::ListAllDeleteByMdbGuid(libraryGuid)) {
    if (look(record.MediaPath) != util::Found::Missing) continue;
    Logged(storage::DelMediaDeleteByPath(libraryGuid, record.MediaPath), "delete media delete");
  }
}

model::ItemInfo NeedCheckEntry(const storage::ItemMedia& media) {
  if (auto listed = file_view::GetFileViewVoByMediaGuid(media.Guid)) return *listed;
  // Drive files are probed only when first played, so the listing finds
  // no video stream for most of them; list what the catalogue knows, or
  // the file would be neither removed nor offered to the user.
  const auto name = util::GetFileDirAndName(media.Path).second;
  return model::ItemInfo{.Guid = media.ItemGuid, .MediaGuid = media.Guid, .FileName = name, .Path = media.Path};
}

std::optional<model::ItemInfo> CheckOneMediaExist(const storage::ItemMedia& media, const Look& look) {
  zlog::Debug("check media file exist : {}", media.Path);
  const auto files = util::File::Default();
  std::optional<keylock::Lock> mount;
  if (const std::string point = files->GetWebDavMountPoint(media.Path); !point.empty()) {
    zlog::Info("CheckOneMediaExist scrap full: slow down, webdav mount point: {}", point);
    mount.emplace(keylock::New("webdav_check_file_" + point));
    mount->Lock();
  }
  struct Pace {
    std::optional<keylock::Lock>& lock;
    ~Pace() {
      // Checks of one cloud mount stay apart, so the drive is not flooded.
      if (lock) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } pace{mount};
  switch (look(media.Path)) {
    case util::Found::Unknown:
      zlog::Warn("media file {} cannot be looked for, keeping it", media.Path);
      return std::nullopt;
    case util::Found::Present:
      DropGoneSubtitles(media, look);
      return std::nullopt;
    case util::Found::Missing:
      break;
  }
  if (files->IsMountPoint(media.Path).second) return NeedCheckEntry(media);
  zlog::Info("mdb {} media file {} not exist, delete item", media.ItemGuid, media.Path);
  Logged(DelMediaAt(media), "delete media " + media.Guid);
  return std::nullopt;
}

void DropGoneSubtitles(const storage::ItemMedia& media, const Look& look) {
  for (const auto& s : storage::GetMediaStreamByMediaGuidAndType(media.Guid, "subtitle")) {
    if (s.IsExternal != 1 || look(s.FilePath) != util::Found::Missing) continue;
    zlog::Debug("delete item {} subtitle {} because of subtitle file {} not exist", media.ItemGuid, s.Guid, s.FilePath);
    Logged(storage::DelStreamByGuid(s.Guid), "remove media stream");
    subtitle::RemoveConverted(media.Guid, s.Guid);
    // Default streams chosen from the stored ones may name this one.
    zelkcache::ForgetMedia(media.Guid);
  }
}

service::ScrapHandlers ScrapSteps() {
  service::ScrapHandlers h;
  h.delFile = delFile;
  h.delDir = delDir;
  h.delStored = delStored;
  h.changeDir = changeDir;
  h.changeFileDir = changeFileDir;
  return h;
}

}  // namespace zelk::removal
