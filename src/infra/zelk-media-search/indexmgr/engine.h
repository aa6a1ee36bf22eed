// The media index on disk: one full-text index per directory, holding one
// document per catalogue item or person, with the mapping it was created
// with stored inside.
//
// Ownership and threads: an Index is shared (std::shared_ptr) by the manager
// and by every operation that is using it, so closing or replacing it never
// frees it under a running search. All members are thread-safe. Writes go
// through the one writer of the directory, one at a time; searches use
// readers of their own that follow the writer's commits. "Closed" is a state:
// after Close() every write and search answers EngineErrc::Closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/zelk-media-search/indexmgr/query.h"
#include "infra/zelk-media-search/indexmgr/types.h"
#include "zelk-search/veskanalysis/mapping.h"

namespace zelk::indexmgr {

enum class EngineErrc { PathNotFound, Closed, Other };
struct EngineError {
  EngineErrc code = EngineErrc::Other;
  std::string text;
};
template <typename T>
using EngineResult = std::expected<T, EngineError>;

struct SearchRequest {
  QueryNode query;
  std::vector<QueryNode> filters;  // must match too; they do not change scores
  int size = 10;
  int from = 0;
  bool highlight = false;
  // Whether total must be exact. Counting every match keeps the engine from
  // skipping documents that cannot reach the page, which costs more than the
  // page itself for a short text: callers that do not show the count say no,
  // and get the engine's estimate (exact whenever every match is on the page).
  bool exactTotal = true;
};

struct SearchResponse {
  std::vector<DocumentMatch> hits;
  std::uint64_t total = 0;  // exact, or an estimate where the request allowed one
  double maxScore = 0;
  std::chrono::nanoseconds took{0};
  int failedParts = 0;
};

// Most terms one wildcard, prefix or regular-expression clause expands to,
// unless an index is given another cap.
inline constexpr std::size_t kDefaultMaxExpansion = 1000;

class Index {
 public:
  // Opens the index in dir, rebuilt with the mapping stored in it (the given
  // mapping serves only when none is stored). PathNotFound when dir holds no
  // index.
  static EngineResult<std::shared_ptr<Index>> Open(const std::string& dir, const veskanalysis::IndexMapping& mapping);
  // Creates an empty index with the mapping, making dir first. An index that
  // is already there is emptied; other files in dir are left alone.
  static EngineResult<std::shared_ptr<Index>> Create(const std::string& dir, const veskanalysis::IndexMapping& mapping);

  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Adds the document under id, replacing one of the same id; committed.
  EngineResult<void> Put(const std::string& id, const MediaItem& doc);
  EngineResult<void> Delete(const std::string& id);
  // Writes every entry it can in one commit and answers how many; an entry
  // that cannot be indexed is logged and left out. In bulk mode the batch is
  // analysed and handed to the bulk writer, which writes it while the caller
  // goes on; the answer is then the number handed over, and a write failure
  // is answered by the next Batch or by EndBulk.
  EngineResult<std::size_t> Batch(const std::vector<BatchMediaIndex>& entries);
  EngineResult<SearchResponse> Search(const SearchRequest& request) const;
  // Most terms one wildcard, prefix or regular-expression clause of a search
  // expands to; further terms are left out (the most frequent are kept where
  // the engine can choose). kDefaultMaxExpansion until set; tests lower it.
  void SetMaxExpansion(std::size_t terms);

  // Bulk writing, for a full rebuild. Until EndBulk, batches are committed
  // only every few thousand documents or seconds, and nothing is synced to
  // disk; a marker file in the directory says that the index is incomplete
  // until EndBulk(true) has committed and synced everything. EndBulk(false)
  // commits and keeps the marker. Opening a directory that still holds the
  // marker (a rebuild cut short by a crash) empties the index, whose files
  // may be damaged, and reports RebuildPending().
  EngineResult<void> BeginBulk();
  EngineResult<void> EndBulk(bool completed);
  bool RebuildPending() const;
  // The documents were analysed by an older version of the analysis (the
  // stored mapping's version is older than this program's): searches may
  // miss them until the index is emptied and rebuilt.
  bool Outdated() const;

  // Commits what is pending and releases the directory. Idempotent.
  void Close();
  bool IsClosed() const;
  std::uint64_t DocCount() const;
  const veskanalysis::IndexMapping& Mapping() const;
  const std::string& Dir() const;

  struct Impl;
  explicit Index(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::indexmgr
