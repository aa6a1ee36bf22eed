#include "internal/common/image.h"

#include <fmt/chrono.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "infra/clock/clock.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/common/scan_state.h"
#include "internal/pkg/clouditem/image.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/commit.h"
#include "internal/util/paths.h"
#include "internal/util/recover.h"
#include "internal/util/storepath.h"

namespace zelk::common {

namespace {

// The queue the builders reach; not an owner.
syncx::Bound<ImageScrapQueue> boundQueue;

// The count of image removals of the scan state bound when this thread
// queued its first download since its last builders' commit
// (ImageRemovalWatch).
struct RemovalMark {
  bool set = false;
  const ScanState* state = nullptr;
  std::uint64_t count = 0;
};
thread_local RemovalMark threadMark;

void MarkImageRemovals() {
  if (threadMark.set) return;
  const ScanState* state = CurrentScanState();
  threadMark = {.set = true, .state = state, .count = state != nullptr ? state->ImageRemovals() : 0};
}

}  // namespace

PackedImageJob::PackedImageJob(const ImageScrapMessage& job)
    : texts_({job.Url, job.Path, job.Size, job.Guid, job.HashPath}), retries_(job.Retries) {}

PackedImageJob::operator ImageScrapMessage() const {
  return {.Url = std::string(texts_[0]),
          .Path = std::string(texts_[1]),
          .Size = std::string(texts_[2]),
          .Guid = std::string(texts_[3]),
          .Retries = retries_,
          .HashPath = std::string(texts_[4])};
}

ImageQueueBinding BindImageScrapQueue(ImageScrapQueue& queue) {
  return {boundQueue, queue};
}

void QueueImageScrap(ImageScrapMessage job) {
  if (ImageScrapQueue* queue = boundQueue.Get()) {
    queue->Push(std::move(job));
    return;
  }
  zlog::Warn("image queue not started: download of {} dropped", job.Path);
}

// ---- picking ------------------------------------------------------------------

namespace {

const clouditem::AppendImagesInfo* Pick(const std::vector<clouditem::AppendImagesInfo>& list, const std::string& lan,
                                        bool firstWhenNone) {
  for (const auto& info : list) {
    // A null language never matches; an empty one is a prefix of every tag.
    if (info.iso_639_1 && lan.starts_with(*info.iso_639_1)) return &info;
  }
  return firstWhenNone && !list.empty() ? &list.front() : nullptr;
}

std::string Queue(const clouditem::AppendImagesInfo* info, const std::string& guid) {
  if (info == nullptr || !info->file_path) return {};
  return ScrapImagePath(*info->file_path, guid);
}

}  // namespace

std::string ScrapImagePath(const std::string& path, const std::string& guid) {
  if (path.empty()) return {};
  std::string hashed = util::GetHashFilePathTheSame(path);
  if (hashed.empty()) {
    zlog::Error("scrap image {}: not a usable image path", path);
    return {};
  }
  MarkImageRemovals();
  QueueImageScrap({.Path = path, .Size = "original", .Guid = guid, .HashPath = hashed});
  return hashed;
}

std::string GetPoster(const std::optional<clouditem::AppendImages>& images, const std::string& lan,
                      const std::string& guid) {
  return images ? Queue(Pick(images->posters, lan, true), guid) : std::string();
}
std::string GetBackdrop(const std::optional<clouditem::AppendImages>& images, const std::string& lan,
                        const std::string& guid) {
  return images ? Queue(Pick(images->backdrops, lan, true), guid) : std::string();
}
std::string GetLogo(const std::optional<clouditem::AppendImages>& images, const std::string& lan,
                    const std::string& guid) {
  return images ? Queue(Pick(images->logos, lan, false), guid) : std::string();
}

std::string ScrapImageWithNoRetry(const std::string& hashPath, const std::string& size, const std::string& guid) {
  const std::string base(util::Base(hashPath));
  if (zelkimage::GetImageFullFilePath(hashPath).empty() || base == "." || base == "/" || base == "..") {
    zlog::Error("scrap image {}: not inside the image folder", hashPath);
    return {};
  }
  QueueImageScrap({.Path = "/" + base, .Size = size, .Guid = guid, .Retries = 1, .HashPath = hashPath});
  return hashPath;
}

void DelImage(const std::string& hashPath) {
  if (hashPath.empty()) return;
  zlog::Debug("delete image {}", hashPath);
  const std::string full = zelkimage::GetImageFullFilePath(hashPath);
  if (full.empty()) {
    zlog::Error("delete image {}: not inside the image folder", hashPath);
    return;
  }
  setting::metaUtil::DelFile(full);
}

std::string ImageLockName(const std::string& hashPath) {
  return "image_" + hashPath;
}

keylock::Handle LockImage(const std::string& hashPath) {
  return keylock::LockNamed(ImageLockName(hashPath));
}

std::vector<keylock::Handle> LockImagesToRemove(std::vector<std::string> hashPaths) {
  std::erase(hashPaths, std::string());
  std::ranges::sort(hashPaths);
  hashPaths.erase(std::unique(hashPaths.begin(), hashPaths.end()), hashPaths.end());
  std::vector<keylock::Handle> locks;
  locks.reserve(hashPaths.size());
  for (const auto& path : hashPaths) locks.push_back(LockImage(path));
  // Counted before the judgement (with a full fence): a builder that still
  // reads the old count has stored its item before this removal looks for
  // items naming the files.
  if (ScanState* state = CurrentScanState()) state->CountImageRemoval();
  return locks;
}

std::vector<std::string> ItemImages(const storage::Item& item) {
  return {item.Posters, item.StillPath, item.Logos, item.Backdrops};
}

void ImageRemovalWatch::Note(const storage::Item& item) {
  noted_ = true;
  // An episode's still is its poster too: looked at once.
  for (auto& path : ItemImages(item)) {
    std::pair<std::string, std::string> image(item.Guid, std::move(path));
    if (!image.second.empty() && std::ranges::find(images_, image) == images_.end())
      images_.push_back(std::move(image));
  }
}

void ImageRemovalWatch::AfterStored() const {
  if (!noted_) return;
  const RemovalMark mark = std::exchange(threadMark, {});
  if (!mark.set || images_.empty()) return;
  // The items' commit comes before the count is read (ImageRemovals fences).
  const ScanState* state = CurrentScanState();
  if (state == nullptr || (state == mark.state && state->ImageRemovals() == mark.count)) return;
  for (const auto& [guid, path] : images_) {
    auto lock = LockImage(path);
    const std::string full = zelkimage::GetImageFullFilePath(path);
    std::error_code ec;
    if (full.empty() || std::filesystem::exists(full, ec)) continue;
    // The download takes the lock itself.
    lock.UnLock();
    zlog::Info("image {} of item {} was deleted while the item was built: queued again", path, guid);
    ScrapImageWithNoRetry(path, "original", guid);
  }
}

// ---- the listener -----------------------------------------------------------------

namespace {
constexpr std::uint64_t kTrimEvery = 200;
// How often a waiting retry looks at the clock, so that a test's clock
// moving on is seen without a notification.
constexpr std::chrono::milliseconds kRetryPoll{20};
}  // namespace

struct ImageScrapListener::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(const Options& o)
      : options(o), queue(o.queue), downloader(o.download), freePermits(o.concurrency > 0 ? o.concurrency : 15) {}

