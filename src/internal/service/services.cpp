#include "internal/service/services.h"

#include <utility>

#include "infra/syncx/bound.h"
#include "internal/service/scan_6_bus.h"
#include "internal/service/scan_6_bus_process.h"

namespace zelk::service {
namespace {

// The Services the package-level forwards reach; set and cleared by a
// ServicesBinding, never an owner.
syncx::Bound<Services> liveServices;

// The scrape of this package, handing its episodes to `seasons` and its
// stale-row deletes to `removers`.
ScrapHandlers WithOwnScrape(ScrapHandlers steps, autoscrap::SeasonRescrape* seasons, checker::Removers removers) {
  if (!steps.full) {
    steps.full = [deps = enter::FullDeps{.seasons = seasons, .removers = std::move(removers)}](
                     const std::string& path, bool specify, const model::MediaDBConfig& config) {
      enter::Full(path, specify, config, deps);
    };
  }
  return steps;
}

}  // namespace

Services::Services(ServicesOptions options, ServicesDeps deps) {
  options.seasons.rescrape = std::move(deps.rescrape);
  seasons_ = std::make_unique<autoscrap::SeasonRescrape>(std::move(options.seasons));
  bus_ = std::make_unique<ScrapBus>(
      std::move(options.bus),
      ScrapBusDeps{.map = nullptr,
                   .locks = nullptr,
                   .isWebDav = nullptr,
                   .handlers = [steps = WithOwnScrape(std::move(deps.scrape), seasons_.get(),
                                                      std::move(deps.removers))] { return steps; }});
  monitor_ =
      std::make_unique<fmonitor::MonitorControl>(FolderMonitorOptions(options.watchLimit, std::move(deps.monitor)));
}

Services::~Services() = default;

ServicesBinding::ServicesBinding(Services& services) : binding_(liveServices, services) {}

fmonitor::MonitorControl* FolderMonitor() {
  Services* services = liveServices.Get();
  return services != nullptr ? &services->Monitor() : nullptr;
}

ScrapBus* ProcessBus() {
  Services* services = liveServices.Get();
  return services != nullptr ? &services->Bus() : nullptr;
}

}  // namespace zelk::service
