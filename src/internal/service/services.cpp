#include "internal/service/services.h"

#include <atomic>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/service/scan_6_bus.h"
#include "internal/service/scan_6_bus_process.h"

namespace zelk::service {
namespace {

// The Services the package-level forwards reach; not an owner.
std::atomic<Services*> liveServices{nullptr};

}  // namespace

Services::Services(ServicesOptions options, ServicesDeps deps)
    : bus_(std::make_unique<ScrapBus>(std::move(options.bus),
                                      ScrapBusDeps{.map = nullptr,
                                                   .locks = nullptr,
                                                   .isWebDav = nullptr,
                                                   .handlers = [steps = std::move(deps.scrape)] { return steps; }})),
      monitor_(std::make_unique<fmonitor::MonitorControl>(
          FolderMonitorOptions(options.watchLimit, std::move(deps.monitor)))) {
  Services* none = nullptr;
  if (!liveServices.compare_exchange_strong(none, this)) {
    zlog::Error("a second service layer was built: the package-level calls keep reaching the first");
  }
}

Services::~Services() {
  // The forwards stop reaching the members before they go.
  Services* self = this;
  liveServices.compare_exchange_strong(self, nullptr);
}

fmonitor::MonitorControl* FolderMonitor() {
  Services* services = liveServices.load();
  return services != nullptr ? &services->Monitor() : nullptr;
}

ScrapBus* ProcessBus() {
  Services* services = liveServices.load();
  return services != nullptr ? &services->Bus() : nullptr;
}

}  // namespace zelk::service