  void Listen(std::stop_token stop) {
    while (auto job = queue->Pop(stop)) {
      // One bad job must not end the listener: the queue would fill and
      // every builder block on it.
      util::HandleRecover("image scraper", [&] { Take(std::move(*job), stop); });
      // Counted once the job is settled or running, so that a job counted
      // as taken is never between the queue and the running count.
      std::lock_guard lock(mu);
      ++taken;
    }
  }

  void Take(ImageScrapMessage job, const std::stop_token& stop) {
    zlog::Debug("scrap image {} {}", job.Path, job.Size);
    if (job.Path.empty()) {
      zlog::Error("scrap image {} path empty", job.Guid);
      return;
    }
    const std::string target = zelkimage::GetImageFullFilePath(job.HashPath);
    if (target.empty()) {
      zlog::Error("scrap image {}: hashed path {} is not inside the image folder", job.Path, job.HashPath);
      return;
    }
    // Held until the download ends: a removal deleting this file waits, or
    // has deleted it before the look.
    auto imageLock = std::make_shared<keylock::Handle>(LockImage(job.HashPath));
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) {
      zlog::Debug("image {} is already exist, skip", target);
      RecordSize(job, target);
      return;
    }
    {
      std::unique_lock lock(mu);
      if (!cv.wait(lock, stop, [&] { return freePermits > 0; })) return;
      --freePermits;
      ++running;
      ++started;
      if (++sinceTrim > kTrimEvery) {
        sinceTrim = 0;
        const auto t0 = std::chrono::steady_clock::now();
        ::malloc_trim(0);
        zlog::Debug("image scraper gave memory back in {}",
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
      }
    }
    const std::string path = job.Path;
    const bool submitted =
        workerpool::WorkerPool().Submit([self = shared_from_this(), job = std::move(job), target, imageLock] {
          util::HandleRecover("go image scraper", [&] { self->Download(job, target); });
          imageLock->UnLock();
          self->Settled();
        });
    if (!submitted) {
      // The pool stopped (the process is ending): the download is dropped,
      // and its permit given back, or the listener's end would wait for it
      // forever.
      zlog::Warn("scrap image {}: the worker pool stopped, download dropped", path);
      Settled();
    }
  }

