/*
 * Scrape options are discarded, and the idle wait returns false at once.
 */
#include "internal/service/scrap_handlers.h"

namespace zelk::service {

void SetScrapBusOptions(ScrapBusOptions) {}

bool WaitScrapIdle(std::chrono::milliseconds) {
  return false;
}

}  // namespace zelk::service
