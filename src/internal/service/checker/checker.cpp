#include "internal/service/checker/checker.h"

#include <chrono>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "infra/syncx/test_hook.h"
#include "infra/zlog/zlog.h"
#include "internal/common/item_merge.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/play_record.h"
#include "internal/util/dirs.h"
#include "internal/util/file.h"
#include "internal/util/filehash.h"
#include "internal/util/paths.h"

namespace zelk::checker {
namespace {

Status DelItem(const Removers& removers, const std::string& itemGuid) {
  if (removers.DelItem) return removers.DelItem(itemGuid);
  zlog::Error("delete item {}: item deletion not installed", itemGuid);
  return Fail("item deletion not installed");
}

Status DropMedia(const Removers& removers, const storage::ItemMedia& media) {
  if (removers.DropMedia) return removers.DropMedia(media);
  zlog::Error("drop media {}: media deletion not installed", media.Guid);
  return Fail("media deletion not installed");
}

Status RemoveItem(const Removers& removers, const std::string& itemGuid) {
  if (removers.RemoveItem) return removers.RemoveItem(itemGuid);
  zlog::Error("remove item {}: item removal not installed", itemGuid);
  return Fail("item removal not installed");
}

std::int64_t ModMillis(const util::FileInfo& info) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(info.modTime.time_since_epoch()).count();
}

Status DeleteItem(const Removers& removers, const std::string& itemGuid) {
  if (removers.DeleteItem) return removers.DeleteItem(itemGuid, false, false);
  zlog::Error("delete item {}: item deletion not installed", itemGuid);
  return Fail("item deletion not installed");
}

zlog::Entry Log(const mlog::Context& ctx) {
  return mlog::GetLogger(ctx).WithField("module", "beforeScrap");
}

// The media's item is deleted so that the file is scraped anew (false). When
// the deletion fails the stale rows stay, and scraping the file beside them
// would give it a second item: skip it (true) until a later scan.
bool DeleteAndRescrape(const Removers& removers, const zlog::Entry& log, const std::string& guid) {
  if (auto r = DeleteItem(removers, guid); !r) {
    log.Error("delete item {} error : {}", guid, r.error().Text());
    return true;
  }
  return false;
}

}  // namespace

namespace beforeScrap {

namespace {

// The replacements under way, per old item: a file whose content was
// replaced counts for its item from before its row is dropped until it is
// settled. While one is under way its file may be re-identified into the
// item (a merge or builder reading it, then committing onto it), so an item
// emptied by a replacement goes only when the last of its replacements
// settles and finds no media row left.
//
// Lock order: `mu_` is a leaf, after the scan's per-path lock (NeedSkip and
// SettleReplaced run under it). It is never taken while holding the hash,
// zelk-id or season locks or the per-item lock (GetItemAndLockByGuid, not
// re-entrant, which the re-identification's builders, merges and prober
// take), and none of those nor another path's lock is taken while it is
// held: it covers a count and one row count only, and the removers run
// after it is released. Nothing here takes the per-item lock.
class ReplacementsUnderWay {
 public:
  void Begin(const std::string& itemGuid) {
    std::lock_guard lock(mu_);
    ++counts_[itemGuid];
  }

