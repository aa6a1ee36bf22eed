#include "internal/service/library_task/library_task.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/common/item_record.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/removal/removal.h"
#include "internal/service/setting/library_files.h"
#include "internal/storage/item_library.h"
#include "internal/storage/library.h"
#include "internal/storage/media_file.h"
#include "internal/util/dirs.h"
#include "internal/util/file.h"
#include "internal/util/opened_folder.h"
#include "internal/util/paths.h"

namespace zelk::library_task {

namespace {

namespace fs = std::filesystem;
using task_manager::MdbScopedTask;
using task_manager::MdbScopedTaskData;

}  // namespace

// What the run functions share: the options, and the check manager a scan
// hands its data check to (gone once its LibraryTasks went).
struct LibraryTasks::Shared {
  Options options;
  std::weak_ptr<DataCheckTaskManager> checks;
};

namespace {

using Shared = LibraryTasks::Shared;

// ---- scan ----------------------------------------------------------------------

// What one scan shares with the callbacks of its events. The found set is
// written by the walk only and read by the completion after `walking` was
// cleared (release/acquire), so it needs no lock.
struct ScanState {
  std::shared_ptr<const Shared> shared;
  std::shared_ptr<MdbScopedTask> task;
  std::vector<std::string> checkDirs;
  std::unordered_set<std::string> found;
  std::atomic<bool> walking{true};
  std::atomic<bool> finished{false};
  std::atomic<bool> ended{false};  // the scan's end was told (ScanBounds)
  std::jthread progress;           // holds no reference to this state; joined by the destructor

  // Tells the scan's end once; a scan that never completes (cancelled
  // during its walk) ends when its state goes.
  void End() {
    if (ended.exchange(true)) return;
    const bool completed = finished.load() && !task->StopToken().stop_requested();
    if (const auto& ends = shared->options.scanBounds.ends) ends(task->Guid(), completed);
  }

  ~ScanState() {
    progress.request_stop();
    if (shared && task) End();
  }
};

// The completion check: once the walk is over and every event is done, the
// first caller completes the scan and starts its data check.
void CompleteScan(ScanState& s) {
  MdbScopedTask& task = *s.task;
  if (s.walking.load(std::memory_order_acquire)) return;
  if (!task.CheckIfFinish()) return;
  bool expected = false;
  if (!s.finished.compare_exchange_strong(expected, true)) return;
  s.progress.request_stop();
  s.End();
  // A stopped scan starts no data check: whoever stopped it stopped what it
  // would have started, and its walk saw only part of the library.
  if (task.StopToken().stop_requested()) {
    zlog::Info("scan {} was stopped, no data check follows", task.Guid());
    return;
  }
  const auto& wg = task.Waiter();
  if (wg) wg->Add(1);  // for the data check that follows
  MdbScopedTaskData data;
  data.ScrapDirList = s.checkDirs;
  data.ExistFilePathSet = s.found;
  // The check is listed before the scan is marked done, so a listing in
  // between never shows the library idle while its check is about to start.
  const auto checks = s.shared->checks.lock();
  auto r = checks ? checks->CreateTask(task.Guid(), std::move(data), wg)
                  : Expected<std::string>(Fail("the library tasks were stopped"));
  if (!r) {
    if (wg) wg->Done();
    zlog::Error("Failed to create data check task for {}: {}", task.Guid(), r.error().Text());
  }
  task.SetSuccess();
  cleaner::ClearMediaDBSumCacheByAncestorGuid(task.Guid());
}

void Send(const std::shared_ptr<ScanState>& state, std::string path, bool isDir, const model::FileEventType& kind) {
  MdbScopedTask& task = *state->task;
  task.IncreaseTotalCount(1);
  const EventSink& sink = state->shared->options.sink;
  const bool webdav = !util::File::Default()->GetWebDavMountPoint(path).empty();
  model::FNotifyMsg msg;
  msg.Path = path;
  msg.IsDir = isDir;
  msg.Event = kind;
  msg.AncestorGuid = task.Guid();
  msg.CompletedFun = [state] {
    state->task->IncreaseSuccessCount(1);
    CompleteScan(*state);
  };
  msg.Ctx = task.StopToken();
  if (!sink || !sink(std::move(msg), webdav)) {
    // It will never call back: count it, or the scan could never complete.
    zlog::Error("scan {}: the scrape bus refused {}", task.Guid(), path);
    task.IncreaseFailedCount(1);
  }
}

// Depth first, each folder's entries in lexical order, links judged by
// themselves. False when the scan was stopped.
bool Walk(const std::string& dir, const std::shared_ptr<ScanState>& state, std::int64_t skipBytes,
          const Timings& timings, const BlackList& blackList) {
  MdbScopedTask& task = *state->task;
  std::vector<std::string> names;
  {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) zlog::Error("error walking path {}: {}", dir, ec.message());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (task.StopToken().stop_requested()) return false;
    // Hidden files (left by other systems' file sharing) are no videos, and
    // hidden folders are not walked.
    if (name.starts_with('.')) continue;
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      zlog::Error("error walking path {}: {}", path, std::error_code(errno, std::generic_category()).message());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!util::IsVideoFile(path)) continue;
      if (skipBytes > 0 && st.st_size < skipBytes) {
        zlog::Debug("file {} size {} is less than skip size {}, skipping", path, st.st_size, skipBytes);
        continue;
      }
      zlog::Info("found video file: {}", path);
      state->found.insert(path);
      Send(state, path, false, model::fileevent::Created);
      continue;
    }
    if (const std::string point = util::File::Default()->GetWebDavMountPoint(path); !point.empty()) {
      zlog::Debug("walk slow down, webdav mount point: {}", point);
      std::this_thread::sleep_for(timings.webdavFolderPause);
    }
    if (blackList && blackList(path)) {
      zlog::Debug("walk file {} is contains black list, skip", path);
      continue;
    }
    if (const std::string disc = common::GetBDMVParentDir(path); !disc.empty()) {
      zlog::Info("WalkDDirWithoutZelkTask IsVideoFileInBDMV Top path {}", disc);
      Send(state, disc, true, model::fileevent::CreatedBdmvDirFast);
      continue;
    }
    if (!Walk(path, state, skipBytes, timings, blackList)) return false;
  }
  return true;
}

