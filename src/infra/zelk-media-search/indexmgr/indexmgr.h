// The media index of the process: the current index manager and directory,
// the write operations and the boosted media query.
//
// The manager and its directory are a MediaIndex, which the process owns and
// binds for its life; the functions here work on the bound one. Without one
// (a test that builds none) no directory is set: Init opens nothing and
// every write and search answers "Get index not found".
//
// Thread safety: every function may be called from any thread at any time.
// Init and SetMediaIndexDirWithReload replace the manager; operations that
// run meanwhile work on the manager they started with.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "infra/zelk-media-search/indexmgr/manager.h"
#include "infra/zelk-media-search/indexmgr/query.h"
#include "infra/zelk-media-search/indexmgr/types.h"

namespace zelk::indexmgr {

// The current index manager and the directory it serves.
class MediaIndex {
 public:
  MediaIndex() = default;
  MediaIndex(const MediaIndex&) = delete;
  MediaIndex& operator=(const MediaIndex&) = delete;

  // Init's work on this object.
  void Open(const std::string& dir);
  std::pair<std::shared_ptr<IndexManager>, std::string> Snapshot() const;

 private:
  std::mutex openMu_;  // serialises Open: one manager is built at a time
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<IndexManager> manager_;
  std::string dir_;
};

using MediaIndexBinding = syncx::Bound<MediaIndex>::Binding;
[[nodiscard]] MediaIndexBinding BindMediaIndex(MediaIndex& index);

// A MediaIndex bound while it lives: what the process keeps, and what a test
// builds before it opens an index.
using BoundMediaIndex = syncx::BoundObject<MediaIndex, BindMediaIndex>;

// Makes a new manager for dir, builds the mapping (MediaMapping(false): the
// segmenter's dictionary files are not loaded, as the server has always run
// it) and opens or creates the index there. The previous manager (if any) is
// closed first. Failures are logged; an empty dir opens nothing.
void Init(const std::string& dir);
// CloseAll on the current manager, then Init(dir).
void SetMediaIndexDirWithReload(const std::string& dir);
// CloseAll on the current manager, when there is one (shutdown).
void CloseAll();

// The directory of the last Init; empty when there is no index.
std::string MediaIndexDir();
std::shared_ptr<IndexManager> CurrentManager();

// The mapping Init builds: the "vesk" default analyzer with the index's
// options and the explicit id, name, py and pinyin fields.
Expected<veskanalysis::IndexMapping> MediaMapping(bool dictInit);

// Every failure, including one caught inside, is returned as an error.
Status AddMediaIndexV1(const std::string& id, const MediaItem& doc);
Status DelMediaIndexV1(const std::string& id);
Status DelMediaAllV1();
Status AddMediaIndexBatch(const std::vector<BatchMediaIndex>& entries);

// Whether the current directory's index is registered, so writes reach it.
bool IndexReady();
// Bulk writing for a full rebuild of the current index (Index::BeginBulk).
Status BeginRebuild();
Status EndRebuild(bool completed);
// Whether the current index was opened over a rebuild that did not complete.
bool RebuildPending();
// Whether the current index was made by an older analysis (Index::Outdated):
// it needs a full rebuild, which empties it first.
bool IndexOutdated();

// Total is exact unless exactTotal is false (SearchRequest::exactTotal).
SearchResult SearchMediaV1(const std::string& text, int size, int from,
                           const std::vector<std::map<std::string, std::string>>& matches, bool withFragments,
                           bool exactTotal = true);

// The main query for a lower-cased, simplified text q whose lower-cased form
// had `chars` characters; nullopt when q is empty (and chars is not 1).
std::optional<QueryNode> BuildMediaQuery(std::string_view q, std::size_t chars);

}  // namespace zelk::indexmgr
