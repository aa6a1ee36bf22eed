/*
 * Moves embedded subtitle tracks into files of their own through the media service. AddTask turns
 * a media file into one request with an output per track and puts it in guidMap_ and, while it
 * waits, in queue_. Run then goes in two steps: CheckDoingTask asks about the extractions under
 * way and ends the finished or failed ones, and SubmitTask fills the places that are free. ScanAll
 * feeds AddTask from the catalogue. Both containers and the batch times are guarded by mu_, which
 * is released before calls to the media service; opMu_ keeps adding, cancelling and submitting
 * apart.
 */
#include "internal/service/subtitle_extra/subtitle_extra.h"

#include <filesystem>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/subtitle.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/stream.h"
#include "internal/util/dirs.h"
#include "internal/util/file.h"
#include "internal/util/paths.h"
#include "internal/util/storepath.h"

namespace zelk::subtitle_extra {

namespace {

// Keeps the nightly scan and the polling passes apart.
constexpr const char* kPassLock = "subtitle_extra_task_manager";

// Does not look at ext1, so a track already extracted passes too; AddTask then finds its file on
// disk and only records it again.
bool NeedsExtraction(const storage::MediaStream& s) {
  if (s.IsExternal == 1 || s.Status == 2) return false;
  return s.CodecName == "hdmv_pgs_subtitle" || s.CodecName == "ass";
}

// Row values of a track whose file is there, used both after an extraction and when AddTask finds
// the file. A failed extraction writes ext1 0 instead.
db::ChangeSet Extracted(const std::string& path) {
  return {{"filepath", db::Value(path)},
          {"status", db::Value(std::int64_t{1})},
          {"ext1", db::Value(std::int64_t{1})},
          {"origin_filename", db::Value(std::string(util::Base(path)))}};
}

}  // namespace

SubtitleExtraTaskManager::SubtitleExtraTaskManager(Options options) : options_(options) {}

SubtitleExtraTaskManager::~SubtitleExtraTaskManager() {
  {
    // stopping_ changes under mu_, so the poller cannot miss the wake between testing it and going
    // to sleep. The lock must be gone before the join, because a pass under way needs mu_ to
    // finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (poller_.joinable()) {
    poller_.request_stop();
    poller_.join();
  }
}

// Called by each AddTask, but only the first one starts the thread; opMu_ keeps two callers from
// both finding it not joinable.
void SubtitleExtraTaskManager::StartPollingLocked() {
  if (poller_.joinable()) return;
  poller_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        // The wait comes before the pass, so the first Run follows one full poll interval after
        // the first AddTask. The inner scope frees mu_, which Run locks again.
        std::unique_lock lock(mu_);
        wake_.wait_for(lock, options_.poll, [&] { return stopping_; });
        if (stopping_) return;
      }
      // An exception that left the thread function would end the process; here it costs one pass
      // and the loop goes on.
      try {
        Run();
      } catch (const std::exception& e) {
        zlog::Error("handle({}) recover error : {}", "subtitleExtraTask", e.what());
      }
    }
  });
}

