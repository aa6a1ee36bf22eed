/*
 * Holds the process-wide binding of the scan state and the fenced counter of image removals.
 */
#include "internal/common/scan_state.h"

namespace zelk::common {
namespace {

syncx::Bound<ScanState> boundState;

}  // namespace

void ScanState::CountImageRemoval() {
  imageRemovals_.fetch_add(1);
  // Keeps the removal's later look for items from moving ahead of its count.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::uint64_t ScanState::ImageRemovals() const {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return imageRemovals_.load();
}

ScanStateBinding BindScanState(ScanState& state) {
  return {boundState, state};
}

ScanState* CurrentScanState() {
  return boundState.Get();
}

}  // namespace zelk::common