  // A download taken has ended: its permit is free again.
  void Settled() {
    {
      std::lock_guard lock(mu);
      ++freePermits;
      --running;
    }
    cv.notify_all();
  }

  void Download(const ImageScrapMessage& job, const std::string& target) {
    if (auto s = downloader.Request(job.Url, job.Path, job.HashPath, job.Size, job.Retries); !s) {
      zlog::Warn("request {} error, retry later", job.Path);
      std::lock_guard lock(mu);
      retries.emplace(clock::Now() + options.retryDelay, job);
      cv.notify_all();
      return;
    }
    RecordSize(job, target);
  }

  static void RecordSize(const ImageScrapMessage& job, const std::string& target) {
    auto size = zelkimage::DecodeConfig(target);
    if (!size) {
      zlog::Warn("decode image {} error", target);
      return;
    }
    zlog::Debug("image {} is {}x{}", job.HashPath, size->Width, size->Height);
    if (!job.Guid.empty()) (void)storage::UpdateItemByPoster(job.Guid, job.HashPath, size->Width, size->Height);
  }

  void Retry(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (retries.empty()) {
        cv.wait(lock, stop, [&] { return !retries.empty(); });
        continue;
      }
      const auto due = retries.begin()->first;
      const auto now = clock::Now();
      if (now < due) {
        const auto wait = std::min<std::chrono::nanoseconds>(due - now, kRetryPoll);
        cv.wait_for(lock, stop, wait, [] { return false; });
        continue;
      }
      ImageScrapMessage job = std::move(retries.begin()->second);
      retries.erase(retries.begin());
      ++job.Retries;
      lock.unlock();  // the push may wait for room in the queue
      queue->Push(std::move(job), stop);
      lock.lock();
    }
  }

  const Options options;
  ImageScrapQueue* const queue;
  clouditem::ImageDownloader downloader;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  // Guarded by mu:
  std::int64_t freePermits;
  std::uint64_t taken = 0, started = 0, running = 0, sinceTrim = 0;
  std::multimap<clock::TimePoint, ImageScrapMessage> retries;
  // Owned threads, stopped by the listener's destructor.
  std::jthread listener, retrier;
};

ImageScrapListener::ImageScrapListener(Options options) : impl_(std::make_shared<Impl>(options)) {
  impl_->listener = workerpool::Go("image-scraper", [impl = impl_.get()](std::stop_token s) { impl->Listen(s); });
  impl_->retrier = workerpool::Go("image-retry", [impl = impl_.get()](std::stop_token s) { impl->Retry(s); });
}

ImageScrapListener::~ImageScrapListener() {
  impl_->listener.request_stop();
  impl_->retrier.request_stop();
  impl_->listener.join();
  impl_->retrier.join();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->running == 0; });
}

ImageScrapListener::Counters ImageScrapListener::Stats() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->taken, impl_->started, impl_->running, impl_->retries.size()};
}

zelkimage::StoreSources CatalogueImageSources() {
  return {
      .MetaDir = [] { return setting::GetMetaDir(); },
      .CacheDir = [] { return setting::GetCacheDir(); },
      .IncreaseTry =
          [](const zelkimage::HeightWidthCacheItem& item) {
            (void)(item.IsBackdrop ? storage::IncreaseItemBackdropHeightWidthTry(item.ItemGuid)
                                   : storage::IncreaseItemPosterHeightWidthTry(item.ItemGuid));
          },
      .RecordSize =
          [](const zelkimage::HeightWidthCacheItem& item, const std::string& hashedPath, int width, int height) {
            (void)(item.IsBackdrop ? storage::UpdateItemByBackdrops(item.ItemGuid, hashedPath, width, height)
                                   : storage::UpdateItemByPoster(item.ItemGuid, hashedPath, width, height));
          },
  };
}

namespace {

ImageScrapListener::Options ListenerOptions(const Images::Options& options, ImageScrapQueue* queue) {
  ImageScrapListener::Options out;
  out.concurrency = options.concurrency;
  out.queue = queue;
  out.download.fallbackDns = options.fallbackDns;
  return out;
}

}  // namespace

Images::Images(Options options)
    : store_({.sources = CatalogueImageSources()}),
      storeBinding_(zelkimage::BindImageStore(store_)),
      queue_(kImageScrapQueueSize),
      queueBinding_(BindImageScrapQueue(queue_)),
      listener_(std::in_place, ListenerOptions(options, &queue_)) {
  zlog::Info("image scrap listener started with {} downloads at once",
             options.concurrency > 0 ? options.concurrency : 15);
}

Images::~Images() {
  listener_.reset();
  // A builder still waiting for room in the queue is refused before the
  // queue goes; the other members go in reverse.
  queue_.Close();
}

}  // namespace zelk::common
