#include "internal/service/checker/checker.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "infra/syncx/test_hook.h"
#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/common/item_merge.h"
#include "internal/common/scan_state.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/service/checker/moved_content.h"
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

Status MoveFile(const Removers& removers, const std::string& from, const std::string& to) {
  if (removers.MoveFile) return removers.MoveFile(from, to);
  zlog::Error("move file {} -> {}: file move not installed", from, to);
  return Fail("file move not installed");
}

Status SwapFiles(const Removers& removers, const std::string& first, const std::string& second) {
  if (removers.SwapFiles) return removers.SwapFiles(first, second);
  zlog::Error("swap files {} <-> {}: file swap not installed", first, second);
  return Fail("file swap not installed");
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

// One replacement of the item ended: the last, finding it empty, removes it.
void EndReplacement(const Removers& removers, const zlog::Entry& log, const std::string& itemGuid) {
  common::RunScanHook(&common::ScanHooks::beforeRemovalDecision, itemGuid);
  if (!Replacements().EndEmptied(itemGuid)) return;
  if (auto r = RemoveItem(removers, itemGuid); !r)
    log.Error("remove replaced item {} error : {}", itemGuid, r.error().Text());
}

// The pairing's own lock per path of a library. A changed file takes its own
// path's, and the path its content came from, lowest path first, before it
// changes any row at either; nothing else takes them, and nothing under
// them waits for a scrape's per-path lock (taken around NeedSkip, before
// these), so two changed files that pair with each other wait in turn.
class PairLocks {
 public:
  PairLocks(const std::string& libraryGuid, const std::string& path, const std::string& other) {
    std::vector<std::string> paths{path};
    if (!other.empty() && other != path) paths.push_back(other);
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) held_.push_back(keylock::LockNamed("replaced_" + libraryGuid + "_path_" + p));
  }

 private:
  std::vector<keylock::Handle> held_;
};

// What a known path's file turned out to hold.
struct Looked {
  enum class Kind {
    Kept,      // what its row says (or it cannot be told)
    Replaced,  // new content: the row is dropped, its item waits in `replaced`
    Moved,     // a row of the library moved here with its file
    Again,     // the row at the path changed while this look ran: look again
    Failed,    // a step failed (logged): skip the path until a later scan
  };
  Kind kind = Kind::Kept;
  std::optional<Replaced> replaced{};
};

// The old content's row gone, what was cached of it forgotten; its item
// waits for the new identification.
// Counted as under way before its row goes: each Replaced returned is
// settled (SettleReplaced) exactly once.
std::optional<Replaced> DropReplaced(const Removers& removers, const zlog::Entry& log, const std::string& path,
                                     const storage::ItemMedia& row) {
  Replacements().Begin(row.ItemGuid);
  if (auto r = DropMedia(removers, row); !r) {
    log.Error("drop replaced media {} error : {}", row.Guid, r.error().Text());
    EndReplacement(removers, log, row.ItemGuid);
    return std::nullopt;
  }
  // What was cached of the old content at this path is untrue now, as
  // after a move.
  zelkcache::ForgetPath(path);
  zelkcache::ForgetItem(row.ItemGuid);
  const auto item = storage::GetItem(row.ItemGuid);
  return Replaced{.ItemGuid = row.ItemGuid, .MediaGuid = row.Guid, .ZelkId = item ? item->ZelkId : std::string()};
}

