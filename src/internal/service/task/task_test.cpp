#include "internal/service/task/task.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock/binding.h"
#include "internal/model/tasktype/tasktype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/setting/setting.h"
#include "internal/service/task/global_scan.h"
#include "internal/service/task_manager/mdb_scoped.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/download_task.h"
#include "internal/storage/server_row.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage::testing::CatalogueRows;
using testsupport::Eventually;

clock::TimePoint Utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return clock::TimePoint(std::chrono::sys_days{std::chrono::year{y} / mo / d}) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// A library database in a temporary root, with the libraries a test adds.
class TaskTest : public ::testing::Test, public CatalogueRows {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override { OpenCatalogue(root_.Path()); }
  void TearDown() override {
    nightly_.reset();
    clockBinding_.reset();
    CloseCatalogue();
  }
  void AddLibrary(const std::string& guid, const std::string& folders) {
    Exec("INSERT INTO item (guid, type, title, path) VALUES (?, 'MediaDB', ?, ?)",
         {db::Value(guid), db::Value(guid), db::Value(folders)});
  }
  testsupport::TempDir root_;
  // Outlive the process scheduler, which TearDown stops.
  clock::FakeClock fake_{Utc(2026, 12, 14, 12)};
  // Has the code that reads the time deep down read fake_.
  std::optional<clock::ClockBinding> clockBinding_;
  cron::FixedZone utc_{0};
  std::atomic<int> subtitleScans_{0};
  // The nightly scheduler a test starts (again: a new one replaces the last).
  std::optional<BoundNightly> nightly_;
  Nightly& StartNightly(NightlyOptions options = {}) {
    nightly_.reset();
    return nightly_.emplace(std::move(options)).Get();
  }
};

// Library scans played by a real library-scoped manager whose tasks wait for
// a gate (or their stop) before they finish.
class LibraryScansFake {
 public:
  LibraryScansFake() { global.emplace(Scans(), &registry.Get()); }
  // The library scans as the global scan drives them.
  LibraryScans Scans() {
    return LibraryScans{
        .createScanTask = [this](const std::string& guid, const std::vector<std::string>& folders,
                                 task_manager::WaitGroupPtr wg) -> Expected<std::string> {
          {
            std::lock_guard lock(mu_);
            created_.push_back(guid + ":" + fmt::format("{}", fmt::join(folders, "|")));
          }
          if (guid == "broken") return Fail("library folder unreadable");
          return Create(guid, wg, folders);
        },
        .stopStarted = [this](const task_manager::WaitGroupPtr& wg) { (void)manager->StopTasksWaitedBy(wg); }};
  }
  ~LibraryScansFake() {
    Open();
    (void)manager->StopAllTasks();
    global.reset();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
  }
  // A scan of the library, as the global scan or a user creates it.
  Expected<std::string> Create(const std::string& guid, task_manager::WaitGroupPtr wg,
                               std::vector<std::string> folders = {}) {
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    task_manager::MdbScopedTaskData data;
    data.ScrapDirList = std::move(folders);
    auto created = manager->CreateTask(guid, std::move(data), std::move(wg));
    if (!created) {
      std::lock_guard lock(mu_);
      --pending_;
      cv_.notify_all();
    }
    return created;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Created() {
    std::lock_guard lock(mu_);
    return created_;
  }

  // The task registry the global scan files itself in.
  task_manager::BoundTaskRegistry registry;
  std::shared_ptr<task_manager::MdbScopedTaskManager> manager = std::make_shared<task_manager::MdbScopedTaskManager>(
      tasktype::TaskItemScrap, [this](std::shared_ptr<task_manager::MdbScopedTask> t) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, t->StopToken(), [&] { return open_; });
        if (!t->StopToken().stop_requested()) t->SetSuccess();
        --pending_;
        cv_.notify_all();
      });
  // The global scan driving these scans, filed in the task registry.
  std::optional<BoundGlobalScan> global;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Guarded by mu_:
  bool open_ = false;
  int pending_ = 0;  // tasks created here whose run function has not ended: they use this object
  std::vector<std::string> created_;
};

using GlobalScanConcurrencyTest = TaskTest;

