#include "internal/service/scan_5_delay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  for (int i = 0; i < 100 && ready.Paths().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(ready.Paths(), std::vector<std::string>{path});
  std::lock_guard lock(ready.mu);
  EXPECT_GE(ready.at[0] - lastWrite, 50ms);
}

TEST(DelayTaskConcurrency, EventsOfABlueRayFolderCollapseIntoOne) {
  Ready ready;
  auto delay = DelayTask::BlueRay(Fast(), [&](model::FNotifyMsg m) { ready(std::move(m)); });
  for (int i = 0; i < 20; ++i) {
    delay->AddDelayTask(PathEvent("/lib/Film", model::fileevent::CreatedBdmvDirSlow));
    delay->AddDelayTask(PathEvent("/lib/Other", model::fileevent::CreatedBdmvDirSlow));
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(400ms);
  auto paths = ready.Paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/lib/Film", "/lib/Other"}));
}

TEST(DelayTask, AFileGoneBeforeItsWaitEndsIsStillPassedOn) {
  Ready ready;
  auto delay = DelayTask::SingleFile(Fast(), [&](model::FNotifyMsg m) { ready(std::move(m)); });
  delay->AddDelayTask(PathEvent("/nonexistent/x.mkv", model::fileevent::CreatedSlow));
  for (int i = 0; i < 100 && ready.Paths().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ready.Paths(), std::vector<std::string>{"/nonexistent/x.mkv"});
}

}  // namespace
}  // namespace zelk::service
