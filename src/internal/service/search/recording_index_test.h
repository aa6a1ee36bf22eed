// A recording stand-in for the index, for the tests of this package: keeps
// every batch and single write, and can be told to refuse batches, refuse
// single documents by id, or hold batch writes until released.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/service/search/facade.h"

namespace zelk::search::testing {

// How long a test waits to see that something does NOT happen.
inline constexpr std::chrono::milliseconds kQuiet{50};

// Shared state is guarded by mu_, and the observers return copies, so a test can keep and inspect
// a result while other threads go on writing.
class RecordingIndex final : public IndexFacade {
 public:
  FacadeResult AddMediaIndexBatch(const std::vector<ZelkIndex>& docs) override {
    std::unique_lock lock(mu_);
    ++batchCalls_;
    // Raised before the wait so that WaitInBatch can see a held writer. With no hold the wait
    // returns without giving up mu_, so the rise and fall happen under one lock and no other
    // thread sees them.
    ++inBatch_;
    changed_.notify_all();
    // Waiting releases mu_, which lets HoldBatches(false) get in. There is no timeout here: a test
    // that holds batches must release them before it joins the writing thread.
    changed_.wait(lock, [&] { return !holdBatches_; });
    --inBatch_;
    // Read after the hold, so a test can hold a batch, call FailBatches(true), then release it and
    // have that same batch refused. A refused batch counts in batchCalls_ but is not kept in
    // batches_.
    if (failBatches_) return FacadeResult{.Code = -1, .Msg = "batch refused"};
    batches_.push_back(docs);
    changed_.notify_all();
    return FacadeResult{.Code = 0, .Msg = "success", .Indexed = static_cast<std::int64_t>(docs.size())};
  }
  FacadeResult AddMediaIndex(const ZelkIndex& doc) override {
    std::lock_guard lock(mu_);
    // Only single writes look at refuse_; a batch containing the same id is kept whole. A refused
    // document is not recorded and wakes no waiter.
    if (refuse_.contains(doc.ID)) return FacadeResult{.Code = -1, .Msg = "refused " + doc.ID};
    singles_.push_back(doc);
    changed_.notify_all();
    return FacadeResult{.Code = 0, .Msg = "success"};
  }
  FacadeResult DelMediaIndex(const std::string& id) override {
    std::lock_guard lock(mu_);
    // The id is recorded even when result_ is set to a failure.
    deleted_.push_back(id);
    return result_;
  }
  FacadeResult DelMediaAll() override {
    std::lock_guard lock(mu_);
    return result_;
  }
  FacadeResult SetMediaIndexDir(const std::string& path) override {
    std::lock_guard lock(mu_);
    dirs_.push_back(path);
    return result_;
  }
  FacadeSearchResult SearchMedia(const std::string& text, std::int64_t size, std::int64_t from,
                                 const SearchMatches&) override {
    std::lock_guard lock(mu_);
    // A search for "abc" with size 20 and from 40 is kept as "abc|20|40"; the matches argument is
    // not recorded.
    searches_.push_back(text + "|" + std::to_string(size) + "|" + std::to_string(from));
    return search_;
  }

  bool Ready() override {
    std::lock_guard lock(mu_);
    return ready_;
  }
  FacadeResult BeginRebuild() override {
    std::lock_guard lock(mu_);
    rebuildCalls_.push_back("begin");
    return result_;
  }
  FacadeResult EndRebuild(bool completed) override {
    std::lock_guard lock(mu_);
    rebuildCalls_.push_back(completed ? "end completed" : "end cut short");
    return result_;
  }

  // ---- set-up ----
  void SetReady(bool ready) {
    std::lock_guard lock(mu_);
    ready_ = ready;
  }
  void FailBatches(bool fail) {
    std::lock_guard lock(mu_);
    failBatches_ = fail;
  }
  void Refuse(std::string id) {
    std::lock_guard lock(mu_);
    refuse_.insert(std::move(id));
  }
  // Setting the hold again before a woken writer has rechecked it keeps that writer waiting.
  void HoldBatches(bool hold) {
    std::lock_guard lock(mu_);
    holdBatches_ = hold;
    changed_.notify_all();
  }
  // One answer shared by the deletes, the directory change and both rebuild calls; document writes
  // build their own results.
  void AnswerWith(FacadeResult r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  void AnswerSearchWith(FacadeSearchResult r) {
    std::lock_guard lock(mu_);
    search_ = std::move(r);
  }

  // ---- observation ----
  std::vector<std::vector<ZelkIndex>> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::size_t> BatchSizes() const {
    std::lock_guard lock(mu_);
    std::vector<std::size_t> sizes;
    for (const auto& b : batches_) sizes.push_back(b.size());
    return sizes;
  }
  std::vector<ZelkIndex> Singles() const {
    std::lock_guard lock(mu_);
    return singles_;
  }
  // Every document written, batches first, in writing order.
  std::vector<ZelkIndex> Written() const {
    std::lock_guard lock(mu_);
    std::vector<ZelkIndex> all;
    // Order across the two kinds is not kept: single x written before batch {a, b} comes out as a,
    // b, x.
    for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), singles_.begin(), singles_.end());
    return all;
  }
  std::vector<std::string> WrittenIds() const {
    std::vector<std::string> ids;
    // Written() takes mu_ itself, and the mutex is not recursive, so locking here as well would
    // deadlock.
    for (const auto& d : Written()) ids.push_back(d.ID);
    return ids;
  }
  int BatchCalls() const {
    std::lock_guard lock(mu_);
    return batchCalls_;
  }
  int InBatch() const {
    std::lock_guard lock(mu_);
    return inBatch_;
  }
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  std::vector<std::string> Dirs() const {
    std::lock_guard lock(mu_);
    return dirs_;
  }
  std::vector<std::string> RebuildCalls() const {
    std::lock_guard lock(mu_);
    return rebuildCalls_;
  }
  std::vector<std::string> Searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }

  // Waits (at most `timeout`) until at least `n` documents were written.
  bool WaitWritten(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    // Returns the condition's final value, so false means the time ran out. Batches of 3 and 2
    // plus one single count as 6.
    return changed_.wait_for(lock, timeout, [&] { return CountLocked() >= n; });
  }
  // Waits until `n` batch writes are held inside the index.
  bool WaitInBatch(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return inBatch_ >= n; });
  }

 private:
  // The caller must hold mu_; the wait condition calls this with the lock already taken.
  std::size_t CountLocked() const {
    std::size_t n = singles_.size();
    for (const auto& b : batches_) n += b.size();
    return n;
  }

  mutable std::mutex mu_;
  // Held writers and both Wait functions sleep on this one variable for different conditions,
  // hence notify_all: waking a single thread could pick one whose condition is still false.
  mutable std::condition_variable changed_;
  std::vector<std::vector<ZelkIndex>> batches_;
  std::vector<ZelkIndex> singles_;
  std::vector<std::string> deleted_, dirs_, searches_, rebuildCalls_;
  bool ready_ = true;
  std::set<std::string> refuse_;
  bool failBatches_ = false;
  bool holdBatches_ = false;
  int batchCalls_ = 0;
  int inBatch_ = 0;
  FacadeResult result_{.Code = 0, .Msg = "success"};
  FacadeSearchResult search_{};
};

}  // namespace zelk::search::testing