// The scan-all route and the nightly job reach the global scan only while
// its owner lives; the owner's end stops a running one with the library
// scans it started and takes it out of the task registry.
TEST_F(GlobalScanConcurrencyTest, TheOwnersEndStopsTheGlobalScan) {
  AddLibrary("movies", "/vol1/Movies");
  LibraryScansFake scans;
  ASSERT_EQ(StartGlobalScan().Data, true);
  ASSERT_TRUE(Eventually([&] { return scans.manager->IsRunning("movies"); }));
  const auto manager = GlobalScanManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(task_manager::GetTask(tasktype::TaskGlobalScan, "").has_value());

  scans.global.reset();
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_FALSE(scans.manager->IsRunning("movies"));
  EXPECT_EQ(task_manager::GetTask(tasktype::TaskGlobalScan, "").error().Code(), zelkerror::NotFound.Code);
  EXPECT_EQ(GlobalScanManager(), nullptr);
  EXPECT_EQ(StartGlobalScan().Code, zelkerror::InternalError.Code);
}

TEST_F(GlobalScanConcurrencyTest, NoLibraryCompletesAtOnce) {
  LibraryScansFake scans;
  auto m = std::make_shared<GlobalScanTaskManager>(scans.Scans());
  EXPECT_EQ(m->StartScan().Data, true);
  ASSERT_TRUE(Eventually([&] { return !m->IsRunning(); }));
  EXPECT_EQ(m->GetTask("any")->TotalCount, 0);
  EXPECT_TRUE(m->ListTasks().empty());
}

TEST_F(GlobalScanConcurrencyTest, CountsLibrariesAndCompletesWhenEveryScanIsDone) {
  AddLibrary("movies", "/vol1/Movies,/vol2/Films");
  AddLibrary("broken", "/vol1/Gone");
  AddLibrary("shows", "/vol1/TV");
  LibraryScansFake scans;
  auto m = std::make_shared<GlobalScanTaskManager>(scans.Scans());
  ASSERT_EQ(m->StartScan().Data, true);
  ASSERT_TRUE(Eventually([&] { return scans.manager->ListTasks().size() == 2; }));

  const model::Result again = m->StartScan();
  EXPECT_EQ(again.Code, -14);
  EXPECT_EQ(again.Msg, "Task duplicate");
  EXPECT_TRUE(again.Data.is_null());

  auto listed = m->ListTasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Type, tasktype::TaskGlobalScan);
  EXPECT_EQ(listed[0].TotalCount, 3);
  EXPECT_EQ(listed[0].FailedCount, 1);
  auto created = scans.Created();
  std::sort(created.begin(), created.end());
  EXPECT_EQ(created,
            (std::vector<std::string>{"broken:/vol1/Gone", "movies:/vol1/Movies|/vol2/Films", "shows:/vol1/TV"}));

  scans.Open();
  ASSERT_TRUE(Eventually([&] { return !m->IsRunning(); }));
  const auto info = *m->GetTask("");
  EXPECT_EQ(info.TotalCount, 3);
  EXPECT_EQ(info.SuccessCount, 2);
  EXPECT_EQ(info.FailedCount, 1);
  EXPECT_GT(info.EndTime, 0);
  EXPECT_TRUE(m->ListTasks().empty());
}

// A library stored before folder names holding "," were refused: the global
// scan walks what is read as its folders, never the root or a relative rest.
TEST_F(TaskTest, TheGlobalScanWalksOnlyWhatIsReadAsFolders) {
  AddLibrary("films", "/vol1/DATA/films,/");
  AddLibrary("ab", "/vol1/DATA/a,b/");
  LibraryScansFake scans;
  auto m = std::make_shared<GlobalScanTaskManager>(scans.Scans());
  ASSERT_EQ(m->StartScan().Data, true);
  ASSERT_TRUE(Eventually([&] { return scans.Created().size() == 2; }));
  auto created = scans.Created();
  std::sort(created.begin(), created.end());
  EXPECT_EQ(created, (std::vector<std::string>{"ab:/vol1/DATA/a", "films:/vol1/DATA/films"}));
  scans.Open();
  ASSERT_TRUE(Eventually([&] { return !m->IsRunning(); }));
}

