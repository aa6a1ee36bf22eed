#include "internal/pkg/fmonitor/monitor.h"

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <map>
#include <utility>

#include "infra/clock/clock.h"
#include "infra/expcache/expiring_cache.h"
#include "infra/textx/textx.h"
#include "infra/workerpool/guarded.h"
#include "infra/zlog/zlog.h"
#include "internal/util/paths.h"
#include "internal/util/subtitle_files.h"

namespace zelk::fmonitor {

using zelknotify::FsEvent;
using zelknotify::Watcher;
namespace fileevent = model::fileevent;

struct MonitorCore {
  Options options;
  std::int64_t limit = kDefaultWatchLimit;
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> rebuilds{0};

  bool Send(model::FNotifyMsg msg, std::stop_token stop) const {
    return options.send && options.send(std::move(msg), std::move(stop));
  }
  void Reconcile(const std::string& folder) const {
    if (options.reconcile) options.reconcile(folder);
  }
};

namespace {

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Watches `root` and every folder below it (symbolic links are not followed).
// The root's failures are returned; a folder below that cannot be watched is
// logged and skipped.
// With `complete`, a root already watched is not an error: the walk then
// only adds what is missing below it.
Status RecursiveAdd(MonitorCore& core, Watcher* watcher, const std::string& root, std::uint32_t mask,
                    bool complete = false) {
  if (watcher == nullptr || root.empty() || mask == 0) {
    zlog::Error("recursive add watch is nil");
    return {};
  }
  // Watches one folder: true when watched, false when black-listed (nothing
  // below it is watched either). The watch is added before the folder is
  // listed, so a folder created meanwhile is either listed or reported.
  auto addOne = [&](const std::string& path) -> Expected<bool> {
    if (watcher->LiveCount() + 1 > core.limit) {
      core.refused.fetch_add(1);
      zlog::Error("watch dir count exceed {}, ignore", core.limit);
      return Fail("dir count exceed");
    }
    if (core.options.isDirBlackList && core.options.isDirBlackList(path)) {
      zlog::Debug("dir {} is in black list, ignore watch", path);
      return false;
    }
    if (auto st = watcher->AddDescriptor(path, mask); !st) {
      zlog::Error("recursive add dir {} error : {}", path, st.error().Text());
      return Fail(st.error());
    }
    if (auto st = watcher->Start(path); !st) {
      zlog::Error("recursive start dir {} error : {}", path, st.error().Text());
      // Left in the table, the folder would pass for watched: once renamed
      // back to a live path (it was moved away between the two steps), no
      // walk would start it and nothing inside it would ever be reported.
      (void)watcher->RemoveDescriptor(path);
      return Fail(st.error());
    }
    return true;
  };
  const std::string top = util::CleanPath(root);
  if (!complete || !watcher->DescriptorExists(top)) {
    auto added = addOne(top);
    if (!added) return Fail(added.error());
    if (!*added) return {};
  }

  // An explicit stack: a deep tree must not exhaust the thread's stack.
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
      const std::string child = util::CleanPath(dir + "/" + it->path().filename().string());
      // A folder already watched came in through its own record; what lies
      // below it may still be missing (its records named a path that a
      // rename had made stale).
      if (watcher->DescriptorExists(child)) {
        pending.push_back(child);
        continue;
      }
      auto st = addOne(child);
      if (!st) {
        zlog::Error("recursive add dir error could not add recurisve-descriptor for path {}({}): {}", child,
                    dir + "/" + it->path().filename().string(), st.error().Text());
        continue;
      }
      if (*st) pending.push_back(child);
    }
  }
  return {};
}

Status RecursiveRemove(Watcher* watcher, const std::string& path) {
  if (watcher == nullptr || path.empty()) {
    zlog::Error("recursive remove watch is nil");
    return {};
  }
  if (auto st = watcher->RemoveDescriptorByPathPrefix(path); !st) {
    zlog::Error("recursive remove dir {} error : {}", path, st.error().Text());
    return st;
  }
  return {};
}

}  // namespace

std::function<bool(model::FNotifyMsg, std::stop_token)> QueueSender(syncx::BoundedQueue<model::FNotifyMsg>& queue) {
  return [&queue](model::FNotifyMsg msg, std::stop_token stop) { return queue.Push(std::move(msg), std::move(stop)); };
}

