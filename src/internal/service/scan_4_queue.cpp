#include "internal/service/scan_4_queue.h"

namespace zelk::service {

syncx::BoundedQueue<model::FNotifyMsg>& FileEventQueue() {
  // Never destroyed: the router and the folder monitor wait on it for the
  // life of the process, and a queue destroyed under a waiting thread would
  // hang or crash the exit.
  static auto* queue = new syncx::BoundedQueue<model::FNotifyMsg>(kFileEventQueueCapacity);
  return *queue;
}

}  // namespace zelk::service
