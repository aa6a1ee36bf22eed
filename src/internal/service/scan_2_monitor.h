// Brings the scan side in line with the libraries and the server settings:
// called at start-up and whenever libraries or the monitoring switch change.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/pkg/fmonitor/monitor.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_4_queue.h"

namespace zelk::service {

// Rebuilds the library map `libraries` and the metadata black list, then
// starts (or restarts on the new folders) `monitor` when the server's
// file-monitoring setting is 1, and stops it otherwise or without a server
// row. A null monitor: the map and the black list only; a null map: no map.
void UpdateScrap(MediaMap* libraries, fmonitor::MonitorControl* monitor);
// The same on the library map and the folder monitor of the live Services
// (services.h).
void UpdateScrap();

// Sends a file event on the monitor's queue, waiting while it is full; false
// when `stop` was requested or the queue is closed.
using FileEventSender = std::function<bool(model::FNotifyMsg msg, std::stop_token stop)>;

// What the folder monitor asks of the scan side, handed to the monitor when
// it is built. While a member is empty, the call is logged and skipped.
struct MonitorFollowUps {
  // Changes missed while the watch was rebuilt: scan the libraries (of
  // `libraries`, the monitor's map) holding these library folders.
  std::function<void(const std::vector<std::string>& folders, const MediaMap& libraries)> rescan;
  // A folder appeared: bring the catalogue below it in line with the disk,
  // through `send` (the monitor's own queue), so that its events come behind
  // the events already queued.
  std::function<void(const std::string& folder, const FileEventSender& send)> reconcile;
  // Whether `found`, a video file below a folder that appeared, is the file
  // catalogued at `movedOut`, whose move-out (of a file of that name) is
  // pending: the monitor then reports the move.
  std::function<bool(const std::string& movedOut, const std::string& found)> isMovedFile;
  // The same for `found`, a folder below a folder that appeared, and the
  // pending move-out of a folder of its name: the monitor then reports the
  // folder's move.
  std::function<bool(const std::string& movedOut, const std::string& found)> isMovedFolder;
};

// The folder monitor's options: it feeds `events` and watches the folders of
// `libraries`; both must outlive the monitor.
fmonitor::Options FolderMonitorOptions(std::int64_t watchLimit, MonitorFollowUps followUps, const MediaMap& libraries,
                                       FileEvents& events);

// Recomputes the black-listed metadata folders from the server's metadata
// directory (loaded from the server row when not known yet).
void UpdateMetaDirBlackList();

// The folder monitor of the live Services; null while none is built.
fmonitor::MonitorControl* FolderMonitor();

}  // namespace zelk::service
