// Task and schedule administration over HTTP: the running list the apps
// poll, stopping a task, the need-check decision, the detail list and the
// nightly switch.
#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/service/task/global_scan.h"
#include "internal/service/task/task.h"
#include "internal/web/admin_fixture_test.h"

namespace zelk::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only a test that emplaces clockBinding_ runs on clock_; the others keep the real time. clock_
// starts at the present, so its times stay close to those of code that reads the system clock.
class TaskAdminTest : public AdminApiTest {
 protected:
  // A clock a test may bind for the code under test; bound until the server
  // has stopped.
  clock::FakeClock clock_{clock::System().Now()};
  // Declared after clock_, so it is destroyed first and does not outlast the clock it was made
  // from.
  std::optional<clock::ClockBinding> clockBinding_;
};

// Starts two scans that cannot finish, checks the order and content of the running list, then
// stops one of them. The stop must show in the HTTP answer at once, and stopping the same scan
// again must be an error.
TEST_F(TaskAdminTest, RunningListShowsScansUntilStopped) {
  EXPECT_EQ(Running(), json::array());
  // This has to come before the libraries are created, because creation starts their scans and the
  // test needs both still unfinished when it reads the list.
  Hold();
  // The start times are read from the test's clock, so the later scan
  // certainly starts later and is listed first.
  clockBinding_.emplace(clock::BindClock(clock_));
  // In order of creation: index 0 is "first", index 1 is "second". The list is expected newest
  // first, so running[0] is matched with libraries[1].
  std::vector<std::string> libraries;
  for (const char* name : {"first", "second"}) {
    MakeFile(root_ / name, "one.mkv");
    libraries.push_back(CreateLibrary(name, {(root_ / name).string()}));
    // Creation starts the scan in the background.
    server_->State().LibraryJobs().WaitIdle();
    // The clock moves only after the jobs are idle, so the scan just created has taken its start
    // time already. The first starts at T and the second at T+1 s; without the step both would
    // carry the same time and their order would be open.
    clock_.Advance(std::chrono::seconds(1));
  }
  json running = Running();
  ASSERT_EQ(running.size(), 2u) << running.dump();
  EXPECT_EQ(running[0]["ancestor"], libraries[1]);
  EXPECT_EQ(running[1]["ancestor"], libraries[0]);
  // The held scan has one file to handle and has done none of it.
  EXPECT_EQ(running[0]["finished_count"], 0);
  EXPECT_EQ(running[0]["cancellable"], true);

  // The cached list is not served after a stop.
  EXPECT_EQ(Admin("GET", "/v/api/v1/task/running")["data"].size(), 2u);
  // A stop names the library and the kind of task together. The read just before has filled the
  // cached list with both scans, so the next read proves that the stop displaced it.
  json r = Admin("POST", "/v/api/v1/task/stop", {{"guid", libraries[1]}, {"type", "TaskItemScrap"}});
  EXPECT_EQ(r, json({{"msg", ""}, {"code", 0}, {"data", nullptr}}));
  json after = Admin("GET", "/v/api/v1/task/running")["data"];
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_EQ(after[0]["ancestor"], libraries[0]);

  // The scan is gone by now, so a second stop finds nothing and answers -6, the same code as for a
  // task type that does not exist. Leaving the type out is a parameter error instead, -1.
  EXPECT_EQ(Admin("POST", "/v/api/v1/task/stop", {{"guid", libraries[1]}, {"type", "TaskItemScrap"}})["code"], -6);
  EXPECT_EQ(Admin("POST", "/v/api/v1/task/stop", {{"guid", libraries[1]}, {"type", "NoSuchTask"}})["code"], -6);
  EXPECT_EQ(Admin("POST", "/v/api/v1/task/stop", {{"guid", libraries[1]}})["code"], -1);
}

