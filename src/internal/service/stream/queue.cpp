/*
 * Holds probe requests in a heap and starts them on the worker pool, highest priority first. A
 * submitter claims the request's key in the pending set, then Enqueue packs the request and pushes
 * it once there is room. One dispatcher thread pops the top entry when fewer than `window` probes
 * run and hands it to RunProbe, which calls the probe, gives the key back, delivers the outcome to
 * a waiter and returns the window token. The heap, the counters and the pending set share mu_,
 * which is released while a probe runs.
 */
#include <fmt/format.h>

#include <algorithm>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/service/stream/stream.h"

namespace zelk::stream {
namespace {

// Largest priority on top; among equals the earlier request.
bool Below(std::int64_t pa, std::uint64_t sa, std::int64_t pb, std::uint64_t sb) {
  // The standard heap keeps the greatest element on top, so a later request must count as smaller.
  // With priority 20 on both sides and sequence numbers 5 and 3, 5 > 3 is true, the first is
  // below, and request 3 leaves earlier.
  return pa != pb ? pa < pb : sa > sb;
}

}  // namespace

zlog::Entry StreamLog() {
  return zlog::Entry().WithField("module", "streamBuilder");
}

std::string RequestKey(const QueryTaskReq& req) {
  // The priority is part of the key so that a play request is not swallowed by a scan of the same
  // path: "/a.mkv|20" and "/a.mkv|40" can be pending together.
  return fmt::format("{}|{}", req.ItemMedia.Path, req.Priority);
}

// Every field of the media row is packed below: one added to the row must be
// added there too.
static_assert(sizeof(storage::ItemMedia) == 10 * sizeof(std::string) + 10 * sizeof(std::int64_t),
              "a field added to ItemMedia must be packed in Builder::QueuedRequest");

// The position in each list is the only record of which field a value came from, and Take reads by
// the same indexes: texts 0 to 9 are the row's and 10 is Lan, numbers 0 to 9 are the row's, then
// 10 is Priority and 11 TryTime. The size check above does not notice two swapped entries.
Builder::QueuedRequest::QueuedRequest(QueryTaskReq req)
    : texts_({req.ItemMedia.Guid, req.ItemMedia.ItemGuid, req.ItemMedia.Dir, req.ItemMedia.Path, req.ItemMedia.FileHash,
              req.ItemMedia.ProgressThumbHashDir, req.ItemMedia.MountPath, req.ItemMedia.Fid, req.ItemMedia.PickCode,
              req.ItemMedia.ContentHash, req.Lan}),
      numbers_{req.ItemMedia.Size,
               req.ItemMedia.CanPlay,
               req.ItemMedia.Type,
               req.ItemMedia.ModTime,
               req.ItemMedia.CreateTime,
               req.ItemMedia.UpdateTime,
               req.ItemMedia.FileBirthTime,
               req.ItemMedia.RecognitionStatus,
               req.ItemMedia.ProgressThumbErrno,
               req.ItemMedia.CloudStorageType,
               req.Priority,
               req.TryTime},
      autoScrapSubtitle_(req.AutoScrapSubtitle),
      result_(std::move(req.QueryRes)) {}

// Callable on an rvalue only, because it moves the promise out: an entry can be unpacked once.
// Texts and numbers interleave here since designated initializers must follow the order of
// declaration.
QueryTaskReq Builder::QueuedRequest::Take() && {
  const auto text = [this](std::size_t i) { return std::string(texts_[i]); };
  return QueryTaskReq{.ItemMedia = {.Guid = text(0),
                                    .ItemGuid = text(1),
                                    .Dir = text(2),
                                    .Path = text(3),
                                    .Size = numbers_[0],
                                    .CanPlay = numbers_[1],
                                    .Type = numbers_[2],
                                    .ModTime = numbers_[3],
                                    .FileHash = text(4),
                                    .CreateTime = numbers_[4],
                                    .UpdateTime = numbers_[5],
                                    .FileBirthTime = numbers_[6],
                                    .RecognitionStatus = numbers_[7],
                                    .ProgressThumbHashDir = text(5),
                                    .ProgressThumbErrno = numbers_[8],
                                    .CloudStorageType = numbers_[9],
                                    .MountPath = text(6),
                                    .Fid = text(7),
                                    .PickCode = text(8),
                                    .ContentHash = text(9)},
                      .AutoScrapSubtitle = autoScrapSubtitle_,
                      .Lan = text(10),
                      .Priority = numbers_[10],
                      .TryTime = static_cast<int>(numbers_[11]),
                      .QueryRes = std::move(result_)};
}

Builder::Builder(Probe probe, Options options) : probe_(std::move(probe)), options_(options) {
  // Started in the body, when every member is built, because Dispatch uses the mutex, the heap and
  // the options at once.
  dispatcher_ = workerpool::Go("stream-dispatch", [this](std::stop_token stop) { Dispatch(stop); });
}

// The order matters. stopping_ makes submitters that poll for room give up, the stop request ends
// the dispatcher's waits, and the join guarantees that running_ can no longer grow. Only then does
// a count of zero mean that no probe will touch this object again.
Builder::~Builder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  dispatcher_.request_stop();
  changed_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return running_ == 0; });
}

std::size_t Builder::Queued() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

std::size_t Builder::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Builder::Pending(const std::string& key) const {
  std::lock_guard lock(mu_);
  return pending_.contains(key);
}

bool Builder::TryAddPending(const std::string& key) {
  std::lock_guard lock(mu_);
  // Test and claim happen under one lock, so of two callers with the same key exactly one gets
  // true.
  return pending_.insert(key).second;
}

