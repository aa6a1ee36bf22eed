/*
 * Added documents gather in items_ until a flush takes them as one batch and writes it with mu_
 * released, so adders can go on meanwhile. When the index is not ready they move to held_ instead,
 * and the timer is armed again for a retry. The flusher thread sleeps on wake_ and turns an
 * expired deadline_ or a full batch into flushSignal_, which leads to flushBatch. Whoever changes
 * what the flusher waits for bumps wakes_ under mu_ before notifying.
 */
#include "internal/service/search/batch.h"

#include <algorithm>
#include <iterator>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::search {

BatchCollector::BatchCollector(BatchOptions options, FacadeSource facade)
    : options_(std::move(options)), facade_(std::move(facade)) {
  items_.reserve(options_.maxBatchSize);
  flusher_ = std::jthread([this](std::stop_token stop) {
    workerpool::SetThreadName("index-flusher");
    FlusherLoop(std::move(stop));
  });
}

BatchCollector::~BatchCollector() {
  Stop();
}

void BatchCollector::Stop() {
  flusher_.request_stop();
  // A second call, such as the destructor's after an explicit Stop, finds nothing to join. The id
  // check keeps the flusher thread from joining itself.
  if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
}

clock::TimePoint BatchCollector::Now() const {
  return options_.clock ? options_.clock->Now() : clock::Now();
}

void BatchCollector::Poke() {
  std::lock_guard lock(mu_);
  ++wakes_;
  wake_.notify_all();
}

std::size_t BatchCollector::Pending() const {
  std::lock_guard lock(mu_);
  return held_.size() + items_.size();
}

std::uint64_t BatchCollector::HeldMoves() const {
  std::lock_guard lock(mu_);
  return heldMoves_;
}

void BatchCollector::addToBatch(ZelkIndex doc) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(doc));
  const std::size_t n = items_.size();
  if (holding_) return;  // the retry timer is armed
  if (n >= options_.maxBatchSize) {
    zlog::Debug("Batch size reached: {} items", n);
    deadline_.reset();
    flushSignal_ = true;  // a signal already waiting absorbs this one
    ++wakes_;
    wake_.notify_all();
  } else if (n == 1) {
    // Only the first document arms the timer: with a delay of 500 ms, documents added at 0 and 300
    // ms both go at 500 ms.
    deadline_ = Now() + options_.flushDelay;
    ++wakes_;
    wake_.notify_all();
  }
}

void BatchCollector::FlusherLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (deadline_) {
      const auto now = Now();
      // A clock set back must not hold documents longer than one delay.
      if (now >= *deadline_ || *deadline_ - now > options_.flushDelay) {
        deadline_.reset();
        flushSignal_ = true;
      }
    }
    if (flushSignal_) {
      // Cleared before mu_ is released, so a signal raised during the write survives and is seen
      // on the next pass.
      flushSignal_ = false;
      lock.unlock();
      flushBatch();
      lock.lock();
      continue;
    }
    // Read under mu_, which the wait gives up only once it is waiting, so no bump is missed and a
    // spurious wake-up changes nothing.
    const std::uint64_t seen = wakes_;
    const auto woken = [&] { return wakes_ != seen; };
    if (deadline_) {
      using Steady = std::chrono::steady_clock::duration;
      const auto left = std::chrono::duration_cast<Steady>(*deadline_ - Now());
      // The wait runs in real time even with an injected clock, so the loop reads the clock again
      // after at most one delay. A deadline that has just passed gives a negative rest, raised to
      // zero here.
      wake_.wait_for(lock, stop, std::clamp(left, Steady::zero(), Steady(options_.flushDelay)), woken);
    } else {
      wake_.wait(lock, stop, woken);
    }
  }
}

