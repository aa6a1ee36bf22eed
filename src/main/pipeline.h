// Connects the packages of the scan pipeline that cannot name each other:
// the scrape's stale-item deletes and season rescrape, the upgrade's parent
// check and the folder monitor's follow-ups.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/service/checker/checker.h"
#include "internal/service/model/media_jobs.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/scan_9_rescan.h"

namespace zelk::startup {

// The upgrade's parent check: the catalogue's own.
std::function<void(const std::string& itemGuid)> UpgradeParentCheck();

// The scrape's stale-row deletes: the cleaner's and the removal package's.
checker::Removers CatalogueRemovers();

// The monitor's rescan starts its scans through the library scan task manager.
service::StartLibraryScan LibraryScanStarter();
// What the folder monitor asks of the scan: the rescan above, and the
// reconcile of a folder that appeared through the file event queue.
service::MonitorFollowUps ScanFollowUps();

// The remote subtitles the builders ask for: the subtitle package's fetcher,
// made later in start-up (hooks.subtitleInit); a request before it exists is
// skipped.
std::shared_ptr<model::RemoteSubtitles> ProcessSubtitles();

}  // namespace zelk::startup
