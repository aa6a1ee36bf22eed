/*
 * Holds file events back and hands each to a ready callback after a wait. AddDelayTask puts the
 * event into an expiring cache, and its expiry there leads to Expired, which calls the callback
 * or, for a file whose modification time moved, goes back through AddDelayTask. The two factories
 * differ in key prefix, timings and whether that time is tracked.
 */
#include "internal/service/scan_5_delay.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "infra/workerpool/guarded.h"
#include "infra/zlog/zlog.h"

namespace zelk::service {
namespace {

// Modification time in Unix milliseconds; nullopt (logged) when the status
// cannot be read.
std::optional<std::int64_t> ModTimeMillis(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    zlog::Error("expireFuncSingleFile stat file err : {}", std::strerror(errno));
    return std::nullopt;
  }
  // Widened before multiplying, so a 32-bit time_t can't overflow. Nanoseconds are cut: 1000 s and
  // 250,999,999 ns give 1000250, and changes within one millisecond go unseen.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

std::unique_ptr<DelayTask> DelayTask::SingleFile(const DelayTaskTimings& timings, ReadyFn ready) {
  return std::unique_ptr<DelayTask>(new DelayTask("singleFileDelayTask", true, timings.singleFileWait,
                                                  timings.singleFileSweep, timings.clock, std::move(ready)));
}

std::unique_ptr<DelayTask> DelayTask::BlueRay(const DelayTaskTimings& timings, ReadyFn ready) {
  return std::unique_ptr<DelayTask>(new DelayTask("blueRayDelayTask", false, timings.blueRayWait, timings.blueRaySweep,
                                                  timings.clock, std::move(ready)));
}

DelayTask::DelayTask(std::string keyPrefix, bool trackModTime, std::chrono::milliseconds wait,
                     std::chrono::milliseconds sweep, const clock::Clock* clock, ReadyFn ready)
    : keyPrefix_(std::move(keyPrefix)),
      trackModTime_(trackModTime),
      wait_(wait),
      ready_(std::move(ready)),
      cache_({.defaultLifetime = wait,
              .sweepInterval = sweep,
              .clock = clock,
              .onEvicted =
                  [this](const std::string&, model::FNotifyMsg& msg, expcache::EvictReason reason) {
                    // An entry that leaves for another reason is not passed on.
                    if (reason == expcache::EvictReason::Expired) Expired(msg);
                  },
              .name = keyPrefix_}) {}

void DelayTask::AddDelayTask(model::FNotifyMsg msg) {
  const std::string key = keyPrefix_ + msg.Path;
  zlog::Debug("{} AddDelayTask key:{}, value:{}", trackModTime_ ? "SingleFile" : "BlueRay", key, msg.Event.Name());
  if (trackModTime_) {
    // When the status can't be read, ModTimeBefore keeps the value the event came with.
    if (auto mtime = ModTimeMillis(msg.Path)) msg.ModTimeBefore = *mtime;
  }
  cache_.Set(key, std::move(msg), wait_);
}

void DelayTask::Expired(model::FNotifyMsg& msg) {
  zlog::Info("{} do expireFunc key:{}, value:{}", trackModTime_ ? "SingleFile" : "BlueRay", keyPrefix_ + msg.Path,
             msg.Event.Name());
  workerpool::RunGuarded(trackModTime_ ? "expireFuncSingleFile" : "expireFunc", [&] {
    if (trackModTime_) {
      const auto mtime = ModTimeMillis(msg.Path);
      // Any difference counts, even a step backwards: 1000000 recorded and 1001000 found waits
      // again, with the time read anew as the next baseline. An unreadable file is passed on, so
      // its event isn't lost.
      if (mtime && *mtime != msg.ModTimeBefore) {
        AddDelayTask(std::move(msg));  // still being written
        return;
      }
    }
    ready_(std::move(msg));
  });
}

}  // namespace zelk::service
