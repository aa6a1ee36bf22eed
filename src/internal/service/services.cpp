#include "internal/service/services.h"

#include <atomic>
#include <utility>

#include "infra/memtrim/memtrim.h"
#include "infra/zlog/zlog.h"
#include "internal/service/scan_6_bus.h"
#include "internal/service/scan_6_bus_process.h"

namespace zelk::service {
namespace {

// The Services the package-level forwards reach; not an owner.
std::atomic<Services*> liveServices{nullptr};

// The scrape of this package, handing its episodes to `seasons`.
ScrapHandlers WithOwnScrape(ScrapHandlers steps, autoscrap::SeasonRescrape* seasons) {
  if (!steps.full) {
    steps.full = [seasons](const std::string& path, bool specify, const model::MediaDBConfig& config) {
      enter::Full(path, specify, config, seasons);
    };
  }
  return steps;
}

}  // namespace

Services::Services(ServicesOptions options, ServicesDeps deps) {
  // A scan spreads short-lived buffers over sixty threads' arenas; with the
  // allocator's thresholds left to float, one large block freed anywhere let
  // every arena keep its free top, which grew the scan's peak well past
  // what it used.
  memtrim::FixThresholds();
  options.seasons.rescrape = std::move(deps.rescrape);
  seasons_ = std::make_unique<autoscrap::SeasonRescrape>(std::move(options.seasons));
  bus_ = std::make_unique<ScrapBus>(
      std::move(options.bus),
      ScrapBusDeps{.map = nullptr,
                   .locks = nullptr,
                   .isWebDav = nullptr,
                   .handlers = [steps = WithOwnScrape(std::move(deps.scrape), seasons_.get())] { return steps; }});
  monitor_ =
      std::make_unique<fmonitor::MonitorControl>(FolderMonitorOptions(options.watchLimit, std::move(deps.monitor)));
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
