#include "infra/workerpool/owned_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace zelk::workerpool {
namespace {

using namespace std::chrono_literals;

// A body held until the test lets it go; it reports when it has returned.
struct HeldBody {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool returned = false;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void WaitOpen() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Returned() {
    std::lock_guard lock(mu);
    returned = true;
    cv.notify_all();
  }
  bool WaitReturned() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return returned; });
  }
};

TEST(OwnedThread, StopReachesTheBodyAndTheThreadIsJoined) {
  std::atomic<bool> sawStop{false};
  OwnedThread t("owned-stop", 30s, [&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    sawStop = stop.stop_requested();
  });
  EXPECT_TRUE(t.Running());
  EXPECT_TRUE(t.StopAndJoin());
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(t.Running());
  EXPECT_TRUE(t.StopAndJoin());  // a second call answers at once
}

TEST(OwnedThread, ABodyStuckPastTheBoundIsLetGo) {
  auto gate = std::make_shared<HeldBody>();
  {
    // Ignores its token, as a call with a long time-out of its own would.
    OwnedThread t("owned-stuck", 50ms, [gate](std::stop_token) {
      gate->WaitOpen();
      gate->Returned();
    });
    EXPECT_FALSE(t.StopAndJoin());
    EXPECT_FALSE(t.Running());
  }  // the destructor does not wait either
  gate->Open();
  EXPECT_TRUE(gate->WaitReturned());
}

TEST(OwnedThread, AFailingBodyEndsOnlyItsThread) {
  OwnedThread t("owned-throw", 30s, [](std::stop_token) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(t.StopAndJoin());
  OwnedThread idle;
  EXPECT_TRUE(idle.StopAndJoin());
}

}  // namespace
}  // namespace zelk::workerpool
