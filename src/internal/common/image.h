// The image download queue: builders pick a poster, backdrop or logo out of a
// metadata record and queue its download; one listener takes the jobs and
// runs at most `image_scrap_concurrent` downloads at once, each in its own
// task; a failed download is queued again 30 s later, at most three attempts
// in all; after a download (or when the file is there already) the item's
// poster size is recorded.
//
// Jobs live in memory only. Every path a job writes is its hashed path inside
// the image folder; a job whose path would leave it is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "infra/syncx/bounded_queue.h"
#include "internal/pkg/clouditem/image.h"
#include "internal/pkg/clouditem/records.h"

namespace zelk::common {

inline constexpr std::size_t kImageScrapQueueSize = 20000;
inline constexpr std::chrono::seconds kImageRetryDelay{30};

// One download job.
struct ImageScrapMessage {
  std::string Url{};   // a full URL instead of the service's image path (NFO actor photos)
  std::string Path{};  // the service's image path; a job without one is dropped
  std::string Size{};  // "original"
  std::string Guid{};  // the item whose poster size is recorded
  std::int64_t Retries = 0;
  std::string HashPath{};  // the target, relative to the image folder
};

// `imageScrapQueue`: the process's queue of jobs (20000; a send to a full
// queue waits).
syncx::BoundedQueue<ImageScrapMessage>& ImageScrapQueue();

// Picks an image of `lan` (the first entry whose language is present and
// equals or prefixes `lan`; poster and backdrop fall back to the first
// entry), queues its download and answers its hashed path; empty when there
// is none.
std::string GetPoster(const std::optional<clouditem::AppendImages>& images, const std::string& lan,
                      const std::string& guid);
std::string GetBackdrop(const std::optional<clouditem::AppendImages>& images, const std::string& lan,
                        const std::string& guid);
std::string GetLogo(const std::optional<clouditem::AppendImages>& images, const std::string& lan,
                    const std::string& guid);

// Queues the download of the service's image `path` (original size) for the
// item `guid` and answers its hashed path; empty, with nothing queued, for an
// empty path or one that would leave its folder.
std::string ScrapImagePath(const std::string& path, const std::string& guid);

// Queues a download that re-creates a missing file from its hashed path (one
// retry at most); answers the hashed path, or empty when it is not one.
std::string ScrapImageWithNoRetry(const std::string& hashPath, const std::string& size, const std::string& guid);

// Deletes a stored image; nothing for an empty path.
void DelImage(const std::string& hashPath);

// The queue's consumer. Owns a listener thread and a retry thread; the
// destructor stops both, drops waiting retries and waits for running
// downloads. One per process (StartImageScrapListener); tests make their own.
class ImageScrapListener {
 public:
  struct Options {
    std::int64_t concurrency = 15;  // download permits; 0 or below: 15
    std::chrono::milliseconds retryDelay = kImageRetryDelay;
    syncx::BoundedQueue<ImageScrapMessage>* queue = nullptr;  // null: ImageScrapQueue()
    clouditem::ImageDownloaderOptions download{};
  };
  explicit ImageScrapListener(Options options);
  ~ImageScrapListener();
  ImageScrapListener(const ImageScrapListener&) = delete;
  ImageScrapListener& operator=(const ImageScrapListener&) = delete;

  // Jobs taken so far, downloads started and running, retries waiting.
  struct Counters {
    std::uint64_t taken = 0;
    std::uint64_t started = 0;
    std::uint64_t running = 0;
    std::uint64_t retriesWaiting = 0;
  };
  Counters Stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process's listener with `concurrency` permits, downloading through the
// configured fallback resolver, made after giving the image store its
// sources (InstallImageStoreSources). The process object
// owns it from start-up on; its destructor stops it.
std::unique_ptr<ImageScrapListener> StartImageScrapListener(std::int64_t concurrency);

// Gives the image store its folders (from the server settings) and the
// catalogue writes for measured image sizes. StartImageScrapListener does it
// at start-up; tests that use the image folders call it themselves.
void InstallImageStoreSources();

}  // namespace zelk::common
