// The three background tasks of one library: the scan walks the library's
// folders and hands every video file and Blu-ray folder to the scrape bus;
// once every file of the scan is done, a data check compares the catalogue
// with the disk and deletes what is gone; media files on a cloud-drive mount
// that cannot be found are listed for the user instead, who confirms their
// removal (a delete-useless task) or dismisses the list.
//
// Each type runs at most one task per library (a second one is -14 "Task
// duplicate" while the first is listed). A library folder that cannot be read
// (an unmounted volume, a folder without permission) is never taken as
// emptied: the data check keeps every media file below it.
//
// Register() files the run functions and the three managers at process
// start; InstallEventSink connects the scan to the scrape bus. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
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

void InstallEventSink(EventSink sink);
void InstallBlackList(BlackList isBlackListed);
void SetTimings(Timings timings);

// The data-check manager, with the need-check list of its tasks.
class DataCheckTaskManager final : public task_manager::MdbScopedTaskManager {
 public:
  DataCheckTaskManager();
  // The user confirms the removal of the library's need-check list: the data
  // check is stopped and a delete-useless task removes the listed files. -14
  // while another confirmation for the library runs; -6 without a data
  // check; a failure to stop the data check after the removal started.
  Status DelMediasByTask(const std::string& userGuid, const std::string& libraryGuid);
  // A copy of the list; -6 without a data check for the library.
  Expected<std::vector<model::Json>> ListNeedCheckTask(const std::string& libraryGuid) const;
  // Appends to the running check's list under the manager's lock.
  void AppendNeedCheck(task_manager::MdbScopedTask& task, model::Json entry);
};

task_manager::MdbScopedTaskManager& ScanTaskManager();
DataCheckTaskManager& DataCheckManager();
task_manager::MdbScopedTaskManager& DeleteUselessTaskManager();

// Files the run functions and enters the managers in the task registry.
void Register();

// The run functions (called by the framework on the worker pool).
void scan(std::shared_ptr<task_manager::MdbScopedTask> task);
void check(std::shared_ptr<task_manager::MdbScopedTask> task);
void deleteUseless(std::shared_ptr<task_manager::MdbScopedTask> task);

}  // namespace zelk::library_task
