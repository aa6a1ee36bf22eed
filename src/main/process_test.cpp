// The process object's stop: the exit sequence and the bounded waits.
#include "main/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/pkg/cloudstorage/directlink_cache.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelktask/zelktask.h"
#include "internal/service/activity/activity.h"
#include "internal/service/rescrap/rescrap.h"
#include "internal/service/scan_6_bus_handlers.h"
#include "internal/service/scan_6_bus_process.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/service/video/thumb.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/util/file.h"
#include "main/startup_fixture_test.h"
#include "support/eventually.h"
#include "support/process.h"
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
  // Counts the processes made from Options whose leftovers are not yet
  // freed: a step let go (under load, one merely slow) frees them as it
  // ends, which the test waits for rather than leave them to the next test.
  std::atomic<int> leftovers{0};

  ~ProcessFixture() {
    EXPECT_TRUE(testsupport::Eventually([&] { return leftovers.load() == 0; }, std::chrono::seconds(60)))
        << "what a process left to a stop step let go was never freed";
  }

  ProcessOptions Options(std::chrono::milliseconds bound, bool watchSignals) {
    ProcessOptions options;
    options.hooks = r.Hooks();
    options.joinBound = bound;
    options.exit = [this](int status) { exitStatus = status; };
    options.watchSignals = watchSignals;
    ++leftovers;
    options.leftoversFreed = [this] { --leftovers; };
    return options;
  }
  // Has the scan step build a service layer whose removal step records
  // "delFile" and, while `holdRemovals`, waits for ReleaseRemovals (a step
  // caught in a long call); the layer's end is recorded as "stopServices".
  std::mutex removalMu;
  std::condition_variable removalCv;
  bool holdRemovals = false;
  bool removalsReleased = false;
  // Run by a held removal once released.
  std::function<void()> afterRelease;

  void BuildLayer() {
    r.buildServices = [this] {
      struct StopMark {
        explicit StopMark(fixture::Recorder* r) : r(r) {}
        ~StopMark() { (void)r->Step("stopServices"); }
        fixture::Recorder* r;
      };
      auto mark = std::make_shared<StopMark>(&r);
      service::ServicesOptions options;
      options.bus.fileQueueCapacity = 16;
      options.bus.scrapConcurrency = 2;
      options.bus.walkConcurrency = 1;
      service::ScrapHandlers steps;
      steps.delFile = [this, mark](const std::string&) {
        (void)r.Step("delFile");
        std::unique_lock lock(removalMu);
        removalCv.wait(lock, [&] { return !holdRemovals || removalsReleased; });
        if (afterRelease) afterRelease();
      };
      return std::make_unique<service::Services>(std::move(options), service::ServicesDeps{.scrape = std::move(steps)});
    };
  }
  void ReleaseRemovals() {
    std::lock_guard lock(removalMu);
    removalsReleased = true;
    removalCv.notify_all();
  }
  // A removal through the package-level forward, which reaches the bound layer only.
  bool SendRemoval() {
    return service::SendScanEvent(
        model::NewFNotifyMsg(model::fileevent::Removed, root.Path().string() + "/gone.mkv", false, ""));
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
    // The job let go may still write to the index and the library: neither
    // is closed under it.
    EXPECT_THAT(f.StepsAfterRoute(), ElementsAre("stopIndex", "flush", "mdnsClose"));
  }
  const std::string log = ReadFile(f.root / "logs/zelk-media.log");
  EXPECT_THAT(log, HasSubstr("thread RunBuildIndex still running after 50 ms"));
  EXPECT_THAT(log, HasSubstr("(interrupt), a stop step still runs: the search engine and storage stay open"));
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

