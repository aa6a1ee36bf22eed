/*
 * Brings the library map, the metadata black list and the folder monitor up to date, in that
 * order, so that the monitor starts on fresh data. The monitor is one object for the whole
 * process; it sends changes to the file event queue and asks its callbacks about folders, black
 * list and mounts.
 */
#include "internal/service/update_scrap.h"

#include <cstdint>

#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/pkg/fmonitor/monitor.h"
#include "internal/service/file_event_queue.h"
#include "internal/service/media_map.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/server_row.h"
#include "internal/util/file.h"
#include "internal/util/text.h"

namespace zelk::service {

fmonitor::MonitorControl& FolderMonitor() {
  // Built on the first call, which is also when the watch limit is read; later calls return the
  // same object.
  static fmonitor::MonitorControl control(fmonitor::Options{
      .watchLimit = config::Get().FileMonitorLimit,
      .send = fmonitor::QueueSender(FileEventQueue()),
      // Changes missed while nothing listened are found only by a scan of
      // the libraries, which is not wired to the monitor yet.
      .rescan =
          [](const std::vector<std::string>& folders) {
            zlog::Info("folder rescan after a watch rebuild not available yet ({} folders)", folders.size());
          },
      .reconcile = [](const std::string& folder) { zlog::Debug("folder reconcile not available yet: {}", folder); },
      .libraryFolders = [] { return GetPathList(); },
      .isDirBlackList = [](const std::string& path) { return dirblacklist::IsDirBlackList(path); },
      .isWebDavMount = [](const std::string& path) { return !util::File::Default().GetWebDavMountPoint(path).empty(); },
      .openDescriptor = nullptr,
      .timings = {},
  });
  return control;
}

void UpdateMetaDirBlackList() {
  dirblacklist::UpdateMetaDirBlackList(setting::GetMetaDir());
}

void UpdateScrap() {
  const zlog::Entry log = zlog::Entry().WithField("reqGuid", util::GenerateGuid());
  log.Info("start update scrap");
  UpdateScrapItemMap();
  UpdateMetaDirBlackList();
  // Stays 0 without a server row, which makes Monitor stop rather than keep its earlier state.
  std::int64_t setting = 0;
  if (const auto server = storage::GetMediaServer()) setting = server->FileMonitor;
  FolderMonitor().Monitor(setting);
  log.Info("end update scrap");
}

}  // namespace zelk::service
