/*
 * Keeps one process-wide set of scrape steps behind a mutex: installing merges into it, resetting
 * empties it, and readers take a copy they can call without holding the lock.
 */
#include "internal/service/scan_6_bus_handlers.h"

#include <mutex>
#include <utility>

namespace zelk::service {
namespace {

std::mutex handlersMu;
ScrapHandlers& Handlers() {
  static ScrapHandlers handlers;  // guarded by handlersMu
  return handlers;
}

template <typename Fn>
void Keep(Fn& installed, Fn& given) {
  // An empty step leaves the installed one alone, so separate calls can each add their own.
  if (given) installed = std::move(given);
}

}  // namespace

void InstallScrapHandlers(ScrapHandlers handlers) {
  std::lock_guard lock(handlersMu);
  ScrapHandlers& h = Handlers();
  Keep(h.full, handlers.full);
  Keep(h.delFile, handlers.delFile);
  Keep(h.delDir, handlers.delDir);
  Keep(h.changeDir, handlers.changeDir);
  Keep(h.changeFileDir, handlers.changeFileDir);
}

void ResetScrapHandlers() {
  std::lock_guard lock(handlersMu);
  Handlers() = ScrapHandlers{};
}

ScrapHandlers InstalledScrapHandlers() {
  std::lock_guard lock(handlersMu);
  return Handlers();
}

}  // namespace zelk::service