void Builder::RemovePending(const std::string& key) {
  std::lock_guard lock(mu_);
  pending_.erase(key);
}

Status Builder::Enqueue(QueryTaskReq req, std::chrono::milliseconds poll) {
  std::unique_lock lock(mu_);
  // Submitters wait for room instead of failing: a scan may queue thousands.
  while (heap_.size() >= options_.capacity && !stopping_) {
    // The lock is dropped for the sleep, or the dispatcher could never pop an entry and make room.
    // The loop checks the size again afterwards, as another submitter may have taken the place.
    lock.unlock();
    std::this_thread::sleep_for(poll);
    lock.lock();
  }
  if (stopping_ || heap_.size() >= options_.capacity) return std::unexpected(Error::Plain("queue is already full."));
  const std::int64_t priority = req.Priority;
  heap_.push_back(Entry{priority, seq_++, QueuedRequest(std::move(req))});
  std::push_heap(heap_.begin(), heap_.end(),
                 [](const Entry& a, const Entry& b) { return Below(a.priority, a.seq, b.priority, b.seq); });
  lock.unlock();
  changed_.notify_all();
  return {};
}

Status Builder::SubmitTask(QueryTaskReq req) {
  // Held even while Enqueue waits for room, so at most one SubmitTask caller polls a full queue
  // and the others block here. SubmitAndWait does not take the gate and competes with that one
  // caller at most, plus other waiters.
  std::lock_guard gate(submitGate_);
  const std::string key = RequestKey(req);
  if (!TryAddPending(key)) {
    StreamLog().Debug("stream.builder skip because have the same request: {}", key);
    return {};
  }
  auto s = Enqueue(std::move(req), options_.taskFullPoll);
  // A key left behind would make later requests for this path and priority be skipped as
  // duplicates.
  if (!s) RemovePending(key);
  return s;
}

Outcome Builder::SubmitAndWait(QueryTaskReq req, std::optional<std::chrono::milliseconds> timeout) {
  const auto log = StreamLog().WithField("func", "stream SubmitAndWait").WithField("path", req.ItemMedia.Path);
  log.Debug(" start");
  const std::string key = RequestKey(req);
  if (!TryAddPending(key)) {
    log.Debug("stream.buider skip submitAndWait because req already pending: {}", key);
    return std::nullopt;
  }
  // Shared with the request, so a probe that ends after the waiter timed out still has a live
  // promise to set.
  auto result = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = result->get_future();
  req.QueryRes = result;
  const void* chan = result.get();
  if (auto s = Enqueue(std::move(req), options_.waitFullPoll); !s) {
    log.Error("submit scrap stream task error: {}", s.error().Text());
    RemovePending(key);
    return zelkerror::InternalError;
  }
  log.Debug(" enqueued task");
  log.Debug("waiting for task finish chan {}", chan);
  // The time-out starts once the request is queued; time spent waiting for room comes on top.
  // After a time-out the key stays pending until the probe ends.
  if (timeout && outcome.wait_for(*timeout) != std::future_status::ready) {
    // The probe goes on and stores its rows; its outcome is dropped.
    log.Warn("stream scrap task wait timeout for chan {}", chan);
    return zelkerror::QueryStreamTimeout;
  }
  Outcome got = outcome.get();
  log.Debug("task finish chan Got {}", chan);
  return got;
}

void Builder::Dispatch(std::stop_token stop) {
  const auto cmp = [](const Entry& a, const Entry& b) { return Below(a.priority, a.seq, b.priority, b.seq); };
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (heap_.empty()) {
      changed_.wait_for(lock, stop, options_.idlePoll, [&] { return !heap_.empty(); });
      continue;
    }
    // A window token: at most `window` probes at once.
    if (running_ >= options_.window) {
      changed_.wait(lock, stop, [&] { return running_ < options_.window; });
      continue;
    }
    // The entry is chosen only when a window token is free, so a play request that arrives while
    // all tokens are out still goes ahead of scans queued earlier.
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    QueuedRequest next = std::move(heap_.back().req);
    heap_.pop_back();
    ++running_;
    lock.unlock();
    // Made whole outside the lock the submitters wait on.
    auto req = std::make_shared<QueryTaskReq>(std::move(next).Take());
    if (!workerpool::WorkerPool().Submit([this, req] { RunProbe(req); })) {
      StreamLog().Error("submit probe job failed: {}", RequestKey(*req));
      RemovePending(RequestKey(*req));
      lock.lock();
      --running_;
      continue;
    }
    lock.lock();
  }
}

// Runs on a worker pool thread. The key is rebuilt from the request after the probe, so a probe
// may change other fields but must leave Path and Priority as they were, or the claimed key stays
// pending.
void Builder::RunProbe(const std::shared_ptr<QueryTaskReq>& req) {
  Outcome outcome;
  try {
    outcome = probe_(*req);
  } catch (const std::exception& e) {
    // One failing probe never stops the queue.
    StreamLog().Error("stream probe failed: {}", e.what());
    outcome = zelkerror::InternalError;
  }
  // The request stops being pending before its waiter learns the outcome, so
  // a caller that asks again right after a failure gets a new probe, never a
  // skip that reads as success.
  RemovePending(RequestKey(*req));
  if (req->QueryRes) {
    const void* chan = req->QueryRes.get();
    StreamLog().Debug("try send task finish chan {}", chan);
    req->QueryRes->set_value(std::move(outcome));
    req->QueryRes.reset();
    StreamLog().Debug("task finish chan Sended {}", chan);
  }
  // Notified under the lock: once the destructor sees no probe running, this
  // job no longer touches the builder.
  std::lock_guard lock(mu_);
  --running_;
  changed_.notify_all();
}

}  // namespace zelk::stream