// The service layer the scan step built is the one the package-level
// forwards reach while the process runs; the exit, or else the destructor,
// stops it before the index job it feeds, and the forwards then reach none.
TEST(ProcessServices, BindsTheLayerAndStopsItBeforeTheIndexJob) {
  const struct {
    const char* name;
    bool exit;
    std::vector<std::string> stepsAfterRoute;
  } cases[] = {
      {"exit", true, {"delFile", "stopServices", "stopIndex", "flush", "closeAll", "storageClose", "mdnsClose"}},
      {"destructor", false, {"delFile", "stopServices", "stopIndex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessFixture f;
    f.BuildLayer();
    {
      Process process(f.Options(30s, false));
      ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
      ASSERT_NE(service::ProcessBus(), nullptr);
      ASSERT_TRUE(f.SendRemoval());
      ASSERT_TRUE(service::WaitScrapIdle(30s));
      if (c.exit) {
        process.Exit("terminated");
        EXPECT_EQ(f.exitStatus, 0);
        EXPECT_EQ(service::ProcessBus(), nullptr);
      }
    }
    EXPECT_EQ(service::ProcessBus(), nullptr);
    EXPECT_FALSE(f.SendRemoval());
    EXPECT_EQ(f.StepsAfterRoute(), c.stepsAfterRoute);
  }
}

TEST(ProcessServices, TheExitDoesNotWaitPastTheBoundForAStuckScrape) {
  ProcessFixture f;
  f.BuildLayer();
  f.holdRemovals = true;
  {
    Process process(f.Options(50ms, false));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
    ASSERT_TRUE(f.SendRemoval());
    ASSERT_TRUE(f.r.WaitStep("delFile"));
    process.Exit("terminated");
    EXPECT_EQ(f.exitStatus, 0);
    // The rest of the exit ran, with the layer still stopping, but for the
    // closes of what the layer may still use.
    EXPECT_THAT(f.StepsAfterRoute(), ElementsAre("delFile", "stopIndex", "flush", "mdnsClose"));
    EXPECT_EQ(service::ProcessBus(), nullptr);
  }
  EXPECT_THAT(ReadFile(f.root / "logs/zelk-media.log"), HasSubstr("thread StopServices still running after 50 ms"));
  // The layer's stop, let go, ends once its scrape does.
  f.ReleaseRemovals();
  EXPECT_TRUE(f.r.WaitStep("stopServices"));
}

// A task manager filed in the registry that notes when the registry lets it
// go, as the registry goes.
class RegistrySentinel : public task_manager::TaskManager {
 public:
  explicit RegistrySentinel(std::atomic<bool>* gone) : gone_(gone) {}
  ~RegistrySentinel() override { *gone_ = true; }
  Expected<model::TaskInfo> GetTask(const std::string&) override { return Fail("none"); }
  bool IsMdbScoped() const override { return false; }
  std::vector<model::TaskInfo> ListTasks() override { return {}; }
  Status StopAllTasks() override { return {}; }
  Status StopTask(const std::string&) override { return {}; }

 private:
  std::atomic<bool>* gone_;
};

// A stop step let go past its bound (under load, one merely slow) may still
// reach what the process built: the destructor frees none of it under the
// step, though the forwards stop reaching it when it would have gone; it goes
// once the step ends.
TEST(ProcessStop, WhatAStepLetGoMayReachOutlivesTheProcessUntilTheStepEnds) {
  ProcessFixture f;
  f.BuildLayer();
  f.holdRemovals = true;
  std::atomic<bool> registryGone{false};
  std::atomic<bool> goneWhileTheStepRan{true};
  f.afterRelease = [&] { goneWhileTheStepRan = registryGone.load(); };
  {
    ProcessOptions options = f.Options(50ms, false);
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      task_manager::TaskRegistry()->RegisterTaskManager(tasktype::TaskType{"Sentinel"},
                                                        std::make_shared<RegistrySentinel>(&registryGone));
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
    ASSERT_TRUE(f.SendRemoval());
    ASSERT_TRUE(f.r.WaitStep("delFile"));
  }
  EXPECT_THAT(ReadFile(f.root / "logs/zelk-media.log"), HasSubstr("thread StopServices still running after 50 ms"));
  EXPECT_FALSE(registryGone) << "freed under the layer's stop";
  EXPECT_EQ(task_manager::TaskRegistry(), nullptr);
  EXPECT_EQ(service::ProcessBus(), nullptr);
  f.ReleaseRemovals();
  ASSERT_TRUE(f.r.WaitStep("stopServices"));
  EXPECT_FALSE(goneWhileTheStepRan);
  EXPECT_TRUE(testsupport::Eventually([&] { return registryGone.load(); }, 30s)) << "kept past the step's end";
}

// The pkg/infra objects the process builds are what the package functions
// reach while it serves, and nothing once it is gone.
TEST(ProcessOwns, TheInstallationKeyAndTheJobBookWhileItServes) {
  struct MemoryStore final : encrypt::SecretStore {
    Expected<std::optional<std::string>> Load() override { return value; }
    Status Store(const std::string& v) override {
      value = v;
      return {};
    }
    std::optional<std::string> value;
  };
  ProcessFixture f;
  auto store = std::make_shared<MemoryStore>();
  std::string encrypted;
  bool recorded = false;
  {
    ProcessOptions options = f.Options(30s, false);
    options.hooks.secretStore = [store] { return store; };
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      encrypted = encrypt::AESEncryptToString("pw").value_or("");
      zelktask::ZelkTask task;
      task.TaskGuid = "t";
      zelktask::PutTask(task);
      recorded = zelktask::GetZelkTaskByGuid("t").has_value();
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
    EXPECT_EQ(encrypt::AESDecryptToString(encrypted).value_or(""), "pw");
  }
  EXPECT_FALSE(encrypted.empty());
  EXPECT_TRUE(store->value.has_value());
  EXPECT_TRUE(recorded);
  EXPECT_FALSE(encrypt::AESDecryptToString(encrypted).has_value());
  EXPECT_FALSE(zelktask::GetZelkTaskByGuid("t").has_value());
}

// The databases the process opens at their steps are what the package
// functions reach while it serves; the exit closes the library database the
// process opened, and nothing is reached once the process is gone.
TEST(ProcessOwns, TheDatabasesFromTheirStepsAndClosesTheLibraryInTheExit) {
  ProcessFixture f;
  storage::Library* closed = nullptr;
  bool served = false;
  {
    ProcessOptions options = f.Options(30s, false);
    options.hooks.storageInit = [&](zlog::Logger&) {
      return storage::OpenLibrary({.file = (f.root.Path() / "db" / "lib.db").string()});
    };
    options.hooks.activityInit = [&] {
      return activity::Open(activity::Options{.DsnText = (f.root.Path() / "db" / "activity.db").string()});
    };
    options.hooks.storageClose = [&, close = DefaultHooks().storageClose](storage::Library* library) {
      closed = library;
      close(library);
    };
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      served = storage::CreateMediaServer({.Guid = "srv", .Name = "nas"}).has_value() &&
               storage::GetMediaServer().has_value() &&
               activity::CreateUseToken({.Token = "t", .UserGuid = "u", .Status = 1}).has_value() &&
               activity::GetUserTokenByToken("t").has_value();
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
    EXPECT_TRUE(served);
    process.Exit("terminated");
    ASSERT_NE(closed, nullptr);
    // Bound until the process is gone, but its statements fail.
    EXPECT_TRUE(storage::IsOpen());
    EXPECT_FALSE(storage::GetMediaServer().has_value());
  }
  EXPECT_FALSE(storage::IsOpen());
  EXPECT_FALSE(activity::IsOpen());
  EXPECT_FALSE(activity::GetUserTokenByToken("t").has_value());
}

// The catalogue's caches are the process's: what a request keeps is there
// for the next one while it serves, and gone with it.
TEST(ProcessOwns, TheCatalogueCachesWhileItServes) {
  ProcessFixture f;
  const std::vector<mdbcache::MediaDbInfo> list = {{.Guid = "lib", .Title = "Films"}};
  std::vector<mdbcache::MediaDbInfo> kept;
  {
    ProcessOptions options = f.Options(30s, false);
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      mdbcache::MdbInfoList::SetMdbInfoListByUserGuid("u1", list);
      kept = mdbcache::MdbInfoList::GetMdbInfoListByUserGuid("u1");
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
  }
  EXPECT_EQ(kept, list);
  EXPECT_TRUE(mdbcache::MdbInfoList::GetMdbInfoListByUserGuid("u1").empty());
}

// The direct links handed to players and the app-center client are the
// process's while it serves: the cache's sweeper ends with it and the client
// dials the socket its step chose; afterwards neither is reached.
TEST(ProcessOwns, TheDirectLinksAndTheAppCenterClientWhileItServes) {
  ProcessFixture f;
  const std::string sweeper = "directlink-cache";
  const int sweepersBefore = testsupport::ThreadsNamed(sweeper);
  bool linkKept = false;
  bool sweeperRan = false;
  std::string appCenterSocket;
  {
    ProcessOptions options = f.Options(30s, false);
    options.hooks.appStoreClientInit = [] { return appstoreclient::Init("/run/app-center-of-this-test.sock"); };
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      if (auto* links = cloudstorage::GetDirectLinkManager()) {
        links->Set("/v/media/a/index.m3u8", "https://drive/a", "", "/vol1/a.mkv", std::chrono::hours(2));
        linkKept = links->Get("/media/a/index.m3u8").has_value();
      }
      sweeperRan = testsupport::Eventually([&] { return testsupport::ThreadsNamed(sweeper) == sweepersBefore + 1; });
      appCenterSocket = appstoreclient::AppCenterClient().SocketPath();
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
  }
  EXPECT_TRUE(linkKept);
  EXPECT_TRUE(sweeperRan);
  EXPECT_EQ(appCenterSocket, "/run/app-center-of-this-test.sock");
  EXPECT_EQ(cloudstorage::GetDirectLinkManager(), nullptr);
  EXPECT_EQ(testsupport::ThreadsNamed(sweeper), sweepersBefore);
  EXPECT_NE(appstoreclient::AppCenterClient().SocketPath(), "/run/app-center-of-this-test.sock");
}

// The task managers the process builds are filed in its task registry and
// reached by the package functions while it serves; nothing once it is gone.
TEST(ProcessOwns, TheTaskRegistryAndItsManagersWhileItServes) {
  ProcessFixture f;
  bool reached = false;
  bool filed = false;
  {
    ProcessOptions options = f.Options(30s, false);
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      reached = task_manager::TaskRegistry() != nullptr && rescrap::Manager() != nullptr &&
                subtitle_extra::Manager() != nullptr && video::ThumbManager() != nullptr;
      filed = task_manager::GetTask(tasktype::TaskSubtitleExtra, "").has_value() &&
              task_manager::GetTask(tasktype::TaskThumb, "").has_value();
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
  }
  EXPECT_TRUE(reached);
  EXPECT_TRUE(filed);
  EXPECT_EQ(task_manager::TaskRegistry(), nullptr);
  EXPECT_EQ(rescrap::Manager(), nullptr);
  EXPECT_EQ(subtitle_extra::Manager(), nullptr);
  EXPECT_EQ(video::ThumbManager(), nullptr);
}

// The settings the process builds ask the hooks' source for the transcode
// directory while it serves; once it is gone nothing is held or asked.
TEST(ProcessOwns, TheSettingsWhileItServes) {
  ProcessFixture f;
  int asked = 0;
  std::string served;
  {
    ProcessOptions options = f.Options(30s, false);
    options.hooks.transcodeDirSource = [&] {
      return [&]() -> std::optional<std::string> {
        ++asked;
        return "/vol1/transcode";
      };
    };
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      served = setting::GetTranscodeDir() + " " + setting::GetTranscodeDir();
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
  }
  EXPECT_EQ(served, "/vol1/transcode /vol1/transcode");
  EXPECT_EQ(asked, 1) << "asked once it answered, then kept";
  EXPECT_EQ(setting::GetTranscodeDir(), "");
  EXPECT_EQ(asked, 1);
}

// The process cache and the media-file operations are the process's while it
// serves, and nothing reaches them after.
TEST(ProcessOwns, TheProcessCacheAndTheFileOperationsWhileItServes) {
  ProcessFixture f;
  bool cached = false;
  bool oneFileOperations = false;
  {
    ProcessOptions options = f.Options(30s, false);
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      zelkcache::Set("process-owned", 1);
      cached = zelkcache::Get<int>("process-owned") == 1;
      oneFileOperations = util::File::Default().get() == util::File::Default().get();
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
  }
  EXPECT_TRUE(cached);
  EXPECT_TRUE(oneFileOperations);
  EXPECT_EQ(zelkcache::Process(), nullptr);
  EXPECT_FALSE(zelkcache::Has("process-owned"));
  EXPECT_NE(util::File::Default().get(), util::File::Default().get());
}

// The worker pool and the named-lock table are the process's while it
// serves; its end stops the pool without waiting past its bounds for a job
// caught in a long call (a probe, a play-link call), and the forwards reach
// the outer ones (the test binary's) again.
TEST(ProcessOwns, TheWorkerPoolAndTheNamedLocksWhileItServes) {
  ProcessFixture f;
  workerpool::Pool* const outerPool = &workerpool::WorkerPool();
  keylock::Table* const outerLocks = &keylock::Default();
  workerpool::Pool* servedPool = nullptr;
  keylock::Table* servedLocks = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool jobEnded = false;
  {
    ProcessOptions options = f.Options(50ms, false);
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      servedPool = &workerpool::WorkerPool();
      servedLocks = &keylock::Default();
      EXPECT_TRUE(servedPool->Submit([&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        jobEnded = true;
        cv.notify_all();
      }));
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
  }
  EXPECT_NE(servedPool, outerPool);
  EXPECT_NE(servedLocks, outerLocks);
  EXPECT_EQ(&workerpool::WorkerPool(), outerPool);
  EXPECT_EQ(&keylock::Default(), outerLocks);
  const std::string log = ReadFile(f.root / "logs/zelk-media.log");
  EXPECT_THAT(log, HasSubstr("1 worker-pool jobs still run after the stop's bound"));
  EXPECT_THAT(log, HasSubstr("thread DropWorkerPool still running after 50 ms"));
  // The job ends on the pool its drop left running.
  std::unique_lock lock(mu);
  released = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return jobEnded; }));
}

}  // namespace
// The idle cleaner is armed as the routes are registered, after the Jellyfin
// API and the User-Agent list: its first clean comes a quiet period after
// serving began, not after the steps before it.
TEST(ProcessOwns, TheIdleCleanerFromTheRouteStep) {
  ProcessFixture f;
  std::vector<std::string> seen;
  auto note = [&](const char* step, handler::HandlerState& state) {
    seen.push_back(std::string(step) + (state.Cleaner() != nullptr ? ":armed" : ":none"));
  };
  {
    ProcessOptions options = f.Options(30s, false);
    options.hooks.jellyfinInit = [&](httpserver::Engine&, handler::HandlerState& state) -> Status {
      note("jellyfin", state);
      return {};
    };
    options.hooks.loadUserAgentWhitelist = [&](handler::HandlerState& state) { note("ua", state); };
    options.hooks.route = [&](httpserver::Engine&, handler::HandlerState& state, web::Listeners&) {
      note("route", state);
      return 0;
    };
    Process process(std::move(options));
    ASSERT_EQ(process.Run(fixture::Flags(f.root.Path().string())), 0);
  }
  EXPECT_THAT(seen, ElementsAre("jellyfin:none", "ua:none", "route:armed"));
}

}  // namespace zelk::startup
