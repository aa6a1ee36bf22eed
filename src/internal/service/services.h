// The service layer's process objects, owned by one object: built in
// start-up order from the options and collaborators handed in, stopped in
// reverse by the destructor.
//
// Built so far, in this order: the season rescrape of the scrape
// (scan_7_scrape), the scrape bus (scan_6_bus) with the steps it calls, and
// the folder monitor's switch (scan_2_monitor) with its follow-ups, which
// feeds the queue the bus drains. The package-level
// functions that the rest of the server calls on them (SendScanEvent,
// ResetFile, WaitScrapIdle in scan_6_bus_process.h; UpdateScrap and
// FolderMonitor in scan_2_monitor.h) forward to the Services its owner bound
// (ServicesBinding); only one may be bound at once. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "infra/syncx/bound.h"
#include "internal/service/checker/checker.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/scan_6_bus_handlers.h"
#include "internal/service/scan_7_scrape.h"

namespace zelk::service {

class ScrapBus;

struct ServicesOptions {
  // The scrape bus's capacities and timings; scrapConcurrency is the
  // configured `item_scrap_concurrent`.
  ScrapBusOptions bus{};
  // The season rescrape's timings (its rescrape comes with the deps).
  autoscrap::SeasonRescrape::Options seasons{};
  // The folder monitor's limit of watched folders (not positive: its default).
  std::int64_t watchLimit = 0;
};

struct ServicesDeps {
  // What the scrape bus calls: removals and moves, and the scrape of one
  // file (empty: this package's, enter::Full with the season rescrape below
  // and the removers).
  ScrapHandlers scrape{};
  // How this package's scrape deletes stale rows before it scrapes a file
  // (empty: refused, and such a path is skipped).
  checker::Removers removers{};
  // Creates a rescrape task and waits for it: the season rescrape's.
  autoscrap::RescrapeFn rescrape{};
  // What the folder monitor asks for: rescans and reconciles.
  MonitorFollowUps monitor{};
};

class Services {
 public:
  explicit Services(ServicesOptions options, ServicesDeps deps);
  // Stops in reverse order of construction; the bus joins its threads.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  ScrapBus& Bus() { return *bus_; }
  fmonitor::MonitorControl& Monitor() { return *monitor_; }

 private:
  // In start-up order; destroyed in reverse.
  std::unique_ptr<autoscrap::SeasonRescrape> seasons_;
  std::unique_ptr<ScrapBus> bus_;
  std::unique_ptr<fmonitor::MonitorControl> monitor_;
};

// Makes `services` the one the package-level forwards reach, for the
// binding's lifetime: the owner of the Services holds one beside it and
// drops it before the Services, so that the forwards never reach a Services
// that is being stopped (they answer as if none were built). Bindings nest
// (syncx::Bound): one made while another lives is reached until it ends.
class ServicesBinding {
 public:
  explicit ServicesBinding(Services& services);

 private:
  syncx::Bound<Services>::Binding binding_;
};

}  // namespace zelk::service