// Logs the scan's counts at a steady interval until it completes or stops.
std::jthread ProgressLog(std::shared_ptr<MdbScopedTask> task, std::chrono::milliseconds every) {
  return std::jthread([task = std::move(task), every](std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, stop, every, [] { return false; })) {
      if (stop.stop_requested() || task->IsCompleted()) return;
      const auto info = task->CopyTaskInfo();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      zlog::Info("scan {} progress: files seen {}, catalogued {}, failed {}, {:.1f} per second", task->Guid(),
                 info.TotalCount, info.SuccessCount, info.FailedCount,
                 seconds > 0 ? static_cast<double>(info.SuccessCount) / seconds : 0.0);
    }
  });
}

// ---- data check ------------------------------------------------------------------

// A library folder as the data check looks into it: opened once at the
// check's start, and only when it is where the library was saved. A later
// swap of its name (or of a name above it) for a link, or a volume going
// away, can then never make its files look gone.
struct CheckedFolder {
  std::string name;                          // as the library stores it, cleaned
  std::optional<util::OpenedFolder> opened;  // none: nothing below it is judged gone
  // Storage that cannot be reached (why): its missing files are listed for
  // the user instead.
  std::string unreachable{};
};

CheckedFolder OpenCheckedFolder(const std::string& guid, const std::string& folder) {
  CheckedFolder out{.name = folder.empty() ? std::string() : util::CleanPath(folder), .opened = std::nullopt};
  if (folder.empty()) return out;
  if (std::string why = setting::UnreachableLibraryFolder(guid, out.name); !why.empty()) {
    zlog::Warn(
        "library folder {} cannot be reached ({}): none of its rows is deleted, its missing files are listed "
        "for the user",
        folder, why);
    out.unreachable = std::move(why);
    return out;
  }
  auto opened = util::OpenedFolder::Open(out.name);
  if (!opened) {
    zlog::Warn("library folder {} cannot be read ({}), keeping its media", folder, opened.error().Text());
    return out;
  }
  // The pin is read after the open: the descriptor's own real path must be
  // the pin, whatever the name leads to by now.
  const std::string pin = setting::PinnedLibraryFolder(guid, folder);
  if (pin.empty() || pin != opened->RealPath()) {
    zlog::Warn("library folder {} is not where the library was saved, keeping its media", folder);
    return out;
  }
  out.opened = std::move(*opened);
  return out;
}

