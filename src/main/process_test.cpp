// The process object's stop: the exit sequence and the bounded waits.
#include "main/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "main/startup_fixture_test.h"
#include "support/tempdir.h"

namespace zelk::startup {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;

// A process of recording hooks whose exit is recorded instead of ending the
// test binary; `bound` is how long it waits for each thread.
struct ProcessFixture {
  TempDir root;
  fixture::Recorder r;
  std::atomic<int> exitStatus{-1};

  ProcessOptions Options(std::chrono::milliseconds bound, bool watchSignals) {
    ProcessOptions options;
    options.hooks = r.Hooks();
    options.joinBound = bound;
    options.exit = [this](int status) { exitStatus = status; };
    options.watchSignals = watchSignals;
    return options;
  }
  std::vector<std::string> StepsAfterRoute() {
    std::vector<std::string> steps = r.Steps();
    auto it = std::find(steps.begin(), steps.end(), "route");
    return {it == steps.end() ? steps.end() : it + 1, steps.end()};
  }
};

TEST(ProcessExit, StopsInOrderAndLogsEachStep) {
  ProcessFixture f;
  {
    Process process(f.Options(30s, false));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
    process.Exit("terminated");
    EXPECT_EQ(f.exitStatus, 0);
    EXPECT_TRUE(f.r.WaitIndexJobReturned());
  }
  // The destructor finds nothing left to stop.
  EXPECT_THAT(f.StepsAfterRoute(), ElementsAre("stopIndex", "flush", "closeAll", "storageClose", "mdnsClose"));
  const std::string log = ReadFile(f.root / "logs/zelk-media.log");
  std::size_t at = 0;
  for (const char* line :
       {"(terminated), Start to Exit!", "(terminated), Flush Pending Indexes!", "(terminated), Stop Search Engine!",
        "(terminated), Close Storage!", "(terminated), Close MDNS!", "(terminated), Eixt!"}) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
}

TEST(ProcessExit, DoesNotWaitPastTheBoundForAStuckIndexJob) {
  ProcessFixture f;
  f.r.jobIgnoresStop = true;  // as a job caught in a call with a long time-out
  {
    Process process(f.Options(50ms, false));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
    process.Exit("interrupt");
    EXPECT_EQ(f.exitStatus, 0);
    EXPECT_THAT(f.StepsAfterRoute(), ElementsAre("stopIndex", "flush", "closeAll", "storageClose", "mdnsClose"));
  }
  EXPECT_THAT(ReadFile(f.root / "logs/zelk-media.log"), HasSubstr("thread RunBuildIndex still running after 50 ms"));
  f.r.ReleaseIndexJob();
  EXPECT_TRUE(f.r.WaitIndexJobReturned());
}

TEST(ProcessStop, TheDestructorStopsAndJoinsWhatRunStartedWithoutAnExit) {
  ProcessFixture f;
  {
    Process process(f.Options(30s, true));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
  }
  // The index job was stopped and has returned; the signal watcher was woken
  // without running the exit.
  EXPECT_TRUE(f.r.WaitIndexJobReturned());
  EXPECT_THAT(f.StepsAfterRoute(), ElementsAre("stopIndex"));
  EXPECT_EQ(f.exitStatus, -1);
}

}  // namespace
}  // namespace zelk::startup
