#include "scan/pipeline.h"

#include <stdexcept>
#include <utility>

#include "internal/service/file_event_queue.h"
#include "internal/service/scrap_handlers.h"
#include "main/hooks.h"

namespace zelk::scantest {

void StartPipeline() {
  service::SetScrapBusOptions({});
  auto hooks = startup::DefaultHooks();
  if (auto r = hooks.scanServiceInit(); !r) throw std::runtime_error(r.error().Text());
}

// TODO(e2e): the library map rebuild and the black list arrive with the bus.
void UpdateLibraryMap() {}

void SendFileEvent(model::FNotifyMsg msg) {
  service::FileEventQueue().Push(std::move(msg));
}

void SendScanEvent(model::FNotifyMsg msg) {
  service::FileEventQueue().Push(std::move(msg));
}

bool IsBlackListed(const std::string& path) {
  return path.find("#recycle") != std::string::npos;
}

bool WaitPipelineIdle(std::chrono::milliseconds timeout) {
  return service::WaitScrapIdle(timeout);
}

}  // namespace zelk::scantest
