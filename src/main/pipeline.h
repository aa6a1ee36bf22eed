// Connects the packages of the scan pipeline that cannot name each other:
// the scrape's stale-item deletes and season rescrape, the upgrade's parent
// check and the folder monitor's follow-ups.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/service/model/fnotify.h"

namespace zelk::startup {

// Installs every connection above except the upgrade's (InstallUpgradeSeams,
// which must precede the upgrade). Idempotent.
void InstallPipelineSeams();
void InstallUpgradeSeams();

// The monitor's reconcile of a folder that appeared: a REMOVED event for
// every catalogued path below it that is gone, a CREATED event for every
// video file below it that the catalogue lacks, each handed to `send`.
// Nothing when the folder cannot be listed (an unmounted volume is not an
// emptied one).
void ReconcileFolder(const std::string& folder, const std::function<bool(model::FNotifyMsg)>& send);

// A scan task for each library holding one of `folders`, over all the
// library's folders. A library with a scan already listed keeps it.
void RescanLibraries(const std::vector<std::string>& folders);

}  // namespace zelk::startup