Status SubtitleExtraTaskManager::AddTask(const SubtitleExtraReq* req) {
  if (req == nullptr || req->ItemMedia.Guid.empty()) {
    zlog::Error("subtitle extra task add task, req is nil");
    return Fail(zelkerror::InvalidParams);
  }
  // Held to the end, so no second AddTask can insert the same guid between the duplicate check and
  // the insertion, although mu_ is released in between.
  std::lock_guard op(opMu_);
  StartPollingLocked();
  const std::string& mediaGuid = req->ItemMedia.Guid;
  {
    std::lock_guard lock(mu_);
    if (guidMap_.contains(mediaGuid)) {
      zlog::Info("subtitle extra task already in queue, file {}", req->ItemMedia.Path);
      return Fail(zelkerror::TaskDuplicate);
    }
  }
  const auto streams = storage::GetMediaStreamByMediaGuidAndType(mediaGuid, "subtitle");
  if (streams.empty()) {
    zlog::Info("scan all subtitle extra task, no subtitle stream found, media guid: {}", mediaGuid);
    return {};
  }
  const std::string base = subtitle::GetSubtitleBaseDir();
  std::vector<mediasrv::SubtitleOutputFile> outputs;
  for (const auto& s : streams) {
    if (!NeedsExtraction(s)) continue;
    auto [name, ext] = subtitle::GetInternalSubtitleFilename(req->ItemMedia, s);
    if (name.empty() || base.empty()) {
      zlog::Error("get subtitle file name empty {}, continue", s.Guid);
      continue;
    }
    const std::string path = base + util::GetHashFilePathTheSame(name);
    if (auto made = util::CheckAndMkdir(std::string(util::GetFileDirAndName(path).first)); !made) {
      zlog::Error("scan all subtitle extra task, create output dir error: {}", made.error().Text());
      continue;
    }
    // With an error code the test does not throw; a path that cannot be examined counts as absent
    // and the track is extracted.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      if (auto u = storage::UpdateStream(Extracted(path), s.Guid); !u)
        zlog::Error("update media stream error : {}", u.error().Text());
      zlog::Info("scan all subtitle extra task, subtitle file already exists, media guid: {}, file: {}", mediaGuid,
                 path);
      continue;
    }
    outputs.push_back({.Index = s.Index, .Filename = path, .Guid = s.Guid});
  }
  // Also reached when every track was skipped because of a missing name or a directory error; the
  // caller still gets success.
  if (outputs.empty()) {
    zlog::Info("scan all subtitle extra task, no subtitle output file found, media guid: {}", mediaGuid);
    return {};
  }
  // The capacity covers waiting requests only, since those handed over have left queue_.
  std::lock_guard lock(mu_);
  if (queue_.size() >= options_.capacity) {
    // Recording it would count it in the batch and block the file until the batch ends.
    zlog::Error("subtitle extra queue is full, media guid: {}", mediaGuid);
    return Fail(zelkerror::ZelkError{-4, "Internal Error"});
  }
  // The set sorts ascending, so the priority is negated: 30 gives -30 and comes before -20. With
  // equal priorities the smaller seq_ wins. The key is kept in the request so that it can be found
  // in queue_ again.
  Pending p{.req = *req, .key = {-req->Priority, seq_++, mediaGuid}};
  p.req.Output = std::move(outputs);
  // Both insertions belong under one lock: SubmitTask looks up each queued guid with at(), which
  // throws if the map lacks it.
  queue_.insert(p.key);
  guidMap_.emplace(mediaGuid, std::move(p));
  zlog::Info("subtitle extra task {} added to queue", mediaGuid);
  return {};
}

void SubtitleExtraTaskManager::ScanAll() {
  auto pass = keylock::New(kPassLock);
  pass.Lock();
  {
    // Only an empty batch gets a new start time. A scan that meets unfinished requests keeps the
    // old one, so their age goes on counting towards the batch limit.
    std::lock_guard lock(mu_);
    if (guidMap_.empty()) {
      lastStartTime_ = clock::NowMillis();
      lastEndTime_ = 0;
    }
  }
  const auto guids = storage::GetInnerSubtitleNotExtraV2();
  if (guids.empty()) {
    // AddTask refuses empty guids, so this removes no request; it only sets the end time if the
    // batch is empty.
    MarkTaskComplete("");
    return;
  }
  zlog::Info("scan all subtitle extra task, media guids count: {}", guids.size());
  for (const auto& guid : guids) {
    auto media = storage::GetItemMediaByGuid(guid);
    if (!media) {
      zlog::Error("scan all subtitle extra task, media is nil, guid: {}", guid);
      continue;
    }
    // Files under a WebDAV mount are left out by the scan alone; AddTask makes no such check.
    if (!util::File::Default()->GetWebDavMountPoint(media->Path).empty()) continue;
    if (util::PathNotExist(media->Path)) {
      zlog::Error("scan all subtitle extra task, media path not exist, guid: {}, path: {}", guid, media->Path);
      continue;
    }
    SubtitleExtraReq req{.ItemMedia = *media, .Priority = options_.scanPriority};
    if (auto s = AddTask(&req); !s)
      zlog::Error("scan all subtitle extra task, add task error: {}", s.error().Text());
    else
      zlog::Info("scan all subtitle extra task, add task success, media guid: {}", guid);
  }
}

// Checking comes first, so that places freed by ended extractions are filled in the same pass. It
// runs before opMu_ is taken, so its queries do not hold up AddTask or Cancel.
void SubtitleExtraTaskManager::Run() {
  auto pass = keylock::New(kPassLock);
  if (!pass.TryLock()) return;
  CheckDoingTask();
  std::lock_guard op(opMu_);
  SubmitTask();
}

