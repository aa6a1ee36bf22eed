#include "internal/service/cleaner/cleaner.h"

#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/common/image.h"
#include "internal/common/scan_state.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/mediasrv/subtitle.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/progress_thumb/progress_thumb.h"
#include "internal/service/search/search.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/local.h"
#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/item_delete.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/kept_media.h"
#include "internal/storage/stream.h"
#include "internal/storage/user_right.h"
#include "internal/util/dirs.h"
#include "internal/util/paths.h"
#include "internal/util/storepath.h"

namespace zelk::cleaner {

namespace {

// At most one item carries the identity: its images are its own. A failed
// read keeps the images.
bool Alone(const std::optional<std::vector<storage::Item>>& sharing) {
  return sharing && sharing->size() <= 1;
}

bool OwnsImages(const storage::Item& item) {
  const auto& t = item.Type;
  if (t == itemtype::Movie || t == itemtype::TV) return Alone(storage::GetItemByZelkIdOnly(item.ZelkId, 3));
  if (t == itemtype::Episode)
    return Alone(
        storage::GetItemByZelkIdSeasonEpisodeNumberOnly(item.ZelkId, item.SeasonNumber, item.EpisodeNumber, 3));
  if (t == itemtype::Season) {
    if (!Alone(storage::GetItemByZelkIdSeasonOnly(item.ZelkId, item.SeasonNumber, 3))) return false;
    // A season shown with its series' poster must not take the series' file with it.
    auto parent = storage::GetItem(item.ParentGuid);
    return parent && parent->Posters != item.Posters;
  }
  return true;
}

}  // namespace

namespace {

// The item's media rows with those its scans keep.
std::vector<storage::ItemMedia> ConcatKept(std::vector<storage::ItemMedia> medias, const std::string& itemGuid) {
  for (auto& kept : storage::ListKeptMediaOfItem(itemGuid)) medias.push_back(std::move(kept));
  return medias;
}

}  // namespace

Status ClearItemAllData(const std::string& itemGuid, std::int64_t deleteFiles, std::int64_t blackList,
                        std::vector<std::string>* deletedFiles) {
  auto item = storage::GetItem(itemGuid);
  const auto medias = storage::GetMediaListByItem(itemGuid);
  const auto link = storage::GetItemAncestorByItemGuid(itemGuid);
  if (item) RemoveItemMaterials(itemGuid);
  // The rows a scan keeps for the item go with it; they lie on no disk.
  for (const auto& m : ConcatKept(medias, itemGuid)) {
    subtitle_extra::Cancel(m.Guid);
    // Before the row goes: the folder is kept while a row still names it.
    progress_thumb::CleanDir(m.ProgressThumbHashDir);
  }
  if (auto s = DelItem(itemGuid); !s) return s;
  if (item && !item->ParentGuid.empty()) {
    if (auto parent = storage::GetItem(item->ParentGuid)) {
      if (auto s = CheckParentDelete(parent->Guid); !s) return s;
      if (auto s = CheckParentDelete(parent->ParentGuid); !s) return s;
    }
  }
  for (const auto& m : medias) {
    if (deleteFiles == 1) {
      if (!link || !InLibraryFolders(link->AncestorGuid, m.Path)) {
        zlog::Warn("media file {} lies outside its library, not deleted", m.Path);
        continue;
      }
      zlog::Warn("del media file : {}", m.Path);
      file::DelFile(m.Path);
      if (deletedFiles && util::PathNotExist(m.Path)) deletedFiles->push_back(m.Path);
    } else if (blackList == 1 && link) {
      if (auto s = storage::CreateMediaDelete(link->AncestorGuid, m.Path); !s)
        zlog::Error("create media delete {} error : {}", m.Path, s.error().Text());
    }
  }
  return {};
}

namespace {

// What outlives an item's rows: the caches' entries and search documents.
void ForgetDeleted(const std::string& itemGuid, const std::vector<storage::ItemMedia>& medias,
                   const std::vector<std::string>& persons) {
  // No cache may go on answering for rows that are gone.
  zelkcache::ForgetItem(itemGuid);
  for (const auto& m : medias) zelkcache::ForgetMedia(m.Guid);
  // The rows are gone for good; a document the index keeps is only a stale hit.
  if (auto s = search::DelIndexByGuid(itemGuid); !s) zlog::Error("del index {} error : {}", itemGuid, s.error().Text());
  for (const auto& person : persons) {
    if (auto s = search::DelIndexByGuid(person); !s) zlog::Error("del index {} error : {}", person, s.error().Text());
  }
}

// Deletes the item's images; the caller judged them its own, holding their
// locks until they are gone.
void DelImages(const storage::Item& item) {
  for (const std::string& image : common::ItemImages(item))
    if (!image.empty()) common::DelImage(image);
}

// Whether the item's images are its own, judged while their locks are held
// (`locks` receives them): a title of the same identity built meanwhile
// either is counted here or finds the files gone when it looks for them
// (its download, or its watch once it is stored: common::ImageRemovalWatch).
// The scan's afterImageOwnership hook (common::ScanState) runs after the
// judgement.
bool JudgeImages(const storage::Item& item, std::vector<keylock::Handle>& locks) {
  locks = common::LockImagesToRemove(common::ItemImages(item));
  const bool own = OwnsImages(item);
  common::RunScanHook(&common::ScanHooks::afterImageOwnership, item.Guid);
  return own;
}

}  // namespace

Status DelItem(const std::string& itemGuid) {
  const auto medias = ConcatKept(storage::GetMediaListByItem(itemGuid), itemGuid);
  for (const auto& m : medias) CancelExtraSubtitle(m);
  auto persons = storage::DeleteItemRows(itemGuid);
  if (!persons) return std::unexpected(persons.error());
  ForgetDeleted(itemGuid, medias, *persons);
  return {};
}

Expected<bool> DelItemWithoutMedia(const std::string& itemGuid) {
  // Whether the images are the item's own is judged while it is still there
  // to count among the items of its identity. With no media file, it has no
  // subtitle files either: they hang on media rows.
  const auto item = storage::GetItem(itemGuid);
  std::vector<keylock::Handle> imageLocks;
  const bool ownImages = item && JudgeImages(*item, imageLocks);
  auto persons = storage::DeleteItemRowsWithoutMedia(itemGuid);
  if (!persons) return std::unexpected(persons.error());
  if (!*persons) return false;
  ForgetDeleted(itemGuid, {}, **persons);
  if (ownImages) DelImages(*item);
  return true;
}

void CancelExtraSubtitle(const storage::ItemMedia& media) {
  if (media.Guid.empty()) return;
  const auto streams = storage::GetMediaStreamByStatusAndType(media.Guid, 2, "subtitle");
  if (streams.empty()) return;
  zlog::Debug("cancel subtitle extra task, media guid {}, path {}, subtitle list count {}", media.Guid, media.Path,
              streams.size());
  const std::string base = subtitle::GetSubtitleBaseDir();
  std::vector<ExtraSubtitleItem> items;
  for (const auto& s : streams) {
    if (s.CodecName != "hdmv_pgs_subtitle" || s.IsExternal == 1) continue;
    auto [name, format] = subtitle::finder::GetInternalSubtitleFilename(media, s);
    if (name.empty() || base.empty()) {
      zlog::Error("get subtitle file name empty {}, continue", s.Guid);
      continue;
    }
    items.push_back({.OutputFile = {.Index = s.Index, .Filename = base + util::GetHashFilePathTheSame(name)},
                     .Format = format,
                     .SubtitleGuid = s.Guid,
                     .Filename = name});
  }
  zlog::Debug("cancel extra subtitle count : {}", items.size());
  if (items.empty()) return;
  std::vector<mediasrv::SubtitleOutputFile> outputs;
  for (const auto& i : items) outputs.push_back(i.OutputFile);
  // The extraction was handed the resolved name; a file refused now was
  // never handed over under it, and its stored name cancels nothing worse.
  const auto handed = setting::JudgeHandOver(media.Path, setting::HandOverGrant::NotAsked);
  if (mediasrv::BatchCancelExtraSubtitle(handed ? *handed : media.Path, outputs))
    zlog::Debug("cancel subtitle extra taks suc , guid {}, path {}", media.Guid, media.Path);
  else
    zlog::Debug("cancel subtitle extra taks failed , guid {}, path {}", media.Guid, media.Path);
}

void RemoveItemMaterials(const std::string& itemGuid) {
  auto item = storage::GetItem(itemGuid);
  if (!item) return;
  {
    std::vector<keylock::Handle> imageLocks;
    if (JudgeImages(*item, imageLocks)) DelImages(*item);
  }
  for (const auto& s : storage::GetMediaStreamByItemGuidAndType(itemGuid, {"subtitle"})) {
    subtitle::RemoveConverted(s.MediaGuid, s.Guid);
    if (s.Ext1 != 1) continue;
    zlog::Debug("remove subtitle file : {}", s.FilePath);
    // Only files inside the metadata directory go; a file beside the video stays.
    setting::metaUtil::DelFile(s.FilePath);
  }
}

bool InLibraryFolders(const std::string& libraryGuid, const std::string& path) {
  const auto library = storage::GetItem(libraryGuid);
  if (!library) return false;
  for (const auto& folder : setting::SplitLibraryFolders(library->Path)) {
    if (!util::IsParent(folder, path) || util::CleanPath(folder) == util::CleanPath(path)) continue;
    // The folder the file lies in must still be where the library was saved:
    // a root swapped for a link would delete a file of the same name there.
    const std::string dir(util::GetFileDirAndName(util::CleanPath(path)).first);
    return setting::LibraryFileInside(dir);
  }
  return false;
}

Status CheckParentDelete(const std::string& itemGuid) {
  if (itemGuid.empty() || itemGuid == "-1") return {};
  auto children = storage::HasChildItem(itemGuid);
  if (!children) return std::unexpected(children.error());
  if (*children) return {};
  return DelItem(itemGuid);
}

void ClearMediaDBSumCacheByAncestorGuid(const std::string& libraryGuid) {
  for (const auto& right : storage::GetItemUsersByUserGuid("", libraryGuid))
    mdbcache::Sum::DelSumByUserGuid(right.UserGuid);
  mdbcache::Single::ClearCache(libraryGuid);
  file_view::GetRootGuidList(libraryGuid);
}

namespace mediaSvc {

Status DeleteItem(const std::string& itemGuid, std::int64_t deleteFiles, std::int64_t blackList,
                  std::vector<std::string>* deletedFiles) {
  auto item = storage::GetItem(itemGuid);
  if (item && item->Type == itemtype::MediaDB) return Fail(zelkerror::InvalidParams);
  const auto link = storage::GetItemAncestorByItemGuid(itemGuid);
  for (const auto& child : storage::GetItemGuidByParentGuid(itemGuid)) {
    for (const auto& grandChild : storage::GetItemGuidByParentGuid(child)) {
      zlog::Debug("del grand child item: {}", grandChild);
      if (auto s = ClearItemAllData(grandChild, deleteFiles, blackList, deletedFiles); !s) return s;
    }
    zlog::Debug("del child item: {}", child);
    if (auto s = ClearItemAllData(child, deleteFiles, blackList, deletedFiles); !s) return s;
  }
  zlog::Debug("del item : {}", itemGuid);
  if (auto s = ClearItemAllData(itemGuid, deleteFiles, blackList, deletedFiles); !s) return s;
  if (link) ClearMediaDBSumCacheByAncestorGuid(link->AncestorGuid);
  return {};
}

}  // namespace mediaSvc

}  // namespace zelk::cleaner