// A stop through the task registry, by type and any guid, cancels the global
// scan with every library scan (whose counters the stop releases) and clears
// the counts; the scan that was stopped counts nothing afterwards.
TEST_F(GlobalScanConcurrencyTest, StopByTypeCancelsEveryLibraryScan) {
  AddLibrary("movies", "/vol1/Movies");
  AddLibrary("shows", "/vol1/TV");
  LibraryScansFake scans;
  auto m = GlobalScanManager();
  ASSERT_EQ(m->StartScan().Data, true);
  ASSERT_TRUE(Eventually([&] { return scans.manager->ListTasks().size() == 2; }));

  ASSERT_TRUE(task_manager::StopTask(tasktype::TaskGlobalScan, "whatever").has_value());
  EXPECT_FALSE(m->IsRunning());
  EXPECT_TRUE(scans.manager->ListTasks().empty());
  EXPECT_TRUE(m->ListTasks().empty());
  EXPECT_EQ(m->GetTask("")->TotalCount, 0);
  EXPECT_TRUE(m->StopAllTasks().has_value());  // none runs: nothing happens

  // A new global scan starts at once and completes.
  scans.Open();
  ASSERT_EQ(m->StartScan().Data, true);
  ASSERT_TRUE(Eventually([&] { return !m->IsRunning(); }));
  EXPECT_EQ(m->GetTask("")->SuccessCount, 2);
}

// Past its time limit, or stopped, the global scan stops the library scans
// it started and ends without counting successes; a scan a user started on
// their own runs on, whether it began before the global scan (which then
// counts that library as failed) or after.
TEST_F(GlobalScanConcurrencyTest, TimeLimitAndStopEndOnlyTheScansItStarted) {
  AddLibrary("movies", "/vol1/Movies");
  AddLibrary("shows", "/vol1/TV");
  AddLibrary("music", "/vol1/Music");
  for (const bool timeLimit : {true, false}) {
    SCOPED_TRACE(timeLimit ? "time limit" : "stop");
    LibraryScansFake scans;
    auto user = std::make_shared<syncx::WaitGroup>();
    user->Add(2);  // "shows" now, "music" later
    ASSERT_TRUE(scans.Create("shows", user).has_value());
    auto m = std::make_shared<GlobalScanTaskManager>(scans.Scans(), timeLimit ? 2s : 1h);
    ASSERT_EQ(m->StartScan().Data, true);
    ASSERT_TRUE(Eventually([&] { return scans.manager->IsRunning("movies") && scans.manager->IsRunning("music"); }));
    ASSERT_TRUE(scans.manager->StopTask("music").has_value());
    ASSERT_TRUE(scans.Create("music", user).has_value());
    if (!timeLimit) {
      ASSERT_TRUE(m->StopAllTasks().has_value());
    }
    ASSERT_TRUE(Eventually([&] { return !m->IsRunning(); }));
    EXPECT_FALSE(scans.manager->IsRunning("movies"));
    EXPECT_TRUE(scans.manager->IsRunning("shows"));
    EXPECT_TRUE(scans.manager->IsRunning("music"));
    EXPECT_EQ(user->Count(), 2);
    const auto info = *m->GetTask("");
    EXPECT_EQ(info.SuccessCount, 0);
    if (timeLimit) {
      EXPECT_EQ(info.TotalCount, 3);
      EXPECT_EQ(info.FailedCount, 1);  // "shows" was busy
      EXPECT_EQ(info.EndTime, 0);
    }
  }
}

TEST_F(TaskTest, NightlyTimesStayWithinTheirWindow) {
  struct Case {
    std::int64_t draw;  // every draw answers this (clamped to the range)
    const char* expression;
  };
  for (const Case& c : {Case{0, "00 00 01 * * ?"}, Case{1000, "57 57 04 * * ?"}, Case{57, "57 57 04 * * ?"},
                        Case{3, "03 03 04 * * ?"}}) {
    Nightly& nightly =
        StartNightly(NightlyOptions{.random = [&](std::int64_t n) { return c.draw < n ? c.draw : n - 1; }});
    EXPECT_EQ(NightlyExpression(nightly.RandTime()), c.expression) << c.draw;
  }
  EXPECT_EQ(NightlyExpression(NightlyTime{.hour = 3, .minute = 7, .second = 45}), "45 07 03 * * ?");
  // The default source stays in range.
  Nightly& nightly = StartNightly();
  for (int i = 0; i < 200; ++i) {
    const NightlyTime t = nightly.RandTime();
    EXPECT_TRUE(t.hour >= 1 && t.hour <= 4 && t.minute >= 0 && t.minute <= 57 && t.second >= 0 && t.second <= 57);
  }
}

using NightlyConcurrencyTest = TaskTest;

