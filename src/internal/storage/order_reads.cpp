/*
 * Starts a bounded number of jobs at once on the worker pool, one per key, and queues or refuses
 * the rest. ReadLater marks a job under way or queues it; a running job finishes in Ended, which
 * frees its slot and starts queued ones. State changes under mu_, while Submit is called with the
 * lock released, because it takes mu_ itself when the pool refuses a job. underWay_ counts a job
 * from its marking until EndedLocked, and WaitIdle and Clear rely on that count.
 */
#include "internal/storage/order_reads.h"

#include <exception>
#include <utility>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::storage {

namespace {

// Keys past this many have those that hold nothing back dropped.
constexpr std::size_t kMostKeys = 4 * OrderReads::kMostPending;

}  // namespace

OrderReads::Asked OrderReads::ReadLater(const std::string& key, Job job) {
  if (workerpool::WorkerPoolIfBound() == nullptr) return Asked::kRefused;
  std::vector<Start> starts;
  {
    std::lock_guard lock(mu_);
    Key& state = keys_[key];
    if (state.underWay || now_() < state.notBefore) return Asked::kRefused;
    if (underWay_ >= kAtOnce) {
      if (state.pending) {
        (*state.pending)->job = std::move(job);
      } else {
        state.pending = pending_.insert(pending_.end(), Pending{.key = key, .job = std::move(job)});
        // With 257 queued the front is another key's job, as the new one is at the back. Looking
        // that key up leaves `state` valid, since an unordered_map never moves its elements.
        if (pending_.size() > kMostPending) Unqueue(keys_[pending_.front().key]);
      }
      return Asked::kQueued;
    }
    if (state.pending) Unqueue(state);
    starts.push_back(StartLocked(key, state, std::move(job)));
  }
  Submit(std::move(starts));
  return Asked::kStarted;
}

OrderReads::Start OrderReads::StartLocked(const std::string& key, Key& state, Job job) {
  state.underWay = true;
  ++underWay_;
  // The epoch is taken at the start, so that Ended can tell whether a Clear came in between.
  // Whatever the job throws is caught: skipping Ended would leave the slot taken and Clear waiting
  // forever.
  return Start{.key = key, .run = [this, key, job = std::move(job), epoch = epoch_] {
                 const auto began = now_();
                 try {
                   job();
                 } catch (const std::exception& e) {
                   zlog::Error("read order error : {}", e.what());
                 } catch (...) {
                   zlog::Error("read order error");
                 }
                 Ended(key, now_() - began, epoch);
               }};
}

std::vector<OrderReads::Start> OrderReads::StartPendingLocked() {
  std::vector<Start> starts;
  const auto now = now_();
  const bool pool = workerpool::WorkerPoolIfBound() != nullptr;
  // Without a pool no slot fills, so the loop goes on until the queue is empty and drops what it
  // held.
  while (underWay_ < kAtOnce && !pending_.empty()) {
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    Key& state = keys_[next.key];
    state.pending.reset();
    // Read meanwhile, or nowhere to read: dropped.
    if (!pool || state.underWay || now < state.notBefore) continue;
    starts.push_back(StartLocked(next.key, state, std::move(next.job)));
  }
  return starts;
}

// state.pending must be set. Erasing one list node leaves the iterators that other keys hold
// valid.
void OrderReads::Unqueue(Key& state) {
  pending_.erase(*state.pending);
  state.pending.reset();
}

void OrderReads::DropPendingLocked() {
  // The keys hold iterators into the list, so these are reset before the nodes go.
  for (const Pending& p : pending_) keys_[p.key].pending.reset();
  pending_.clear();
}

void OrderReads::Submit(std::vector<Start> starts) {
  // Each start counts as under way until it is submitted or refused, so that
  // no waiter lets this object go while this still reaches it.
  workerpool::Pool* pool = workerpool::WorkerPoolIfBound();
  for (Start& s : starts) {
    if (pool != nullptr && pool->Submit(std::move(s.run))) continue;
    // The pool is shutting down: the orders stay as they are, and so do the
    // queued ones.
    std::lock_guard lock(mu_);
    EndedLocked(s.key);
    DropPendingLocked();
    ended_.notify_all();
  }
}

// The spacing counts from the end of the read: one of 50 ms keeps its key back for another 200 ms.
void OrderReads::Ended(const std::string& key, Clock::duration took, std::uint64_t epoch) {
  std::vector<Start> starts;
  {
    std::lock_guard lock(mu_);
    // A clear since the read began forgot the spacing it would set.
    if (epoch == epoch_) keys_[key].notBefore = now_() + kSpacing * took;
    // The slot is freed before the queue is looked at, and new starts are counted under the same
    // lock, so no waiter sees the count at zero while a queued read is being started.
    EndedLocked(key);
    starts = StartPendingLocked();
    if (keys_.size() > kMostKeys) {
      const auto now = now_();
      std::erase_if(keys_, [&](const auto& e) { return !HoldsLocked(e.second, now); });
    }
    // Notified under mu_: once that is released, a waiting Clear may let the destructor finish,
    // and ended_ would be gone.
    ended_.notify_all();
  }
  Submit(std::move(starts));
}

void OrderReads::EndedLocked(const std::string& key) {
  keys_[key].underWay = false;
  --underWay_;
}

bool OrderReads::HoldsLocked(const Key& state, Clock::time_point now) const {
  return state.underWay || state.pending || now < state.notBefore;
}

bool OrderReads::UnderWay(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  return it != keys_.end() && it->second.underWay;
}

void OrderReads::Await(const std::string& key, Clock::time_point until) {
  std::unique_lock lock(mu_);
  // The key is looked up again on each wake, since the sweep in Ended may have removed it.
  ended_.wait_until(lock, until, [&] {
    auto it = keys_.find(key);
    return it == keys_.end() || !it->second.underWay;
  });
}

bool OrderReads::Holds(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  return it != keys_.end() && HoldsLocked(it->second, now_());
}

void OrderReads::WaitIdle() {
  std::unique_lock lock(mu_);
  while (underWay_ > 0 || !pending_.empty()) {
    if (underWay_ > 0) {
      ended_.wait(lock);
      continue;
    }
    // Queued with nothing under way to start them when it ends.
    std::vector<Start> starts = StartPendingLocked();
    lock.unlock();
    Submit(std::move(starts));
    lock.lock();
  }
}

void OrderReads::Clear() {
  std::unique_lock lock(mu_);
  ++epoch_;
  // The queue goes before the entries: DropPendingLocked uses keys_[], which would put erased ones
  // back. The wait below releases mu_, so that the reads under way can end.
  DropPendingLocked();
  std::erase_if(keys_, [](const auto& e) { return !e.second.underWay; });
  for (auto& [key, state] : keys_) state.notBefore = {};
  ended_.wait(lock, [this] { return underWay_ == 0; });
}

}  // namespace zelk::storage
