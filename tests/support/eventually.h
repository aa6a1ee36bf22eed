// Waiting in tests for what another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>

namespace zelk::testsupport {

// Asks `condition` every few milliseconds until it holds or `limit` has
// passed, and once more at the end; answers whether it held. The default
// limit is generous on purpose: a loaded machine must not fail a test, and a
// test that passes never waits long.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zelk::testsupport
