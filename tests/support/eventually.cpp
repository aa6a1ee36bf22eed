/*
 * Polls on the calling thread against a steady-clock deadline, which wall-clock changes cannot
 * move.
 */
#include "support/eventually.h"

#include <thread>

namespace zelk::testsupport {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // With a zero limit the loop body never runs, so this is the only check.
  return condition();
}

}  // namespace zelk::testsupport
