// The recursive folder monitor: keeps the library folders and every folder
// below them under one notification watcher and turns what happens there
// into file events.
//
// Events (only Event, Path, IsDir and OriginalPath set):
//   a folder created or moved in from outside  -> "CREATED", IsDir
//   a folder deleted                           -> "REMOVED", IsDir
//   a folder moved within the watched folders  -> "MOVED", IsDir
//   a video file moved in from outside         -> "CREATED"
//   a video file written or created            -> "CREATED_SLOW" (it may still grow)
//   a video file deleted                       -> "REMOVED"
//   a video file moved within                  -> "MOVED"
//   anything moved out (seen only as the move's first half, kept for the
//   moved-lifetime) -> "REMOVED" once that lifetime ran out, unless the path
//   exists again.
// A folder that appears is watched before it is listed, so a file moved into
// it before its watch raised no move-in; the move-out of such a file is
// queued by then. The folder's own event and its reconcile therefore wait
// until the records queued when its watch was added are handled; then a
// folder or video file below it that is a pending move-out's folder or file
// (the same name, and `isMovedFolder` or `isMovedFile` says so) is that one
// moved: "MOVED" to it, and the move-out is settled (no "REMOVED" follows).
// A folder moved out stops being watched as soon as the next record shows
// that its move-in did not follow (at the latest when the moved-lifetime runs
// out): its watches would report later changes there under the old path. A
// folder moved within keeps its watches, renamed to the new path.
//
// The watch limit caps the folders watched at the same time; folders beyond
// it stay unwatched, each refusal is logged and counted in Stats.
//
// When the watcher fails (the kernel dropped records, a record for a watch
// the watcher never had, a read error) the monitor builds a new watcher from
// its library folders and then calls the rescan callback with them: changes
// made while nothing was listening are found only by a scan. The hourly check
// rebuilds (and rescans) when the watch no longer covers the library folders.
//
// The monitor owns its error thread, its check thread and its watcher (with
// its reading thread); the destructor stops and joins them all. All members
// are thread-safe.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/errors/errors.h"
#include "infra/syncx/bounded_queue.h"
#include "internal/pkg/zelknotify/descriptor.h"
#include "internal/pkg/zelknotify/watcher.h"
#include "internal/service/model/fnotify.h"

namespace zelk::fmonitor {

inline constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
inline constexpr std::int64_t kDefaultWatchLimit = 40000;

struct Timings {
  std::chrono::milliseconds movedLifetime = std::chrono::seconds(30);
  std::chrono::milliseconds movedSweep = std::chrono::seconds(60);
  std::chrono::milliseconds checkInterval = std::chrono::hours(1);
  // What the moved-lifetime is measured on (not owned); nullptr: the process clock.
  const clock::Clock* clock = nullptr;
};

struct Options {
  std::int64_t watchLimit = 0;  // not positive: kDefaultWatchLimit
  // Where events go. Waits while the consumer is full; false when `stop` was
  // requested or the consumer is gone.
  std::function<bool(model::FNotifyMsg msg, std::stop_token stop)> send;
  // Called with the watched library folders after a rebuild of the watch.
  std::function<void(const std::vector<std::string>& folders)> rescan;
  // Called on the reading thread, after the folder's own event was sent, with
  // a folder that appeared (created, or moved in from outside) once it and
  // everything below it are watched. Until then a walk of a folder above it
  // may have seen entries in it whose removal or move no watch reported, so
  // the catalogue below the folder is to be brought in line with the disk.
  // A consumer that queues the events should queue this behind them.
  std::function<void(const std::string& folder)> reconcile;
  // Whether `found`, a video file below a folder that appeared, is the file
  // whose move-out from `movedOut` (of the same name) is pending. Called on
  // the reading thread. Empty: never.
  std::function<bool(const std::string& movedOut, const std::string& found)> isMovedFile;
  // The same for `found`, a folder below a folder that appeared, and the
  // pending move-out of a folder of its name.
  std::function<bool(const std::string& movedOut, const std::string& found)> isMovedFolder;
  // The library folders, which removals by prefix never unwatch.
  std::function<std::vector<std::string>()> libraryFolders;
  // Folders never watched, nor anything below them.
  std::function<bool(const std::string& path)> isDirBlackList;
  // Folders on a cloud-drive mount, which are never watched.
  std::function<bool(const std::string& path)> isWebDavMount;
  // Makes the descriptor of each new watcher; empty: real inotify.
  std::function<Expected<std::unique_ptr<zelknotify::NotifyDescriptor>>()> openDescriptor;
  Timings timings;
};

// Sends on a bounded queue (the process's file event queue in production).
std::function<bool(model::FNotifyMsg, std::stop_token)> QueueSender(syncx::BoundedQueue<model::FNotifyMsg>& queue);

struct MovedInfo {
  std::string Path;
  std::int64_t Ts = 0;  // Unix nanoseconds when the move-out was seen
  bool IsDir = false;
  bool Done = false;  // the move's second half was seen, or a new folder held what moved
  std::string To;     // where it went, when a new folder held it
};

struct Stats {
  std::int64_t liveWatches = 0;
  std::int64_t watchLimit = 0;
  std::int64_t refusedForLimit = 0;  // folders left unwatched because of the limit, since start
  std::int64_t rebuilds = 0;         // watches rebuilt after a failure or by the hourly check
  // Halves of moves the moved-lifetime still holds or whose end is being
  // handled; 0: nothing more comes of the moves seen so far.
  std::int64_t pendingMoves = 0;
};

class NotifyEventHandler;
struct MonitorCore;

class LinuxFileMonitor {
 public:
  // Builds the first watcher (empty) and starts the error and check threads.
  // A watcher that cannot be made is logged; the monitor then watches nothing.
  explicit LinuxFileMonitor(Options options);
  ~LinuxFileMonitor();
  LinuxFileMonitor(const LinuxFileMonitor&) = delete;
  LinuxFileMonitor& operator=(const LinuxFileMonitor&) = delete;

