// What the scrape bus calls and what it can be tuned with.
//
// The bus routes and debounces file events; the work for one event lives in
// other packages (the scrape of one file, removals and moves), whose steps the
// bus is built with. A step left empty is logged and skipped, so the bus runs
// whatever has been built.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/service/model/item_scrap.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/scan_5_delay.h"

namespace zelk::service {

struct ScrapHandlers {
  // Scrapes one file (or Blu-ray folder) for one library; `specify` makes it
  // a plain video without identification. Runs under the path's scrape lock.
  // Answers the guid of the media row it stored new, none when it stored
  // none (skipped, the file known already, or a failure).
  std::function<std::optional<std::string>(const std::string& path, bool specify, const model::MediaDBConfig& config)>
      full;
  // A file or folder that disappeared: every row at or below the path goes.
  std::function<void(const std::string& path)> delFile;
  std::function<void(const std::string& path)> delDir;
  // The media row `mediaGuid` that a scrape of `path` stored new, for a
  // file gone by the scrape's end: it goes while it still stands at `path`.
  std::function<void(const std::string& path, const std::string& mediaGuid)> delStored;
  // A folder or file moved from `from` to `to`.
  std::function<void(const std::string& from, const std::string& to)> changeDir;
  std::function<void(const std::string& from, const std::string& to)> changeFileDir;
};

inline constexpr std::size_t kScanEventQueueCapacity = 2000;
inline constexpr std::size_t kWebDavEventQueueCapacity = 100;
inline constexpr std::int64_t kDefaultScrapConcurrency = 13;  // when the setting is not positive

struct ScrapBusOptions {
  // The file event queue's, where the bus makes its own (the service layer
  // makes the process's with it).
  std::size_t fileQueueCapacity = kFileEventQueueCapacity;
  std::size_t scanQueueCapacity = kScanEventQueueCapacity;
  std::size_t webdavQueueCapacity = kWebDavEventQueueCapacity;
  // Scrapes at once; 0 or less: kDefaultScrapConcurrency. The process's bus
  // takes the configured `item_scrap_concurrent`.
  std::int64_t scrapConcurrency = 15;
  // Folder walks at once; they run beside the scrape workers, never on them.
  std::size_t walkConcurrency = 4;
  // How long a move or removal waits for its turn, and a move for the
  // scrapes in flight at its old and its new path; each goes on after that
  // (logged).
  std::chrono::milliseconds changeWait = std::chrono::minutes(2);
  DelayTaskTimings delays{};
};

// Waits until the process-wide bus is quiet: every queue empty, no event being
// dispatched or walked, no scrape running and nothing waiting in the
// debouncers. False when that did not happen within `timeout` (or the bus was
// never started).
bool WaitScrapIdle(std::chrono::milliseconds timeout);

}  // namespace zelk::service
