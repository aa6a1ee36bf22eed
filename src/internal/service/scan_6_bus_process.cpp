/*
 * Forwards package-level calls to the process's bus, looked up anew on each call, and answers
 * false or does nothing while there is none. The rescrape lock and the job status work without a
 * bus.
 */
#include "internal/service/scan_6_bus_process.h"

#include <memory>
#include <semaphore>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/pkg/zelktask/zelktask.h"
#include "internal/service/scan_6_bus.h"

namespace zelk::service {
namespace {

// A semaphore has no owning thread, unlike a mutex, which must be unlocked by the thread that
// locked it.
std::binary_semaphore& RescrapeLock() {
  static std::binary_semaphore lock(1);
  return lock;
}

}  // namespace

bool SendScanEvent(model::FNotifyMsg msg, std::stop_token stop) {
  ScrapBus* bus = ProcessBus();
  if (bus == nullptr) {
    zlog::Error("scan event {} dropped: the scan service is not started", msg.Path);
    return false;
  }
  return bus->SendScanEvent(std::make_shared<model::FNotifyMsg>(std::move(msg)), std::move(stop));
}

void ResetFile(const std::string& path, const std::string& libraryGuid) {
  if (ScrapBus* bus = ProcessBus()) bus->ResetFile(path, libraryGuid);
}

void LockScrap() {
  RescrapeLock().acquire();
}

void UnLockScrap() {
  // Releasing a free lock would let two rescrapes in at once.
  if (RescrapeLock().try_acquire()) zlog::Warn("rescrape lock released while not held");
  // The count is 0 here either way, taken by the holder or by the try just above, so it returns to
  // 1 and not beyond.
  RescrapeLock().release();
}

void finishedJob(const std::string& jobGuid) {
  zelktask::SetJobStatus(jobGuid, taskstatus::Succeeded);
}

bool WaitScrapIdle(std::chrono::milliseconds timeout) {
  ScrapBus* bus = ProcessBus();
  return bus != nullptr && bus->WaitIdle(timeout);
}

}  // namespace zelk::service
