// The three background tasks of one library: the scan walks the library's
// folders and hands every video file and Blu-ray folder to the scrape bus;
// once every file of the scan is done, a data check compares the catalogue
// with the disk and deletes what is gone; media files on a cloud-drive mount
// that cannot be found are listed for the user instead, who confirms their
// removal (a delete-useless task) or dismisses the list.
//
// Each type runs at most one task per library (a second one is -14 "Task
// duplicate" while the first is listed). A library folder that cannot be read
// (an unmounted volume, a folder without permission) or is not where the
// library was saved is never taken as emptied: the data check keeps every
// media file below it. The check opens each folder once at its start and
// looks for files through that descriptor, so a swap of the folder's name
// during the check cannot make its files look gone either, and a look that
// fails for any other reason than a missing name keeps the file. A file is
// gone only when a look by its path now finds nothing too (the folder
// replaced by a copy of itself, the opened one emptied). A library folder
// whose storage cannot be reached (setting::UnreachableLibraryFolder: its
// volume not mounted, or nothing in it while files below it are catalogued)
// is not walked, and its missing files are listed for the user as a
// cloud-drive file's are; a confirmed removal deletes a listed row only while
// its file is still missing.
//
// LibraryTasks owns the three managers, built with what the scan hands its
// events to; its owner binds it for the package functions that reach the
// managers (ScanTaskManager and the others). Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/service/model/fnotify.h"
#include "internal/service/task_manager/mdb_scoped.h"

namespace zelk::library_task {

// Hands one scan event to the scrape bus (the scan queue, or the WebDAV
// queue when `webdav`), waiting while that queue is full; false when the bus
// refused it (stopped), and then the event will never call back.
using EventSink = std::function<bool(model::FNotifyMsg msg, bool webdav)>;
// Whether a folder is on the system's list of folders never scanned.
using BlackList = std::function<bool(const std::string& path)>;

struct Timings {
  std::chrono::milliseconds afterWalk = std::chrono::seconds(2);
  std::chrono::milliseconds beforeCheckEnds = std::chrono::seconds(1);
  std::chrono::milliseconds beforeDeleteEnds = std::chrono::seconds(30);
  std::chrono::milliseconds progressEvery = std::chrono::seconds(10);
  std::chrono::microseconds webdavFolderPause = std::chrono::microseconds(150);
};

// Called with the path of each file the data check looks for through its
// library folder, just before and just after the look: where a test changes
// the disk around it. Empty: nothing is called.
struct CheckHooks {
  std::function<void(const std::string& path)> beforeLook{};
  std::function<void(const std::string& path)> afterLook{};
};

// Called with the library when a scan starts, and once when it ended
// (stopped or not; before its data check is started). Empty: nothing.
struct ScanBounds {
  std::function<void(const std::string& library)> begins{};
  // `completed`: the scan ran to its end (false: stopped or cancelled).
  std::function<void(const std::string& library, bool completed)> ends{};
};

struct Options {
  // Empty: every event is refused (and counted as failed).
  EventSink sink{};
  // Empty: no folder is left out.
  BlackList blackList{};
  Timings timings{};
  CheckHooks checkHooks{};
  ScanBounds scanBounds{};
};

// The data-check manager, with the need-check list of its tasks.
class DataCheckTaskManager final : public task_manager::MdbScopedTaskManager {
 public:
  // `check` runs each data check; a confirmed removal is a task of
  // `deleteUseless` (null: none is started).
  DataCheckTaskManager(task_manager::TaskRunFunc check,
                       std::shared_ptr<task_manager::MdbScopedTaskManager> deleteUseless);
  // The user confirms the removal of the library's need-check list: the data
  // check is stopped and a delete-useless task removes the listed files. -14
  // while another confirmation for the library runs; -6 without a data
  // check; a failure to stop the data check after the removal started.
  Status DelMediasByTask(const std::string& userGuid, const std::string& libraryGuid);
  // A copy of the list; -6 without a data check for the library.
  Expected<std::vector<model::Json>> ListNeedCheckTask(const std::string& libraryGuid) const;
  // Appends to the running check's list under the manager's lock.
  void AppendNeedCheck(task_manager::MdbScopedTask& task, model::Json entry);

 private:
  const std::shared_ptr<task_manager::MdbScopedTaskManager> deleteUseless_;
};

// The three managers of one set of options. A run still going when its
// managers go (a scan's events keep calling back) finds the managers gone
// and starts nothing more.
class LibraryTasks {
 public:
  // Files the managers in `registry` (null: none), which must outlive this.
  explicit LibraryTasks(Options options, task_manager::GlobalManager* registry = nullptr);
  // Takes the managers out of the registry and stops their tasks.
  ~LibraryTasks();
  LibraryTasks(const LibraryTasks&) = delete;
  LibraryTasks& operator=(const LibraryTasks&) = delete;

  task_manager::MdbScopedTaskManager& Scans() { return *scans_; }
  DataCheckTaskManager& Checks() { return *checks_; }
  task_manager::MdbScopedTaskManager& DeleteUseless() { return *deleteUseless_; }

  // What the run functions share (the file's own).
  struct Shared;

 private:
  task_manager::GlobalManager* const registry_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<task_manager::MdbScopedTaskManager> deleteUseless_;
  std::shared_ptr<DataCheckTaskManager> checks_;
  std::shared_ptr<task_manager::MdbScopedTaskManager> scans_;
};

// The functions below reach the library tasks bound now: the process binds
// its own from the scan service's step on; a test binds the ones it builds.
// A binding must end before its tasks go.
using LibraryTasksBinding = syncx::Bound<LibraryTasks>::Binding;
[[nodiscard]] LibraryTasksBinding BindLibraryTasks(LibraryTasks& tasks);

// Library tasks bound while they live.
using BoundLibraryTasks = syncx::BoundObject<LibraryTasks, BindLibraryTasks>;

// The managers of the bound library tasks; null without any.
task_manager::MdbScopedTaskManager* ScanTaskManager();
DataCheckTaskManager* DataCheckManager();
task_manager::MdbScopedTaskManager* DeleteUselessTaskManager();

// A scan of `library` on the bound library tasks (CreateTask); -4 "Internal
// Error" without any, as a manager without a run function answers.
Expected<std::string> CreateScanTask(const std::string& library, std::optional<task_manager::MdbScopedTaskData> data,
                                     task_manager::WaitGroupPtr wg);

}  // namespace zelk::library_task