// A folder that appeared, waiting for the records queued when it was watched.
struct AppearedFolder {
  std::uint64_t queuedEnd = 0;  // Watcher::QueuedPosition then
  std::string path;
  bool created = false;  // its "CREATED" is sent once settled
};

// The monitor's handler of one watcher: takes every record and maps it to
// file events. Its move-out memory belongs to that watcher; a rebuild starts
// a fresh one (the rescan after it covers what was pending).
class NotifyEventHandler final : public zelknotify::EventHandler {
 public:
  NotifyEventHandler(std::shared_ptr<MonitorCore> core, const std::shared_ptr<Watcher>& watcher)
      : core_(std::move(core)),
        stop_(watcher->StopToken()),
        watcher_(watcher),
        movedCookieCache_({.defaultLifetime = core_->options.timings.movedLifetime,
                           .sweepInterval = core_->options.timings.movedSweep,
                           .clock = core_->options.timings.clock,
                           .onEvicted =
                               [this](const std::string& key, MovedInfo& info, expcache::EvictReason reason) {
                                 if (reason == expcache::EvictReason::Expired) HandleCacheEvicted(key, info);
                               },
                           .name = "fmonitor-moved"}) {}

  bool Check(const FsEvent&) override { return true; }
  std::size_t PendingMoves() const { return movedCookieCache_.PendingCount(); }
  std::uint32_t GetMask() const override { return kWatchMask; }

  Status Handle(Watcher& watcher, const FsEvent& ev) override {
    const std::uint32_t m = ev.Mask();
    const bool dir = ev.IsDirEvent();
    const std::string key = fmt::format("fs-event-{}", ev.Raw.Cookie);
    if (SettlePendingMove(watcher, ev) && !watcher.DescriptorExists(ev.DescriptorPath)) {
      return {};  // a record from inside the folder that just went out
    }
    if ((m & IN_MOVED_FROM) != 0) {
      zlog::Debug("fmonitor moved from : {}", ev.Path);
      const clock::Clock* time = core_->options.timings.clock;
      const clock::TimePoint now = time != nullptr ? time->Now() : clock::Now();
      const auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      movedCookieCache_.Set(key, MovedInfo{ev.Path, ts, dir, false, {}}, Lifetime());
      {
        std::lock_guard lock(pendingMu_);
        movedOut_[key] = ev.Path;
      }
      if (dir) {
        // Whether the folder stays inside shows with the next record (its
        // second half follows at once); until then its watches stay.
        std::lock_guard lock(pendingMu_);
        pendingDir_ = PendingMove{ev.Raw.Cookie, ev.Path};
      }
      return {};
    }
    if (dir) {
      if ((m & IN_CREATE) != 0) return HandleDirCreate(watcher, ev.Path);
      if ((m & IN_DELETE) != 0) return HandleDirRemove(watcher, ev.Path);
      if ((m & IN_MOVED_TO) != 0) return HandleDirMoved(watcher, ev.Path, key);
      return {};
    }
    if (!util::IsVideoFile(ev.Path)) {
      // A subtitle file moved within the watched folders: the catalogue's
      // subtitle rows follow it as media rows follow a video.
      if ((m & IN_MOVED_TO) != 0 && util::IsSubtitleFile(ev.Path) && SendMoved(key, ev.Path)) return {};
      zlog::Debug("fmonitor file is not video file, ignore : {}", ev.Path);
      return {};
    }
    if ((m & IN_MOVED_TO) != 0) {
      if (!SendMoved(key, ev.Path)) {
        zlog::Debug("fmonitor file moved in : {}", ev.Path);
        Send(model::NewFNotifyMsg(fileevent::Created, ev.Path, false));
      }
    } else if ((m & (IN_CLOSE_WRITE | IN_CREATE)) != 0) {
      zlog::Debug("fmonitor file created : {}", ev.Path);
      Send(model::NewFNotifyMsg(fileevent::CreatedSlow, ev.Path, false));
    } else if ((m & IN_DELETE) != 0) {
      zlog::Debug("fmonitor file removed : {}", ev.Path);
      Send(model::NewFNotifyMsg(fileevent::Removed, ev.Path, false));
    }
    return {};
  }

