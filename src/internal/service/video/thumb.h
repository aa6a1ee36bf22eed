// Poster frames: an item without a poster from the metadata service gets a
// frame of its video, cut by the media service into a WebP file under the
// image folder. Requests are keyed by their output file and queued by
// priority (at most 5000); a run every 10 s checks the extractions under way
// and hands at most 10 at a time to the media service. One output is asked
// for at most once per 600 s.
//
// Thread-safe. The process builds one manager (BoundThumbs), filed in the
// task registry under "TaskThumb"; the functions below reach it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/textx/packed.h"
#include "internal/service/model/media_jobs.h"
#include "internal/service/task_manager/global_scoped.h"
#include "internal/storage/item.h"

namespace zelk::video {

inline constexpr std::size_t kThumbQueueCapacity = 5000;
inline constexpr std::size_t kThumbMaxDoing = 10;
inline constexpr const char* kThumbCustomType = "zelk_thumb";

struct ThumbReq {
  std::int64_t Priority = 0;
  std::string ItemGuid{};
  std::string File{};
  std::string Output{};  // the key
  std::int64_t Timestamp = 0;
  bool IsRetry = false;
};

class ThumbTaskManager : public task_manager::GlobalScopedTaskManager {
 public:
  ThumbTaskManager();
  ~ThumbTaskManager() override;

  // Queues the request and answers its output. -1 invalid, -14 already
  // queued, running or asked for in the last 600 s, -4 queue full or the
  // output folder cannot be made.
  Expected<std::string> CreateThumb(const ThumbReq& req);
  // One scheduled run (also called by tests).
  void Run();
  Status StopAllTasks() override;
  Status StopTask(const std::string& guid) override;

  std::size_t Queued() const;
  std::size_t Doing() const;

 private:
  // A queued request, its texts packed together: a full queue holds
  // thousands of them.
  struct Entry {
    explicit Entry(const ThumbReq& req, std::uint64_t seq)
        : priority(req.Priority),
          seq(seq),
          timestamp(req.Timestamp),
          isRetry(req.IsRetry),
          texts({req.ItemGuid, req.File, req.Output}) {}
    ThumbReq Request() const {
      return {.Priority = priority,
              .ItemGuid = std::string(texts[0]),
              .File = std::string(texts[1]),
              .Output = std::string(texts[2]),
              .Timestamp = timestamp,
              .IsRetry = isRetry};
    }
    std::int64_t priority;
    std::uint64_t seq;
    std::int64_t timestamp;
    bool isRetry;
    textx::PackedTexts<3> texts;  // ItemGuid, File, Output
  };
  struct Order {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.priority != b.priority ? a.priority < b.priority : a.seq > b.seq;
    }
  };
  void CheckDoingTask();
  void SubmitQueued();
  void Settle(const std::string& output);

  mutable std::shared_mutex mu_;
  std::priority_queue<Entry, std::vector<Entry>, Order> pg_;  // guarded by mu_
  // The outputs queued or running: the requests themselves live in pg_ and
  // doingGuidMap_ only, as a full queue holds thousands of them.
  std::set<std::string> guidMap_;                 // guarded by mu_
  std::map<std::string, ThumbReq> doingGuidMap_;  // guarded by mu_
  std::uint64_t seq_ = 0;                         // guarded by mu_
  std::jthread schedule_;                         // started by the first request
};

// A manager filed in `registry` (null: none) and bound for the functions
// below while this lives.
class BoundThumbs : public task_manager::FiledManager<ThumbTaskManager> {
 public:
  explicit BoundThumbs(task_manager::GlobalManager* registry);
};

// The manager bound now; null when none is (a poster frame asked for then is
// refused and logged).
ThumbTaskManager* ThumbManager();

// "poster-<item guid>.webp" under its hashed folder, relative to the image folder.
std::string PosterFrameRelativePath(const std::string& itemGuid);

// For an item built by the scan: a frame at 20-29 s, or half the last video
// stream's duration for short videos. Leaves the item's posters alone.
void GenerateVideoThumb(const storage::Item& item, const model::ItemScrapParams& params);
// After a probe: a frame at seconds/2 (at least 1); an accepted request
// records the poster path in the item and in the database.
void AsyncGenerateVideoThumb(storage::Item& item, const std::string& path, std::int64_t seconds);
// For a missing "poster-<guid>.webp" file: asks again at second 3.
void AsyncRetryVideoThumb(const std::string& fileName, const std::string& fullPath);

// The implementation of the builders' thumbnail seam.
std::shared_ptr<model::VideoThumbs> NewVideoThumbs();

}  // namespace zelk::video
