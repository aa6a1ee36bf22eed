#include "internal/service/checker/checker.h"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <utility>
#include <vector>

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
#include "internal/storage/kept_media.h"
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

Expected<bool> DropMediaAt(const Removers& removers, const storage::HeldRow& row) {
  if (removers.DropMediaAt) return removers.DropMediaAt(row);
  zlog::Error("drop media {}: media deletion not installed", row.Guid);
  return Fail("media deletion not installed");
}

Status RemoveItem(const Removers& removers, const std::string& itemGuid) {
  if (removers.RemoveItem) return removers.RemoveItem(itemGuid);
  zlog::Error("remove item {}: item removal not installed", itemGuid);
  return Fail("item removal not installed");
}

Expected<std::optional<std::string>> MoveOver(const Removers& removers, const storage::HeldRow& moving,
                                              const std::string& to, const std::optional<storage::HeldRow>& displaced,
                                              storage::Displacement how, const std::string& libraryGuid) {
  if (removers.MoveOver) return removers.MoveOver(moving, to, displaced, how, libraryGuid);
  zlog::Error("move file {} -> {}: file move not installed", moving.Path, to);
  return Fail("file move not installed");
}

Expected<bool> SwapFiles(const Removers& removers, const storage::HeldRow& first, const storage::HeldRow& second) {
  if (removers.SwapFiles) return removers.SwapFiles(first, second);
  zlog::Error("swap files {} <-> {}: file swap not installed", first.Path, second.Path);
  return Fail("file swap not installed");
}

