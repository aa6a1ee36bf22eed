// The service layer's process objects, owned by one object: built in
// start-up order from the options and collaborators handed in, stopped in
// reverse by the destructor.
//
// Built so far: the scrape bus (scan_6_bus), with the steps it calls. The
// package-level functions that the rest of the server calls on the process's
// bus (SendScanEvent, ResetFile, WaitScrapIdle in scan_6_bus_process.h)
// forward to the Services alive at the time; only one may be alive at once.
// Thread-safe.
#pragma once

#include <memory>

#include "internal/service/scan_6_bus_handlers.h"

namespace zelk::service {

class ScrapBus;

struct ServicesOptions {
  // The scrape bus's capacities and timings; scrapConcurrency is the
  // configured `item_scrap_concurrent`.
  ScrapBusOptions bus{};
};

struct ServicesDeps {
  // What the scrape bus calls: the scrape of one file, removals and moves.
  ScrapHandlers scrape{};
};

class Services {
 public:
  explicit Services(ServicesOptions options, ServicesDeps deps);
  // Stops in reverse order of construction; the bus joins its threads.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  ScrapBus& Bus() { return *bus_; }

 private:
  std::unique_ptr<ScrapBus> bus_;
};

}  // namespace zelk::service
