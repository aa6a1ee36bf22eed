// Brings the scan side in line with the libraries and the server settings:
// called at start-up and whenever libraries or the monitoring switch change.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zelk::fmonitor {
class MonitorControl;
}

namespace zelk::service {

// Rebuilds the library map and the metadata black list, then starts (or
// restarts on the new folders) the folder monitor when the server's
// file-monitoring setting is 1, and stops it otherwise or without a server
// row. The monitor feeds the file event queue.
void UpdateScrap();

// What the folder monitor asks of the scan side, installed at start-up by
// the packages that do it. A member left empty keeps what was installed;
// while none is, the call is logged and skipped.
struct MonitorFollowUps {
  // Changes missed while the watch was rebuilt: scan the libraries of these
  // library folders.
  std::function<void(const std::vector<std::string>& folders)> rescan;
  // A folder appeared: bring the catalogue below it in line with the disk,
  // behind the events already queued.
  std::function<void(const std::string& folder)> reconcile;
};
void InstallMonitorFollowUps(MonitorFollowUps followUps);
// Recomputes the black-listed metadata folders from the server's metadata
// directory (loaded from the server row when not known yet).
void UpdateMetaDirBlackList();

// The process's folder monitor switch.
fmonitor::MonitorControl& FolderMonitor();

}  // namespace zelk::service
