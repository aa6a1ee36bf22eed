/*
 * Turns requests for a still frame of a video into jobs of the media service and follows each one
 * until it ends. CreateThumb checks a request and queues it under its output path. A timed Run
 * first asks after the jobs under way, then hands over queued requests as slots allow. The queue,
 * the running jobs and the set of known outputs share mu_, which is released before the service is
 * queried or given a job. The free functions choose the timestamp and output path for a scan, a
 * probe or a missing file, and reach the bound manager.
 */
#include "internal/service/video/thumb.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>

#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/model/tasktype/tasktype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/thumb.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/setting/library_files.h"
#include "internal/storage/commit.h"
#include "internal/storage/media_file.h"
#include "internal/util/dirs.h"
#include "internal/util/storepath.h"

namespace zelk::video {
namespace {

// Also the delay before the first run, as the schedule waits before it works.
constexpr auto kRunEvery = std::chrono::seconds(10);
// The media service is busy: the request is dropped, the poster kept.
constexpr int kBusyErrno = 4096;
constexpr int kBusyErrno2 = 4097;

std::unexpected<Error> Refuse(const zelkerror::ZelkError& e) {
  return std::unexpected(Error(e));
}

// Answers the error text, empty on success, so callers test for an empty string.
std::string MakeOutputDir(const std::string& output) {
  const std::string dir = std::filesystem::path(output).parent_path().string();
  if (auto s = util::CheckAndMkdir(dir); !s) return s.error().Text();
  return {};
}

}  // namespace

ThumbTaskManager::ThumbTaskManager() : GlobalScopedTaskManager(tasktype::TaskThumb) {}

// The schedule calls Run on this manager, so it is stopped and joined while the members still
// exist. The stop request ends the wait at once instead of after up to 10 s; a run already under
// way finishes first.
ThumbTaskManager::~ThumbTaskManager() {
  if (schedule_.joinable()) {
    schedule_.request_stop();
    schedule_.join();
  }
}

Expected<std::string> ThumbTaskManager::CreateThumb(const ThumbReq& req) {
  if (req.ItemGuid.empty() || req.File.empty() || req.Output.empty() || req.Timestamp <= 0) {
    zlog::Error("thumb task req is nil {}|{}|{}|{}", req.ItemGuid, req.File, req.Output, req.Timestamp);
    return Refuse(zelkerror::InvalidParams);
  }
  // Held to the end, so that the duplicate check and the insert are one step: two callers with the
  // same output cannot both queue it.
  std::unique_lock lock(mu_);
  if (!schedule_.joinable()) {
    schedule_ = workerpool::Go("thumb-run", [this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The wait answers the predicate's value, which is false on a timeout and on a stop alike.
      // The loop condition therefore never ends the loop; the stop check below does.
      while (!cv.wait_for(l, stop, kRunEvery, [] { return false; })) {
        if (stop.stop_requested()) return;
        try {
          Run();
        } catch (const std::exception& e) {
          // One failing run never ends the schedule.
          zlog::Error("thumb task run failed: {}", e.what());
        }
      }
    });
  }
  // Covers queued and running outputs, as an output stays in guidMap_ until its job is settled,
  // fails to be added or is stopped.
  if (guidMap_.contains(req.Output)) {
    zlog::Debug("thumb task already exists {}", req.Output);
    return Refuse(zelkerror::TaskDuplicate);
  }
  // Counts waiting requests only: with 10 more at the media service, 5010 outputs can be known at
  // once.
  if (pg_.size() >= kThumbQueueCapacity) {
    zlog::Error("thumb task queue is full {}", req.Output);
    return Refuse(zelkerror::InternalError);
  }
  if (std::string err = MakeOutputDir(req.Output); !err.empty()) {
    zlog::Error("thumb task mkdir error: {}, {}", req.Output, err);
    return Refuse(zelkerror::InternalError);
  }
  // Marked last, once nothing else can refuse the request: a refused one
  // must not hold the file's frame back until the mark expires.
  if (zelkcache::HaveRequestThumbRecently(req.Output)) {
    zlog::Debug("thumb task request too frequently {}", req.Output);
    return Refuse(zelkerror::TaskDuplicate);
  }
  State.IncreaseTotalCount(1);
  // The sequence number breaks ties: of two requests with equal priority, numbers 3 and 7, Order
  // puts 3 on top, so the older one goes first.
  pg_.push(Entry(req, seq_++));
  guidMap_.insert(req.Output);
  zlog::Info("thumb task created {}", req.Output);
  return req.Output;
}

void ThumbTaskManager::Run() {
  auto lock = keylock::New("thumb_task_manager_run");
  // A run that meets another one gives up instead of waiting; its work is left to a later run.
  if (!lock.TryLock()) return;
  bool idle = false;
  {
    // Scoped so that mu_ is free again before the steps below, which lock it themselves; a
    // shared_mutex must not be locked twice by one thread.
    std::shared_lock r(mu_);
    idle = doingGuidMap_.empty() && pg_.empty();
  }
  if (idle) {
    State.Reset();
    return;
  }
  // Checking comes first because it frees slots: if 3 of 10 jobs have ended, 3 queued requests can
  // go out in this same run.
  CheckDoingTask();
  SubmitQueued();
}

// Ends a job, finished or failed. The output leaves both maps together; if it stayed in guidMap_,
// later requests for it would be refused as duplicates.
void ThumbTaskManager::Settle(const std::string& output) {
  std::unique_lock lock(mu_);
  doingGuidMap_.erase(output);
  guidMap_.erase(output);
  State.IncreaseTotalCount(-1);
}

void ThumbTaskManager::CheckDoingTask() {
  std::map<std::string, ThumbReq> doing;
  {
    std::shared_lock lock(mu_);
    // Works on a copy: mu_ is not held during the service calls, and Settle can erase from the
    // real map without disturbing the loop.
    doing = doingGuidMap_;
  }
  for (const auto& [output, req] : doing) {
    if (req.File.empty() || req.Output.empty()) {
      zlog::Error("thumb task file or output is nil");
      continue;
    }
    auto res = mediasrv::QueryVideoThumb(req.File, req.Output, req.Timestamp, kThumbCustomType);
    // A query that fails says nothing about the job, so it keeps its slot and is asked after again
    // in the next run.
    if (!res) {
      zlog::Error("thumb task {} query error: {}", output, res.error().Text());
      continue;
    }
    // Judged before the error number: a job at 100 percent counts as done whatever Errno says.
    if (res->Percent == 100) {
      Settle(output);
      zlog::Info("thumb task {} completed", output);
      continue;
    }
    if (res->Errno == 0) continue;
    // Only a failed retry clears the poster. With errno 1 a retry empties it and a first request
    // leaves it; with 4097 even a retry leaves it.
    if (res->Errno != kBusyErrno && res->Errno != kBusyErrno2 && req.IsRetry) {
      zlog::Entry()
          .WithField("itemGuid", req.ItemGuid)
          .WithField("output", req.Output)
          .WithField("timestamp", req.Timestamp)
          .WithField("customType", kThumbCustomType)
          .WithField("errno", res->Errno)
          .Warn("thumb task {} failed, but not system busy, should clear poster", output);
      if (auto s = storage::UpdateItem(req.ItemGuid, {{"posters", db::Value(std::string())}}); !s)
        zlog::Error("clear poster of {} failed: {}", req.ItemGuid, s.error().Text());
    }
    // Reached by every reported failure, busy or not: the job gives up its slot and is not queued
    // again here.
    Settle(output);
    zlog::Error("thumb task {} failed: {}", output, res->Errmsg);
  }
}

void ThumbTaskManager::SubmitQueued() {
  std::size_t queued = 0, doing = 0;
  {
    std::shared_lock lock(mu_);
    queued = pg_.size();
    doing = doingGuidMap_.size();
  }
  if (queued == 0) return;
  // Also keeps the unsigned subtraction below from wrapping round. With 7 under way and 12 queued,
  // n is min(12, 3) = 3.
  if (doing >= kThumbMaxDoing) {
    zlog::Debug("thumb task doing count {} >= max {}", doing, kThumbMaxDoing);
    return;
  }
  const std::size_t n = std::min(queued, kThumbMaxDoing - doing);
  for (std::size_t i = 0; i < n; ++i) {
    ThumbReq req;
    {
      std::unique_lock lock(mu_);
      // The count was taken under an earlier lock, and StopAllTasks may have emptied the queue
      // since; top() on an empty queue is undefined.
      if (pg_.empty()) {
        zlog::Debug("thumb task queue is empty");
        return;
      }
      req = pg_.top().Request();
      pg_.pop();
      // A full queue's storage (thousands of requests) goes back once it has
      // drained, instead of staying with the manager for the process's life.
      if (pg_.empty()) pg_ = {};
    }
    // The media service opens the name itself: judged at the hand-over, and
    // the queries that follow name what was handed over.
    auto handed = setting::JudgeHandOver(req.File, setting::HandOverGrant::NotAsked);
    if (handed) req.File = std::move(*handed);
    // A refused path becomes a failed Status, so it takes the same way out as a request the
    // service rejects.
    Status added = handed ? mediasrv::AddVideoThumb(req.File, req.Output, req.Timestamp, kThumbCustomType)
                          : Status(std::unexpected(handed.error()));
    if (!added) {
      zlog::Error("thumb task {} add error: {}", req.Output, added.error().Text());
      std::unique_lock lock(mu_);
      // The request is already off the queue and is not put back. Its output is released here
      // because Settle is never reached for it.
      guidMap_.erase(req.Output);
      State.IncreaseFailedCount(1);
      continue;
    }
    std::unique_lock lock(mu_);
    // Stores the request with the path as handed over, which is what CheckDoingTask then queries
    // with.
    doingGuidMap_[req.Output] = req;
    zlog::Info("thumb task {} submitted", req.Output);
  }
}

Status ThumbTaskManager::StopAllTasks() {
  // Held across the cancel call as well, so no request can be queued between the cancel and the
  // clearing. A failed cancel is logged and the lists are cleared all the same.
  std::unique_lock lock(mu_);
  if (auto s = mediasrv::CancelAllVideoThumb(kThumbCustomType); !s)
    zlog::Error("thumb task stop error: {}", s.error().Text());
  else
    zlog::Info("thumb task all stoped");
  State.Reset();
  pg_ = {};
  guidMap_.clear();
  doingGuidMap_.clear();
  return {};
}

// Jobs are stopped as a whole: the id is ignored, and one call drops every queued and running
// request.
Status ThumbTaskManager::StopTask(const std::string& /*guid*/) {
  return StopAllTasks();
}

std::size_t ThumbTaskManager::Queued() const {
  std::shared_lock lock(mu_);
  return pg_.size();
}

std::size_t ThumbTaskManager::Doing() const {
  std::shared_lock lock(mu_);
  return doingGuidMap_.size();
}

namespace {
// The manager the package functions reach; set and cleared by a BoundThumbs,
// never an owner.
syncx::Bound<ThumbTaskManager> boundThumbs;

// A request to the bound manager; -4 without one.
Expected<std::string> CreateBoundThumb(const ThumbReq& req) {
  ThumbTaskManager* manager = boundThumbs.Get();
  if (manager == nullptr) return Refuse(zelkerror::InternalError);
  return manager->CreateThumb(req);
}
}  // namespace

BoundThumbs::BoundThumbs(task_manager::GlobalManager* registry)
    : FiledManager(std::make_shared<ThumbTaskManager>(), boundThumbs, registry, tasktype::TaskThumb) {}

ThumbTaskManager* ThumbManager() {
  return boundThumbs.Get();
}

// AsyncRetryVideoThumb takes the guid back out of this name, so the prefix must stay the same in
// both.
std::string PosterFrameRelativePath(const std::string& itemGuid) {
  return util::GetHashFilePathTheSame("poster-" + itemGuid + ".webp");
}

void GenerateVideoThumb(const storage::Item& item, const model::ItemScrapParams& params) {
  if (params.StreamList == nullptr) return;
  const std::string output = zelkimage::GetImageFullFilePath(PosterFrameRelativePath(item.Guid));
  if (output.empty()) return;
  MakeOutputDir(output);
  zlog::Debug("begin to generate video {} thumb  {}", params.Filename, output);
  std::int64_t duration = 0;
  // No break, so the last video stream decides; without one the duration stays 0.
  for (const auto& s : *params.StreamList)
    if (s.CodecType == "video") duration = s.Duration;
  // A duration of 30 gives 15, one of 31 gives 20 to 29, still inside the video. A duration of 0
  // or 1 gives 0, which CreateThumb refuses as invalid.
  std::int64_t timestamp = duration / 2;
  if (duration > 30) {
    // One generator per thread, so that scans running side by side share no random state.
    static thread_local std::mt19937 rng{std::random_device{}()};
    timestamp = 20 + std::uniform_int_distribution<int>(0, 9)(rng);
  }
  const std::string file = params.Dir + "/" + params.Filename;
  auto r = CreateBoundThumb(
      {.Priority = 0, .ItemGuid = item.Guid, .File = file, .Output = output, .Timestamp = timestamp, .IsRetry = false});
  if (!r) zlog::Error("generate video {} thumb failed {}", file, r.error().Text());
}

void AsyncGenerateVideoThumb(storage::Item& item, const std::string& path, std::int64_t seconds) {
  if (item.Guid.empty() || path.empty() || seconds == 0) return;
  const std::string relative = PosterFrameRelativePath(item.Guid);
  const std::string output = zelkimage::GetImageFullFilePath(relative);
  if (output.empty()) return;
  MakeOutputDir(output);
  zlog::Debug("begin to generate video {} thumb  {}", path, output);
  // One second halves to 0, which CreateThumb would refuse, so it is raised to 1; 300 gives 150.
  const std::int64_t timestamp = seconds / 2 > 0 ? seconds / 2 : 1;
  auto r = CreateBoundThumb(
      {.Priority = 0, .ItemGuid = item.Guid, .File = path, .Output = output, .Timestamp = timestamp, .IsRetry = false});
  if (!r) {
    zlog::Error("generate video {} thumb failed {}", path, r.error().Text());
    return;
  }
  // Set once the request is accepted, before the frame exists. A refusal returns above and leaves
  // the item and its row as they were.
  item.Posters = relative;
  item.StillPath = relative;
  if (auto s = storage::UpdateItem(item.Guid, {{"posters", db::Value(relative)}, {"still_path", db::Value(relative)}});
      !s)
    zlog::Error("record poster frame of {} failed: {}", item.Guid, s.error().Text());
}

void AsyncRetryVideoThumb(const std::string& fileName, const std::string& fullPath) {
  std::string guid = std::filesystem::path(fileName).stem().string();
  // "poster-abc.webp" has the stem "poster-abc" and yields "abc"; a name without the prefix is
  // taken as the guid itself.
  if (guid.size() > 6 && guid.starts_with("poster-")) guid = guid.substr(7);
  auto medias = storage::GetItemMediasByItemGuid(guid);
  if (medias.empty()) return;
  // IsRetry lets CheckDoingTask clear the item's posters if this attempt fails too.
  auto r = CreateBoundThumb({.Priority = 0,
                             .ItemGuid = guid,
                             .File = medias.front().Path,
                             .Output = fullPath,
                             .Timestamp = 3,
                             .IsRetry = true});
  if (!r) zlog::Error("generate video {} thumb failed {}", medias.front().Path, r.error().Text());
}

namespace {
class VideoThumbsImpl final : public model::VideoThumbs {
 public:
  void GenerateVideoThumb(const storage::Item& item, const model::ItemScrapParams& params) override {
    // The qualifier picks the free function; without it the method would call itself.
    video::GenerateVideoThumb(item, params);
  }
};
}  // namespace

std::shared_ptr<model::VideoThumbs> NewVideoThumbs() {
  return std::make_shared<VideoThumbsImpl>();
}

}  // namespace zelk::video
