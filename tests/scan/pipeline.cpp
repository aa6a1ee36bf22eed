#include "scan/pipeline.h"

#include <utility>

#include "internal/service/file_event_queue.h"
#include "internal/service/scrap.h"
#include "internal/service/scrap_handlers.h"
#include "main/hooks.h"

namespace zelk::scantest {

void StartPipeline() {
  service::SetScrapBusOptions({});
  auto hooks = startup::DefaultHooks();
  if (auto r = hooks.scanServiceInit(); !r) throw std::runtime_error(r.error().Text());
}

void UpdateLibraryMap() { service::UpdateScrapItemMap(); }

void SendEvent(model::FNotifyMsg msg) { service::FileEventQueue().Push(std::move(msg)); }

bool IsBlackListed(const std::string& path) { return service::IsDirBlackList(path); }

bool WaitPipelineIdle(std::chrono::milliseconds timeout) { return service::WaitScrapIdle(timeout); }

}  // namespace zelk::scantest