 private:
  expcache::Lifetime Lifetime() const { return core_->options.timings.movedLifetime; }
  void Send(model::FNotifyMsg msg) { core_->Send(std::move(msg), stop_); }

  Status HandleDirCreate(Watcher& watcher, const std::string& path) {
    auto st = RecursiveAdd(*core_, &watcher, path, kWatchMask);
    if (!st) zlog::Error("add {} to watch descriptor error : {}", path, st.error().Text());
    zlog::Info("dir {} created and walk files to scrap.", path);
    Appeared(watcher, path, true);
    return {};
  }

  // A folder appeared and is watched: what went into it before its watch
  // raised no move-in, but the move-outs of those moves were queued by then.
  // Once the records queued now are handled, the folder is settled (see
  // SettleAppeared).
  void Appeared(Watcher& watcher, const std::string& path, bool created) {
    std::uint64_t queued = 0;
    if (auto at = watcher.QueuedPosition()) {
      queued = *at;
    } else {
      zlog::Warn("dir {}: {}, not waiting for the records before it", path, at.error().Text());
    }
    appeared_.push_back(AppearedFolder{.queuedEnd = queued, .path = path, .created = created});
  }

  void RecordTaken(Watcher& watcher) override {
    while (!appeared_.empty() && appeared_.front().queuedEnd <= watcher.ReadPosition()) {
      AppearedFolder folder = std::move(appeared_.front());
      appeared_.pop_front();
      SettleAppeared(watcher, folder);
    }
  }

  // The folders and files moved into the folder before its watch are
  // reported moved, then the folder itself and its reconcile.
  void SettleAppeared(Watcher& watcher, const AppearedFolder& folder) {
    SettleMovedInto(watcher, folder.path);
    if (folder.created) Send(model::NewFNotifyMsg(fileevent::Created, folder.path, true));
    core_->Reconcile(folder.path);
  }

  // Pending move-outs by the name of what went out: cookie key and path.
  using MovedOutByName = std::multimap<std::string, std::pair<std::string, std::string>>;

  // A folder or video file below `folder` named as a pending move-out's
  // folder or file, which `isMovedFolder` or `isMovedFile` takes for it, is
  // that one moved: reported as the move, whose move-out then raises no
  // removal.
  void SettleMovedInto(Watcher& watcher, const std::string& folder) {
    if ((!core_->options.isMovedFile && !core_->options.isMovedFolder) || IsBlackListed(folder)) return;
    MovedOutByName outByName;
    {
      std::lock_guard lock(pendingMu_);
      for (const auto& [key, path] : movedOut_) outByName.emplace(util::Base(path), std::pair{key, path});
    }
    if (outByName.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && !outByName.empty(); it.increment(ec)) {
      const std::string found = it->path().string();
      std::error_code typeEc;
      const auto type = it->symlink_status(typeEc).type();
      if (type == fs::file_type::directory) {
        if (IsBlackListed(found)) {
          it.disable_recursion_pending();
        } else {
          SettleFound(watcher, outByName, folder, found, true);
        }
      } else if (type == fs::file_type::regular && util::IsVideoFile(found)) {
        SettleFound(watcher, outByName, folder, found, false);
      }
    }
  }

  // `found` (a folder when `dir`) below the new `folder`, when it is what a
  // pending move-out of its name took away.
  void SettleFound(Watcher& watcher, MovedOutByName& outByName, const std::string& folder, const std::string& found,
                   bool dir) {
    const auto& isMoved = dir ? core_->options.isMovedFolder : core_->options.isMovedFile;
    if (!isMoved) return;
    auto [first, last] = outByName.equal_range(std::string(util::Base(found)));
    for (auto at = first; at != last; ++at) {
      const auto& [key, from] = at->second;
      auto info = movedCookieCache_.Get(key);
      if (!info || info->Done || info->IsDir != dir || info->Path != from || PathExists(from)) continue;
      if (!isMoved(from, found)) continue;
      zlog::Info("fmonitor {} moved into the new folder {} before its watch : {} -> {}", dir ? "dir" : "file", folder,
                 from, found);
      ForgetMovedOut(key);
      info->Done = true;
      info->To = found;
      movedCookieCache_.Set(key, std::move(*info), Lifetime());
      if (dir) {
        // Gone from its old place: its watches there go now, and what went
        // out of it before is reported gone under its new name.
        ForgetPendingDir(from);
        (void)RecursiveRemove(&watcher, from);
        FollowRename(from, found);
        FollowAppeared(from, found);
      }
      Send(model::NewFNotifyMsg(fileevent::Moved, found, dir, from));
      outByName.erase(at);
      return;
    }
  }

