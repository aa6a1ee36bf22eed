#include "internal/service/checker/checker.h"

#include <mutex>
#include <stop_token>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/common/item_merge.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/util/dirs.h"
#include "internal/util/filehash.h"
#include "internal/util/paths.h"

namespace zelk::checker {
namespace {

std::mutex removersMu;
Removers installed;  // guarded by removersMu

Removers Current() {
  std::lock_guard g(removersMu);
  return installed;
}

Status DelItem(const std::string& itemGuid) {
  if (auto r = Current(); r.DelItem) return r.DelItem(itemGuid);
  zlog::Error("delete item {}: item deletion not installed", itemGuid);
  return Fail("item deletion not installed");
}

Status DeleteItem(const std::string& itemGuid) {
  if (auto r = Current(); r.DeleteItem) return r.DeleteItem(itemGuid, false, false);
  zlog::Error("delete item {}: item deletion not installed", itemGuid);
  return Fail("item deletion not installed");
}

zlog::Entry Log(const mlog::Context& ctx) {
  return mlog::GetLogger(ctx).WithField("module", "beforeScrap");
}

// The media's item is deleted so that the file is scraped anew (false). When
// the deletion fails the stale rows stay, and scraping the file beside them
// would give it a second item: skip it (true) until a later scan.
bool DeleteAndRescrape(const zlog::Entry& log, const std::string& guid) {
  if (auto r = DeleteItem(guid); !r) {
    log.Error("delete item {} error : {}", guid, r.error().Text());
    return true;
  }
  return false;
}

}  // namespace

void InstallRemovers(Removers removers) {
  std::lock_guard g(removersMu);
  if (removers.DelItem) installed.DelItem = std::move(removers.DelItem);
  if (removers.DeleteItem) installed.DeleteItem = std::move(removers.DeleteItem);
}

namespace beforeScrap {

bool NeedSkip(const mlog::Context& ctx, const common::MediaDBConfig& config, const std::string& path) {
  const auto log = Log(ctx);
  if (storage::FindRemovedAtOrAbove(config.Guid, path)) {
    log.Warn("in black list, need clean");
    return true;
  }
  if (const auto useless = storage::SelectUselessMediaByPath(path); !useless.empty()) {
    log.Warn("path exist useless data, count: {}", useless.size());
    for (const auto& media : useless) {
      if (auto r = DelItem(media.ItemGuid); !r)
        log.Error("delete item {} error : {}", media.ItemGuid, r.error().Text());
    }
  }
  if (util::PathNotExist(path)) {
    log.Warn("path not exist");
    return true;
  }
  const auto info = util::StatFile(path);
  if (!info) {
    log.Error("file stat err : {}", info.error().Text());
    return false;
  }
  // A file exactly the skip size is skipped too; the library scan applies
  // the same rule, so what it sends is what gets scraped.
  constexpr std::int64_t kMiB = 1048576;
  if (!info->isDir && config.SkipFilesize > 0 && info->size <= config.SkipFilesize * kMiB) {
    log.Warn("file size less than 3M");
    return true;
  }
  const auto media = storage::GetItemMediaByPath(path, config.Guid);
  if (!media) return false;
  log.Info("try to update exist itemGuid: {}", media->ItemGuid);
  return ValidateMedia(ctx, path, *media, config.Guid, *info);
}

bool ValidateMedia(const mlog::Context& ctx, const std::string& path, const storage::ItemMedia& media,
                   const std::string& libraryGuid, const util::FileInfo& info) {
  const auto log = Log(ctx);
  const auto gone = [&] {
    log.Error("item {} is not exist, need to delete itemMedia {}", media.ItemGuid, media.Guid);
    return DeleteAndRescrape(log, media.ItemGuid);
  };
  if (!storage::GetItemAncestor(media.ItemGuid, {libraryGuid})) return gone();
  const auto item = storage::GetItem(media.ItemGuid);
  if (!item) return gone();
  if (item->Type == itemtype::Episode && item->ParentGuid.empty()) return DeleteAndRescrape(log, item->Guid);
  if (!item->ParentGuid.empty()) {
    const auto [parent, grandParent] = storage::GetParentAndGrandParentItemByItem(&*item);
    if (!parent) return DeleteAndRescrape(log, item->ParentGuid);
    if (!parent->ParentGuid.empty() && !grandParent) return DeleteAndRescrape(log, parent->ParentGuid);
  }

  db::ChangeSet changes;
  if (auto meta = cloudstorage::GetXattr(std::stop_token{}, path); meta && *meta) {
    changes["cloud_storage_type"] = db::Value((*meta)->CloudStorageType);
    changes["mount_path"] = db::Value((*meta)->MountPath);
    changes["content_hash"] = db::Value((*meta)->ContentHash);
    changes["fid"] = db::Value((*meta)->Fid);
    changes["pick_code"] = db::Value((*meta)->PickCode);
  }
  if (info.isDir) {
    if (media.Type != 2) changes["type"] = db::Value(std::int64_t{2});
    const auto largest = util::GetDirMaxFilePathAndSize(path);
    if (!largest) {
      log.Error("validate media: get dir max file path and size err : {}", largest.error().Text());
    } else if (largest->second != 0) {
      changes["size"] = db::Value(largest->second);
    }
  } else if (info.size != 0) {
    changes["size"] = db::Value(info.size);
  }
  if (!changes.empty()) {
    if (auto r = storage::UpdateItemMedia(media.Guid, std::move(changes)); !r)
      log.Error("update item media {} error : {}", media.Guid, r.error().Text());
    zelkcache::ForgetMedia(media.Guid);
  }
  subtitle::Refresh(media.Guid, util::GetFileDirAndName(path).first, info.name);
  return true;
}

}  // namespace beforeScrap

namespace hash {

std::optional<storage::ItemMedia> ShouldMergeV2(const mlog::Context& ctx, const common::MediaFileMessage& msg,
                                                const std::string& dir, const std::string& fileName) {
  (void)dir;
  (void)fileName;
  // No folder: a plain video never takes in a copy of its content.
  const auto item = storage::GetItemByFileHash(msg.FileHash, msg.MediaDB.Lan, msg.MdbGuid, "");
  if (!item) return std::nullopt;
  mlog::GetLogger(ctx).Info("merge by file hash {} into item {}", msg.FileHash, item->Guid);
  return common::MergeItemByGuid(ctx, item->Guid, msg);
}

}  // namespace hash

}  // namespace zelk::checker
