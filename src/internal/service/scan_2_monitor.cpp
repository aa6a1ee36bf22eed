#include "internal/service/scan_2_monitor.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/pkg/fmonitor/monitor.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/server_row.h"
#include "internal/util/file.h"
#include "internal/util/text.h"

namespace zelk::service {

namespace {

struct FollowUps {
  std::mutex mu;
  MonitorFollowUps installed;  // guarded by mu
};

FollowUps& InstalledFollowUps() {
  static auto* f = new FollowUps;
  return *f;
}

MonitorFollowUps CurrentFollowUps() {
  std::lock_guard lock(InstalledFollowUps().mu);
  return InstalledFollowUps().installed;
}

}  // namespace

void InstallMonitorFollowUps(MonitorFollowUps followUps) {
  std::lock_guard lock(InstalledFollowUps().mu);
  auto& installed = InstalledFollowUps().installed;
  if (followUps.rescan) installed.rescan = std::move(followUps.rescan);
  if (followUps.reconcile) installed.reconcile = std::move(followUps.reconcile);
}

fmonitor::MonitorControl& FolderMonitor() {
  static fmonitor::MonitorControl control(fmonitor::Options{
      .watchLimit = config::Get().FileMonitorLimit,
      .send = fmonitor::QueueSender(FileEventQueue()),
      // Changes missed while nothing listened are found only by a scan of
      // the libraries.
      .rescan =
          [](const std::vector<std::string>& folders) {
            if (auto rescan = CurrentFollowUps().rescan) return rescan(folders);
            zlog::Warn("folder rescan after a watch rebuild skipped: not installed ({} folders)", folders.size());
          },
      .reconcile =
          [](const std::string& folder) {
            if (auto reconcile = CurrentFollowUps().reconcile) return reconcile(folder);
            zlog::Warn("folder reconcile skipped: not installed ({})", folder);
          },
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
  std::int64_t setting = 0;
  if (const auto server = storage::GetMediaServer()) setting = server->FileMonitor;
  FolderMonitor().Monitor(setting);
  log.Info("end update scrap");
}

}  // namespace zelk::service
