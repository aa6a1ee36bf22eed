/*
 * Connects the library map, the metadata black list and the folder monitor. FolderMonitorOptions
 * builds the callbacks through which a monitor queues its events, asks for the library folders and
 * hands follow-up work to the scan side. UpdateScrap is the refresh that runs over all three,
 * ending with the monitor because its callbacks read the other two.
 */
#include "internal/service/scan_2_monitor.h"

#include <cstdint>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/pkg/fmonitor/monitor.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/server_row.h"
#include "internal/util/file.h"
#include "internal/util/text.h"

namespace zelk::service {

fmonitor::Options FolderMonitorOptions(std::int64_t watchLimit, MonitorFollowUps followUps, const MediaMap& libraries,
                                       FileEvents& events) {
  // The same sender goes into the options and, as a copy, into the reconcile callback, so both
  // feed one queue.
  FileEventSender send = fmonitor::QueueSender(events);
  return fmonitor::Options{
      .watchLimit = watchLimit,
      .send = send,
      // Changes missed while nothing listened are found only by a scan of
      // the libraries.
      .rescan =
          [rescan = std::move(followUps.rescan), &libraries](const std::vector<std::string>& folders) {
            // The map is captured by reference, so a rescan sees the libraries as they are when it
            // runs, not as they were when the options were built.
            if (rescan) return rescan(folders, libraries);
            zlog::Warn("folder rescan after a watch rebuild skipped: not installed ({} folders)", folders.size());
          },
      .reconcile =
          [reconcile = std::move(followUps.reconcile), send](const std::string& folder) {
            if (reconcile) return reconcile(folder, send);
            zlog::Warn("folder reconcile skipped: not installed ({})", folder);
          },
      .isMovedFile = std::move(followUps.isMovedFile),
      .isMovedFolder = std::move(followUps.isMovedFolder),
      .libraryFolders = [&libraries] { return libraries.GetPathList(); },
      .isDirBlackList = [](const std::string& path) { return dirblacklist::IsDirBlackList(path); },
      .isWebDavMount =
          [](const std::string& path) { return !util::File::Default()->GetWebDavMountPoint(path).empty(); },
      .openDescriptor = nullptr,
      .timings = {},
  };
}

void UpdateMetaDirBlackList() {
  dirblacklist::UpdateMetaDirBlackList(setting::GetMetaDir());
}

void UpdateScrap(MediaMap* libraries, fmonitor::MonitorControl* monitor) {
  const zlog::Entry log = zlog::Entry().WithField("reqGuid", util::GenerateGuid());
  log.Info("start update scrap");
  // The map comes before the monitor: libraryFolders reads its keys, so a monitor started first
  // could watch the old folders.
  if (libraries != nullptr) UpdateScrapItemMap(*libraries);
  UpdateMetaDirBlackList();
  // Stays 0 when there is no server row, which the monitor takes as switched off.
  std::int64_t setting = 0;
  if (const auto server = storage::GetMediaServer()) setting = server->FileMonitor;
  if (monitor != nullptr) {
    // Called on every refresh, even when the setting has not changed, since the library folders
    // may have.
    monitor->Monitor(setting);
  } else {
    log.Warn("no folder monitor: the scan service is not started");
  }
  log.Info("end update scrap");
}

void UpdateScrap() {
  UpdateScrap(LibraryMap(), FolderMonitor());
}

}  // namespace zelk::service
