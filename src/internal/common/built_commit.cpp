/*
 * Gathers pointers to the items a build is about to store, then runs the scan hook, the storage
 * commit and the image check in that order.
 */
#include "internal/common/built_commit.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/common/image.h"
#include "internal/common/scan_state.h"

namespace zelk::common {
namespace {

// Notes the items and runs the hook with the first one's guid.
template <typename Commit>
Status Watched(const std::vector<const storage::Item*>& items, Commit commit) {
  ImageRemovalWatch removals;
  // Noted before the commit, which moves away the parts these pointers lead into.
  for (const storage::Item* item : items) removals.Note(*item);
  if (!items.empty()) RunScanHook(&ScanHooks::beforeBuiltCommit, items.front()->Guid);
  // A failed commit skips AfterStored, so this thread's mark stays for its next commit.
  if (auto r = commit(); !r) return r;
  removals.AfterStored();
  return {};
}

}  // namespace

Status CommitBuilt(storage::CommitParts parts) {
  std::vector<const storage::Item*> items;
  for (const auto& item : parts.items) items.push_back(&item);
  return Watched(items, [&] { return storage::CommitItemV2(std::move(parts)); });
}

Status CommitBuilt(storage::RewriteParts parts) {
  std::vector<const storage::Item*> items;
  // The order decides the hook's guid: that of replace if set, else of update, else of the first
  // insert.
  if (parts.replace) items.push_back(&*parts.replace);
  if (parts.update) items.push_back(&*parts.update);
  for (const auto& item : parts.inserts.items) items.push_back(&item);
  return Watched(items, [&] { return storage::CommitRewrite(std::move(parts)); });
}

}  // namespace zelk::common
