// The image store's folders, the resize permits and the pending size tasks.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "infra/expcache/expiring_cache.h"
#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/util/paths.h"

namespace zelk::zelkimage {

// ---- resize permits ----------------------------------------------------------

namespace {

class Permits {
 public:
  explicit Permits(int total) : total_(total), free_(total) {}

  Status Acquire(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return free_ > 0; })) return Fail("context canceled");
    --free_;
    return {};
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      if (free_ >= total_) {
        zlog::Warn("releaseImageSrvPermit: no permit to release");
        return;
      }
      ++free_;
    }
    cv_.notify_one();
  }
  int Total() const { return total_; }

 private:
  const int total_;
  std::mutex mu_;
  // Guarded by mu_:
  int free_;
  std::condition_variable_any cv_;
};

Permits& ResizePermits() {
  static auto* p = new Permits(std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2)));
  return *p;
}

}  // namespace

Status AcquireImageSrvPermit(std::stop_token stop) {
  return ResizePermits().Acquire(std::move(stop));
}
void ReleaseImageSrvPermit() {
  ResizePermits().Release();
}
int ImageSrvPermits() {
  return ResizePermits().Total();
}

// ---- folders ------------------------------------------------------------------

namespace {

std::mutex sourcesMu;
StoreSources sources;  // guarded by sourcesMu

StoreSources Sources() {
  std::lock_guard lock(sourcesMu);
  return sources;
}

std::string Folder(std::function<std::string()> StoreSources::*which) {
  const auto source = Sources().*which;
  return source ? source() : std::string();
}

}  // namespace

void InstallStoreSources(StoreSources installed) {
  std::lock_guard lock(sourcesMu);
  sources = std::move(installed);
}

std::string GetImageBaseDir() {
  const std::string meta = Folder(&StoreSources::MetaDir);
  return meta.empty() ? std::string() : meta + "/img";
}
std::string GetImageCacheBaseDir() {
  const std::string cache = Folder(&StoreSources::CacheDir);
  return cache.empty() ? std::string() : cache + "/img";
}
std::string GetImageFullFilePath(std::string_view hashedPath) {
  return util::JoinInside(GetImageBaseDir(), hashedPath);
}
std::string GetImageCacheFullFilePath(std::string_view hashedPath) {
  return util::JoinInside(GetImageCacheBaseDir(), hashedPath);
}

// ---- size tasks ---------------------------------------------------------------

namespace {

using TaskStore = expcache::ExpiringCache<HeightWidthCacheItem>;

TaskStore& Tasks() {
  static auto* store = new TaskStore({
      .defaultLifetime = std::chrono::minutes(10),
      .sweepInterval = std::chrono::minutes(13),
      .onEvicted =
          [](const std::string&, HeightWidthCacheItem& item, expcache::EvictReason) {
            if (!item.IsBackdrop && !item.IsPoster) return;
            if (auto increase = Sources().IncreaseTry) increase(item);
          },
      .name = "height-width",
  });
  return *store;
}

workerpool::Pool& SizePool() {
  static auto* pool = new workerpool::Pool({.name = "image-size", .maxWorkers = 200});
  return *pool;
}

std::string TaskKey(const std::string& hashedPath) {
  return "height_width_try_" + hashedPath;
}

}  // namespace

void PublishHeightWidthTask(const std::string& hashedPath, const HeightWidthCacheItem& item) {
  Tasks().Set(TaskKey(hashedPath), item);
}

std::optional<HeightWidthCacheItem> HaveHeightWidthTask(const std::string& hashedPath) {
  return Tasks().Get(TaskKey(hashedPath));
}

void FinishHeightWidthTask(const std::string& hashedPath) {
  Tasks().Delete(TaskKey(hashedPath));
}

void SubmitUpdateHeightWidthTask(const HeightWidthCacheItem& item, const std::string& hashedPath, int width,
                                 int height) {
  auto lock = keylock::New(item.ItemGuid);
  if (!lock.TryLock()) return;  // the item is being written: the task stays pending
  // The lock covers the submission only; the update itself is serialised by
  // the database's write lock.
  SizePool().TrySubmit([item, hashedPath, width, height] {
    if (!item.IsBackdrop && !item.IsPoster) return;
    auto record = Sources().RecordSize;
    if (!record) return;
    record(item, hashedPath, width, height);
    FinishHeightWidthTask(hashedPath);
  });
}

namespace testing {
void SweepHeightWidthTasks() {
  Tasks().DeleteExpired();
}
void DrainSizeUpdates() {
  while (SizePool().Running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
}  // namespace testing

}  // namespace zelk::zelkimage
