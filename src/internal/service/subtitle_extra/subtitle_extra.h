// The queue of embedded subtitle tracks ("ass", and "hdmv_pgs_subtitle") to
// copy out into files of the metadata directory by the media service. Media
// files wait in a bounded priority queue (greater priority first, equal
// priorities in arrival order); a pass every 10 s checks the extractions
// under way and hands at most two at a time to the media service. Finished
// files are recorded on their tracks' stream rows; a failed extraction leaves
// its tracks for the next nightly scan. A batch older than 6 h is dropped.
//
// Removing a media file cancels its request, whether it is still waiting or
// already at the media service. Thread-safe. The process builds one manager
// (BoundManager), filed in the task registry under "TaskSubtitleExtra"; the
// functions at the end reach it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/pkg/mediasrv/task_records.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/storage/media_file.h"

namespace zelk::subtitle_extra {

// The media service's task kind of every request of this queue.
inline constexpr const char* kCustomType = "golbal_subtitle_extra";

struct SubtitleExtraReq {
  storage::ItemMedia ItemMedia{};
  std::int64_t Priority = 0;
  std::vector<mediasrv::SubtitleOutputFile> Output{};
  // The name handed to the media service when the request was submitted;
  // its queries and cancel name the same.
  std::string HandedFile{};
};

struct Options {
  std::chrono::milliseconds poll = std::chrono::seconds(10);
  std::chrono::milliseconds batchLimit = std::chrono::hours(6);
  std::size_t maxDoing = 2;
  std::size_t capacity = 1000;
  std::int64_t scanPriority = 20;
};

class SubtitleExtraTaskManager final : public task_manager::TaskManager {
 public:
  explicit SubtitleExtraTaskManager(Options options = {});
  // Stops the polling thread; extractions at the media service go on there.
  ~SubtitleExtraTaskManager() override;
  SubtitleExtraTaskManager(const SubtitleExtraTaskManager&) = delete;
  SubtitleExtraTaskManager& operator=(const SubtitleExtraTaskManager&) = delete;

  // Queues the media file's tracks that still need extracting; tracks whose
  // file already exists are recorded at once. -1 "Invalid Params" without a
  // request or media guid; -14 "Task duplicate" while the media file is in
  // the batch; -4 "Internal Error" when the queue is full. A media file with
  // nothing to extract is no error and is not queued. Starts the polling.
  Status AddTask(const SubtitleExtraReq* req);
  // Queues every media file that still has tracks to extract (the nightly
  // job). Waits for a polling pass under way instead of skipping the scan.
  void ScanAll();
  // Ends the media file's request: taken out of the queue, or cancelled at
  // the media service when it is under way. Nothing for an unknown file.
  Status Cancel(const std::string& mediaGuid);
  // One polling pass: the extractions under way, then new submissions. A
  // pass that meets a running ScanAll is skipped.
  void Run();

  Expected<model::TaskInfo> GetTask(const std::string& guid) override;
  bool IsMdbScoped() const override { return false; }
  std::vector<model::TaskInfo> ListTasks() override;
  // Cancels every extraction of this kind at the media service and forgets
  // the batch.
  Status StopAllTasks() override;
  Status StopTask(const std::string& guid) override;

  std::size_t Waiting() const;
  std::size_t Doing() const;

 private:
  // Queue order: greater priority first, then arrival.
  using QueueKey = std::tuple<std::int64_t, std::uint64_t, std::string>;  // -priority, seq, media guid
  struct Pending {
    SubtitleExtraReq req;
    QueueKey key;
    bool doing = false;
  };

  void StartPollingLocked();
  void CheckDoingTask();
  void SubmitTask();
  void ResetLocked();
  void MarkTaskComplete(const std::string& mediaGuid);
  void MarkTaskCompleteLocked(const std::string& mediaGuid);

  const Options options_;

  // Held by AddTask, Cancel, StopAllTasks and the submission step for their
  // whole run (media-service calls included), so that a cancelled request is
  // never handed to the media service afterwards. Taken before mu_.
  std::mutex opMu_;

  mutable std::mutex mu_;
  // Guarded by mu_: every request of the batch that has not ended, the
  // waiting ones in queue_ as well, and the batch times (Unix ms, 0 unset).
  std::map<std::string, Pending> guidMap_;
  std::set<QueueKey> queue_;
  std::uint64_t seq_ = 0;
  std::int64_t lastStartTime_ = 0;
  std::int64_t lastEndTime_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_;

  std::jthread poller_;  // started by the first AddTask under opMu_; last, so it stops first
};

// A manager filed in `registry` (null: none) and bound for the functions
// below while this lives.
class BoundManager : public task_manager::FiledManager<SubtitleExtraTaskManager> {
 public:
  explicit BoundManager(task_manager::GlobalManager* registry, Options options = {});
};

// The manager bound now; null when none is.
SubtitleExtraTaskManager* Manager();
// Cancel on the bound manager (nothing without one).
Status Cancel(const std::string& mediaGuid);
// ScanAll on the bound manager (nothing without one).
void ScanAll();

}  // namespace zelk::subtitle_extra
