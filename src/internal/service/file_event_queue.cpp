/*
 * Holds one shared, bounded queue of file notifications, created on first use.
 */
#include "internal/service/file_event_queue.h"

namespace zelk::service {

syncx::BoundedQueue<model::FNotifyMsg>& FileEventQueue() {
  static syncx::BoundedQueue<model::FNotifyMsg> queue(kFileEventQueueCapacity);
  return queue;
}

}  // namespace zelk::service