// The nightly entries run at their drawn times as the clock moves, and are
// filed only when the switch is on (a missing switch counts as on and is
// stored as "1").
TEST_F(NightlyConcurrencyTest, JobsRunAtTheirTimeWhenTheSwitchIsOn) {
  struct Case {
    const char* stored;  // nullptr: no row
    bool filed;
  };
  AddLibrary("movies", "/vol1/Movies");
  for (const Case& c : {Case{nullptr, true}, Case{"1", true}, Case{"2", false}}) {
    SCOPED_TRACE(c.stored ? c.stored : "missing");
    Exec("DELETE FROM sys_metadata WHERE key = 'global_task_switch'");
    if (c.stored) {
      ASSERT_TRUE(storage::CreateSysMetadata({.Key = kGlobalTaskSwitchKey, .Value = c.stored}).has_value());
    }
    LibraryScansFake scans;
    scans.Open();
    subtitleScans_ = 0;
    // The global scan draws 03:07:45, the subtitle scan 01:00:00.
    std::deque<std::int64_t> draws = {2, 7, 45, 0, 0, 0};
    fake_.Set(Utc(2026, 12, 14, 12));
    // The scheduler's own thread runs the jobs; it looks at the clock often.
    StartNightly(NightlyOptions{.clock = &fake_,
                                .zone = &utc_,
                                .maxSleep = 1ms,
                                .random =
                                    [&](std::int64_t) {
                                      const std::int64_t v = draws.front();
                                      draws.pop_front();
                                      return v;
                                    },
                                .runJob = [](const std::string&, std::function<void()> job) { job(); },
                                .subtitleScanAll = [this] { subtitleScans_.fetch_add(1); }});
    EXPECT_EQ(storage::GetSysMetadata(kGlobalTaskSwitchKey)->Value, c.stored ? c.stored : "1");
    EXPECT_EQ(NightlyEntries().size(), c.filed ? 2u : 0u);
    auto globalScans = [&] { return static_cast<int>(scans.Created().size()); };

    fake_.Set(Utc(2026, 12, 15, 0, 59, 59));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(subtitleScans_.load(), 0);
    fake_.Set(Utc(2026, 12, 15, 1, 0, 0));
    EXPECT_TRUE(Eventually([&] { return subtitleScans_.load() == (c.filed ? 1 : 0); }));
    fake_.Set(Utc(2026, 12, 15, 3, 7, 44));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(globalScans(), 0);
    fake_.Set(Utc(2026, 12, 15, 3, 7, 45));
    if (c.filed) {
      ASSERT_TRUE(Eventually([&] { return globalScans() == 1; }));
      EXPECT_EQ(scans.Created()[0], "movies:/vol1/Movies");
      ASSERT_TRUE(Eventually([&] { return !GlobalScanManager()->IsRunning(); }));
    }
    // The next night again, at the same times.
    fake_.Set(Utc(2026, 12, 16, 3, 7, 45));
    if (c.filed) {
      EXPECT_TRUE(Eventually([&] { return globalScans() == 2 && subtitleScans_.load() == 2; }));
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(globalScans() + subtitleScans_.load(), 0);
    }
    ASSERT_TRUE(Eventually([&] { return !GlobalScanManager()->IsRunning(); }));
    nightly_.reset();
  }
}

// Turning the switch to its current value changes nothing; off and on again
// draws new times.
TEST_F(TaskTest, SwitchingOnTwiceKeepsTheEntriesAndTheirTimes) {
  int draws = 0;
  StartNightly(NightlyOptions{.clock = &fake_, .random = [&](std::int64_t) {
                                ++draws;
                                return std::int64_t{draws};
                              }});
  const auto first = NightlyEntries();
  const auto firstTimes = NightlyScheduler()->Entries();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(draws, 6);
  RegisterFuncWithSwitch();
  EXPECT_EQ(NightlyEntries(), first);
  EXPECT_EQ(draws, 6);

  UnRegisterFuncWithSwitch();
  EXPECT_TRUE(NightlyEntries().empty());
  EXPECT_TRUE(NightlyScheduler()->Entries().empty());
  UnRegisterFuncWithSwitch();  // nothing left: nothing happens
  RegisterFuncWithSwitch();
  EXPECT_EQ(draws, 12);
  ASSERT_EQ(NightlyScheduler()->Entries().size(), 2u);
  EXPECT_NE(NightlyScheduler()->Entries()[0].next, firstTimes[0].next);
}