  void ForgetPendingDir(const std::string& path) {
    std::lock_guard lock(pendingMu_);
    if (pendingDir_ && pendingDir_->path == path) pendingDir_.reset();
  }

  bool IsBlackListed(const std::string& path) const {
    return core_->options.isDirBlackList && core_->options.isDirBlackList(path);
  }

  // Folders appeared and not settled yet, at or below `path`: dropped when
  // `to` is empty (the folder went), else moved below `to`.
  void FollowAppeared(const std::string& path, const std::string& to) {
    for (auto it = appeared_.begin(); it != appeared_.end();) {
      if (!util::IsSubdirectoryOf(it->path, path)) {
        ++it;
      } else if (to.empty()) {
        it = appeared_.erase(it);
      } else {
        it->path = to + it->path.substr(path.size());
        ++it;
      }
    }
  }

  Status HandleDirRemove(Watcher& watcher, const std::string& path) {
    zlog::Info("dir {} remove and walk files to remove.", path);
    FollowAppeared(path, "");
    if (auto st = RecursiveRemove(&watcher, path); !st)
      zlog::Error("remove path {} error : {}", path, st.error().Text());
    Send(model::NewFNotifyMsg(fileevent::Removed, path, true));
    return {};
  }

  Status HandleDirMoved(Watcher& watcher, const std::string& path, const std::string& key) {
    zlog::Info("dir {} moved and walk files to scrap.", path);
    // A move whose folder a new folder's walk already took is not moved again.
    if (auto info = movedCookieCache_.Get(key); info && !info->Done) {
      // The kernel watches follow the folder; renaming them in the table
      // keeps records still queued for them under the right path.
      const bool watchedBefore = watcher.RenameDescriptors(info->Path, path).has_value();
      if (watchedBefore) {
        // Folders made inside just before the rename were reported under
        // the old path, where they could not be watched any more.
        (void)RecursiveAdd(*core_, &watcher, path, kWatchMask, true);
      } else {
        (void)RecursiveRemove(&watcher, info->Path);
        (void)RecursiveAdd(*core_, &watcher, path, kWatchMask);
      }
      ForgetMovedOut(key);
      FollowRename(info->Path, path);
      FollowAppeared(info->Path, path);
      info->Done = true;
      const std::string from = info->Path;
      movedCookieCache_.Set(key, std::move(*info), Lifetime());
      Send(model::NewFNotifyMsg(fileevent::Moved, path, true, from));
      if (!watchedBefore) Appeared(watcher, path, false);
      return {};
    }
    if (auto st = RecursiveAdd(*core_, &watcher, path, kWatchMask); !st) {
      zlog::Error("handlerDirMoved add {} to watch descriptor error : {}", path, st.error().Text());
    }
    Appeared(watcher, path, true);
    return {};
  }

  // A folder's move-out not followed by its move-in went out of the watched
  // folders: its watches go now, or they would report later changes there
  // under the old path.
  // Answers whether a folder was unwatched.
  bool SettlePendingMove(Watcher& watcher, const FsEvent& ev) {
    std::optional<PendingMove> out;
    {
      std::lock_guard lock(pendingMu_);
      if (!pendingDir_) return false;
      if (ev.Has(IN_MOVED_TO) && ev.Raw.Cookie == pendingDir_->cookie) {
        pendingDir_.reset();
        return false;
      }
      out = std::move(pendingDir_);
      pendingDir_.reset();
    }
    zlog::Debug("dir {} moved out, unwatch it", out->path);
    (void)RecursiveRemove(&watcher, out->path);
    FollowAppeared(out->path, "");
    return true;
  }

