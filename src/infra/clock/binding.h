// Pointing the process clock at another clock for a while.
//
// Objects that read time take a clock through their options (the system
// clock by default). Free functions deep down read clock::Now() through
// Default(), which answers the clock bound now, else the system clock: a test
// that drives such code binds a FakeClock to move time without sleeping.
#pragma once

#include "infra/clock/clock.h"
#include "infra/syncx/bound.h"

namespace zelk::clock {

// The system clock.
const Clock& System();

// Has Default() answer `clock` for the binding's lifetime (nested bindings
// end in reverse order). The caller keeps the clock alive meanwhile.
using ClockBinding = syncx::Bound<const Clock>::Binding;
ClockBinding BindClock(const Clock& clock);

}  // namespace zelk::clock
