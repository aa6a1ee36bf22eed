// The batch collector: documents wait here until 100 are pending or the
// flush delay has passed since the first of them, and then go to the index in
// one batch. A batch the index refuses is retried document by document; a
// document refused alone is logged and dropped. While the index is not open
// (start-up, a change of directory, no metadata folder) nothing is written or
// dropped: the documents wait, one per id in the order of their last
// additions, and the flush is tried again after each delay. That wait may
// last as long as the process and hold the whole catalogue, so a retry only
// takes in what arrived since the last one; what already waits stays where it
// is.
//
// One flusher thread, owned by the collector, serves the timer and the
// one-slot flush signal. flushBatch may also be called from any thread (a
// rebuild after each page, the shutdown). Flushes write one after another in
// the order their documents were added, so the newest document of an id is
// the one the index keeps; adders never wait for a write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/errors/errors.h"
#include "internal/service/search/document.h"
#include "internal/service/search/facade.h"

namespace zelk::search {

struct BatchOptions {
  std::size_t maxBatchSize = 100;
  std::chrono::milliseconds flushDelay{500};
  // The time source of the flush timer; the process clock when null. A test
  // clock must be followed by Poke() after it moved.
  const clock::Clock* clock = nullptr;
};

class BatchCollector {
 public:
  // `facade` answers the index to write to at the moment of each flush.
  using FacadeSource = std::function<std::shared_ptr<IndexFacade>()>;

  BatchCollector(BatchOptions options, FacadeSource facade);
  // Stops the flusher; what is still pending is not written.
  ~BatchCollector();
  BatchCollector(const BatchCollector&) = delete;
  BatchCollector& operator=(const BatchCollector&) = delete;

  void addToBatch(ZelkIndex doc);
  // Writes everything pending now (nothing when nothing is pending, and
  // nothing while the index is not open).
  void flushBatch();
  // Makes the flusher look at the clock again.
  void Poke();
  // Stops the flusher thread and waits for a flush it is running. Documents
  // added later, or still pending, wait for an explicit flushBatch.
  void Stop();
  std::size_t Pending() const;
  // Documents taken into the wait for the index so far: each added document
  // once, however many flushes find the index closed.
  std::uint64_t HeldMoves() const;

 private:
  void FlusherLoop(std::stop_token stop);
  clock::TimePoint Now() const;
  // Makes `before` (documents older than any held or pending) and then what
  // was added since the last flush wait for the index, and retries after a
  // delay. Requires mu_ and flushMu_.
  void HoldLocked(std::vector<ZelkIndex> before, IndexFacade& index);
  // Puts doc last in the wait, in place of an older document of its id.
  // Requires mu_ and flushMu_.
  void HoldOneLocked(ZelkIndex&& doc);
  // Answers the documents that must wait because the index is not open.
  std::vector<ZelkIndex> requestBuildIndexBatch(IndexFacade& index, std::vector<ZelkIndex> docs);
  Status requestBuildIndex(IndexFacade& index, const ZelkIndex& doc);

  const BatchOptions options_;
  const FacadeSource facade_;
  // Held by a flush from taking the pending documents until the index has
  // answered, so flushes reach the index in the order of their documents.
  // Taken before mu_, never by addToBatch.
  std::mutex flushMu_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::vector<ZelkIndex> items_;  // added since the last flush
  // What waits for the index: one document per id, in the order of their
  // last additions, and where each id's document stands. Changed only by a
  // flush (under flushMu_ too).
  std::list<ZelkIndex> held_;
  std::unordered_map<std::string_view, std::list<ZelkIndex>::iterator> heldAt_;  // keys view held_'s ids
  std::uint64_t heldMoves_ = 0;
  bool holding_ = false;                      // the index was not open at the last flush
  std::optional<clock::TimePoint> deadline_;  // the armed flush timer
  bool flushSignal_ = false;                  // the one-slot flush signal
  std::uint64_t wakes_ = 0;                   // bumped whenever the flusher must look again
  std::condition_variable_any wake_;
  std::jthread flusher_;  // last: starts after the state above exists
};

}  // namespace zelk::search
