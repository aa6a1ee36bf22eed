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
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/keylock/keylock.h"
#include "infra/syncx/bound.h"
#include "infra/syncx/bounded_queue.h"
#include "infra/textx/packed.h"
#include "internal/pkg/clouditem/image.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/storage/item.h"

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

// A job as the queue keeps it: its texts in one allocation of their own
// length and the retry count. The queue fills to its bound in a large
// library's scan, and five strings a job held more than twice the memory.
// Converts from and to the message, so that the queue takes and gives
// messages.
class PackedImageJob {
 public:
  PackedImageJob(const ImageScrapMessage& job);  // NOLINT(google-explicit-constructor)
  operator ImageScrapMessage() const;            // NOLINT(google-explicit-constructor)

 private:
  textx::PackedTexts<5> texts_;  // Url, Path, Size, Guid, HashPath
  std::int64_t retries_ = 0;
};

// `imageScrapQueue`: a queue of jobs (20000; a send to a full queue waits).
using ImageScrapQueue = syncx::BoundedQueue<PackedImageJob>;

// The builders below queue on the queue bound now: the process binds its
// own (Images) from the image listener's start-up step to its stop; a test
// binds the one it builds. A binding must end before its queue goes.
using ImageQueueBinding = syncx::Bound<ImageScrapQueue>::Binding;
[[nodiscard]] ImageQueueBinding BindImageScrapQueue(ImageScrapQueue& queue);
// Queues `job` on the bound queue (waiting for room); without one the job
// is dropped and logged.
void QueueImageScrap(ImageScrapMessage job);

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
// empty path or one that would leave its folder. Marks this thread's count of
// image removals first (ImageRemovalWatch).
std::string ScrapImagePath(const std::string& path, const std::string& guid);

// Queues a download that re-creates a missing file from its hashed path (one
// retry at most); answers the hashed path, or empty when it is not one.
std::string ScrapImageWithNoRetry(const std::string& hashPath, const std::string& size, const std::string& guid);

// Deletes a stored image; nothing for an empty path.
void DelImage(const std::string& hashPath);

// The named lock of one stored image, by its hashed path. A removal holds it
// from judging that no other item names the image until the file is
// deleted, and the download queue from looking whether the file is there
// until its download ends: a title built meanwhile that names the image
// either finds it kept or finds it gone and downloads it again.
// Lock order: after the per-path, zelk-id, season and per-item locks when
// the caller holds any; several images in the order of their paths
// (LockImagesToRemove); while held, only the database and the file system
// are reached (the download also the network), never another named lock.
keylock::Handle LockImage(const std::string& hashPath);
// The name LockImage locks in the named-lock table.
std::string ImageLockName(const std::string& hashPath);
// A removal's locks: those of the distinct non-empty paths, taken in order;
// the removal is then counted (ScanState::CountImageRemoval, for
// ImageRemovalWatch), before its caller judges whether the images are the
// removed item's own.
std::vector<keylock::Handle> LockImagesToRemove(std::vector<std::string> hashPaths);

// The images an item names: poster, still, logo and backdrop (empty ones
// included).
std::vector<std::string> ItemImages(const storage::Item& item);

// A builder queues an item's downloads before it stores the item, so a
// removal of another item naming the same files may judge them its own and
// delete them after the download found them there and before the item is
// stored. Every builder stores its items through CommitBuilt
// (built_commit.h), which watches for that: the first download ScrapImagePath
// queues on a thread marks the count of image removals (ScanState) then,
// unless a mark stands; once CommitBuilt has stored items on that thread,
// this watch looks at them and the mark goes. When a removal was counted
// since the mark, each image the stored items name whose file is gone is
// queued again for its item. When none was, nothing is looked at: a removal
// counted later judges with the items stored and keeps the files. A mark
// left by a build that stored nothing stays for the thread's next commit,
// which then looks at more than it must, never less.
class ImageRemovalWatch {
 public:
  void Note(const storage::Item& item);
  // Called once the noted items are stored; ends this thread's mark. Takes
  // each noted image's lock in turn when it looks (a removal under way
  // deletes first).
  void AfterStored() const;

 private:
  // An item was noted: a commit that stored nothing leaves the mark.
  bool noted_ = false;
  std::vector<std::pair<std::string, std::string>> images_;  // item guid, hashed path
};

// The queue's consumer. Owns a listener thread and a retry thread; the
// destructor stops both, drops waiting retries and waits for running
// downloads. One per process (in Images); tests make their own.
class ImageScrapListener {
 public:
  struct Options {
    std::int64_t concurrency = 15;  // download permits; 0 or below: 15
    std::chrono::milliseconds retryDelay = kImageRetryDelay;
    ImageScrapQueue* queue = nullptr;  // required; not owned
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

// The image store's sources in the catalogue: its folders from the server
// settings and the item writes for measured image sizes.
zelkimage::StoreSources CatalogueImageSources();

// The image side of the process: the image store on the catalogue's sources,
// the download queue and its listener, each bound for the package-level
// functions while it lives. Built at the image listener's start-up step;
// the destructor stops the listener, then unbinds and drops the queue, then
// the store.
class Images {
 public:
  struct Options {
    std::int64_t concurrency = 15;  // `image_scrap_concurrent`; 0 or below: 15
    // The downloads' resolver when the system's fails (`dns_fallback`).
    std::string fallbackDns{};
  };
  explicit Images(Options options);
  ~Images();
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;

  zelkimage::ImageStore& Store() { return store_; }
  ImageScrapQueue& Queue() { return queue_; }
  ImageScrapListener& Listener() { return *listener_; }

 private:
  // In start-up order; destroyed in reverse.
  zelkimage::ImageStore store_;
  zelkimage::ImageStoreBinding storeBinding_;
  ImageScrapQueue queue_;
  ImageQueueBinding queueBinding_;
  // Stopped first, by the destructor.
  std::optional<ImageScrapListener> listener_;
};

}  // namespace zelk::common
