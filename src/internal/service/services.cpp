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

// The scrape of this package, handing its episodes to `seasons`, its plain
// videos to `videos`, its probes to `probes` and its stale-row deletes to
// `removers`.
ScrapHandlers WithOwnScrape(ScrapHandlers steps, autoscrap::SeasonRescrape* seasons, video::Builder* videos,
                            stream::Builder* probes, checker::Removers removers) {
  if (!steps.full) {
    enter::FullDeps deps{.seasons = seasons, .removers = std::move(removers)};
    deps.env.buildVideo = [videos](const mlog::Context& ctx, const model::MediaDBConfig& config,
                                   const std::string& path, const std::string& formerItem) {
      return videos->BuildByPath(ctx, config, path, formerItem);
    };
    deps.env.submitProbe = [probes](const stream::QueryTaskReq& req) { SubmitProbe(probes, req); };
    steps.full = [deps = std::move(deps)](const std::string& path, bool specify, const model::MediaDBConfig& config) {
      return enter::Full(path, specify, config, deps);
    };
  }
  return steps;
}

}  // namespace

Services::Services(ServicesOptions options, ServicesDeps deps)
    : scan_(std::move(options.hooks)),
      fileEvents_(options.bus.fileQueueCapacity),
      mediaJobs_(std::move(deps.mediaJobs)) {
  persons_ = std::make_unique<person::Builder>(std::move(options.persons));
  videos_ = std::make_unique<video::Builder>(video::Builder::Options{.persons = persons_.get()});
  probes_ = std::make_unique<stream::Builder>(stream::Do, stream::Builder::Options{});
  options.seasons.rescrape = std::move(deps.rescrape);
  seasons_ = std::make_unique<autoscrap::SeasonRescrape>(std::move(options.seasons));
  bus_ = std::make_unique<ScrapBus>(
      std::move(options.bus),
      ScrapBusDeps{.map = &libraries_,
                   .fileQueue = &fileEvents_,
                   .locks = nullptr,
                   .isWebDav = nullptr,
                   .handlers = [steps = WithOwnScrape(std::move(deps.scrape), seasons_.get(), videos_.get(),
                                                      probes_.get(), std::move(deps.removers))] { return steps; }});
  monitor_ = std::make_unique<fmonitor::MonitorControl>(
      FolderMonitorOptions(options.watchLimit, std::move(deps.monitor), libraries_, fileEvents_));
}

Services::~Services() {
  // The monitor and the bus go as the members' order has them (the monitor
  // first); then whoever still waits to send (a handler past the binding's
  // end) is woken and refused, before the queue goes.
  monitor_.reset();
  bus_.reset();
  fileEvents_.Close();
}

ServicesBinding::ServicesBinding(Services& services)
    : scan_(common::BindScanState(services.Scan())),
      libraries_(BindMediaMap(services.Libraries())),
      fileEvents_(BindFileEvents(services.Events())),
      binding_(liveServices, services),
      mediaJobs_(model::BindMediaJobs(services.Jobs())),
      persons_(person::Bind(services.Persons())),
      videos_(video::Bind(services.Videos())),
      probes_(stream::Bind(services.Probes())) {}

fmonitor::MonitorControl* FolderMonitor() {
  Services* services = liveServices.Get();
  return services != nullptr ? &services->Monitor() : nullptr;
}

ScrapBus* ProcessBus() {
  Services* services = liveServices.Get();
  return services != nullptr ? &services->Bus() : nullptr;
}

}  // namespace zelk::service