  // The second half of a file's move within the watched folders, sent as one
  // MOVED event; false when its first half is not known.
  bool SendMoved(const std::string& key, const std::string& path) {
    auto info = movedCookieCache_.Get(key);
    if (!info) return false;
    if (info->Done) {
      // A new folder's walk took another file of its name for it: this one is new.
      if (info->To != path) Send(model::NewFNotifyMsg(fileevent::Created, path, false));
      return true;
    }
    zlog::Debug("fmonitor file moved : {} -> {}", info->Path, path);
    ForgetMovedOut(key);
    info->Done = true;
    const std::string from = info->Path;
    movedCookieCache_.Set(key, std::move(*info), Lifetime());
    Send(model::NewFNotifyMsg(fileevent::Moved, path, false, from));
    return true;
  }

  void ForgetMovedOut(const std::string& key) {
    std::lock_guard lock(pendingMu_);
    movedOut_.erase(key);
  }

  // What went out of a folder that is renamed afterwards is reported gone
  // under the folder's new name, where the catalogue keeps it by then.
  void FollowRename(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, std::string>> renamed;
    {
      std::lock_guard lock(pendingMu_);
      for (auto& [key, path] : movedOut_) {
        if (util::IsSubdirectoryOf(path, from) && path != from) {
          path = to + path.substr(from.size());
          renamed.emplace_back(key, path);
        }
      }
    }
    for (const auto& [key, path] : renamed) {
      if (auto info = movedCookieCache_.Get(key); info && !info->Done) {
        info->Path = path;
        movedCookieCache_.Set(key, std::move(*info), Lifetime());
      }
    }
  }

  // Runs on the cache's sweeper thread, outside its lock.
  void HandleCacheEvicted(const std::string& key, const MovedInfo& info) {
    ForgetMovedOut(key);
    if (info.Done) return;
    if (info.IsDir) {
      bool pending = false;
      {
        std::lock_guard lock(pendingMu_);
        if (pendingDir_ && pendingDir_->path == info.Path) {
          pendingDir_.reset();
          pending = true;
        }
      }
      if (auto w = watcher_.lock(); pending && w) (void)RecursiveRemove(w.get(), info.Path);
    }
    if (PathExists(info.Path)) {
      zlog::Info("path {} is still exist, ignore remove event", info.Path);
      return;
    }
    Send(model::NewFNotifyMsg(fileevent::Removed, info.Path, info.IsDir));
  }

  struct PendingMove {
    std::uint32_t cookie = 0;
    std::string path;
  };

  const std::shared_ptr<MonitorCore> core_;
  const std::stop_token stop_;
  const std::weak_ptr<Watcher> watcher_;
  // Reading thread only: in the order they appeared.
  std::deque<AppearedFolder> appeared_;
  std::mutex pendingMu_;
  // Guarded by pendingMu_:
  std::optional<PendingMove> pendingDir_;
  std::map<std::string, std::string> movedOut_;          // cookie key -> path, move-ins not seen yet
  expcache::ExpiringCache<MovedInfo> movedCookieCache_;  // last: its sweeper calls into the members above
};

LinuxFileMonitor::LinuxFileMonitor(Options options) : core_(std::make_shared<MonitorCore>()) {
  core_->options = std::move(options);
  if (core_->options.watchLimit > 0) core_->limit = core_->options.watchLimit;
  {
    std::lock_guard lock(mu_);
    RefreshWatcherLocked();
  }
  errorTask_ = std::jthread([this](std::stop_token stop) { ErrorLoop(std::move(stop)); });
  checkTask_ = std::jthread([this](std::stop_token stop) { CheckLoop(std::move(stop)); });
}

LinuxFileMonitor::~LinuxFileMonitor() {
  errorTask_.request_stop();
  checkTask_.request_stop();
  errors_.Close();
  errorTask_.join();
  checkTask_.join();
  Close();
}

std::shared_ptr<Watcher> LinuxFileMonitor::CurrentWatcher() const {
  std::lock_guard lock(stateMu_);
  return watcher_;
}

void LinuxFileMonitor::Close() {
  std::shared_ptr<Watcher> old;
  {
    std::lock_guard lock(stateMu_);
    old = std::move(watcher_);
    watcher_.reset();
  }
  // Outside stateMu_: closing waits for the reading thread, whose handler
  // may be reading the monitor's state.
  if (old) old->CloseWatcher();
}

