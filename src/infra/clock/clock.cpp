#include "infra/clock/clock.h"

namespace zelk::clock {
namespace {
const SystemClock kSystem;
std::atomic<const Clock*> installed{&kSystem};
}  // namespace

const Clock& Default() { return *installed.load(std::memory_order_acquire); }
void Install(const Clock* clock) { installed.store(clock ? clock : &kSystem, std::memory_order_release); }

}  // namespace zelk::clock