// A client polling right after it started a scan sees the scan, even when
// a listing just before was cached; and once the scan and its data check
// ended, the next scan starts although nobody read the list in between.
TEST_F(TaskAdminTest, AScanIsListedAtOnceAndAFinishedOneNeverBlocksTheNext) {
  MakeFile(root_ / "lib", "one.mkv");
  const std::string library = CreateLibrary("lib", {(root_ / "lib").string()});
  ASSERT_TRUE(ScanEnds(library));
  // Besides checking that the list is empty, this read puts an empty list in the cache just before
  // the first round starts its scan.
  EXPECT_EQ(Admin("GET", "/v/api/v1/task/running")["data"], json::array());
  // The second round is the one that shows a finished scan does not block the next: it starts
  // right after the first round's wait, which asks the task managers and not the list.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Held before the request, so the scan cannot end before the list is read.
    Hold();
    ASSERT_EQ(Admin("POST", "/v/api/v1/mdb/scan/" + library, json::object())["code"], 0);
    json listed = Admin("GET", "/v/api/v1/task/running")["data"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["ancestor"], library);
    ReleaseHeld();
    // The data check is listed before the scan is marked done.
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          // The order of the two questions matters. The data check is registered before the scan
          // is marked done, so once the scan is seen as over, a check that followed it is already
          // visible. Asked the other way round, a check starting between the two reads would be
          // missed.
          return !library_task::ScanTaskManager()->IsRunning(library) &&
                 !library_task::DataCheckManager()->IsRunning(library);
        },
        std::chrono::seconds(20)));
  }
}

// No library named "lib" is set up and no check is pending. Malformed parameters answer -1,
// well-formed requests for something that does not exist answer -6, and details of scans answer
// -4. Parameters come first: a detail list of scans without a page is -1, although with a page it
// is -4.
TEST_F(TaskAdminTest, RequestsAreCheckedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    json body;
    std::int64_t code;
  } cases[] = {
      {"remove type 3", "POST", "/v/api/v1/task/removeUseless", {{"mdb_guid", "lib"}, {"remove_type", 3}}, -1},
      {"remove type 0", "POST", "/v/api/v1/task/removeUseless", {{"mdb_guid", "lib"}, {"remove_type", 0}}, -1},
      {"no library", "POST", "/v/api/v1/task/removeUseless", {{"remove_type", 1}}, -1},
      {"dismiss without check", "POST", "/v/api/v1/task/removeUseless", {{"mdb_guid", "lib"}, {"remove_type", 2}}, -6},
      {"confirm without check", "POST", "/v/api/v1/task/removeUseless", {{"mdb_guid", "lib"}, {"remove_type", 1}}, -6},
      {"useless list without library", "GET", "/v/api/v1/task/uselessList", nullptr, -1},
      {"useless list without check", "GET", "/v/api/v1/task/uselessList?mdb_guid=lib", nullptr, -6},
      {"details of scans",
       "POST",
       "/v/api/v1/task/detailList",
       {{"guid", "lib"}, {"type", "TaskItemScrap"}, {"page", 1}, {"page_size", 10}},
       -4},
      {"details of an unknown type",
       "POST",
       "/v/api/v1/task/detailList",
       {{"guid", "lib"}, {"type", "NoSuchTask"}, {"page", 1}, {"page_size", 10}},
       -6},
      {"details without page", "POST", "/v/api/v1/task/detailList", {{"guid", "lib"}, {"type", "TaskItemScrap"}}, -1},
      {"switch 0", "POST", "/v/api/v1/task/schedule/set", {{"task_switch", "0"}}, -1},
      {"switch 12", "POST", "/v/api/v1/task/schedule/set", {{"task_switch", "12"}}, -1},
      {"switch empty", "POST", "/v/api/v1/task/schedule/set", {{"task_switch", ""}}, -1},
      {"switch as number", "POST", "/v/api/v1/task/schedule/set", {{"task_switch", 1}}, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Only the code is compared; the trace names the case that failed.
    EXPECT_EQ(Admin(k.method, k.path, k.body)["code"], k.code);
  }
}

