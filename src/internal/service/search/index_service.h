// The indexing service: keeps the full-text index in step with the catalogue
// and answers searches.
//
// The catalogue builders send what they saved on two bounded queues (they
// wait while a queue is full); RunBuildIndex takes the messages off and
// builds each document on a small pool of its own, so a burst of messages
// never becomes a burst of threads, and the builders never wait on anything
// but the database, so a full queue cannot hold up a sender for long. The
// documents go through the batch collector to the index.
//
// IndexService is the whole state; the process owns one and binds it for the
// free functions of search.h (BoundIndexService), and tests make their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "infra/syncx/bounded_queue.h"
#include "infra/syncx/wait_group.h"
#include "infra/workerpool/pool.h"
#include "internal/service/search/batch.h"
#include "internal/service/search/document.h"
#include "internal/service/search/facade.h"

namespace zelk::search {

struct ZelkSearchReq {
  std::string Text{};
  std::int64_t Size = 0;
  std::int64_t From = 0;
  SearchMatches Matches{};
};

struct ZelkDocumentMatch {
  std::string ID{};  // item or person guid
  double Score = 0;
  std::string Type{};  // the indexed type's name ("Person" for a person); empty when unknown
  friend bool operator==(const ZelkDocumentMatch&, const ZelkDocumentMatch&) = default;
};

struct ZelkSearchResult {
  int Code = 0;
  std::vector<ZelkDocumentMatch> Hits{};
  std::uint64_t Total = 0;
  std::uint64_t Cost = 0;
  double MaxScore = 0;
};

struct ServiceOptions {
  std::size_t queueCapacity = 100;
  // Document builders running at once; each holds one database connection
  // while it reads. 0: half the process's processor limit (at least one),
  // leaving the other half to requests.
  std::size_t builderThreads = 0;
  std::int64_t rebuildPageSize = 200;
  BatchOptions batch{};
  // The index to use; null: the process's media index
  // (MakeMediaIndexFacade).
  std::shared_ptr<IndexFacade> facade{};
};

class IndexService {
 public:
  explicit IndexService(ServiceOptions options = {});
  // Stop(), then waits for a RebuildIndex under way to give up.
  ~IndexService();
  IndexService(const IndexService&) = delete;
  IndexService& operator=(const IndexService&) = delete;

  // Wait while the queue is full; false once the service stopped (the
  // message is dropped).
  bool SendIndexItem(IndexItem msg);
  bool SendIndexGuid(IndexGuid msg);

  // Takes messages off both queues and builds their documents until Stop().
  // Runs on the caller's thread; a second concurrent call returns at once.
  void RunBuildIndex();
  // Ends RunBuildIndex and the flusher, makes later sends fail and a
  // rebuild give up, and waits for documents being built to reach the
  // batch. Pending documents stay for FlushPendingIndexes. Idempotent.
  void Stop();

  // Writes every pending document now.
  void FlushPendingIndexes();

  // Document builders that may run at once.
  std::size_t BuilderThreads() const { return builders_.Options().maxWorkers; }

  // Indexes every item and person of the library database again, in pages;
  // callers clear the index first. Waits while another rebuild runs. Fails
  // when the database cannot be read or the service stops meanwhile, so a
  // caller that must see a complete rebuild knows it has not happened. The
  // index is written in bulk (rare commits, one sync at the end) and stays
  // marked as incomplete until the rebuild has succeeded, so that one cut
  // short by a crash or a failure runs again at the next start.
  Status RebuildIndex();
  // Whether a rebuild holds the marker (running, not waiting).
  bool IsRebuilding() const;

  // A search; repeated ids keep their first hit. A code other than 0 comes
  // with whatever hits the index gave.
  ZelkSearchResult DoSearch(const ZelkSearchReq& req);
  // The errors carry the index's message.
  Status DelAllIndex();
  Status DelIndexByGuid(const std::string& guid);
  // Points the index at `dir` (the metadata directory + "/index", or empty).
  Status SetIndexDir(const std::string& dir);

  // Waits until every message accepted so far has its document built (or
  // was found to have none); false after `timeout`.
  bool WaitIdle(std::chrono::milliseconds timeout);

  BatchCollector& Batch() { return batch_; }

 private:
  const std::shared_ptr<IndexFacade>& Facade() const { return facade_; }
  void Receive(syncx::BoundedQueue<IndexItem>& q, std::stop_token stop);
  void Receive(syncx::BoundedQueue<IndexGuid>& q, std::stop_token stop);
  // Runs `job` on the builder pool; false once stopping.
  bool Dispatch(std::function<void()> job);
  void BuildFromItem(const IndexItem& msg);
  Status RebuildItems();
  Status RebuildPersons();
  bool AcquireRebuild();
  void ReleaseRebuild();

  const ServiceOptions options_;
  const std::shared_ptr<IndexFacade> facade_;
  std::stop_source stop_;
  syncx::BoundedQueue<IndexItem> indexItemQueue_;
  syncx::BoundedQueue<IndexGuid> indexGuidQueue_;
  BatchCollector batch_;
  syncx::WaitGroup accepted_;  // messages sent and not yet built
  syncx::WaitGroup building_;  // documents being built
  syncx::WaitGroup rebuilds_;  // RebuildIndex calls under way or waiting

  mutable std::mutex mu_;
  // Guarded by mu_:
  bool running_ = false;  // RunBuildIndex is receiving
  bool rebuildMarker_ = false;
  std::condition_variable_any changed_;

  // Last: destroyed first, so no builder outlives the collector.
  workerpool::Pool builders_;
};

using IndexServiceBinding = syncx::Bound<IndexService>::Binding;
[[nodiscard]] IndexServiceBinding BindIndexService(IndexService& service);

// An IndexService bound while it lives: what the process keeps, and what a
// test builds whose code reaches the free functions of search.h.
using BoundIndexService = syncx::BoundObject<IndexService, BindIndexService>;

// The bound service; null when none is.
IndexService* BoundService();

}  // namespace zelk::search
