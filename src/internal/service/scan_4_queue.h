// The bus that the folder monitor, the folder walk and the handlers feed
// with file events; the router of the scan service drains it.
#pragma once

#include <cstddef>

#include "infra/syncx/bounded_queue.h"
#include "internal/service/model/fnotify.h"

namespace zelk::service {

inline constexpr std::size_t kFileEventQueueCapacity = 1500;

// The process-wide queue. A sender waits while it is full.
syncx::BoundedQueue<model::FNotifyMsg>& FileEventQueue();

}  // namespace zelk::service
