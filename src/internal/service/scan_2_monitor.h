// Brings the scan side in line with the libraries and the server settings:
// called at start-up and whenever libraries or the monitoring switch change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/fmonitor/monitor.h"

namespace zelk::service {

// Rebuilds the library map and the metadata black list, then starts (or
// restarts on the new folders) `monitor` when the server's file-monitoring
// setting is 1, and stops it otherwise or without a server row. A null
// monitor: the map and the black list only.
void UpdateScrap(fmonitor::MonitorControl* monitor);
// The same on the folder monitor of the live Services (services.h).
void UpdateScrap();

// What the folder monitor asks of the scan side, handed to the monitor when
// it is built. While a member is empty, the call is logged and skipped.
struct MonitorFollowUps {
  // Changes missed while the watch was rebuilt: scan the libraries of these
  // library folders.
  std::function<void(const std::vector<std::string>& folders)> rescan;
  // A folder appeared: bring the catalogue below it in line with the disk,
  // behind the events already queued.
  std::function<void(const std::string& folder)> reconcile;
};

// The folder monitor's options: it feeds the process's file event queue and
// watches the folders of the process's library map.
fmonitor::Options FolderMonitorOptions(std::int64_t watchLimit, MonitorFollowUps followUps);

// Recomputes the black-listed metadata folders from the server's metadata
// directory (loaded from the server row when not known yet).
void UpdateMetaDirBlackList();

// The folder monitor of the live Services; null while none is built.
fmonitor::MonitorControl* FolderMonitor();

}  // namespace zelk::service
