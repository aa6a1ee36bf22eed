#include "internal/service/scan_5_delay.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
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
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    return paths;
  }
  std::mutex mu;
  std::vector<std::string> paths;
};

// Sets the modification time of `path` to `sinceEpoch`.
void SetModTime(const std::string& path, std::chrono::seconds sinceEpoch) {
  const timespec at{.tv_sec = sinceEpoch.count(), .tv_nsec = 0};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

model::FNotifyMsg PathEvent(const std::string& path, const model::FileEventType& kind) {
  model::FNotifyMsg m;
  m.Path = path;
  m.Event = kind;
  return m;
}

// The modification time is set by hand and the waits run on the test's
// clock, swept by the test: whether the file was written on during a wait is
// settled by construction, however slowly the machine runs.
TEST(DelayTaskConcurrency, AGrowingFileIsPassedOnOnceItStoodStill) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "growing.mkv";
  std::ofstream(path) << "x";
  clock::FakeClock fake;
  DelayTaskTimings timings = Fast();
  timings.clock = &fake;
  timings.singleFileSweep = 0ms;
  Ready ready;
  auto delay = DelayTask::SingleFile(timings, [&](model::FNotifyMsg m) { ready(std::move(m)); });
  SetModTime(path, 1000s);
  delay->AddDelayTask(PathEvent(path, model::fileevent::CreatedSlow));
  // Written on during three waits without new events: each expiry finds the
  // modification time moved and arms the wait again.
  for (int wait = 1; wait <= 3; ++wait) {
    SCOPED_TRACE(wait);
    SetModTime(path, 1000s + std::chrono::seconds(wait));
    fake.Advance(timings.singleFileWait);
    delay->Sweep();
    EXPECT_TRUE(ready.Paths().empty());
    EXPECT_EQ(delay->Pending(), 1u);
  }
  // Standing still, it is passed on once a whole wait after the last write
  // was seen, not before.
  fake.Advance(timings.singleFileWait - 1ms);
  delay->Sweep();
  EXPECT_TRUE(ready.Paths().empty());
  fake.Advance(1ms);
  delay->Sweep();
  EXPECT_EQ(ready.Paths(), std::vector<std::string>{path});
  EXPECT_EQ(delay->Pending(), 0u);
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
