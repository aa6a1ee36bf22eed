/*
 * Holds back messages about new files and Blu-ray folders in expiring caches until their wait has
 * run out. AddDelayTask stores a message under its path; when the cache evicts it as expired, the
 * callback set in the constructor takes over. The single-file variant then compares modification
 * times and goes back through AddDelayTask if the file changed, while the Blu-ray variant hands
 * the message to ready_ without such a check.
 */
#include "internal/service/delay_task.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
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
  // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12 * 1000 + 345 = 12345.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

SingleFileDelay::SingleFileDelay(const DelayTaskTimings& timings, ReadyFn ready)
    : wait_(timings.singleFileWait),
      ready_(std::move(ready)),
      cache_({.defaultLifetime = timings.singleFileWait,
              .sweepInterval = timings.singleFileSweep,
              .clock = nullptr,
              .onEvicted =
                  [this](const std::string&, model::FNotifyMsg& msg, expcache::EvictReason reason) {
                    // An entry evicted for any other reason ends here, without a call to ready_.
                    if (reason == expcache::EvictReason::Expired) Expired(msg);
                  },
              .name = "singleFileDelay"}) {}

void SingleFileDelay::AddDelayTask(model::FNotifyMsg msg) {
  zlog::Debug("SingleFile AddDelayTask key:{}, value:{}", "singleFileDelayTask" + msg.Path, msg.Event.Name());
  if (auto mtime = ModTimeMillis(msg.Path)) msg.ModTimeBefore = *mtime;
  // Built before the call below, which moves msg away and with it the path.
  const std::string key = "singleFileDelayTask" + msg.Path;
  cache_.Set(key, std::move(msg), wait_);
}

void SingleFileDelay::Expired(model::FNotifyMsg& msg) {
  zlog::Info("SingleFile do expireFunc key:{}, value:{}", "singleFileDelayTask" + msg.Path, msg.Event.Name());
  workerpool::RunGuarded("expireFuncSingleFile", [&] {
    const auto mtime = ModTimeMillis(msg.Path);
    // A time that cannot be read now, say because the file is gone, does not hold the message
    // back: it goes to ready_. After a change, AddDelayTask reads the time afresh for the next
    // comparison.
    if (mtime && *mtime != msg.ModTimeBefore) {
      AddDelayTask(std::move(msg));  // still being written
      return;
    }
    ready_(std::move(msg));
  });
}

BlueRayDelay::BlueRayDelay(const DelayTaskTimings& timings, ReadyFn ready)
    : wait_(timings.blueRayWait),
      ready_(std::move(ready)),
      cache_({.defaultLifetime = timings.blueRayWait,
              .sweepInterval = timings.blueRaySweep,
              .clock = nullptr,
              .onEvicted =
                  [this](const std::string& key, model::FNotifyMsg& msg, expcache::EvictReason reason) {
                    if (reason != expcache::EvictReason::Expired) return;
                    zlog::Info("BlueRay do expireFunc key:{}, value:{}", key, msg.Event.Name());
                    workerpool::RunGuarded("expireFunc", [&] { ready_(std::move(msg)); });
                  },
              .name = "blueRayDelay"}) {}

void BlueRayDelay::AddDelayTask(model::FNotifyMsg msg) {
  const std::string key = "blueRayDelayTask" + msg.Path;
  zlog::Debug("BlueRay AddDelayTask key:{}, value:{}", key, msg.Event.Name());
  cache_.Set(key, std::move(msg), wait_);
}

}  // namespace zelk::service