struct CheckRun {
  std::shared_ptr<DataCheckTaskManager> checks;
  std::shared_ptr<MdbScopedTask> task;
  std::vector<CheckedFolder> folders;  // the library's
  const CheckHooks* hooks = nullptr;

  // The first folder of the library that holds `path` by name, or none.
  const CheckedFolder* Holder(const std::string& path) const {
    for (const auto& f : folders)
      if (!f.name.empty() && util::IsParent(f.name, path)) return &f;
    return nullptr;
  }

  // A file below a library folder is looked for through the folder as
  // opened, and counts as missing only when the folder above it can be
  // listed or is gone too, and a look by its name now finds nothing either
  // (the folder replaced by a copy of itself, the opened one emptied); one
  // outside every folder, by its name.
  util::Found Look(const std::string& path) const {
    const CheckedFolder* holder = Holder(path);
    if (holder == nullptr) return util::PathNotExist(path) ? util::Found::Missing : util::Found::Present;
    if (!holder->opened) return util::Found::Unknown;
    if (hooks != nullptr && hooks->beforeLook) hooks->beforeLook(path);
    const std::string cleaned = util::CleanPath(path);
    const std::string_view below = std::string_view(cleaned).substr(holder->name.size());
    util::Found found = holder->opened->Look(below);
    if (found == util::Found::Missing) {
      const std::string_view parent =
          below.substr(0, below.rfind('/') == std::string_view::npos ? 0 : below.rfind('/'));
      if (holder->opened->List(parent) == util::Found::Unknown) {
        zlog::Warn("folder of {} cannot be read, keeping its media", path);
        found = util::Found::Unknown;
      } else {
        found = util::LookByName(path);
      }
    }
    if (hooks != nullptr && hooks->afterLook) hooks->afterLook(path);
    return found;
  }

  // Judges one catalogued media file: counts it and deletes what is gone.
  void Judge(const storage::ItemMedia& media) {
    MdbScopedTask& t = *task;
    const CheckedFolder* holder = Holder(media.Path);
    if (holder != nullptr && !holder->unreachable.empty()) {
      if (util::LookByName(media.Path) == util::Found::Missing) {
        checks->AppendNeedCheck(t, file_view::CheckEntryJson(removal::NeedCheckEntry(media)));
        t.IncreaseFailedCount(1);
      } else {
        t.IncreaseSuccessCount(1);
      }
      return;
    }
    // A hidden file catalogued before hidden files were left out goes too.
    if (holder == nullptr || util::IsHiddenBelow(holder->name, media.Path)) {
      if (auto s = removal::DelMediaAt(media); !s)
        zlog::Error("delete media {} error : {}", media.Guid, s.error().Text());
      t.IncreaseSuccessCount(1);
      return;
    }
    const removal::Look look = [this](const std::string& path) { return Look(path); };
    if (t.Data.ExistFilePathSet.contains(media.Path)) {
      // The scan found the file; its subtitle rows may still name files
      // that are gone.
      removal::DropGoneSubtitles(media, look);
      t.IncreaseSuccessCount(1);
      return;
    }
    if (auto info = removal::CheckOneMediaExist(media, look)) {
      checks->AppendNeedCheck(t, file_view::CheckEntryJson(*info));
      t.IncreaseFailedCount(1);
      return;
    }
    t.IncreaseSuccessCount(1);
  }
};

bool Cancelled(MdbScopedTask& t) {
  if (!t.StopToken().stop_requested()) return false;
  zlog::Info("task {} canceled", t.Guid());
  return true;
}

