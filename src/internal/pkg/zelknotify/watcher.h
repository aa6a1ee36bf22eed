// One notification instance with its table of watched folders and the thread
// that reads its records.
//
// A Watcher owns its descriptor, an eventfd and, once StartWatchAndHandle ran,
// one reading thread. The thread waits in poll on both descriptors, so
// CloseWatcher can stop it at once; the notification descriptor is closed
// only after the thread has been joined, never under a blocked read.
//
// Records are handed one by one, in kernel order, to the first registered
// handler that takes them. The first failure of the loop (a read error, a
// truncated record, the kernel's overflow notice, a record for a watch the
// table never had, no handler, a handler error) is reported once through the
// error callback and ends the loop: events may have been lost, and only a new
// watcher plus a rescan can tell what changed. Records of watches this
// watcher removed itself (they may still be queued behind the removal) are
// dropped quietly.
//
// Thread safety: every member may be called from any thread, except that
// CloseWatcher and the destructor must not run on the reading thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/pkg/zelknotify/descriptor.h"
#include "internal/pkg/zelknotify/event.h"

namespace zelk::zelknotify {

class Watcher;

// One watched folder as the table holds it.
struct WatchDescriptor {
  std::string Path;
  std::uint32_t Mask = 0;
  int Wd = -1;  // the kernel's watch number; -1 until started
  bool Running = false;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual bool Check(const FsEvent& event) = 0;
  // The handler's identity within a watcher.
  virtual std::uint32_t GetMask() const = 0;
  // Runs on the reading thread.
  virtual Status Handle(Watcher& watcher, const FsEvent& event) = 0;
  // Runs on the reading thread after each record it took, handled or not
  // (see Watcher::ReadPosition).
  virtual void RecordTaken(Watcher& /*watcher*/) {}
};

class Watcher {
 public:
  struct Options {
    // Null opens a real inotify instance.
    std::unique_ptr<NotifyDescriptor> descriptor;
    // The library folders, which removal by prefix never unwatches. May be empty.
    std::function<std::vector<std::string>()> libraryFolders;
  };
  // Called once, on the reading thread, with the failure that ended the loop.
  // `stop` is requested when the watcher closes, so a receiver that waits
  // can give up.
  using ErrorFn = std::function<void(const Error& error, std::stop_token stop)>;

  // Fails with "watcher could not be created: <cause>".
  static Expected<std::unique_ptr<Watcher>> NewWatcher(Options options);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Stops the reading thread and waits for it, removes every kernel watch,
  // empties the table and closes the descriptors. Idempotent.
  void CloseWatcher();
  bool WatchState() const { return watchState_.load(); }
  // Requested when the watcher closes; handlers wait on it.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Puts a folder in the table, not yet watched. Fails with "descriptor could
  // not be created: directory does not exists" or "descriptor for that
  // directory already exists".
  Status AddDescriptor(const std::string& path, std::uint32_t mask);
  // Asks the kernel to watch a folder of the table. Fails with "descriptor
  // not found", "descriptor already running" or "descriptor could not be
  // started: <cause>" (the entry then stays, not running).
  Status Start(const std::string& path);
  // Stops watching a folder and forgets it: "descriptor not found" when the
  // table has no such path.
  Status RemoveDescriptor(const std::string& path);
  // Forgets `prefix` and every folder below it. Refused, with nothing
  // removed, when a library folder equals or lies below the prefix.
  Status RemoveDescriptorByPathPrefix(const std::string& prefix);
  // Moves `from` and every folder below it to the same place below `to`,
  // keeping their kernel watches: a watch follows its folder, so records
  // still queued for it are read under the new path. Folders already in the
  // table under `to` are dropped first. Fails with "descriptor not found"
  // when `from` is not in the table.
  Status RenameDescriptors(const std::string& from, const std::string& to);
  bool DescriptorExists(const std::string& path) const;
  std::optional<WatchDescriptor> GetDescriptorByPath(const std::string& path) const;
  std::optional<WatchDescriptor> GetDescriptorByWatch(int wd) const;
  std::vector<std::string> ListDescriptors() const;
  int GetRunningDescriptors() const;
  // The first failure is returned; later entries are left as they are.
  Status StartAll();
  Status StopAll();

  std::uint32_t GetEventCount() const { return eventCount_.load(); }
  // Folders added since the watcher was made; removals do not lower it.
  std::int64_t GetWatchCount() const;
  // Folders in the table now.
  std::int64_t LiveCount() const;

  // Fails with "a handle for this mask already exists".
  Status RegisterEventHandler(std::shared_ptr<EventHandler> handler);
  // Fails with "handle not found: event mask: <mask>".
  Status UnregisterEventHandler(std::uint32_t mask);

  // Starts the reading thread. Called at most once.
  void StartWatchAndHandle(ErrorFn onError);

  // Reads the next record, waiting for one. An event, or nullopt for a record
  // that is no event (IN_IGNORED, a removed watch's leftover) and when the
  // watcher is closing. Only the reading thread (or a test without one) calls it.
  Expected<std::optional<FsEvent>> ReadSingleEvent();

  // Where the reading stands in the stream of records: the bytes of the
  // records taken so far. Reading thread only.
  std::uint64_t ReadPosition() const { return consumed_; }
  // The position just past the records queued now (read ahead or still in
  // the descriptor): once ReadPosition reaches it, every record of a change
  // made before this call has been taken. Reading thread only. Fails with the
  // system's reason when the descriptor cannot tell.
  Expected<std::uint64_t> QueuedPosition() const;

 private:
  Watcher(std::unique_ptr<NotifyDescriptor> descriptor, int wakeFd,
          std::function<std::vector<std::string>()> libraryFolders);

  void HandleLoop(std::stop_token stop, const ErrorFn& onError);
  void RunLoop(std::stop_token stop, const ErrorFn& onError);
  std::shared_ptr<EventHandler> GetEventHandle(const FsEvent& event) const;
  // Requires mu_. Removes the kernel watch (one the kernel already dropped
  // counts as removed) and remembers its number as retired.
  Status StopLocked(WatchDescriptor& d);
  void RetireLocked(int wd);
  // Requires mu_. Stops and forgets `prefix` and every folder below it.
  Status RemovePrefixLocked(const std::string& prefix);

  std::unique_ptr<NotifyDescriptor> descriptor_;
  const int wakeFd_;
  const std::function<std::vector<std::string>()> libraryFolders_;

  std::atomic<bool> watchState_{true};
  std::atomic<std::uint32_t> eventCount_{0};
  std::stop_source stop_;
  std::once_flag closeOnce_;

  // Only the reading thread touches the buffer.
  std::vector<std::byte> eventBuffer_;
  std::size_t eventBufferLen_ = 0;
  std::size_t eventBufferOff_ = 0;
  std::uint64_t consumed_ = 0;

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, WatchDescriptor> descriptors_;
  // Paths per watch number, newest last. The kernel answers the same number
  // for a folder watched again under a new path (it was moved while its new
  // parent was not watched yet); the kernel watch goes only with the last
  // path, and records are read under the newest one.
  std::unordered_map<int, std::vector<std::string>> byWd_;
  std::deque<int> retiredOrder_;
  std::unordered_set<int> retired_;
  std::int64_t watchCount_ = 0;
  std::vector<std::shared_ptr<EventHandler>> eventHandlers_;

  std::jthread reader_;  // last: joined before the members above go
};

}  // namespace zelk::zelknotify
