#include "internal/service/scan_5_delay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/clock/clock.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::service {
namespace {

using namespace std::chrono_literals;

DelayTaskTimings Fast() {
  return {100ms, 20ms, 100ms, 20ms};
}

struct Ready {
  void operator()(model::FNotifyMsg msg) {
    std::lock_guard lock(mu);
    paths.push_back(msg.Path);
    at.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    return paths;
  }
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::chrono::steady_clock::time_point> at;
};

model::FNotifyMsg PathEvent(const std::string& path, const model::FileEventType& kind) {
  model::FNotifyMsg m;
  m.Path = path;
  m.Event = kind;
  return m;
}

TEST(DelayTaskConcurrency, AGrowingFileIsPassedOnOnceItStoodStill) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "growing.mkv";
  Ready ready;
  auto delay = DelayTask::SingleFile(Fast(), [&](model::FNotifyMsg m) { ready(std::move(m)); });
  std::ofstream out(path);
  delay->AddDelayTask(PathEvent(path, model::fileevent::CreatedSlow));
  // Written on for three waits without new events: the modification time
  // keeps moving, so each expiry arms the wait again.
  const auto stopAt = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < stopAt) {
    out << std::string(1000, 'x') << std::flush;
    std::this_thread::sleep_for(10ms);
  }
  out.close();
  const auto lastWrite = std::chrono::steady_clock::now();
  EXPECT_TRUE(ready.Paths().empty());
  ASSERT_TRUE(testsupport::Eventually([&] { return delay->Pending() == 0; }));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(ready.Paths(), std::vector<std::string>{path});
  std::lock_guard lock(ready.mu);
  EXPECT_GE(ready.at[0] - lastWrite, 50ms);
}

// The waits run on a clock the test moves, so whether an event falls inside
// the wait of the one before is settled by construction, however slowly the
// sweeper runs: events inside the wait collapse into one, events each after
// the wait ran out are passed on one by one.
TEST(DelayTaskConcurrency, EventsOfABlueRayFolderCollapseIntoOne) {
  struct Case {
    const char* name;
    int events;
    std::chrono::milliseconds apart;  // on the test's clock; the wait is 100 ms
    std::size_t passedOnPerFolder;
  };
  const Case cases[] = {
      {"each inside the wait of the one before", 20, 90ms, 1},
      {"each after the wait ran out", 3, 110ms, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::FakeClock fake;
    DelayTaskTimings timings = Fast();
    timings.clock = &fake;
    Ready ready;
    auto delay = DelayTask::BlueRay(timings, [&](model::FNotifyMsg m) { ready(std::move(m)); });
    for (int i = 0; i < c.events; ++i) {
      if (i > 0) fake.Advance(c.apart);
      delay->AddDelayTask(PathEvent("/lib/Film", model::fileevent::CreatedBdmvDirSlow));
      delay->AddDelayTask(PathEvent("/lib/Other", model::fileevent::CreatedBdmvDirSlow));
    }
    fake.Advance(timings.blueRayWait);
    ASSERT_TRUE(testsupport::Eventually([&] { return delay->Pending() == 0; }));
    auto paths = ready.Paths();
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected(c.passedOnPerFolder, "/lib/Film");
    expected.insert(expected.end(), c.passedOnPerFolder, "/lib/Other");
    EXPECT_EQ(paths, expected);
  }
}

TEST(DelayTask, AFileGoneBeforeItsWaitEndsIsStillPassedOn) {
  Ready ready;
  auto delay = DelayTask::SingleFile(Fast(), [&](model::FNotifyMsg m) { ready(std::move(m)); });
  delay->AddDelayTask(PathEvent("/nonexistent/x.mkv", model::fileevent::CreatedSlow));
  ASSERT_TRUE(testsupport::Eventually([&] { return delay->Pending() == 0; }));
  EXPECT_EQ(ready.Paths(), std::vector<std::string>{"/nonexistent/x.mkv"});
}

}  // namespace
}  // namespace zelk::service
