/*
 * Keeps one entry per directory, holding the index handle, the mapping it was opened with and an
 * open flag. Open adds the entry; ReOpen and Clear need it to exist and swap a new handle into it,
 * using the recorded mapping. Closing never erases an entry, so Get can still hand out a closed
 * handle, which a caller passes back to ReOpen as stale.
 */
#include "infra/zelk-media-search/indexmgr/manager.h"

#include <fmt/format.h>

#include <mutex>

#include "infra/zlog/zlog.h"

namespace zelk::indexmgr {

Expected<std::shared_ptr<Index>> IndexManager::OpenOrCreateLocked(const std::string& dir,
                                                                   const veskanalysis::IndexMapping& mapping) {
  auto opened = Index::Open(dir, mapping);
  if (opened) return std::move(*opened);
  // Only a missing index leads on to Create. Any other open error is returned, because Create
  // would put an empty index in place of existing data, as Clear relies on.
  if (opened.error().code != EngineErrc::PathNotFound) {
    zlog::Error("open index {}: {}", dir, opened.error().text);
    return Fail(opened.error().text);
  }
  auto created = Index::Create(dir, mapping);
  if (!created) {
    zlog::Error("create index {}: {}", dir, created.error().text);
    return Fail(created.error().text);
  }
  return std::move(*created);
}

Expected<std::shared_ptr<Index>> IndexManager::Open(const std::string& dir,
                                                     const veskanalysis::IndexMapping& mapping) {
  std::unique_lock lock(mutex_);
  if (indexes_.contains(dir)) return Fail(fmt::format("Open index already exists: {}", dir));
  auto index = OpenOrCreateLocked(dir, mapping);
  if (!index) return index;
  // Registered only after success, so a failed Open leaves dir free for another try.
  indexes_[dir] = ManagedIndex{*index, mapping, true};
  return index;
}

Expected<std::shared_ptr<Index>> IndexManager::ReOpen(const std::string& dir, const std::shared_ptr<Index>& stale) {
  std::unique_lock lock(mutex_);
  if (retired_) return Fail(fmt::format("index manager of {} was replaced", dir));
  auto it = indexes_.find(dir);
  if (it == indexes_.end()) return Fail(fmt::format("Get index not found: {}", dir));
  ManagedIndex& entry = it->second;
  // If two callers hold closed handle A and the first reopens to B, the second passes A and gets B
  // instead of closing it. A null stale always forces a reopen.
  if (stale && entry.Index && entry.Index != stale && entry.IsOpen && !entry.Index->IsClosed()) return entry.Index;
  if (entry.Index) entry.Index->Close();
  // Cleared before the attempt: if it fails, the entry keeps its closed handle and a later ReOpen
  // tries again.
  entry.IsOpen = false;
  auto index = OpenOrCreateLocked(dir, entry.Mapping);
  if (!index) return index;
  entry.Index = *index;
  entry.IsOpen = true;
  return index;
}

Expected<std::shared_ptr<Index>> IndexManager::Get(const std::string& dir) const {
  std::shared_lock lock(mutex_);
  auto it = indexes_.find(dir);
  if (it == indexes_.end() || !it->second.Index) return Fail(fmt::format("Get index not found: {}", dir));
  return it->second.Index;
}

Status IndexManager::CloseAll() {
  std::unique_lock lock(mutex_);
  for (auto& [dir, entry] : indexes_) {
    if (!entry.IsOpen) continue;
    if (entry.Index) entry.Index->Close();
    entry.IsOpen = false;
  }
  return {};
}

void IndexManager::Retire() {
  std::unique_lock lock(mutex_);
  // Set under the same lock as the closing, so a ReOpen waiting on the mutex sees it and fails.
  retired_ = true;
  for (auto& [dir, entry] : indexes_) {
    if (entry.Index) entry.Index->Close();
    entry.IsOpen = false;
  }
}

Status IndexManager::Clear(const std::string& dir) {
  std::unique_lock lock(mutex_);
  auto it = indexes_.find(dir);
  if (it == indexes_.end()) return Fail(fmt::format("Get index not found: {}", dir));
  ManagedIndex& entry = it->second;
  if (entry.Index) entry.Index->Close();
  entry.IsOpen = false;
  auto created = Index::Create(dir, entry.Mapping);
  if (!created) {
    zlog::Error("DelAllV1 errors: {}", created.error().text);
    return Fail(created.error().text);
  }
  // Handles fetched before this point stay closed; callers must call Get again.
  entry.Index = *created;
  entry.IsOpen = true;
  return {};
}

}  // namespace zelk::indexmgr
