// The scan pipeline of a test program, and the few calls into it that the
// in-process scan tests and the benchmark make, in one place: start it as
// start-up does, rebuild its library map, send it an event, ask the black
// list, wait for it to settle.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "infra/syncx/bound.h"
#include "infra/workerpool/owned_thread.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/service/model/fnotify.h"
#include "internal/service/rescrap/rescrap.h"
#include "internal/service/search/index_service.h"
#include "internal/service/services.h"
#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/service/video/thumb.h"
#include "main/hooks.h"

namespace zelk::scantest {

// What the server's process object holds of the scan, held for a test
// program by its main: the search index and its service, the index job's
// thread, the task managers the scrapes hand work to and the service layer
// (pools, router, consumers, the scrape steps). Built idle; the first ScanEnv
// binds the search and starts the rest, which then serve every later ScanEnv
// of the program, each binding its own catalogue. The destructor stops them
// in the server's order (service layer, task managers, index job, search)
// and joins the index job's thread. Thread-safe.
class Pipeline {
 public:
  Pipeline();
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Builds and binds the search index and its service as the process owns
  // them; later calls do nothing.
  void BindSearch();
  // Starts the scan service as start-up does, after BindSearch; later calls
  // do nothing. Throws when the service layer does not build.
  void Start();

 private:
  std::mutex mu_;
  const startup::StartupHooks hooks_;
  // In start-up order; stopped in reverse.
  std::optional<indexmgr::BoundMediaIndex> mediaIndex_;
  std::optional<search::BoundIndexService> indexService_;
  std::optional<workerpool::OwnedThread> indexJob_;
  std::optional<task_manager::BoundTaskRegistry> taskRegistry_;
  std::unique_ptr<rescrap::BoundManager> rescrapes_;
  std::unique_ptr<subtitle_extra::BoundManager> subtitleExtracts_;
  std::unique_ptr<video::BoundThumbs> thumbs_;
  std::unique_ptr<service::Services> services_;
  std::optional<service::ServicesBinding> servicesBinding_;
};

using PipelineBinding = syncx::Bound<Pipeline>::Binding;
[[nodiscard]] PipelineBinding BindPipeline(Pipeline& pipeline);
// The pipeline a test program's main keeps for the whole run.
using BoundPipeline = syncx::BoundObject<Pipeline, BindPipeline>;

// Pipeline::Start and Pipeline::BindSearch of the bound pipeline; throw when
// the program's main bound none.
void StartPipeline();
void BindSearch();
// Rebuilds the library map from the library database.
void UpdateLibraryMap();
// Sends one event as the folder monitor does, to the file event queue, or as
// a library scan does, past the router; waits while the queue is full.
void SendFileEvent(model::FNotifyMsg msg);
void SendScanEvent(model::FNotifyMsg msg);
// The directory black list of the scan.
bool IsBlackListed(const std::string& path);
// The bus is quiet: queues empty, no walk, scrape or debounce pending.
bool WaitPipelineIdle(std::chrono::milliseconds timeout);

}  // namespace zelk::scantest
