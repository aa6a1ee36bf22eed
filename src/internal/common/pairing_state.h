// What the scan's pairing (service/checker) holds in memory: the scans under
// way per library with the paths their pairings vacated, and the
// replacements under way per item. Its owner is the scan's state
// (ScanState::Pairing), so that a process, or a test, that builds a new one
// starts with none under way, as a restart does; what outlives it is in the
// catalogue (the rows the pairing keeps).
//
// Thread-safe; each lock here is a leaf (nothing of the catalogue's locks is
// taken under it, see each class).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "infra/errors/errors.h"
#include "internal/storage/media_file.h"

namespace zelk::common {

// The scans under way per library: whether they took over rows kept by a
// scan that did not end, and the paths they moved rows away from; and how
// kept rows are dropped. `mu_` is a leaf: nothing is called while it is
// held.
class ScanSessions {
 public:
  using Drop = std::function<Status(const storage::ItemMedia&)>;

  // True when it is the library's only scan: it takes over what is kept.
  bool Begin(const std::string& library, Drop drop);
  void TookOver(const std::string& library);
  // When the last scan of the library ended: how its kept rows go.
  std::optional<Drop> End(const std::string& library);
  bool Open(const std::string& library) const;
  // Whether a scan of the library runs to keep a row; `drop` drops it at
  // its end.
  bool Keep(const std::string& library, const Drop& drop);
  void Vacated(const std::string& library, const std::string& path);
  // What a scan that did not end vacated was only in memory: while rows it
  // kept are taken over, every path without a row may be one.
  bool IsVacated(const std::string& library, const std::string& path) const;

 private:
  struct Session {
    std::int64_t scans = 0;
    bool tookOver = false;
    std::unordered_set<std::string> vacated;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session> by_;  // guarded by mu_
  Drop drop_;                                    // guarded by mu_; the last one handed in
};

// The replacements under way, per old item: a file whose content was
// replaced counts for its item from before its row is dropped until it is
// settled. While one is under way its file may be re-identified into the
// item (a merge or builder reading it, then committing onto it), so an item
// emptied by a replacement goes only when the last of its replacements
// settles and finds no media row left.
//
// Lock order: `mu_` is a leaf, after the scan's per-path lock (the checks
// that begin and end replacements run under it). It is never taken while
// holding the hash, zelk-id or season locks or the per-item lock
// (GetItemAndLockByGuid, not re-entrant, which the re-identification's
// builders, merges and prober take), and none of those nor another path's
// lock is taken while it is held: it covers a count and one row count
// only, and the removers run after it is released. Nothing here takes the
// per-item lock.
class ReplacementsUnderWay {
 public:
  void Begin(const std::string& itemGuid);
  // Ends one replacement of the item: true when it was the last under way
  // and the item has no media row left (kept rows count). The rows are
  // counted under the lock, so a replacement begun meanwhile (its row still
  // counted, or itself counted) keeps the item.
  bool EndEmptied(const std::string& itemGuid);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> counts_;  // guarded by mu_
};

struct PairingState {
  ScanSessions scans;
  ReplacementsUnderWay replacements;
};

}  // namespace zelk::common
