#include "internal/service/scan_4_queue.h"

#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::service {
namespace {

// The queue SendFileEvent reaches; set and cleared by a binding, never an
// owner.
syncx::Bound<FileEvents> boundFileEvents;

}  // namespace

bool SendFileEvent(model::FNotifyMsg msg, std::stop_token stop) {
  FileEvents* queue = boundFileEvents.Get();
  if (queue == nullptr) {
    zlog::Error("file event {} dropped: the scan service is not started", msg.Path);
    return false;
  }
  return queue->Push(std::move(msg), std::move(stop));
}

FileEventsBinding BindFileEvents(FileEvents& queue) {
  return FileEventsBinding(boundFileEvents, queue);
}

}  // namespace zelk::service