void SubtitleExtraTaskManager::CheckDoingTask() {
  // Requests are copied under mu_ and queried without it, so the status methods need not wait for
  // the media service.
  std::vector<SubtitleExtraReq> doing;
  {
    std::lock_guard lock(mu_);
    for (const auto& [guid, p] : guidMap_)
      if (p.doing) doing.push_back(p.req);
    if (doing.empty()) {
      zlog::Debug("no doing subtitle extra task");
      if (lastEndTime_ == 0) lastEndTime_ = clock::NowMillis();
      return;
    }
  }
  for (const auto& req : doing) {
    const std::string& file = req.HandedFile;
    auto res = mediasrv::QuerySubtitleExtract(file, kCustomType, req.Output);
    // No usable answer says nothing about the extraction, so the request stays under way and the
    // next pass asks again.
    if (!res) {
      zlog::Error("query subtitle extra task failed, file: {}, err: {}", file, res.error().Text());
      continue;
    }
    // Tested before Errno, so an answer with 100 percent counts as done. With less than 100 and
    // Errno 0 neither branch applies and the request stays.
    if (res->Percent == 100) {
      for (const auto& out : req.Output) {
        if (auto u = storage::UpdateStream(Extracted(out.Filename), out.Guid); !u)
          zlog::Error("update media stream error : {}", u.error().Text());
      }
      MarkTaskComplete(req.ItemMedia.Guid);
      zlog::Info("subtitle extra task {} completed", req.ItemMedia.Guid);
    } else if (res->Errno != 0) {
      std::vector<std::string> guids;
      for (const auto& out : req.Output) guids.push_back(out.Guid);
      if (auto u = storage::BatchUpdateStream(
              {{"status", db::Value(std::int64_t{1})}, {"ext1", db::Value(std::int64_t{0})}}, guids);
          !u)
        zlog::Error("update media stream error : {}", u.error().Text());
      MarkTaskComplete(req.ItemMedia.Guid);
      zlog::Error("subtitle extra task {} failed, err: {}", req.ItemMedia.Guid, res->Errmsg);
    }
  }
}

// Requires opMu_.
void SubtitleExtraTaskManager::SubmitTask() {
  std::vector<SubtitleExtraReq> picked;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      zlog::Debug("no subtitle extra task to submit");
      return;
    }
    const std::int64_t limit = options_.batchLimit.count();
    // Tested only while something waits, so a batch with nothing but running extractions is not
    // dropped here. A start time of 0 means no scan has opened a batch, and no limit applies.
    if (lastStartTime_ > 0 && clock::NowMillis() - lastStartTime_ > limit) {
      zlog::Warn("subtitle extra task execution time exceeded {} hours, canceling all tasks",
                 std::chrono::duration_cast<std::chrono::hours>(options_.batchLimit).count());
      ResetLocked();
      zlog::Info("subtitle extra task execution time exceeded, but doing tasks will continue");
      return;
    }
    std::size_t doing = 0;
    for (const auto& [guid, p] : guidMap_) doing += p.doing ? 1 : 0;
    if (doing >= options_.maxDoing) {
      zlog::Debug("subtitle extra task already in progress, doing count: {}", doing);
      return;
    }
    // With one extraction under way and maxDoing 2, one request is picked. Picked requests are out
    // of queue_ but not yet marked doing; Cancel would misjudge that state, and opMu_ keeps it out
    // until the hand-over is over.
    while (doing + picked.size() < options_.maxDoing && !queue_.empty()) {
      // A copy, because the next line destroys the key it comes from.
      const std::string guid = std::get<2>(*queue_.begin());
      queue_.erase(queue_.begin());
      picked.push_back(guidMap_.at(guid).req);
    }
  }
  for (const auto& req : picked) {
    const std::string& file = req.ItemMedia.Path;
    // The media service opens the name itself: judged at the hand-over.
    auto handed = setting::JudgeHandOver(file, setting::HandOverGrant::NotAsked);
    Status added = handed ? mediasrv::AddSubtitleExtract(*handed, kCustomType, req.Output)
                          : Status(std::unexpected(handed.error()));
    if (!added) {
      zlog::Error("add subtitle extra task failed, file: {}, err: {}", file, added.error().Text());
      // A refusal, by the judgement or by the media service, ends the request without touching its
      // rows. The place stays free until the next pass.
      MarkTaskComplete(req.ItemMedia.Guid);
      continue;
    }
    zlog::Info("add subtitle extra task success, file: {}", file);
    std::lock_guard lock(mu_);
    if (auto it = guidMap_.find(req.ItemMedia.Guid); it != guidMap_.end()) {
      it->second.doing = true;
      it->second.req.HandedFile = std::move(*handed);
    }
    zlog::Info("subtitle extra task {} submitted", req.ItemMedia.Guid);
  }
}

Status SubtitleExtraTaskManager::Cancel(const std::string& mediaGuid) {
  std::lock_guard op(opMu_);
  std::optional<SubtitleExtraReq> running;
  {
    std::lock_guard lock(mu_);
    auto it = guidMap_.find(mediaGuid);
    if (it != guidMap_.end()) {
      if (it->second.doing)
        running = it->second.req;
      else
        queue_.erase(it->second.key);
    }
  }
  // A failed cancel is only logged; the request is forgotten all the same and the caller gets
  // success.
  if (running) {
    if (mediasrv::BatchCancelExtraSubtitle(running->HandedFile, running->Output))
      zlog::Info("cancel subtitle extra task success, mediaGuid: {}", mediaGuid);
    else
      zlog::Error("cancel subtitle extra task failed, mediaGuid: {}", mediaGuid);
  }
  MarkTaskComplete(mediaGuid);
  return {};
}

