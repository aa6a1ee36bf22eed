// The batch collector: documents wait here until 100 are pending or the
// flush delay has passed since the first of them, and then go to the index in
// one batch. A batch the index refuses is retried document by document; a
// document refused alone is logged and dropped. While the index is not open
// (start-up, a change of directory) nothing is written or dropped: the
// documents wait and the flush is tried again after each delay.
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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

 private:
  void FlusherLoop(std::stop_token stop);
  clock::TimePoint Now() const;
  // Puts docs back before what was added since, and retries after a delay.
  // Requires mu_.
  void HoldLocked(std::vector<ZelkIndex> docs);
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
  std::vector<ZelkIndex> items_;
  bool holding_ = false;                      // the index was not open at the last flush
  std::optional<clock::TimePoint> deadline_;  // the armed flush timer
  bool flushSignal_ = false;                  // the one-slot flush signal
  std::uint64_t wakes_ = 0;                   // bumped whenever the flusher must look again
  std::condition_variable_any wake_;
  std::jthread flusher_;  // last: starts after the state above exists
};

}  // namespace zelk::search