TEST_F(TaskAdminTest, NightlySwitchRoundTrips) {
  // Lives for the whole test, since the entries read below are those of the nightly schedule it
  // binds.
  task::BoundNightly nightly;
  // A missing row answers "1".
  EXPECT_EQ(Admin("POST", "/v/api/v1/task/schedule/getSetting")["data"], json({{"task_switch", "1"}}));
  // The default row may be written after the answer has gone out, so the test waits for it before
  // it changes the switch.
  ASSERT_TRUE(testsupport::Eventually([] { return storage::GetSysMetadata(task::kGlobalTaskSwitchKey).has_value(); },
                                      std::chrono::seconds(5)));
  // "1" means on, with two nightly entries; "2" means off, with none.
  ASSERT_EQ(task::NightlyEntries().size(), 2u);
  EXPECT_EQ(Admin("POST", "/v/api/v1/task/schedule/set", {{"task_switch", "2"}})["data"], json({{"task_switch", "2"}}));
  EXPECT_TRUE(task::NightlyEntries().empty());
  EXPECT_EQ(Admin("POST", "/v/api/v1/task/schedule/getSetting")["data"], json({{"task_switch", "2"}}));
  // Setting the current value changes nothing.
  EXPECT_EQ(Admin("POST", "/v/api/v1/task/schedule/set", {{"task_switch", "2"}})["code"], 0);
  // The repeated "2" must not bring the entries back.
  EXPECT_TRUE(task::NightlyEntries().empty());
  EXPECT_EQ(Admin("POST", "/v/api/v1/task/schedule/set", {{"task_switch", "1"}})["code"], 0);
  // Switching on again restores both entries without a restart.
  EXPECT_EQ(task::NightlyEntries().size(), 2u);
}

TEST_F(TaskAdminTest, ScheduleListReportsTheLastGlobalScan) {
  // Declared before the global scan, so it is destroyed after it.
  subtitle_extra::BoundManager subtitleExtracts(&server_->Tasks());
  // Connects the global scan to the library scans: the first function makes one library's scan
  // task and hands it the wait group, the second stops the tasks that this wait group waits for.
  task::BoundGlobalScan global(
      {.createScanTask =
           [](const std::string& library, const std::vector<std::string>& folders, task_manager::WaitGroupPtr wg) {
             task_manager::MdbScopedTaskData data;
             data.ScrapDirList = folders;
             return library_task::CreateScanTask(library, std::move(data), std::move(wg));
           },
       .stopStarted =
           [](const task_manager::WaitGroupPtr& wg) { (void)library_task::ScanTaskManager()->StopTasksWaitedBy(wg); }},
      &server_->Tasks());
  for (const char* name : {"one", "two", "three"}) {
    MakeFile(root_ / name, "a.mkv");
    // Each library's own first scan has to end before the next step, so that the global scan does
    // not meet one still running.
    ASSERT_TRUE(ScanEnds(CreateLibrary(name, {(root_ / name).string()})));
  }
  ASSERT_EQ(Admin("POST", "/v/api/v1/mdb/scanall")["code"], 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return !global.Get().IsRunning(); }, std::chrono::seconds(20)));
  json list = Admin("GET", "/v/api/v1/task/schedule/list")["data"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "scrap-item");
  EXPECT_EQ(list[0]["type"], "TaskItemScrap");
  // Three libraries with one file each give 3, and the finished count must have reached the total
  // once the global scan is over.
  EXPECT_EQ(list[0]["total_count"], 3);
  EXPECT_EQ(list[0]["finished_count"], 3);
  EXPECT_GT(list[0]["last_run_end_time"].get<std::int64_t>(), 0);
  EXPECT_EQ(list[1]["name"], "extra-subtitle");
  EXPECT_EQ(list[1]["type"], "TaskSubtitleExtra");
}

}  // namespace
}  // namespace zelk::web