void LinuxFileMonitor::RefreshWatcherLocked() {
  Watcher::Options wo;
  if (core_->options.openDescriptor) {
    auto d = core_->options.openDescriptor();
    if (!d) {
      zlog::Error("init linux file moitor error: {}", d.error().Text());
      return;
    }
    wo.descriptor = std::move(*d);
  }
  wo.libraryFolders = core_->options.libraryFolders;
  auto made = Watcher::NewWatcher(std::move(wo));
  if (!made) {
    zlog::Error("init linux file moitor error: {}", made.error().Text());
    return;
  }
  std::shared_ptr<Watcher> watcher = std::move(*made);
  auto handler = std::make_shared<NotifyEventHandler>(core_, watcher);
  (void)watcher->RegisterEventHandler(handler);
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(stateMu_);
    watcher_ = watcher;
    eventHandler_ = handler;
    dirs.assign(watchDirSet_.begin(), watchDirSet_.end());
  }
  for (const auto& dir : dirs) {
    if (auto st = RecursiveAdd(*core_, watcher.get(), dir, kWatchMask); !st) {
      zlog::Error("watch dir {} error : {}, ignore", dir, st.error().Text());
    }
  }
  watcher->StartWatchAndHandle([this](const Error& e, std::stop_token stop) { errors_.Push(e, std::move(stop)); });
}

Status LinuxFileMonitor::MonitorVolume(std::vector<std::string> folders) {
  zlog::Info("begin go monitor before lock....");
  std::lock_guard lock(mu_);
  if (!CurrentWatcher()) {
    zlog::Error("monitor dir list is empty. ignore monitor dir list");
    return Fail("monitor dir list is empty. ignore monitor dir list");
  }
  std::vector<std::string> cleaned;
  for (auto& f : util::FilterTopLevelPaths(folders)) cleaned.push_back(std::string(textx::TrimTrailingSlashes(f)));
  for (const auto& watched : WatchDirs()) {
    bool listed = false;
    for (const auto& f : cleaned) listed = listed || watched.find(f) != std::string::npos;
    if (!listed) RemoveDir(watched);
  }
  for (const auto& f : cleaned) {
    zlog::Info("start to add watch dir : {}", f);
    bool known = false;
    {
      std::lock_guard state(stateMu_);
      known = watchDirSet_.contains(f);
    }
    if (!known) {
      zlog::Info("watch dir add : {}", f);
      AddDir(f);
    }
    zlog::Info("watch dir add finish : {}", f);
  }
  auto watcher = CurrentWatcher();
  zlog::Info("watch dir and sub dir count  : {}", watcher ? watcher->LiveCount() : 0);
  return {};
}

void LinuxFileMonitor::AddDir(const std::string& rawFolder) {
  const std::string folder = std::string(textx::TrimTrailingSlashes(rawFolder));
  if (core_->options.isWebDavMount && core_->options.isWebDavMount(folder)) {
    zlog::Debug("webdav mount point {}, ignore watch", folder);
    return;
  }
  auto watcher = CurrentWatcher();
  if (auto st = RecursiveAdd(*core_, watcher.get(), folder, kWatchMask); !st || !watcher) {
    zlog::Error("watch dir {} error : {}, ignore", folder, st ? "no watcher" : st.error().Text());
    return;
  }
  std::lock_guard lock(stateMu_);
  watchDirSet_.insert(folder);
}

void LinuxFileMonitor::RemoveDir(const std::string& rawFolder) {
  const std::string folder = std::string(textx::TrimTrailingSlashes(rawFolder));
  auto watcher = CurrentWatcher();
  if (!watcher) {
    zlog::Error("linux event handler nil error");
    return;
  }
  if (auto st = RecursiveRemove(watcher.get(), folder); !st) {
    zlog::Error("remove watch dir {} error : {}", folder, st.error().Text());
    return;
  }
  std::lock_guard lock(stateMu_);
  watchDirSet_.erase(folder);
}

std::vector<std::string> LinuxFileMonitor::WatchDirs() const {
  std::lock_guard lock(stateMu_);
  return {watchDirSet_.begin(), watchDirSet_.end()};
}

std::vector<std::string> LinuxFileMonitor::ListDescriptors() const {
  auto watcher = CurrentWatcher();
  return watcher ? watcher->ListDescriptors() : std::vector<std::string>{};
}

