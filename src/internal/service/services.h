// The service layer's process objects, owned by one object: built in
// start-up order from the options and collaborators handed in, stopped in
// reverse by the destructor.
//
// Built so far, in this order: the scan's state (the state the merges,
// removals, checks and builders below this layer share, common::ScanState,
// with the scan pairing's scans and replacements under way and the test
// hooks of ServicesOptions; the library map of scan_1_map and
// the file event queue of scan_4_queue), the builders
// (people, plain videos, the stream prober) with the poster-frame and
// subtitle services they hand work to, the season rescrape of the scrape
// (scan_7_scrape), the scrape bus (scan_6_bus) with the steps it calls, and
// the folder monitor's switch (scan_2_monitor) with its follow-ups, which
// feeds the queue the bus drains. The package-level functions that the rest
// of the server calls on them (SendScanEvent, ResetFile, WaitScrapIdle in
// scan_6_bus_process.h; UpdateScrap and FolderMonitor in scan_2_monitor.h;
// the map's readers and UpdateScrapItemMap in scan_1_map.h; SendFileEvent in
// scan_4_queue.h; common::CurrentScanState, person::Bound, video::Bound,
// stream::Bound, model::Thumbs and model::Subtitles) forward to the Services its owner bound
// (ServicesBinding); only one may be bound at once. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "infra/syncx/bound.h"
#include "internal/common/scan_state.h"
#include "internal/service/checker/checker.h"
#include "internal/service/model/media_jobs.h"
#include "internal/service/person/person.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/scan_6_bus_handlers.h"
#include "internal/service/scan_7_scrape.h"
#include "internal/service/stream/stream.h"
#include "internal/service/video/video.h"

namespace zelk::service {

class ScrapBus;

struct ServicesOptions {
  // The scrape bus's capacities (fileQueueCapacity: the file event queue's)
  // and timings; scrapConcurrency is the configured `item_scrap_concurrent`.
  ScrapBusOptions bus{};
  // The season rescrape's timings (its rescrape comes with the deps).
  autoscrap::SeasonRescrape::Options seasons{};
  // The folder monitor's limit of watched folders (not positive: its default).
  std::int64_t watchLimit = 0;
  // The person builder's (its index sends: the process's index queue).
  person::Builder::Options persons{};
  // Where a test interleaves the scan's steps (common::ScanHooks); empty in
  // production.
  common::ScanHooks hooks{};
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
  // Poster frames and remote subtitles the builders ask for (null: the
  // stand-by, which only logs).
  model::MediaJobs mediaJobs{};
};

class Services {
 public:
  explicit Services(ServicesOptions options, ServicesDeps deps);
  // Stops in reverse order of construction; the bus joins its threads. A
  // sender still waiting on the file event queue then is refused.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  common::ScanState& Scan() { return scan_; }
  MediaMap& Libraries() { return libraries_; }
  FileEvents& Events() { return fileEvents_; }
  ScrapBus& Bus() { return *bus_; }
  fmonitor::MonitorControl& Monitor() { return *monitor_; }
  person::Builder& Persons() { return *persons_; }
  video::Builder& Videos() { return *videos_; }
  stream::Builder& Probes() { return *probes_; }
  model::MediaJobs& Jobs() { return mediaJobs_; }

 private:
  // In start-up order; destroyed in reverse. The scan's state first: the
  // monitor and the bus read the map and wait on the queue till they end.
  common::ScanState scan_;
  MediaMap libraries_;
  FileEvents fileEvents_;
  model::MediaJobs mediaJobs_;
  std::unique_ptr<person::Builder> persons_;
  std::unique_ptr<video::Builder> videos_;
  // Its stop waits for the probes under way (one may take 25 s): the owner
  // stops the layer within a bound.
  std::unique_ptr<stream::Builder> probes_;
  std::unique_ptr<autoscrap::SeasonRescrape> seasons_;
  std::unique_ptr<ScrapBus> bus_;
  std::unique_ptr<fmonitor::MonitorControl> monitor_;
};

// Makes `services` the one the package-level forwards reach, for the
// binding's lifetime: the owner of the Services holds one beside it and
// drops it before the Services, so that the forwards never reach a Services
// that is being stopped (they answer as if none were built). Bindings nest
// (syncx::Bound): one made while another lives is reached until it ends.
// Binds the scan state, the library map, the file event queue, the builders
// and media jobs for their packages' forwards too.
class ServicesBinding {
 public:
  explicit ServicesBinding(Services& services);

 private:
  // Started in this order, ended in reverse.
  common::ScanStateBinding scan_;
  MediaMapBinding libraries_;
  FileEventsBinding fileEvents_;
  syncx::Bound<Services>::Binding binding_;
  model::MediaJobsBinding mediaJobs_;
  person::Binding persons_;
  video::Binding videos_;
  stream::Binding probes_;
};

}  // namespace zelk::service
