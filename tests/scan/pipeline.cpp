#include "scan/pipeline.h"

#include <stdexcept>
#include <utility>

#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/scan_6_bus_handlers.h"
#include "internal/service/scan_6_bus_process.h"

namespace zelk::scantest {
namespace {

syncx::Bound<Pipeline> boundPipeline;

// How long the end of the program waits for the index job to return; it
// returns once its receiving ends, unless a write to the index is stuck.
constexpr auto kIndexJobJoinBound = std::chrono::seconds(30);

Pipeline& TheBoundPipeline() {
  Pipeline* pipeline = boundPipeline.Get();
  if (pipeline == nullptr) throw std::logic_error("no scan pipeline bound: the test program's main keeps one");
  return *pipeline;
}

}  // namespace

Pipeline::Pipeline() : hooks_(startup::DefaultHooks()) {}

Pipeline::~Pipeline() {
  // The forwards answer as if no layer were built from here on; the bus
  // then joins its scrapes.
  servicesBinding_.reset();
  services_.reset();
  thumbs_.reset();
  subtitleExtracts_.reset();
  rescrapes_.reset();
  taskRegistry_.reset();
  if (indexJob_ && indexJob_->Running()) {
    // Ends the job's receiving; the job then returns and is joined.
    hooks_.stopBuildIndex();
    indexJob_->StopAndJoin();
  }
  indexService_.reset();
  mediaIndex_.reset();
}

void Pipeline::BindSearch() {
  std::lock_guard lock(mu_);
  if (mediaIndex_) return;
  mediaIndex_.emplace();
  indexService_.emplace();
}

void Pipeline::Start() {
  BindSearch();
  std::lock_guard lock(mu_);
  if (services_) return;
  // The index job runs from the scan service's step on, as in the server:
  // the builders' index messages wait for it once its queue is full.
  if (!indexJob_) {
    indexJob_.emplace("RunBuildIndex", kIndexJobJoinBound, [run = hooks_.runBuildIndex](std::stop_token) { run(); });
  }
  // The task managers the scrapes hand work to, built before this step as
  // in the server.
  if (!taskRegistry_) {
    taskRegistry_.emplace();
    rescrapes_ = std::make_unique<rescrap::BoundManager>(&taskRegistry_->Get());
    subtitleExtracts_ = std::make_unique<subtitle_extra::BoundManager>(&taskRegistry_->Get());
    thumbs_ = std::make_unique<video::BoundThumbs>(&taskRegistry_->Get());
  }
  // Fifteen scrapes at once, as the scan tests have always run, and no
  // limit on the folders watched.
  auto built = hooks_.scanServiceInit(/*scrapConcurrency=*/15, /*watchLimit=*/0);
  if (!built) throw std::runtime_error(built.error().Text());
  if (*built == nullptr) throw std::runtime_error("the scan service step built no service layer");
  services_ = std::move(*built);
  servicesBinding_.emplace(*services_);
}

PipelineBinding BindPipeline(Pipeline& pipeline) {
  return PipelineBinding(boundPipeline, pipeline);
}

void StartPipeline() {
  TheBoundPipeline().Start();
}

void BindSearch() {
  TheBoundPipeline().BindSearch();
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