Stats LinuxFileMonitor::GetStats() const {
  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<NotifyEventHandler> handler;
  {
    std::lock_guard lock(stateMu_);
    watcher = watcher_;
    handler = eventHandler_;
  }
  return Stats{.liveWatches = watcher ? watcher->LiveCount() : 0,
               .watchLimit = core_->limit,
               .refusedForLimit = core_->refused.load(),
               .rebuilds = core_->rebuilds.load(),
               .pendingMoves = handler ? static_cast<std::int64_t>(handler->PendingMoves()) : 0};
}

void LinuxFileMonitor::RebuildAndRescan(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    zlog::Info("rebuild file monitor watch: {}", why);
    Close();
    RefreshWatcherLocked();
  }
  core_->rebuilds.fetch_add(1);
  // After the new watch is in place: whatever changed while no watch
  // listened is found by the scan.
  if (core_->options.rescan) core_->options.rescan(WatchDirs());
}

void LinuxFileMonitor::ErrorLoop(std::stop_token stop) {
  while (auto e = errors_.Pop(stop)) {
    zlog::Error("handle fmonitor error : {}", e->Text());
    workerpool::RunGuarded("fmonitor-error", [&] { RebuildAndRescan(e->Text()); });
  }
}

bool LinuxFileMonitor::CheckNeedRefresh() const {
  auto watcher = CurrentWatcher();
  if (!watcher) return false;
  const auto live = watcher->LiveCount();
  if (live >= core_->limit) {
    zlog::Debug("zelk file watch count {} exceed, ignore refresh", live);
    return false;
  }
  const auto paths = watcher->ListDescriptors();
  const std::set<std::string> watched(paths.begin(), paths.end());
  const auto dirs = WatchDirs();
  for (const auto& dir : dirs) {
    if (!watched.contains(util::CleanPath(dir))) {
      zlog::Debug("watch dir {} did not include...", dir);
      return true;
    }
  }
  for (const auto& p : paths) {
    bool inside = false;
    for (const auto& dir : dirs) inside = inside || util::IsSubdirectoryOf(p, dir);
    if (!inside) {
      zlog::Debug("path {} did not include...", p);
      return true;
    }
  }
  return false;
}

bool LinuxFileMonitor::CheckNow() {
  if (!CurrentWatcher()) {
    zlog::Debug("return watch set monitor because of nil......");
    return false;
  }
  if (!CheckNeedRefresh()) return false;
  RebuildAndRescan("hourly check");
  return true;
}

void LinuxFileMonitor::CheckLoop(std::stop_token stop) {
  workerpool::RunGuarded("monitor", [&] {
    while (true) {
      {
        std::unique_lock lock(checkMu_);
        checkCv_.wait_for(lock, stop, core_->options.timings.checkInterval, [] { return false; });
      }
      if (stop.stop_requested()) {
        zlog::Debug("receive quit message, return.....");
        return;
      }
      CheckNow();
    }
  });
}

void MonitorControl::Monitor(std::int64_t setting) {
  if (setting == 1) {
    StartMonitor(options_.libraryFolders ? options_.libraryFolders() : std::vector<std::string>{});
  } else {
    StopMonitor();
  }
}

void MonitorControl::StartMonitor(std::vector<std::string> folders) {
  zlog::Debug("linux, go file monitor....");
  std::lock_guard lock(mu_);
  if (volumeTask_.joinable()) volumeTask_.join();
  if (!monitor_) monitor_ = std::make_unique<LinuxFileMonitor>(options_);
  volumeTask_ = std::jthread([m = monitor_.get(), folders = std::move(folders)] {
    workerpool::RunGuarded("MonitorVolume", [&] { (void)m->MonitorVolume(folders); });
  });
}

void MonitorControl::StopMonitor() {
  zlog::Debug("linux, stop file monitor....");
  std::unique_ptr<LinuxFileMonitor> old;
  {
    std::lock_guard lock(mu_);
    if (volumeTask_.joinable()) volumeTask_.join();
    old = std::move(monitor_);
  }
  old.reset();
}

void MonitorControl::WaitIdle() {
  std::lock_guard lock(mu_);
  if (volumeTask_.joinable()) volumeTask_.join();
}

LinuxFileMonitor* MonitorControl::Current() {
  std::lock_guard lock(mu_);
  return monitor_.get();
}

}  // namespace zelk::fmonitor