Status SubtitleExtraTaskManager::StopAllTasks() {
  std::lock_guard op(opMu_);
  if (auto s = mediasrv::CancelAllSubtitleExtract(kCustomType); !s)
    zlog::Error("cancel all subtitle extra task failed, err: {}", s.error().Text());
  else
    zlog::Info("cancel all subtitle extra task success");
  // Taken after the call to the media service; opMu_ has kept new requests and submissions out
  // meanwhile.
  std::lock_guard lock(mu_);
  ResetLocked();
  return {};
}

// The whole batch is presented as one task, so the guid makes no difference.
Status SubtitleExtraTaskManager::StopTask(const std::string& /*guid*/) {
  return StopAllTasks();
}

// Answers with a record even when idle, where ListTasks gives an empty list. TotalCount is what
// remains, waiting and under way, and falls as requests end.
Expected<model::TaskInfo> SubtitleExtraTaskManager::GetTask(const std::string& /*guid*/) {
  std::lock_guard lock(mu_);
  model::TaskInfo info;
  info.Guid = tasktype::TaskSubtitleExtra.Name();
  info.Type = tasktype::TaskSubtitleExtra;
  info.StartTime = lastStartTime_;
  info.EndTime = lastEndTime_;
  info.Status = guidMap_.empty() ? taskstatus::Succeeded : taskstatus::Running;
  info.TotalCount = static_cast<std::int64_t>(guidMap_.size());
  info.Cancellable = true;
  return info;
}

std::vector<model::TaskInfo> SubtitleExtraTaskManager::ListTasks() {
  std::lock_guard lock(mu_);
  if (guidMap_.empty()) return {};
  model::TaskInfo info;
  info.Guid = tasktype::TaskSubtitleExtra.Name();
  info.Type = tasktype::TaskSubtitleExtra;
  info.StartTime = lastStartTime_;
  info.Status = taskstatus::Running;
  info.TotalCount = static_cast<std::int64_t>(guidMap_.size());
  info.Cancellable = true;
  return {info};
}

std::size_t SubtitleExtraTaskManager::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t SubtitleExtraTaskManager::Doing() const {
  std::lock_guard lock(mu_);
  // Every queued key has its entry in the map, so the difference cannot go below zero: 4 requests
  // with 2 queued give 2. Requests just picked count already.
  return guidMap_.size() - queue_.size();
}

// Requires mu_.
void SubtitleExtraTaskManager::ResetLocked() {
  guidMap_.clear();
  queue_.clear();
  lastEndTime_ = clock::NowMillis();
}

void SubtitleExtraTaskManager::MarkTaskComplete(const std::string& mediaGuid) {
  std::lock_guard lock(mu_);
  MarkTaskCompleteLocked(mediaGuid);
}

// Requires mu_.
void SubtitleExtraTaskManager::MarkTaskCompleteLocked(const std::string& mediaGuid) {
  if (auto it = guidMap_.find(mediaGuid); it != guidMap_.end()) {
    // Must come before the map erase, which destroys the key. For a request already submitted it
    // finds nothing.
    queue_.erase(it->second.key);
    guidMap_.erase(it);
  }
  if (guidMap_.empty()) lastEndTime_ = clock::NowMillis();
}

namespace {
// The manager the package functions reach; set and cleared by a
// BoundManager, never an owner.
syncx::Bound<SubtitleExtraTaskManager> boundManager;
}  // namespace

BoundManager::BoundManager(task_manager::GlobalManager* registry, Options options)
    : FiledManager(std::make_shared<SubtitleExtraTaskManager>(options), boundManager, registry,
                   tasktype::TaskSubtitleExtra) {}

// The pointer keeps nothing alive; it must not be used once the BoundManager is gone.
SubtitleExtraTaskManager* Manager() {
  return boundManager.Get();
}

// Without a manager the answer is success, the same as for an unknown file.
Status Cancel(const std::string& mediaGuid) {
  SubtitleExtraTaskManager* manager = boundManager.Get();
  return manager != nullptr ? manager->Cancel(mediaGuid) : Status{};
}

void ScanAll() {
  if (SubtitleExtraTaskManager* manager = boundManager.Get()) manager->ScanAll();
}

}  // namespace zelk::subtitle_extra
