// Brings the scan side in line with the libraries and the server settings:
// called at start-up and whenever libraries or the monitoring switch change.
#pragma once

namespace zelk::fmonitor {
class MonitorControl;
}

namespace zelk::service {

// Rebuilds the library map and the metadata black list, then starts (or
// restarts on the new folders) the folder monitor when the server's
// file-monitoring setting is 1, and stops it otherwise or without a server
// row. The monitor feeds the file event queue.
void UpdateScrap();

// Recomputes the black-listed metadata folders from the server's metadata
// directory (loaded from the server row when not known yet).
void UpdateMetaDirBlackList();

// The process's folder monitor switch.
fmonitor::MonitorControl& FolderMonitor();

}  // namespace zelk::service
