#include "internal/service/search/batch.h"

#include <algorithm>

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
  return items_.size();
}

void BatchCollector::addToBatch(ZelkIndex doc) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(doc));
  const std::size_t n = items_.size();
  if (n >= options_.maxBatchSize) {
    zlog::Debug("Batch size reached: {} items", n);
    deadline_.reset();
    flushSignal_ = true;  // a signal already waiting absorbs this one
    ++wakes_;
    wake_.notify_all();
  } else if (n == 1) {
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
      flushSignal_ = false;
      lock.unlock();
      flushBatch();
      lock.lock();
      continue;
    }
    const std::uint64_t seen = wakes_;
    const auto woken = [&] { return wakes_ != seen; };
    if (deadline_) {
      using Steady = std::chrono::steady_clock::duration;
      const auto left = std::chrono::duration_cast<Steady>(*deadline_ - Now());
      wake_.wait_for(lock, stop, std::clamp(left, Steady::zero(), Steady(options_.flushDelay)), woken);
    } else {
      wake_.wait(lock, stop, woken);
    }
  }
}

void BatchCollector::flushBatch() {
  std::vector<ZelkIndex> docs;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return;
    docs.swap(items_);
    items_.reserve(options_.maxBatchSize);
    deadline_.reset();
  }
  zlog::Debug("Flushing batch of {} items", docs.size());
  if (auto s = requestBuildIndexBatch(docs); !s) {
    zlog::Error("Failed to flush batch: {}", s.error().Text());
    for (const auto& doc : docs) {
      if (auto one = requestBuildIndex(doc); !one)
        zlog::Error("Failed to index item {}: {}", doc.ID, one.error().Text());
    }
  }
}

Status BatchCollector::requestBuildIndexBatch(const std::vector<ZelkIndex>& docs) {
  if (docs.empty()) return {};
  const FacadeResult r = facade_()->AddMediaIndexBatch(docs);
  if (r.Code != kCodeSuccess) {
    zlog::Error("+++++++++++++++++build batch index error code {}, msg: {}", r.Code, r.Msg);
    return Fail(r.Msg);
  }
  zlog::Debug("+++++++++++++++++build batch index success, count: {}", docs.size());
  return {};
}

Status BatchCollector::requestBuildIndex(const ZelkIndex& doc) {
  const FacadeResult r = facade_()->AddMediaIndex(doc);
  if (r.Code != kCodeSuccess) {
    zlog::Error("+++++++++++++++++build index {} error code {}", doc.ID, r.Code);
    return Fail(r.Msg);
  }
  zlog::Debug("+++++++++++++++++build index {} success", doc.ID);
  return {};
}

}  // namespace zelk::search
