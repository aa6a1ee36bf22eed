#include "main/pipeline.h"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stop_token>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/pkg/fmonitor/monitor.h"
#include "internal/service/checker/checker.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/file_event_queue.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/media_map.h"
#include "internal/service/removal/removal.h"
#include "internal/service/rescrap/rescrap.h"
#include "internal/service/scrape.h"
#include "internal/service/update_scrap.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/upgrade/upgrade.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::startup {

namespace {

namespace fs = std::filesystem;

bool Listable(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

// The library folders stored joined with ",".
}  // namespace

void ReconcileFolder(const std::string& folder, const std::function<bool(model::FNotifyMsg)>& send) {
  if (!Listable(folder)) {
    zlog::Warn("reconcile {}: folder cannot be listed, nothing changed", folder);
    return;
  }
  std::set<std::string> known;
  for (const auto& media : storage::GetMediaListByPathPrefix(folder)) {
    known.insert(media.Path);
    std::error_code ec;
    if (fs::exists(media.Path, ec) || ec) continue;  // unsure: keep it
    zlog::Info("reconcile {}: {} is gone", folder, media.Path);
    if (!send(model::NewFNotifyMsg(model::fileevent::Removed, media.Path, false))) return;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    std::error_code typeEc;
    if (it->is_directory(typeEc)) {
      if (dirblacklist::IsDirBlackList(path)) it.disable_recursion_pending();
      continue;
    }
    if (!util::IsVideoFile(path) || known.contains(path)) continue;
    zlog::Info("reconcile {}: {} is new", folder, path);
    if (!send(model::NewFNotifyMsg(model::fileevent::Created, path, false))) return;
  }
}

void RescanLibraries(const std::vector<std::string>& folders) {
  std::set<std::string> libraries;
  for (const auto& folder : folders) {
    const std::string dir = folder.ends_with('/') ? folder : folder + "/";
    for (const auto& config : service::GetMediaDBConfigHavePrefixPath(dir)) libraries.insert(config.Guid);
  }
  for (const auto& guid : libraries) {
    const auto library = storage::GetItem(guid);
    if (!library) continue;
    task_manager::MdbScopedTaskData data;
    data.ScrapDirList = util::SplitLibraryFolders(library->Path);
    if (auto r = library_task::ScanTaskManager().CreateTask(guid, std::move(data), nullptr); !r) {
      zlog::Warn("rescan of library {} after a watch rebuild: {}", guid, r.error().Text());
    } else {
      zlog::Info("rescan of library {} after a watch rebuild started", guid);
    }
  }
}

void InstallUpgradeSeams() {
  upgrade::InstallSeams({.checkParentDelete = [](const std::string& guid) { (void)cleaner::CheckParentDelete(guid); }});
}

void InstallPipelineSeams() {
  checker::InstallRemovers({.DelItem = [](const std::string& guid) { return cleaner::DelItem(guid); },
                            .DeleteItem =
                                [](const std::string& guid, bool deleteFiles, bool blackList) {
                                  return cleaner::mediaSvc::DeleteItem(guid, deleteFiles ? 1 : 0, blackList ? 1 : 0);
                                },
                            .DropMedia = [](const storage::ItemMedia& media) { return removal::DropMedia(media); },
                            .RemoveItem = [](const std::string& guid) { return removal::RemoveItem(guid); }});
  service::autoscrap::InstallSeasonRescrape(std::make_shared<service::autoscrap::SeasonRescrape>(
      service::autoscrap::SeasonRescrape::Options{.rescrape = rescrap::RescrapAndWait}));
  service::InstallMonitorFollowUps(
      {.rescan = [](const std::vector<std::string>& folders) { RescanLibraries(folders); },
       .reconcile =
           [](const std::string& folder) {
             // Through the monitor's own queue, so it comes behind the events
             // the monitor already sent.
             static const auto sender = fmonitor::QueueSender(service::FileEventQueue());
             ReconcileFolder(folder, [](model::FNotifyMsg msg) { return sender(std::move(msg), std::stop_token{}); });
           }});
}

}  // namespace zelk::startup
