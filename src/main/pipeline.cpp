/*
 * Builds the callbacks that join the service packages, so that the monitor, the scrape bus, the
 * upgrade steps and the library tasks reach scans, removals and subtitles without naming each
 * other. Each function returns a new table, callable or object that keeps no state of its own; the
 * work happens later, when the service layer calls into it. DefaultHooks hands these to the
 * subsystems it builds. Calls on the catalogue go either to the cleaner or to the removal package,
 * and subtitle calls go to whichever fetcher exists at that moment.
 */
#include "main/pipeline.h"

#include <stop_token>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/service/checker/checker.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/removal/removal.h"
#include "internal/service/rescrap/rescrap.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/scan_7_scrape.h"
#include "internal/service/scan_8_reconcile.h"
#include "internal/service/subtitle/remote.h"

namespace zelk::startup {

service::StartLibraryScan LibraryScanStarter() {
  return [](const std::string& library, std::vector<std::string> folders) {
    task_manager::MdbScopedTaskData data;
    data.ScrapDirList = std::move(folders);
    // The null wait group means no caller waits for this scan through one, unlike the global scan,
    // which passes its own group so that it can later stop the scans it started.
    return library_task::CreateScanTask(library, std::move(data), nullptr);
  };
}

service::MonitorFollowUps ScanFollowUps() {
  // A reconcile goes through the monitor's own queue, so that its events
  // come behind the events the monitor already sent.
  return {.rescan =
              [](const std::vector<std::string>& folders, const service::MediaMap& libraries) {
                service::RescanLibraries(folders, libraries, LibraryScanStarter());
              },
          .reconcile =
              [](const std::string& folder, const service::FileEventSender& send) {
                // The default stop token can never signal a stop, so no stop request reaches the
                // sender through it. `send` is captured by reference and is valid only during this
                // call.
                service::ReconcileFolder(
                    folder, [&send](model::FNotifyMsg msg) { return send(std::move(msg), std::stop_token{}); });
              },
          .isMovedFile = service::MovedOutFileFound};
}

std::function<void(const std::string& itemGuid)> UpgradeParentCheck() {
  // The result is dropped: an upgrade step learns nothing of a failed check.
  return [](const std::string& guid) { (void)cleaner::CheckParentDelete(guid); };
}

checker::Removers CatalogueRemovers() {
  return {.DelItem = [](const std::string& guid) { return cleaner::DelItem(guid); },
          .DeleteItem =
              [](const std::string& guid, bool deleteFiles, bool blackList) {
                // The cleaner takes its flags as numbers: deleting the files without blacklisting
                // passes 1, 0.
                return cleaner::mediaSvc::DeleteItem(guid, deleteFiles ? 1 : 0, blackList ? 1 : 0);
              },
          .DropMediaAt = [](const storage::HeldRow& row) { return removal::DropHeld(row); },
          .RemoveItem = [](const std::string& guid) { return removal::RemoveItem(guid); },
          .MoveOver = [](const storage::HeldRow& moving, const std::string& to,
                         const std::optional<storage::HeldRow>& displaced, storage::Displacement how,
                         const std::string& library) { return removal::MoveHeld(moving, to, displaced, how, library); },
          .SwapFiles = [](const storage::HeldRow& first,
                          const storage::HeldRow& second) { return removal::SwapHeld(first, second); },
          .DropDisplaced = [](const storage::ItemMedia& media) { return removal::DropKept(media); }};
}

namespace {

// Reaches the fetcher at each call: the service layer is built before it.
class FetcherOnceMade final : public model::RemoteSubtitles {
 public:
  void CheckRemoteSubtitle(const std::string& mediaGuid, const std::vector<storage::MediaStream>& streams,
                           std::int64_t autoScrapSubtitle, const std::string& subtitleLan) override {
    // Looked up anew each time, so a call made before the fetcher exists is skipped and not
    // queued, while later ones get through.
    if (auto fetcher = subtitle::ProcessFetcher()) {
      fetcher->CheckRemoteSubtitle(mediaGuid, streams, autoScrapSubtitle, subtitleLan);
    } else {
      zlog::Debug("remote subtitle of media {} skipped: no subtitle fetcher yet", mediaGuid);
    }
  }
  void RescrapItemSubtitle(const storage::Item& item, const std::vector<storage::MediaStream>& streams,
                           const std::string& subtitleLan) override {
    if (auto fetcher = subtitle::ProcessFetcher()) {
      fetcher->RescrapItemSubtitle(item, streams, subtitleLan);
    } else {
      zlog::Debug("remote subtitle of item {} skipped: no subtitle fetcher yet", item.Guid);
    }
  }
};

}  // namespace

std::shared_ptr<model::RemoteSubtitles> ProcessSubtitles() {
  return std::make_shared<FetcherOnceMade>();
}

}  // namespace zelk::startup
