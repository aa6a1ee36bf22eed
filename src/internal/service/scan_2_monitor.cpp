#include "internal/service/scan_2_monitor.h"

#include <cstdint>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/pkg/fmonitor/monitor.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/server_row.h"
#include "internal/util/file.h"
#include "internal/util/text.h"

namespace zelk::service {

fmonitor::Options FolderMonitorOptions(std::int64_t watchLimit, MonitorFollowUps followUps) {
  return fmonitor::Options{
      .watchLimit = watchLimit,
      .send = fmonitor::QueueSender(FileEventQueue()),
      // Changes missed while nothing listened are found only by a scan of
      // the libraries.
      .rescan =
          [rescan = std::move(followUps.rescan)](const std::vector<std::string>& folders) {
            if (rescan) return rescan(folders);
            zlog::Warn("folder rescan after a watch rebuild skipped: not installed ({} folders)", folders.size());
          },
      .reconcile =
          [reconcile = std::move(followUps.reconcile)](const std::string& folder) {
            if (reconcile) return reconcile(folder);
            zlog::Warn("folder reconcile skipped: not installed ({})", folder);
          },
      .libraryFolders = [] { return GetPathList(); },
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

void UpdateScrap(fmonitor::MonitorControl* monitor) {
  const zlog::Entry log = zlog::Entry().WithField("reqGuid", util::GenerateGuid());
  log.Info("start update scrap");
  UpdateScrapItemMap();
  UpdateMetaDirBlackList();
  std::int64_t setting = 0;
  if (const auto server = storage::GetMediaServer()) setting = server->FileMonitor;
  if (monitor != nullptr) {
    monitor->Monitor(setting);
  } else {
    log.Warn("no folder monitor: the scan service is not started");
  }
  log.Info("end update scrap");
}

void UpdateScrap() {
  UpdateScrap(FolderMonitor());
}

}  // namespace zelk::service