void BatchCollector::flushBatch() {
  std::lock_guard flushLock(flushMu_);
  // Asked for once per flush; the shared pointer keeps this index alive until the write has ended.
  const std::shared_ptr<IndexFacade> index = facade_();
  std::vector<ZelkIndex> docs;
  {
    std::lock_guard lock(mu_);
    if (items_.empty() && held_.empty()) return;
    deadline_.reset();
    if (!index->Ready()) return HoldLocked({}, *index);
    if (held_.empty()) {
      docs.swap(items_);
    } else {
      // What arrived since the last retry joins the wait, so that an id
      // written now is written once, with its newest document.
      for (auto& doc : items_) HoldOneLocked(std::move(doc));
      items_.clear();
      zlog::Info("the search index is open: writing the {} documents that waited for it", held_.size());
      heldAt_.clear();  // before the ids its keys view move away
      docs.reserve(held_.size());
      for (auto& doc : held_) docs.push_back(std::move(doc));
      held_.clear();
    }
    // The swap left items_ with the empty buffer of docs, so its capacity is reserved again.
    items_.reserve(options_.maxBatchSize);
    holding_ = false;
  }
  zlog::Debug("Flushing batch of {} items", docs.size());
  std::vector<ZelkIndex> wait = requestBuildIndexBatch(*index, std::move(docs));
  if (wait.empty()) return;
  std::lock_guard lock(mu_);
  HoldLocked(std::move(wait), *index);
}

void BatchCollector::HoldLocked(std::vector<ZelkIndex> before, IndexFacade& index) {
  // Older documents go first so that newer ones replace them: a, x, b followed by a new x and c
  // wait as a, b, x, c.
  for (auto& doc : before) HoldOneLocked(std::move(doc));
  for (auto& doc : items_) HoldOneLocked(std::move(doc));
  items_.clear();
  // Logged only when the wait begins, not on each retry.
  if (!holding_) {
    zlog::Info(
        "the search index is not open ({}): {} documents wait for it and are written when it opens; "
        "documents added meanwhile join them",
        index.NotReadyReason(), held_.size());
  }
  holding_ = true;
  deadline_ = Now() + options_.flushDelay;
  ++wakes_;
  wake_.notify_all();
}

void BatchCollector::HoldOneLocked(ZelkIndex&& doc) {
  // Only the newest document of an id can matter once written.
  if (const auto older = heldAt_.find(doc.ID); older != heldAt_.end()) {
    const auto node = older->second;
    heldAt_.erase(older);  // before its key's text goes with the node
    held_.erase(node);
  }
  held_.push_back(std::move(doc));
  // The key must view the id inside the list node, whose address stays the same while other nodes
  // come and go; doc has been moved from by now.
  heldAt_.emplace(held_.back().ID, std::prev(held_.end()));
  ++heldMoves_;
}

std::vector<ZelkIndex> BatchCollector::requestBuildIndexBatch(IndexFacade& index, std::vector<ZelkIndex> docs) {
  const FacadeResult r = index.AddMediaIndexBatch(docs);
  if (r.Code == kCodeSuccess) {
    zlog::Debug("+++++++++++++++++build batch index success, count: {}", docs.size());
    return {};
  }
  zlog::Error("+++++++++++++++++build batch index error code {}, msg: {}", r.Code, r.Msg);
  // Asked after the failure to tell a closed index, whose documents go back to the wait, from a
  // refusal, which is retried singly below.
  if (!index.Ready()) return docs;  // closed meanwhile: nothing is lost
  zlog::Error("Failed to flush batch: {}", r.Msg);
  for (const auto& doc : docs) {
    if (auto one = requestBuildIndex(index, doc); !one)
      zlog::Error("Failed to index item {}: {}", doc.ID, one.error().Text());
  }
  return {};
}

Status BatchCollector::requestBuildIndex(IndexFacade& index, const ZelkIndex& doc) {
  const FacadeResult r = index.AddMediaIndex(doc);
  if (r.Code != kCodeSuccess) {
    zlog::Error("+++++++++++++++++build index {} error code {}", doc.ID, r.Code);
    return Fail(r.Msg);
  }
  zlog::Debug("+++++++++++++++++build index {} success", doc.ID);
  return {};
}

}  // namespace zelk::search
