// The image store: its folders, the resize permits and the pending size tasks.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "infra/expcache/expiring_cache.h"
#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/util/opened_file.h"
#include "internal/util/paths.h"

namespace zelk::zelkimage {

// Named outside an anonymous namespace: the store's Impl holds one.
class ResizePermits {
 public:
  // Every permit starts free, and free_ then stays between 0 and total_.
  explicit ResizePermits(int total) : total_(total), free_(total) {}

  // Blocks until a permit is free or `stop` is requested. The predicate has the last word: with a
  // permit free, the call succeeds even if the stop has already come. A caller that gets an error
  // holds nothing and must not call Release.
  Status Acquire(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return free_ > 0; })) return Fail("context canceled");
    --free_;
    return {};
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      // A release without a matching acquire is logged and dropped. With 4 permits all free,
      // counting it would make 5 and let one resize too many run from then on.
      if (free_ >= total_) {
        zlog::Warn("releaseImageSrvPermit: no permit to release");
        return;
      }
      ++free_;
    }
    // One permit came back, so one waiter is woken, after the lock is gone so that it need not
    // wait for mu_ again.
    cv_.notify_one();
  }
  // Needs no lock, since total_ never changes.
  int Total() const { return total_; }

 private:
  const int total_;
  std::mutex mu_;
  // Guarded by mu_:
  int free_;
  // The `_any` variant, because only it has a wait that takes a stop token.
  std::condition_variable_any cv_;
};

namespace {

// Half the hardware threads, but at least one: 8 give 4, while 1, or the 0 that means unknown,
// would give 0 and leave every Acquire waiting.
int DefaultPermits() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

// All access to the task cache goes through this key, so publishing, looking up and finishing
// agree on the entry.
std::string TaskKey(const std::string& hashedPath) {
  return "height_width_try_" + hashedPath;
}

// Asks for the folder on each call, so a changed setting takes effect at once. An unset function
// or an empty folder gives an empty string, not "/img", which would point at the root of the file
// system.
std::string Under(const std::function<std::string()>& folder) {
  const std::string dir = folder ? folder() : std::string();
  return dir.empty() ? std::string() : dir + "/img";
}

}  // namespace

struct ImageStore::Impl {
  explicit Impl(StoreOptions o)
      : sources(std::move(o.sources)),
        permits(o.resizePermits > 0 ? o.resizePermits : DefaultPermits()),
        tasks({
            .defaultLifetime = o.sizeTaskLifetime,
            .sweepInterval = o.sizeTaskSweep,
            .clock = o.clock,
            .onEvicted =
                [this](const std::string&, HeightWidthCacheItem& item, expcache::EvictReason) {
                  // Only backdrops and posters have their tries counted; other items leave the
                  // cache unnoticed.
                  if (!item.IsBackdrop && !item.IsPoster) return;
                  if (sources.IncreaseTry) sources.IncreaseTry(item);
                },
            .name = "height-width",
        }),
        sizePool({.name = "image-size", .maxWorkers = o.sizeWorkers}) {}

  // Declared first, so it is built before and destroyed after the cache and the pool, whose
  // callbacks both read it.
  const StoreSources sources;
  ResizePermits permits;
  expcache::ExpiringCache<HeightWidthCacheItem> tasks;
  // Last, so that it goes first: its running writes finish tasks above.
  workerpool::Pool sizePool;
};