// A known file whose size or modification time differ from its row's is
// hashed again. The same hash: the new time is stored (Kept). A hash that
// the library holds for another path whose file no longer holds it: that
// row moved here (PairMoved), alone or traded with this one. Else new
// content (Replaced). Disc folders and files that cannot be hashed are Kept.
Looked LookAgain(const Removers& removers, const mlog::Context& ctx, const zlog::Entry& log,
                 const std::string& libraryGuid, const std::string& path, const storage::ItemMedia& known,
                 const util::FileInfo& info) {
  if (info.isDir || known.Type == 2) return {};
  const auto row = storage::GetItemMediaByGuid(known.Guid);
  if (!row || row->FileHash.empty()) return {};
  if (row->Size == info.size && row->ModTime == ModMillis(info)) return {};
  const auto hashed = util::File::Default()->GetFileHashInLimit(path);
  if (!hashed || hashed->hash.empty()) {
    log.Warn("file {} changed but cannot be hashed, keeping its rows", path);
    return {};
  }
  if (hashed->hash == row->FileHash) {
    db::ChangeSet changes;
    changes["mod_time"] = db::Value(ModMillis(hashed->info));
    if (auto r = storage::UpdateItemMedia(row->Guid, std::move(changes)); !r)
      log.Error("update item media {} error : {}", row->Guid, r.error().Text());
    return {};
  }
  // Looked for unlocked (a hash of the other file may be read), then taken
  // as true only if both rows are still as seen once the locks are held.
  const Pairing pair =
      PairMoved(*row, hashed->hash, storage::ListMediaByFileHash(hashed->hash, libraryGuid, "", true), HeldOnDisk);
  const PairLocks locks(libraryGuid, path, pair.from);
  const auto now = storage::GetItemMediaByGuid(row->Guid);
  if (!now || now->Path != row->Path || now->FileHash != row->FileHash) return {.kind = Looked::Kind::Again};
  if (!pair.from.empty()) {
    const auto other = storage::GetItemMediaByGuid(pair.fromGuid);
    if (!other || other->Path != pair.from || other->FileHash != hashed->hash) return {.kind = Looked::Kind::Again};
  }
  switch (pair.kind) {
    case Pairing::Kind::None: {
      log.Info("file {} was replaced (hash {} -> {}), identifying it again", path, row->FileHash, hashed->hash);
      auto replaced = DropReplaced(removers, log, path, *now);
      if (!replaced) return {.kind = Looked::Kind::Failed};
      return {.kind = Looked::Kind::Replaced, .replaced = std::move(replaced)};
    }
    case Pairing::Kind::Swap:
      log.Info("files {} and {} traded names, their rows follow", path, pair.from);
      if (auto r = SwapFiles(removers, path, pair.from); !r) {
        log.Error("swap {} <-> {} error : {}", path, pair.from, r.error().Text());
        return {.kind = Looked::Kind::Failed};
      }
      return {.kind = Looked::Kind::Moved};
    case Pairing::Kind::Move: {
      log.Info("file {} now holds what {} held (hash {}), its row follows", path, pair.from, hashed->hash);
      // The content it held before is nowhere the library knows: the row
      // goes as if the file were deleted, making room for the one that came.
      auto displaced = DropReplaced(removers, log, path, *now);
      if (!displaced) return {.kind = Looked::Kind::Failed};
      const Status moved = MoveFile(removers, pair.from, path);
      if (!moved) log.Error("move {} -> {} error : {}", pair.from, path, moved.error().Text());
      SettleReplaced(removers, ctx, *displaced, "", "");
      return {.kind = moved ? Looked::Kind::Moved : Looked::Kind::Failed};
    }
  }
  return {};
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
  // A few rounds: each Again follows a pairing of another changed file
  // that just settled this path's rows.
  constexpr int kRounds = 3;
  for (int round = 1;; ++round) {
    const auto media = storage::GetItemMediaByPath(path, config.Guid);
    if (!media) return false;
    auto looked = LookAgain(removers, ctx, log, config.Guid, path, *media, *info);
    switch (looked.kind) {
      case Looked::Kind::Again:
        if (round < kRounds) continue;
        log.Warn("rows of {} kept changing while it was looked at, left to a later scan", path);
        return true;
      case Looked::Kind::Failed:
        return true;
      case Looked::Kind::Replaced:
        if (replaced != nullptr) {
          *replaced = std::move(looked.replaced);
        } else {
          SettleReplaced(removers, ctx, *looked.replaced, "", "");
        }
        return false;
      case Looked::Kind::Moved:
        if (const auto moved = storage::GetItemMediaByPath(path, config.Guid))
          return ValidateMedia(removers, ctx, path, *moved, config.Guid, *info);
        return false;
      case Looked::Kind::Kept:
        log.Info("try to update exist itemGuid: {}", media->ItemGuid);
        return ValidateMedia(removers, ctx, path, *media, config.Guid, *info);
    }
  }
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
  const auto log = mlog::GetLogger(ctx);
  // A plain video never takes in a copy of its content. A row whose file no
  // longer holds the hash (changed or gone while nobody watched) is no copy:
  // joining it would file this content under another title.
  for (const auto& row : storage::ListMediaByFileHash(msg.FileHash, msg.MdbGuid, msg.MediaDB.Lan, false)) {
    if (!StillHolds(row, HeldOnDisk)) {
      log.Info("file hash {} of {} is stored for {}, which no longer holds it: not merged there", msg.FileHash,
               fileName, row.Path);
      continue;
    }
    log.Info("merge by file hash {} into item {}", msg.FileHash, row.ItemGuid);
    return common::MergeItemByGuid(ctx, row.ItemGuid, msg);
  }
  return std::nullopt;
}

}  // namespace hash

}  // namespace zelk::checker
