// The part of the scan's state that code below the service layer reaches:
// the count of image removals the builders' commit looks at, what the
// scan's pairing holds in memory (PairingState), and the points where a
// test interleaves the scan's steps. The service layer's owner
// (service::Services) owns one, built from its options, and binds it with
// its own binding; the free functions of the merges, the removals, the
// checks and the builders reach it through BoundScanState. Without a
// binding no hook runs and no removal is counted (the builders' commit then
// looks at every image it stored, see CommitBuilt), and no scan is under way
// for the pairing (it keeps no row).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "infra/syncx/bound.h"
#include "internal/common/pairing_state.h"

namespace zelk::common {

// Each runs, when set, at the point it names, on the thread that reached
// it: where a test pauses one scan step or runs another inside it. Empty in
// production.
struct ScanHooks {
  // MergeItemByGuid: the item read, the file's commit onto it not begun.
  std::function<void(const std::string& itemGuid)> beforeMergeCommit{};
  // CommitBuilt: a builder's items built and their images queued, their
  // commit not begun (the guid of the first item stored).
  std::function<void(const std::string& itemGuid)> beforeBuiltCommit{};
  // A removal judged the item's images its own, before it deletes them.
  std::function<void(const std::string& itemGuid)> afterImageOwnership{};
  // A replaced file's replacement ends, before deciding whether its old
  // item, emptied, goes.
  std::function<void(const std::string& itemGuid)> beforeRemovalDecision{};
  // The scan's look at a known path: between the unlocked read of the row
  // at that path and its re-read before the file is judged.
  std::function<void(const std::string& path)> betweenReads{};
  // A pairing's move of a row away from `from` committed; what follows it
  // (caches, subtitles, probes) not begun.
  std::function<void(const std::string& from)> afterPairedMove{};
  // The scan's pairing kept the displaced row `mediaGuid` for the scan's
  // end: committed, while it waits.
  std::function<void(const std::string& mediaGuid)> afterRowKept{};
};

// Thread-safe; the hooks are fixed at construction.
class ScanState {
 public:
  explicit ScanState(ScanHooks hooks = {}) : hooks_(std::move(hooks)) {}
  ScanState(const ScanState&) = delete;
  ScanState& operator=(const ScanState&) = delete;

  const ScanHooks& Hooks() const { return hooks_; }

  // Image removals counted so far (LockImagesToRemove). Each count and read
  // is a full fence: a builder that reads the count before a removal's has
  // stored its items before that removal looks for items naming the files.
  void CountImageRemoval();
  std::uint64_t ImageRemovals() const;

  // The pairing's scans and replacements under way: none when it is built.
  PairingState& Pairing() { return pairing_; }

 private:
  const ScanHooks hooks_;
  std::atomic<std::uint64_t> imageRemovals_{0};
  PairingState pairing_;
};

using ScanStateBinding = syncx::Bound<ScanState>::Binding;
[[nodiscard]] ScanStateBinding BindScanState(ScanState& state);
using BoundScanState = syncx::BoundObject<ScanState, BindScanState>;

// The state bound now; null when none is.
ScanState* CurrentScanState();

// Runs the bound state's hook `hook` with `args`; nothing when no state is
// bound or the hook is empty.
template <typename... Args>
void RunScanHook(std::function<void(Args...)> ScanHooks::*hook, std::type_identity_t<Args>... args) {
  const ScanState* state = CurrentScanState();
  if (state == nullptr) return;
  const auto& run = state->Hooks().*hook;
  if (run) run(args...);
}

}  // namespace zelk::common