// Why the library folder of `folders` holding `dir` cannot be reached, or
// empty (see setting::UnreachableLibraryFolder).
std::string UnreachableHolder(const std::vector<std::string>& folders, const std::string& guid,
                              const std::string& dir) {
  for (const auto& folder : folders) {
    if (!folder.empty() && util::IsParent(folder, dir)) return setting::UnreachableLibraryFolder(guid, folder);
  }
  return {};
}

// The run functions (called by the managers on the worker pool).

void RunScan(const std::shared_ptr<const Shared>& shared, std::shared_ptr<MdbScopedTask> task) {
  const std::string& guid = task->Guid();
  const std::vector<std::string> dirs = util::FilterTopLevelPaths(task->Data.ScrapDirList);
  auto state = std::make_shared<ScanState>();
  state->shared = shared;
  state->task = task;
  if (const auto& begins = shared->options.scanBounds.begins) begins(guid);
  const auto& description = task->Data.Description;
  if (description.is_object() && description.value("scan_type", 0) != 0) state->checkDirs = dirs;
  zlog::Info("task {} started, processing directories: {}", guid, fmt::join(dirs, ","));
  std::int64_t skipBytes = 0;
  if (auto config = storage::GetMediaDBConfig(guid)) {
    zlog::Info("media db config found, skip file size: {}", config->SkipFilesize);
    skipBytes = config->SkipFilesize * 1048576;
  }
  const Timings& timings = shared->options.timings;
  const BlackList& blackList = shared->options.blackList;
  state->progress = ProgressLog(task, timings.progressEvery);
  const auto library = mdbcache::Single::GetByGuid(guid);
  for (const auto& dir : dirs) {
    if (task->IsCompleted()) {
      zlog::Info("task {} cancelled", guid);
      return;
    }
    if (util::File::Default()->MountPointDie(dir)) {
      zlog::Error("Mount point {} is dead, skipping", dir);
    } else if (const std::string why =
                   UnreachableHolder(library ? library->DirList : std::vector<std::string>{}, guid, dir);
               !why.empty()) {
      zlog::Error("path {} lies in a library folder that cannot be reached ({}), skipping", dir, why);
    } else if (util::PathNotExist(dir)) {
      zlog::Error("path {} not exist", dir);
    } else if (setting::InRefusedLibraryFolder(dir)) {
      // What it leads to now is not the library's: nothing is catalogued.
      zlog::Error("path {} is not where its library was saved, skipping", dir);
    } else {
      // The folder itself may be a disc folder.
      if (const std::string disc = common::GetBDMVParentDir(dir); !disc.empty()) {
        Send(state, disc, true, model::fileevent::CreatedBdmvDirFast);
      } else if (!Walk(util::CleanPath(dir), state, skipBytes, timings, blackList)) {
        zlog::Error("error processing directory {}: {}", dir, "task stopped");
        continue;
      }
      zlog::Info("successfully processed directory {}", dir);
    }
  }
  std::this_thread::sleep_for(timings.afterWalk);
  state->walking.store(false, std::memory_order_release);
  CompleteScan(*state);
}