ImageStore::ImageStore(StoreOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The size pool goes first and lets the writes running finish.
ImageStore::~ImageStore() = default;

std::string ImageStore::BaseDir() const {
  return Under(impl_->sources.MetaDir);
}
std::string ImageStore::CacheBaseDir() const {
  return Under(impl_->sources.CacheDir);
}

Status ImageStore::AcquirePermit(std::stop_token stop) {
  return impl_->permits.Acquire(std::move(stop));
}
void ImageStore::ReleasePermit() {
  impl_->permits.Release();
}
int ImageStore::Permits() const {
  return impl_->permits.Total();
}

void ImageStore::PublishHeightWidthTask(const std::string& hashedPath, const HeightWidthCacheItem& item) {
  impl_->tasks.Set(TaskKey(hashedPath), item);
}

std::optional<HeightWidthCacheItem> ImageStore::HaveHeightWidthTask(const std::string& hashedPath) {
  return impl_->tasks.Get(TaskKey(hashedPath));
}

void ImageStore::FinishHeightWidthTask(const std::string& hashedPath) {
  impl_->tasks.Delete(TaskKey(hashedPath));
}

// Hands the size to the pool and returns without waiting for the write. The job holds copies of
// its arguments, so the caller's may go away, but it also uses the store itself.
void ImageStore::SubmitUpdateHeightWidthTask(const HeightWidthCacheItem& item, const std::string& hashedPath, int width,
                                             int height) {
  auto lock = keylock::New(item.ItemGuid);
  if (!lock.TryLock()) return;  // the item is being written: the task stays pending
  // The lock covers the submission only; the update itself is serialised by
  // the database's write lock.
  impl_->sizePool.TrySubmit([this, item, hashedPath, width, height] {
    // Leaving here or at the next check does not finish the task, which stays in the cache until
    // it is deleted or expires.
    if (!item.IsBackdrop && !item.IsPoster) return;
    if (!impl_->sources.RecordSize) return;
    impl_->sources.RecordSize(item, hashedPath, width, height);
    // Only after RecordSize has returned, so the task can still be found while the write is
    // running.
    FinishHeightWidthTask(hashedPath);
  });
}

void ImageStore::SweepHeightWidthTasks() {
  impl_->tasks.DeleteExpired();
}

// Polls every 5 ms and returns at the first look that finds nothing running; work submitted
// meanwhile by other threads can prolong the wait.
void ImageStore::DrainSizeUpdates() {
  while (impl_->sizePool.Running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// ---- the forwards ---------------------------------------------------------------

namespace {

// The store the forwards reach; not an owner.
syncx::Bound<ImageStore> boundStore;

}  // namespace

// Until a store is bound, the free functions below find none and give their fallback: an error,
// zero, an empty value or no action.
ImageStoreBinding BindImageStore(ImageStore& store) {
  return {boundStore, store};
}

// With no store this fails at once instead of waiting for one to be bound.
Status AcquireImageSrvPermit(std::stop_token stop) {
  if (ImageStore* store = boundStore.Get()) return store->AcquirePermit(std::move(stop));
  return Fail("image store not started");
}
void ReleaseImageSrvPermit() {
  if (ImageStore* store = boundStore.Get()) return store->ReleasePermit();
  zlog::Warn("releaseImageSrvPermit: no permit to release");
}
int ImageSrvPermits() {
  ImageStore* store = boundStore.Get();
  return store != nullptr ? store->Permits() : 0;
}

// Empty both when no store is bound and when the bound store has no folder set; callers can't tell
// the two apart.
std::string GetImageBaseDir() {
  ImageStore* store = boundStore.Get();
  return store != nullptr ? store->BaseDir() : std::string();
}
std::string GetImageCacheBaseDir() {
  ImageStore* store = boundStore.Get();
  return store != nullptr ? store->CacheBaseDir() : std::string();
}
std::string GetImageFullFilePath(std::string_view hashedPath) {
  return util::JoinInside(GetImageBaseDir(), hashedPath);
}
std::string GetImageCacheFullFilePath(std::string_view hashedPath) {
  return util::JoinInside(GetImageCacheBaseDir(), hashedPath);
}

namespace {

// An empty folder is refused before anything is opened, as there would be nothing to hold the file
// against. The inside check is passed down as a callback and judges the path OpenRegularFile
// reports to it, not the text of `full`.
Expected<util::OpenedFile> OpenInsideFolder(const std::string& folder, const std::string& full) {
  if (folder.empty()) return Fail("no image folder");
  return util::OpenRegularFile(full, [&folder](const std::string& real) { return util::RealPathInside(folder, real); });
}

}  // namespace

// Takes a full path, such as GetImageFullFilePath returns, not a hashed one.
Expected<util::OpenedFile> OpenImageFile(const std::string& full) {
  return OpenInsideFolder(GetImageBaseDir(), full);
}
Expected<util::OpenedFile> OpenImageCacheFile(const std::string& full) {
  return OpenInsideFolder(GetImageCacheBaseDir(), full);
}

void PublishHeightWidthTask(const std::string& hashedPath, const HeightWidthCacheItem& item) {
  if (ImageStore* store = boundStore.Get()) store->PublishHeightWidthTask(hashedPath, item);
}
// No value means either that no such task is pending or that no store is bound.
std::optional<HeightWidthCacheItem> HaveHeightWidthTask(const std::string& hashedPath) {
  ImageStore* store = boundStore.Get();
  return store != nullptr ? store->HaveHeightWidthTask(hashedPath) : std::nullopt;
}
void FinishHeightWidthTask(const std::string& hashedPath) {
  if (ImageStore* store = boundStore.Get()) store->FinishHeightWidthTask(hashedPath);
}
void SubmitUpdateHeightWidthTask(const HeightWidthCacheItem& item, const std::string& hashedPath, int width,
                                 int height) {
  if (ImageStore* store = boundStore.Get()) store->SubmitUpdateHeightWidthTask(item, hashedPath, width, height);
}

}  // namespace zelk::zelkimage
