/*
 * Holds the process clock: Default() answers the clock bound through BindClock, or the system
 * clock while none is bound.
 */
#include "infra/clock/clock.h"

#include "infra/clock/binding.h"

namespace zelk::clock {
namespace {
const SystemClock kSystem;
syncx::Bound<const Clock> boundClock;
}  // namespace

const Clock& System() {
  return kSystem;
}

const Clock& Default() {
  const Clock* bound = boundClock.Get();
  return bound != nullptr ? *bound : kSystem;
}

ClockBinding BindClock(const Clock& clock) {
  return ClockBinding(boundClock, clock);
}

}  // namespace zelk::clock
