// The bus that the folder monitor, the folder walk and the handlers feed
// with file events; the router of the scan service drains it.
#pragma once

#include <cstddef>
#include <stop_token>

#include "infra/syncx/bound.h"
#include "infra/syncx/bounded_queue.h"
#include "internal/service/model/fnotify.h"

namespace zelk::service {

inline constexpr std::size_t kFileEventQueueCapacity = 1500;

// The file event queue; the service layer (services.h) owns the process's.
// A sender waits while it is full.
using FileEvents = syncx::BoundedQueue<model::FNotifyMsg>;

// For callers outside the scan (the handlers): puts the event on the queue
// its owner bound, waiting while it is full. False (logged) while none is
// bound, when `stop` was requested or once the queue is closed.
bool SendFileEvent(model::FNotifyMsg msg, std::stop_token stop = {});

// Makes `queue` the one SendFileEvent reaches for the binding's lifetime;
// the owner keeps the binding beside the queue and drops it first. Nests
// (syncx::Bound).
using FileEventsBinding = syncx::Bound<FileEvents>::Binding;
[[nodiscard]] FileEventsBinding BindFileEvents(FileEvents& queue);

}  // namespace zelk::service
