#include "scan/pipeline.h"

#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/service/rescrap/rescrap.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/scan_6_bus_handlers.h"
#include "internal/service/scan_6_bus_process.h"
#include "internal/service/search/index_service.h"
#include "internal/service/services.h"
#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/service/video/thumb.h"
#include "main/hooks.h"

namespace zelk::scantest {

void StartPipeline() {
  // Start-up's own step: the same pools, consumers and scrape steps, kept
  // for the rest of the test process as the server keeps them.
  static const auto hooks = startup::DefaultHooks();
  BindSearch();
  // The index job runs from the scan service's step on, as in the server:
  // the builders' index messages wait for it once its queue is full. It runs
  // for the rest of the test process, which ends without stopping it.
  std::thread([run = hooks.runBuildIndex] { run(); }).detach();
  // The task managers the scrapes hand work to, built before this step as
  // in the server; never destroyed, as the index job above is never stopped.
  static auto* const taskRegistry = new task_manager::BoundTaskRegistry();
  static auto* const rescrapes = new rescrap::BoundManager(&taskRegistry->Get());
  static auto* const subtitleExtracts = new subtitle_extra::BoundManager(&taskRegistry->Get());
  static auto* const thumbs = new video::BoundThumbs(&taskRegistry->Get());
  (void)rescrapes;
  (void)subtitleExtracts;
  (void)thumbs;
  // Fifteen scrapes at once, as the scan tests have always run, and no
  // limit on the folders watched.
  auto built = hooks.scanServiceInit(/*scrapConcurrency=*/15, /*watchLimit=*/0);
  if (!built) throw std::runtime_error(built.error().Text());
  // Owned and bound for the rest of the test process, as the server's
  // process object holds them while it runs.
  static const std::unique_ptr<service::Services> services = std::move(*built);
  static const service::ServicesBinding binding(*services);
}

void BindSearch() {
  // Never destroyed: the index job StartPipeline runs on the service is
  // never stopped.
  static auto* const mediaIndex = new indexmgr::BoundMediaIndex();
  static auto* const indexService = new search::BoundIndexService();
  (void)mediaIndex;
  (void)indexService;
}

void UpdateLibraryMap() {
  service::UpdateScrapItemMap();
}

void SendFileEvent(model::FNotifyMsg msg) {
  (void)service::SendFileEvent(std::move(msg));
}

void SendScanEvent(model::FNotifyMsg msg) {
  if (!service::SendScanEvent(std::move(msg))) throw std::runtime_error("the scan queue refused an event");
}

bool IsBlackListed(const std::string& path) {
  return dirblacklist::IsDirBlackList(path);
}

bool WaitPipelineIdle(std::chrono::milliseconds timeout) {
  return service::WaitScrapIdle(timeout);
}

}  // namespace zelk::scantest