void RunCheck(const Shared& shared, std::shared_ptr<MdbScopedTask> task) {
  const std::string& guid = task->Guid();
  const Timings& timings = shared.options.timings;
  struct Finish {
    MdbScopedTask& t;
    std::chrono::milliseconds pause;
    ~Finish() {
      std::this_thread::sleep_for(pause);
      // The mark first: a listing between the two steps still sees a running task.
      t.UpdateInfo([](model::TaskInfo& info) {
        if (info.TotalCount != info.SuccessCount && info.FailedCount > 0) info.NeedUserCheck = true;
      });
      t.SetSuccess();
    }
  } finish{*task, timings.beforeCheckEnds};

  auto library = mdbcache::Single::GetByGuid(guid);
  if (!library) {
    zlog::Error("mdb not found");
    return;
  }
  CheckRun run{.checks = shared.checks.lock(), .task = task, .folders = {}, .hooks = &shared.options.checkHooks};
  if (!run.checks) return;  // its manager went
  for (const auto& f : library->DirList) run.folders.push_back(OpenCheckedFolder(guid, f));

  const auto& dirs = task->Data.ScrapDirList;
  if (!dirs.empty()) {
    zlog::Info("task started, checking directories: {}", fmt::join(dirs, ","));
    for (const auto& dir : dirs) {
      for (const auto& media : storage::GetItemMediaByPathPrefix(util::CleanPath(dir), guid)) {
        if (Cancelled(*task)) return;
        task->IncreaseTotalCount(1);
        run.Judge(media);
      }
    }
  } else {
    zlog::Info("no directories specified");
    auto items = storage::GetItemGuidsByAncestorGuid(guid, {itemtype::Movie, itemtype::Video, itemtype::Episode});
    if (!items || items->empty()) {
      zlog::Info("task finished, no items found");
      return;
    }
    zlog::Info("task started, {} items found", items->size());
    storage::SqlLimitReq columns{
        .Columns = {"guid", "path", "item_guid", "progress_thumb_hash_dir", "progress_thumb_errno"}};
    for (const auto& item : *items) {
      if (Cancelled(*task)) return;
      const auto medias = storage::GetMediaListByItem(item, &columns);
      if (medias.empty()) {
        // A failed read is no proof the item lost its files.
        // A row a scan keeps for it counts: its scan settles it.
        auto count = storage::CountWithKeptByItemGuid(item);
        if (!count || *count > 0) continue;
        task->IncreaseTotalCount(1);
        if (auto s = removal::RemoveItem(item); !s) zlog::Error("remove item {} error : {}", item, s.error().Text());
        task->IncreaseSuccessCount(1);
        continue;
      }
      for (const auto& media : medias) {
        if (Cancelled(*task)) return;
        task->IncreaseTotalCount(1);
        run.Judge(media);
      }
    }
  }
  removal::CheckBlackList(guid, [&run](const std::string& path) { return run.Look(path); });
}

void RunDeleteUseless(const Shared& shared, std::shared_ptr<MdbScopedTask> task) {
  const Timings& timings = shared.options.timings;
  const auto& list = task->Data.MapNeedCheckList;
  task->IncreaseTotalCount(static_cast<std::int64_t>(list.size()));
  for (const auto& entry : list) {
    if (task->StopToken().stop_requested()) {
      zlog::Info("delete task {} canceled", task->Guid());
      break;
    }
    storage::ItemMedia media{
        .Guid = entry.value("media_guid", ""), .ItemGuid = entry.value("guid", ""), .Path = entry.value("path", "")};
    // What the user confirmed is the file at the listed path while it is
    // missing: a file back since (a volume mounted again) and a row that
    // moved on since stay.
    if (const util::Found found = util::LookByName(media.Path); found != util::Found::Missing) {
      zlog::Info("listed media file {} is {}, keeping it", media.Path,
                 found == util::Found::Present ? "there again" : "not known to be gone");
      task->IncreaseSuccessCount(1);
      continue;
    }
    if (auto s = removal::DelMediaAt(media); !s)
      zlog::Error("delete media {} error : {}", media.Guid, s.error().Text());
    task->IncreaseSuccessCount(1);
  }
  std::this_thread::sleep_for(timings.beforeDeleteEnds);
  task->SetSuccess();
  zlog::Info("delete task {} finished", task->Guid());
}

syncx::Bound<LibraryTasks> boundTasks;

}  // namespace

DataCheckTaskManager::DataCheckTaskManager(task_manager::TaskRunFunc check,
                                           std::shared_ptr<task_manager::MdbScopedTaskManager> deleteUseless)
    : MdbScopedTaskManager(tasktype::TaskFileExistCheck, std::move(check)), deleteUseless_(std::move(deleteUseless)) {}

void DataCheckTaskManager::AppendNeedCheck(MdbScopedTask& task, model::Json entry) {
  std::unique_lock lock(Mu);
  task.Data.MapNeedCheckList.push_back(std::move(entry));
}

Expected<std::vector<model::Json>> DataCheckTaskManager::ListNeedCheckTask(const std::string& libraryGuid) const {
  std::shared_lock lock(Mu);
  auto it = TaskList.find(libraryGuid);
  if (it == TaskList.end()) return Fail(zelkerror::ZelkError{-6, "Not Found"});
  return it->second->Data.MapNeedCheckList;
}