// The cache clean-up deletes files (and links, never what they point at)
// last modified more than 30 days ago, and nothing outside the cache folder.
TEST_F(TaskTest, CacheCleanUpRemovesOnlyOldCacheFiles) {
  const fs::path meta = root_.Path() / "meta";
  Exec("INSERT INTO media_server (guid, meta_dir) VALUES ('s', ?)", {db::Value(meta.string())});
  testsupport::TempDir outside;
  const fs::path target = outside.Path() / "user.jpg";
  std::ofstream(target) << "x";
  fs::create_directories(meta / "cache" / "resized" / "old-folder");

  clockBinding_.emplace(clock::BindClock(fake_));
  const std::int64_t now = clock::NowSeconds();
  const std::int64_t limit = now - 2592000;
  auto age = [](const fs::path& p, std::int64_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  struct File {
    fs::path path;
    std::int64_t mtime;
    bool kept;
  };
  const std::vector<File> files = {
      {meta / "cache" / "exactly-30-days.webp", limit, true},
      {meta / "cache" / "resized" / "one-second-older.webp", limit - 1, false},
      {meta / "cache" / "resized" / "new.webp", now, true},
      {meta / "img" / "old-poster.jpg", limit - 100, true},  // not a cache file
  };
  for (const auto& f : files) {
    fs::create_directories(f.path.parent_path());
    std::ofstream(f.path) << "x";
    age(f.path, f.mtime);
  }
  fs::create_symlink(target, meta / "cache" / "old-link");
  age(meta / "cache" / "old-link", limit - 1);
  age(target, limit - 100);
  age(meta / "cache" / "resized" / "old-folder", limit - 100);

  ClearCacheFileTask();
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), f.kept) << f.path;
  EXPECT_FALSE(fs::exists(fs::symlink_status(meta / "cache" / "old-link")));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(meta / "cache" / "resized" / "old-folder"));
}

// Expired download tasks lose their rows; a transcoded output inside the
// metadata directory is deleted with its row, an unchanged download's file
// and anything outside the metadata directory are kept.
TEST_F(TaskTest, DownloadCleanUpRemovesExpiredTasksAndTheirTranscodes) {
  const fs::path meta = root_.Path() / "meta";
  Exec("INSERT INTO media_server (guid, meta_dir) VALUES ('s', ?)", {db::Value(meta.string())});
  fs::create_directories(meta / "download");
  testsupport::TempDir outside;
  struct Task {
    const char* guid;
    fs::path output;
    bool exists;
    std::int64_t direct;
    bool young;
    bool rowKept;
    bool fileKept;
  };
  const std::vector<Task> tasks = {
      {"transcode", meta / "download" / "a.mp4", true, 0, false, false, false},
      {"direct", meta / "download" / "b.mkv", true, 1, false, false, true},
      {"young", meta / "download" / "c.mp4", true, 0, true, true, true},
      {"missing", meta / "download" / "gone.mp4", false, 0, false, false, false},
      {"outside", outside.Path() / "film.mkv", true, 0, false, false, true},
  };
  fake_.Set(Utc(2026, 12, 10));
  clockBinding_.emplace(clock::BindClock(fake_));
  for (const auto& t : tasks) {
    if (t.exists) std::ofstream(t.output) << "x";
    if (t.young) continue;
    storage::DownloadTask row{.Guid = t.guid,
                              .MediaGuid = "m",
                              .UserGuid = "u",
                              .Resolution = "720p",
                              .MediaFile = "/vol1/a.mkv",
                              .OutputFile = t.output.string(),
                              .Type = t.direct};
    ASSERT_TRUE(storage::CreateDownloadTask(row).has_value());
  }
  fake_.Advance(std::chrono::hours(72) + 1ms);
  for (const auto& t : tasks) {
    if (!t.young) continue;
    storage::DownloadTask row{.Guid = t.guid,
                              .MediaGuid = "m",
                              .UserGuid = "u",
                              .Resolution = "720p",
                              .MediaFile = "/vol1/a.mkv",
                              .OutputFile = t.output.string()};
    ASSERT_TRUE(storage::CreateDownloadTask(row).has_value());
  }
  fake_.Advance(1h);

  ClearDownloadTask();
  for (const auto& t : tasks) {
    EXPECT_EQ(storage::GetDownloadTask(t.guid).has_value(), t.rowKept) << t.guid;
    if (t.exists) {
      EXPECT_EQ(fs::exists(t.output), t.fileKept) << t.guid;
    }
  }
}

}  // namespace
}  // namespace zelk::task
