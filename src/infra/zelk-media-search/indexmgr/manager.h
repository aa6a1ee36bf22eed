// The registry of open indexes by directory.
//
// Thread safety: every member is thread-safe. Open, ReOpen, CloseAll and
// Clear hold the lock exclusively, Get holds it shared; index operations run
// outside it on the handle Get returned, which stays valid (if perhaps
// closed) for as long as the caller holds it.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "infra/errors/errors.h"
#include "infra/zelk-media-search/indexmgr/engine.h"
#include "zelk-search/veskanalysis/mapping.h"

namespace zelk::indexmgr {

class IndexManager {
 public:
  IndexManager() = default;
  IndexManager(const IndexManager&) = delete;
  IndexManager& operator=(const IndexManager&) = delete;

  // Opens the index in dir, or creates it with mapping when dir holds none.
  // Fails with "Open index already exists: %s" when dir is registered.
  Expected<std::shared_ptr<Index>> Open(const std::string& dir, const veskanalysis::IndexMapping& mapping);
  // Opens dir again (creating it with the recorded mapping when it holds no
  // index) and makes the new handle the entry's. The handle it replaces is
  // closed first, since a directory has one writer. When `stale` is given and
  // the entry already holds another open handle (someone reopened it in the
  // meantime), that handle is returned instead. Fails once the manager has
  // been retired.
  Expected<std::shared_ptr<Index>> ReOpen(const std::string& dir, const std::shared_ptr<Index>& stale = nullptr);
  // The entry's handle, open or not; "Get index not found: %s" without one.
  Expected<std::shared_ptr<Index>> Get(const std::string& dir) const;
  // Closes every open entry; entries stay registered.
  Status CloseAll();
  // Empties the index of dir: closes the entry and creates an empty index in
  // its place with the recorded mapping. Only the engine's own files go;
  // anything else in dir stays.
  Status Clear(const std::string& dir);
  // Closes everything and refuses later reopening: a replaced manager must
  // not take the directory's writer back from its successor.
  void Retire();

 private:
  struct ManagedIndex {
    std::shared_ptr<indexmgr::Index> Index;
    veskanalysis::IndexMapping Mapping;
    bool IsOpen = false;
  };
  // Requires mutex_ held exclusively.
  Expected<std::shared_ptr<Index>> OpenOrCreateLocked(const std::string& dir,
                                                       const veskanalysis::IndexMapping& mapping);

  mutable std::shared_mutex mutex_;
  // Guarded by mutex_:
  std::map<std::string, ManagedIndex> indexes_;
  bool retired_ = false;
};

}  // namespace zelk::indexmgr