  // Ends one replacement of the item: true when it was the last under way
  // and the item has no media row left. The rows are counted under the lock,
  // so a replacement begun meanwhile (its row still counted, or itself
  // counted) keeps the item.
  bool EndEmptied(const std::string& itemGuid) {
    std::lock_guard lock(mu_);
    if (const auto it = counts_.find(itemGuid); it != counts_.end()) {
      if (--it->second > 0) return false;
      counts_.erase(it);
    }
    const auto left = storage::CountByItemGuid(itemGuid);
    return left && *left == 0;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> counts_;  // guarded by mu_
};

ReplacementsUnderWay& Replacements() {
  static ReplacementsUnderWay replacements;
  return replacements;
}

syncx::TestHook<const std::string&>& BeforeRemovalDecision() {
  static syncx::TestHook<const std::string&> hook;
  return hook;
}

// One replacement of the item ended: the last, finding it empty, removes it.
void EndReplacement(const Removers& removers, const zlog::Entry& log, const std::string& itemGuid) {
  BeforeRemovalDecision().Run(itemGuid);
  if (!Replacements().EndEmptied(itemGuid)) return;
  if (auto r = RemoveItem(removers, itemGuid); !r)
    log.Error("remove replaced item {} error : {}", itemGuid, r.error().Text());
}

// The old identity of a known file whose content changed at its path: its
// size or modification time differ from the row's and a new hash differs
// too. A file whose hash stayed gets the new time stored, so it is not
// hashed again. None for disc folders and files that cannot be hashed.
std::optional<Replaced> ChangedContent(const zlog::Entry& log, const std::string& path, const storage::ItemMedia& known,
                                       const util::FileInfo& info) {
  if (info.isDir || known.Type == 2) return std::nullopt;
  const auto row = storage::GetItemMediaByGuid(known.Guid);
  if (!row || row->FileHash.empty()) return std::nullopt;
  if (row->Size == info.size && row->ModTime == ModMillis(info)) return std::nullopt;
  const auto hashed = util::File::Default()->GetFileHashInLimit(path);
  if (!hashed || hashed->hash.empty()) {
    log.Warn("file {} changed but cannot be hashed, keeping its rows", path);
    return std::nullopt;
  }
  if (hashed->hash == row->FileHash) {
    db::ChangeSet changes;
    changes["mod_time"] = db::Value(ModMillis(hashed->info));
    if (auto r = storage::UpdateItemMedia(row->Guid, std::move(changes)); !r)
      log.Error("update item media {} error : {}", row->Guid, r.error().Text());
    return std::nullopt;
  }
  log.Info("file {} was replaced (hash {} -> {}), identifying it again", path, row->FileHash, hashed->hash);
  const auto item = storage::GetItem(row->ItemGuid);
  return Replaced{.ItemGuid = row->ItemGuid, .MediaGuid = row->Guid, .ZelkId = item ? item->ZelkId : std::string()};
}

}  // namespace

bool NeedSkip(const Removers& removers, const mlog::Context& ctx, const common::MediaDBConfig& config,
              const std::string& path, std::optional<Replaced>* replaced) {
  const auto log = Log(ctx);
  if (storage::FindRemovedAtOrAbove(config.Guid, path)) {
    log.Warn("in black list, need clean");
    return true;
  }
  if (const auto useless = storage::SelectUselessMediaByPath(path); !useless.empty()) {
    log.Warn("path exist useless data, count: {}", useless.size());
    for (const auto& media : useless) {
      if (auto r = DelItem(removers, media.ItemGuid); !r)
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
  if (auto changed = ChangedContent(log, path, *media, *info)) {
    // The old row goes now, so that the new content is stored beside
    // nothing; its item waits for the new identification, counted as under
    // way before its row goes.
    Replacements().Begin(changed->ItemGuid);
    if (auto r = DropMedia(removers, *media); !r) {
      log.Error("drop replaced media {} error : {}", media->Guid, r.error().Text());
      EndReplacement(removers, log, changed->ItemGuid);
      return true;
    }
    // What was cached of the old content at this path is untrue now, as
    // after a move.
    zelkcache::ForgetPath(path);
    zelkcache::ForgetItem(media->ItemGuid);
    if (replaced != nullptr) {
      *replaced = std::move(changed);
    } else {
      SettleReplaced(removers, ctx, *changed, "", "");
    }
    return false;
  }
  log.Info("try to update exist itemGuid: {}", media->ItemGuid);
  return ValidateMedia(removers, ctx, path, *media, config.Guid, *info);
}

void SettleReplaced(const Removers& removers, const mlog::Context& ctx, const Replaced& replaced,
                    const std::string& newItemGuid, const std::string& newMediaGuid) {
  const auto log = Log(ctx);
  if (replaced.ItemGuid.empty()) return;
  const bool sameItem = newItemGuid == replaced.ItemGuid;
  bool follows = sameItem;
  if (!sameItem && !newItemGuid.empty() && !replaced.ZelkId.empty()) {
    if (const auto item = storage::GetItem(newItemGuid); item && item->ZelkId == replaced.ZelkId) {
      log.Info("replaced file is still {}, play records move {} -> {}", replaced.ZelkId, replaced.ItemGuid,
               newItemGuid);
      if (auto r = storage::UpdateUserPlayItemGuid(replaced.ItemGuid, newItemGuid); !r) {
        log.Error("move play records {} -> {} error : {}", replaced.ItemGuid, newItemGuid, r.error().Text());
      } else {
        follows = true;
      }
    }
  }
  // The records name the media row they were played from: the dropped one
  // gave way to the new one.
  if (follows) {
    if (auto r = storage::UpdateUserPlayMediaGuid(replaced.MediaGuid, newMediaGuid); !r)
      log.Error("point play records {} -> {} error : {}", replaced.MediaGuid, newMediaGuid, r.error().Text());
    // What was read of the item while it had no file is untrue now.
    zelkcache::ForgetItem(newItemGuid);
  }
  EndReplacement(removers, log, replaced.ItemGuid);
}

void SetBeforeRemovalDecisionHookForTest(std::function<void(const std::string& itemGuid)> hook) {
  BeforeRemovalDecision().Set(std::move(hook));
}

bool ValidateMedia(const Removers& removers, const mlog::Context& ctx, const std::string& path,
                   const storage::ItemMedia& media, const std::string& libraryGuid, const util::FileInfo& info) {
  const auto log = Log(ctx);
  const auto gone = [&] {
    log.Error("item {} is not exist, need to delete itemMedia {}", media.ItemGuid, media.Guid);
    return DeleteAndRescrape(removers, log, media.ItemGuid);
  };
  if (!storage::GetItemAncestor(media.ItemGuid, {libraryGuid})) return gone();
  const auto item = storage::GetItem(media.ItemGuid);
  if (!item) return gone();
  if (item->Type == itemtype::Episode && item->ParentGuid.empty()) return DeleteAndRescrape(removers, log, item->Guid);
  if (!item->ParentGuid.empty()) {
    const auto [parent, grandParent] = storage::GetParentAndGrandParentItemByItem(&*item);
    if (!parent) return DeleteAndRescrape(removers, log, item->ParentGuid);
    if (!parent->ParentGuid.empty() && !grandParent) return DeleteAndRescrape(removers, log, parent->ParentGuid);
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
  subtitle::Refresh(media.Guid, util::GetFileDirAndName(path).first, info.name, subtitle::RefreshMode::Always);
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