  // Brings the watched top folders in line with `folders`: drops those no
  // listed folder names, adds the new ones with everything below them. Fails
  // with "monitor dir list is empty. ignore monitor dir list" when there is no
  // watcher.
  Status MonitorVolume(std::vector<std::string> folders);
  void AddDir(const std::string& folder);
  void RemoveDir(const std::string& folder);
  // Closes the current watcher.
  void Close();

  // The hourly check, now: rebuilds when a top folder is not watched or a
  // watched folder lies below none. Answers whether it rebuilt.
  bool CheckNow();

  std::vector<std::string> WatchDirs() const;
  std::vector<std::string> ListDescriptors() const;
  Stats GetStats() const;

 private:
  void RefreshWatcherLocked();  // requires mu_
  std::shared_ptr<zelknotify::Watcher> CurrentWatcher() const;
  bool CheckNeedRefresh() const;
  void RebuildAndRescan(const std::string& why);
  void ErrorLoop(std::stop_token stop);
  void CheckLoop(std::stop_token stop);

  std::shared_ptr<MonitorCore> core_;
  syncx::BoundedQueue<Error> errors_{1};

  // Serialises MonitorVolume, the rebuilds and Close.
  std::mutex mu_;

  mutable std::mutex stateMu_;
  // Guarded by stateMu_:
  std::shared_ptr<zelknotify::Watcher> watcher_;
  std::shared_ptr<NotifyEventHandler> eventHandler_;
  std::set<std::string> watchDirSet_;

  std::mutex checkMu_;
  std::condition_variable_any checkCv_;

  std::jthread errorTask_;
  std::jthread checkTask_;
};

// The process's switch: at most one monitor, started and stopped with the
// file-monitoring setting.
class MonitorControl {
 public:
  explicit MonitorControl(Options options) : options_(std::move(options)) {}
  ~MonitorControl() { StopMonitor(); }
  MonitorControl(const MonitorControl&) = delete;
  MonitorControl& operator=(const MonitorControl&) = delete;

  // 1 starts the monitor with the library folders; anything else stops it.
  void Monitor(std::int64_t setting);
  // Makes the monitor when there is none and brings its folders in line with
  // `folders` on a thread of its own; returns at once.
  void StartMonitor(std::vector<std::string> folders);
  void StopMonitor();
  // Waits until the last StartMonitor's folders are watched.
  void WaitIdle();
  // The running monitor, or null.
  LinuxFileMonitor* Current();

 private:
  const Options options_;
  std::mutex mu_;
  // Guarded by mu_:
  std::unique_ptr<LinuxFileMonitor> monitor_;
  std::jthread volumeTask_;
};

}  // namespace zelk::fmonitor