Status DropDisplaced(const Removers& removers, const storage::ItemMedia& media) {
  if (removers.DropDisplaced) return removers.DropDisplaced(media);
  zlog::Error("drop displaced media {}: media deletion not installed", media.Guid);
  return Fail("media deletion not installed");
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

namespace pairing {

namespace {

// The scans under way of the bound scan state; none without one.
common::ScanSessions* Scans() {
  common::ScanState* state = common::CurrentScanState();
  return state != nullptr ? &state->Pairing().scans : nullptr;
}

thread_local const ScanScope* current = nullptr;

// The scans under way of the scan the check running on this thread belongs
// to, while it runs; none outside one. A stopped scan keeps what it keeps
// for the library's next scan.
common::ScanSessions* InScan(const std::string& library) {
  if (current == nullptr || current->Library() != library) return nullptr;
  common::ScanSessions* scans = current->Sessions();
  return scans != nullptr && scans->Open(library) ? scans : nullptr;
}

}  // namespace

ScanScope::ScanScope(std::string libraryGuid, std::stop_token stop)
    : library_(std::move(libraryGuid)), stop_(std::move(stop)), scans_(Scans()), outer_(current) {
  current = this;
}

ScanScope::~ScanScope() {
  current = outer_;
}

void ScanBegins(const std::string& libraryGuid, std::function<Status(const storage::ItemMedia&)> dropKept) {
  common::ScanSessions* scans = Scans();
  if (scans == nullptr || !scans->Begin(libraryGuid, std::move(dropKept))) return;
  const auto kept = storage::HasKeptMedia(libraryGuid);
  if (!kept) {
    zlog::Error("read kept media of {} error : {}", libraryGuid, kept.error().Text());
  } else if (*kept) {
    zlog::Info("scan of {} takes over the media rows an earlier scan kept", libraryGuid);
    scans->TookOver(libraryGuid);
  }
}

void ScanEnds(const std::string& libraryGuid, bool completed) {
  common::ScanSessions* scans = Scans();
  if (scans == nullptr) return;
  const auto drop = scans->End(libraryGuid);
  if (!drop || !completed) return;
  // What the scans paired went back to the catalogue: what is left they
  // never met.
  const auto kept = storage::ListKeptMedia(libraryGuid);
  if (!kept.empty()) zlog::Info("scan of {} ended: {} kept media rows not paired", libraryGuid, kept.size());
  for (const auto& row : kept) {
    zlog::Info("kept media {} of {} not paired, it goes", row.Guid, row.Path);
    if (!*drop) {
      zlog::Error("drop kept media {}: media deletion not installed", row.Guid);
      continue;
    }
    if (auto r = (*drop)(row); !r) zlog::Error("drop kept media {} error : {}", row.Guid, r.error().Text());
  }
}

namespace {

// Whether the checks on this thread keep the rows they displace for their
// scan's end.
bool ParksFor(const std::string& libraryGuid) {
  return InScan(libraryGuid) != nullptr;
}

// The row kept for the scan's end waits for it: false when no scan of the
// library runs any more (the caller drops it).
bool Park(const std::string& libraryGuid, const std::function<Status(const storage::ItemMedia&)>& drop) {
  common::ScanSessions* scans = current != nullptr ? current->Sessions() : nullptr;
  return scans != nullptr && scans->Keep(libraryGuid, drop);
}

// A pairing of this thread's scan moved a row away from `from` ("" for a
// kept row, which left no path).
void Moved(const std::string& libraryGuid, const std::string& from) {
  if (from.empty()) return;
  if (common::ScanSessions* scans = InScan(libraryGuid)) scans->Vacated(libraryGuid, from);
}

// Whether a pairing of this thread's scan moved the row at `path` away.
bool VacatedInScan(const std::string& libraryGuid, const std::string& path) {
  const common::ScanSessions* scans = InScan(libraryGuid);
  return scans != nullptr && scans->IsVacated(libraryGuid, path);
}

}  // namespace

}  // namespace pairing

namespace beforeScrap {

namespace {

// The replacements under way of the bound scan state; none without one,
// when a replacement counts for its item only by its rows.
common::ReplacementsUnderWay* Replacements() {
  common::ScanState* state = common::CurrentScanState();
  return state != nullptr ? &state->Pairing().replacements : nullptr;
}

void BeginReplacement(const std::string& itemGuid) {
  if (common::ReplacementsUnderWay* under = Replacements()) under->Begin(itemGuid);
}

// One replacement of the item ended: the last, finding it empty, removes it.
void EndReplacement(const Removers& removers, const zlog::Entry& log, const std::string& itemGuid) {
  common::RunScanHook(&common::ScanHooks::beforeRemovalDecision, itemGuid);
  common::ReplacementsUnderWay* under = Replacements();
  if (under != nullptr ? !under->EndEmptied(itemGuid) : storage::CountWithKeptByItemGuid(itemGuid).value_or(1) != 0)
    return;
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

// What a path's file turned out to hold.
struct Looked {
  enum class Kind {
    Kept,      // what its row says (or it cannot be told)
    Replaced,  // new content: the row is dropped, its item waits in `replaced`
    Moved,     // a row of the library moved here with its file
    New,       // no row, and none moved here: a new file
    Again,     // the row at the path changed while this look ran: look again
    Failed,    // a step failed (logged): skip the path until a later scan
  };
  Kind kind = Kind::Kept;
  std::optional<Replaced> replaced{};
  std::optional<storage::ItemMedia> row{};  // Kept: the row as re-read at the path
};

Looked Again() {
  return {.kind = Looked::Kind::Again};
}

Looked Failed() {
  return {.kind = Looked::Kind::Failed};
}

// The replaced row while it stands as held: in a scan kept until the scan's
// end, so that a pairing of the scan that meets its content at another path
// (moved there while new bytes took this name) finds it by its hash; else
// it goes at once. False when it does not stand as held.
Expected<bool> DropOrKeep(const Removers& removers, const zlog::Entry& log, const std::string& libraryGuid,
                          const storage::HeldRow& held) {
  if (!pairing::ParksFor(libraryGuid)) return DropMediaAt(removers, held);
  const auto kept = storage::KeepHeldRow(held, libraryGuid);
  if (!kept || !*kept) return kept;
  zelkcache::ForgetPath(held.Path);
  zelkcache::ForgetMedia(held.Guid);
  // A scan that ended meanwhile leaves it to the library's next scan.
  if (!pairing::Park(libraryGuid, removers.DropDisplaced))
    log.Info("replaced media {} waits for the next scan: its scan ended", held.Guid);
  return true;
}

// The old content's row gone (or kept, in a scan) while it stands as held,
// what was cached of it forgotten; its item waits for the new
// identification. Counted as under way before its row goes: each Replaced
// returned is settled (SettleReplaced) exactly once. None with `again` set
// when the row does not stand as held.
std::optional<Replaced> DropReplaced(const Removers& removers, const zlog::Entry& log, const std::string& libraryGuid,
                                     const storage::ItemMedia& row, const storage::HeldRow& held, bool& again) {
  BeginReplacement(row.ItemGuid);
  const auto dropped = DropOrKeep(removers, log, libraryGuid, held);
  if (!dropped || !*dropped) {
    if (!dropped) log.Error("drop replaced media {} error : {}", row.Guid, dropped.error().Text());
    again = dropped.has_value();
    EndReplacement(removers, log, row.ItemGuid);
    return std::nullopt;
  }
  // What was cached of the old content's item is untrue now; the drop
  // itself forgot what was cached for the path.
  zelkcache::ForgetItem(row.ItemGuid);
  const auto item = storage::GetItem(row.ItemGuid);
  return Replaced{.ItemGuid = row.ItemGuid, .MediaGuid = row.Guid, .ZelkId = item ? item->ZelkId : std::string()};
}

// The row `pair` names (at `pair.from`, holding `hash`) takes `path`, over
// the row held there (`displaced`, none on a path without one). In a scan
// the displaced row waits for the scan's end; else it goes at once and its
// item is settled as a replacement's.
Looked MoveHere(const Removers& removers, const mlog::Context& ctx, const zlog::Entry& log,
                const std::string& libraryGuid, const std::string& path, const Pairing& pair, const std::string& hash,
                const std::optional<storage::ItemMedia>& displaced) {
  const storage::HeldRow moving{.Guid = pair.fromGuid, .Path = pair.from, .FileHash = hash};
  std::optional<storage::HeldRow> held;
  if (displaced) held = storage::HeldRow{.Guid = displaced->Guid, .Path = path, .FileHash = displaced->FileHash};
  const bool park = displaced && pairing::ParksFor(libraryGuid);
  if (displaced && !park) BeginReplacement(displaced->ItemGuid);
  // Marked before the move commits, so that another look at `pair.from`
  // that finds no row there knows it vacated from that moment. Left when
  // the move fails: a mark is consulted only where no row stands, and there
  // it pairs only bytes whose own row's file no longer holds them.
  pairing::Moved(libraryGuid, pair.from);
  const auto moved = MoveOver(removers, moving, path, held,
                              park ? storage::Displacement::Park : storage::Displacement::Drop, libraryGuid);
  const auto settle = [&] {
    if (displaced && !park)
      SettleReplaced(removers, ctx,
                     Replaced{.ItemGuid = displaced->ItemGuid, .MediaGuid = displaced->Guid, .ZelkId = {}}, "", "");
  };
  if (!moved) {
    log.Error("move {} -> {} error : {}", pair.from, path, moved.error().Text());
    settle();
    return Failed();
  }
  if (!*moved) {
    settle();
    return Again();
  }
  log.Info("file {} now holds what {} held (hash {}), its row follows", path, pair.from, hash);
  if (park && !pairing::Park(libraryGuid, removers.DropDisplaced)) {
    log.Info("displaced media {} goes at once: its scan ended", displaced->Guid);
    if (auto r = DropDisplaced(removers, {.Guid = displaced->Guid, .ItemGuid = displaced->ItemGuid, .Path = **moved});
        !r)
      log.Error("drop displaced media {} error : {}", displaced->Guid, r.error().Text());
  } else if (park) {
    common::RunScanHook(&common::ScanHooks::afterRowKept, displaced->Guid);
  }
  settle();
  return {.kind = Looked::Kind::Moved};
}

// A known file whose size or modification time differ from its row's is
// hashed again. The same hash: the new time is stored (Kept). A hash that
// the library holds for another path whose file no longer holds it (or for
// a displaced row): that row moved here (PairMoved), alone or traded with
// this one. Else new content (Replaced). Disc folders and files that cannot
// be hashed are Kept. Every write requires the row re-read at `path` to
// stand there still as read.
Looked LookAgain(const Removers& removers, const mlog::Context& ctx, const zlog::Entry& log,
                 const std::string& libraryGuid, const std::string& path, const storage::ItemMedia& known,
                 const util::FileInfo& info) {
  if (info.isDir || known.Type == 2) return {};
  const auto row = storage::GetItemMediaByGuid(known.Guid);
  // Compared with the path looked at: a pairing may have moved the row on
  // since it was read there.
  if (!row || row->Path != path) return Again();
  const Looked kept{.kind = Looked::Kind::Kept, .replaced = {}, .row = row};
  if (row->FileHash.empty()) return kept;
  if (row->Size == info.size && row->ModTime == ModMillis(info)) return kept;
  const auto hashed = util::File::Default()->GetFileHashInLimit(path);
  if (!hashed || hashed->hash.empty()) {
    log.Warn("file {} changed but cannot be hashed, keeping its rows", path);
    return kept;
  }
  const storage::HeldRow held{.Guid = row->Guid, .Path = path, .FileHash = row->FileHash};
  if (hashed->hash == row->FileHash) {
    db::ChangeSet changes;
    changes["mod_time"] = db::Value(ModMillis(hashed->info));
    const auto updated = storage::UpdateItemMediaAt(row->Guid, path, row->FileHash, std::move(changes));
    if (!updated) log.Error("update item media {} error : {}", row->Guid, updated.error().Text());
    if (updated && !*updated) return Again();
    return {.kind = Looked::Kind::Kept, .replaced = {}, .row = {}};
  }
  // Looked for unlocked (a hash of the other file may be read); each commit
  // below checks that both rows still stand as seen.
  const Pairing pair =
      PairMoved(*row, hashed->hash, storage::ListMediaByFileHash(hashed->hash, libraryGuid, "", true), HeldOnDisk);
  const PairLocks locks(libraryGuid, path, pair.from);
  switch (pair.kind) {
    case Pairing::Kind::None: {
      log.Info("file {} was replaced (hash {} -> {}), identifying it again", path, row->FileHash, hashed->hash);
      bool again = false;
      auto replaced = DropReplaced(removers, log, libraryGuid, *row, held, again);
      if (!replaced) return again ? Again() : Failed();
      return {.kind = Looked::Kind::Replaced, .replaced = std::move(replaced)};
    }
    case Pairing::Kind::Swap: {
      const auto swapped =
          SwapFiles(removers, held, {.Guid = pair.fromGuid, .Path = pair.from, .FileHash = hashed->hash});
      if (!swapped) {
        log.Error("swap {} <-> {} error : {}", path, pair.from, swapped.error().Text());
        return Failed();
      }
      if (!*swapped) return Again();
      log.Info("files {} and {} traded names, their rows follow", path, pair.from);
      return {.kind = Looked::Kind::Moved};
    }
    case Pairing::Kind::Move:
      return MoveHere(removers, ctx, log, libraryGuid, path, pair, hashed->hash, *row);
  }
  return {};
}

// A path without a row whose row this scan's pairing moved away, its file
// left there: a row whose content it holds now (displaced, or at a path
// whose file no longer holds it) moved here; else it is a new file.
Looked LookVacated(const Removers& removers, const mlog::Context& ctx, const zlog::Entry& log,
                   const std::string& libraryGuid, const std::string& path, const util::FileInfo& info) {
  if (info.isDir) return {.kind = Looked::Kind::New};
  const auto hashed = util::File::Default()->GetFileHashInLimit(path);
  if (!hashed || hashed->hash.empty()) return {.kind = Looked::Kind::New};
  const Pairing pair = PairMoved(storage::ItemMedia{.Path = path}, hashed->hash,
                                 storage::ListMediaByFileHash(hashed->hash, libraryGuid, "", true), HeldOnDisk);
  if (pair.kind == Pairing::Kind::None) return {.kind = Looked::Kind::New};
  const PairLocks locks(libraryGuid, path, pair.from);
  return MoveHere(removers, ctx, log, libraryGuid, path, pair, hashed->hash, std::nullopt);
}

// ValidateMedia of the row `guid` while it stands at `path`: none when it
// does not (a pairing moved it on).
// `known`: the row as just read by its guid, when the caller has it.
std::optional<bool> ValidateAt(const Removers& removers, const mlog::Context& ctx, const std::string& path,
                               const std::string& guid, const std::string& libraryGuid, const util::FileInfo& info,
                               const std::optional<storage::ItemMedia>& known = std::nullopt);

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
  // A few rounds: each Again follows a pairing of another changed file (or
  // a move) that just settled this path's rows.
  constexpr int kRounds = 4;
  for (int round = 1;; ++round) {
    const auto media = storage::GetItemMediaByPath(path, config.Guid);
    common::RunScanHook(&common::ScanHooks::betweenReads, path);
    Looked looked;
    if (media) {
      looked = LookAgain(removers, ctx, log, config.Guid, path, *media, *info);
    } else if (pairing::VacatedInScan(config.Guid, path)) {
      looked = LookVacated(removers, ctx, log, config.Guid, path, *info);
    } else {
      return false;
    }
    switch (looked.kind) {
      case Looked::Kind::New:
        return false;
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
      case Looked::Kind::Kept: {
        const auto now = looked.kind == Looked::Kind::Kept ? media : storage::GetItemMediaByPath(path, config.Guid);
        if (!now) {
          if (round < kRounds) continue;
          return true;
        }
        if (looked.kind == Looked::Kind::Kept) log.Info("try to update exist itemGuid: {}", now->ItemGuid);
        const auto valid = ValidateAt(removers, ctx, path, now->Guid, config.Guid, *info, looked.row);
        if (valid) return *valid;
        if (round < kRounds) continue;
        log.Warn("rows of {} kept changing while it was looked at, left to a later scan", path);
        return true;
      }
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

namespace {

std::optional<bool> ValidateAt(const Removers& removers, const mlog::Context& ctx, const std::string& path,
                               const std::string& guid, const std::string& libraryGuid, const util::FileInfo& info,
                               const std::optional<storage::ItemMedia>& known) {
  const auto log = Log(ctx);
  const auto media = known ? known : storage::GetItemMediaByGuid(guid);
  if (!media || media->Path != path) return std::nullopt;
  const auto gone = [&] {
    log.Error("item {} is not exist, need to delete itemMedia {}", media->ItemGuid, media->Guid);
    return DeleteAndRescrape(removers, log, media->ItemGuid);
  };
  if (!storage::GetItemAncestor(media->ItemGuid, {libraryGuid})) return gone();
  const auto item = storage::GetItem(media->ItemGuid);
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
    if (media->Type != 2) changes["type"] = db::Value(std::int64_t{2});
    const auto largest = util::GetDirMaxFilePathAndSize(path);
    if (!largest) {
      log.Error("validate media: get dir max file path and size err : {}", largest.error().Text());
    } else if (largest->second != 0) {
      changes["size"] = db::Value(largest->second);
    }
  } else if (info.size != 0) {
    changes["size"] = db::Value(info.size);
  }
  // Written only while the row stands at this path as read: a pairing may
  // have moved it on meanwhile, and this file is not its file then.
  const bool changed = !changes.empty();
  const auto updated = storage::UpdateItemMediaAt(media->Guid, path, media->FileHash, std::move(changes));
  if (!updated) log.Error("update item media {} error : {}", media->Guid, updated.error().Text());
  if (updated && !*updated) return std::nullopt;
  if (changed) zelkcache::ForgetMedia(media->Guid);
  subtitle::Refresh(media->Guid, util::GetFileDirAndName(path).first, info.name, subtitle::RefreshMode::Always);
  return true;
}

}  // namespace

bool ValidateMedia(const Removers& removers, const mlog::Context& ctx, const std::string& path,
                   const storage::ItemMedia& media, const std::string& libraryGuid, const util::FileInfo& info) {
  // A row moved on since it was read here is its new path's to refresh.
  return ValidateAt(removers, ctx, path, media.Guid, libraryGuid, info).value_or(true);
}

}  // namespace beforeScrap

namespace hash {

std::optional<storage::ItemMedia> ShouldMergeV2(const mlog::Context& ctx, const common::MediaFileMessage& msg,
                                                const std::string& dir, const std::string& fileName) {
  (void)dir;
  const auto log = mlog::GetLogger(ctx);
  // A plain video never takes in a copy of its content (the list holds
  // none). A row whose file changed or went counts too: a title renamed
  // while nobody watched joins its item, whichever of its two names the
  // scan meets first. What keeps a changed known path from being taken for
  // a copy is its pairing, before it is scraped.
  const auto rows = storage::ListMediaByFileHash(msg.FileHash, msg.MdbGuid, msg.MediaDB.Lan, false);
  if (rows.empty()) return std::nullopt;
  const auto& row = rows.front();
  log.Info("merge by file hash {} of {} into item {} (stored for {})", msg.FileHash, fileName, row.ItemGuid, row.Path);
  return common::MergeItemByGuid(ctx, row.ItemGuid, msg);
}

}  // namespace hash

}  // namespace zelk::checker