Status DataCheckTaskManager::DelMediasByTask(const std::string& /*userGuid*/, const std::string& libraryGuid) {
  auto lock = keylock::New("del_medias_by_task_" + libraryGuid);
  if (!lock.TryLock()) return Fail(zelkerror::TaskDuplicate);
  auto list = ListNeedCheckTask(libraryGuid);
  if (!list) return std::unexpected(list.error());
  auto stopped = StopTask(libraryGuid);
  if (!stopped) zlog::Error("stop task {} error: {}", libraryGuid, stopped.error().Text());
  MdbScopedTaskData data;
  data.MapNeedCheckList = std::move(*list);
  if (deleteUseless_) (void)deleteUseless_->CreateTask(libraryGuid, std::move(data), nullptr);
  return stopped;
}

LibraryTasks::LibraryTasks(Options options, task_manager::GlobalManager* registry)
    : registry_(registry), shared_(std::make_shared<Shared>(Shared{.options = std::move(options), .checks = {}})) {
  // The run functions keep what they share alive, and reach the managers
  // only weakly: a manager holds its run function.
  std::shared_ptr<const Shared> shared = shared_;
  deleteUseless_ = std::make_shared<task_manager::MdbScopedTaskManager>(
      tasktype::TaskRemoveUseless, [shared](std::shared_ptr<MdbScopedTask> task) { RunDeleteUseless(*shared, task); });
  checks_ = std::make_shared<DataCheckTaskManager>(
      [shared](std::shared_ptr<MdbScopedTask> task) { RunCheck(*shared, task); }, deleteUseless_);
  scans_ = std::make_shared<task_manager::MdbScopedTaskManager>(
      tasktype::TaskItemScrap, [shared](std::shared_ptr<MdbScopedTask> task) { RunScan(shared, task); });
  shared_->checks = checks_;
  if (registry_ == nullptr) return;
  registry_->RegisterTaskManager(tasktype::TaskItemScrap, scans_);
  registry_->RegisterTaskManager(tasktype::TaskFileExistCheck, checks_);
  registry_->RegisterTaskManager(tasktype::TaskRemoveUseless, deleteUseless_);
}

LibraryTasks::~LibraryTasks() {
  // The scans first: one that ends meanwhile lists its data check before it
  // is marked done, so the check is found next.
  const std::pair<tasktype::TaskType, task_manager::MdbScopedTaskManager*> managers[] = {
      {tasktype::TaskItemScrap, scans_.get()},
      {tasktype::TaskFileExistCheck, checks_.get()},
      {tasktype::TaskRemoveUseless, deleteUseless_.get()}};
  for (const auto& [type, manager] : managers) {
    if (registry_ != nullptr) registry_->UnregisterTaskManager(type, manager);
    (void)manager->StopAllTasks();
  }
}

LibraryTasksBinding BindLibraryTasks(LibraryTasks& tasks) {
  return {boundTasks, tasks};
}

task_manager::MdbScopedTaskManager* ScanTaskManager() {
  LibraryTasks* tasks = boundTasks.Get();
  return tasks != nullptr ? &tasks->Scans() : nullptr;
}
DataCheckTaskManager* DataCheckManager() {
  LibraryTasks* tasks = boundTasks.Get();
  return tasks != nullptr ? &tasks->Checks() : nullptr;
}
task_manager::MdbScopedTaskManager* DeleteUselessTaskManager() {
  LibraryTasks* tasks = boundTasks.Get();
  return tasks != nullptr ? &tasks->DeleteUseless() : nullptr;
}

Expected<std::string> CreateScanTask(const std::string& library, std::optional<MdbScopedTaskData> data,
                                     task_manager::WaitGroupPtr wg) {
  LibraryTasks* tasks = boundTasks.Get();
  if (tasks == nullptr) {
    zlog::Error("scan of library {} refused: no library tasks", library);
    return Fail(zelkerror::InternalError);
  }
  return tasks->Scans().CreateTask(library, std::move(data), std::move(wg));
}

}  // namespace zelk::library_task
