#include "internal/service/scan_6_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/keylock/keylock.h"
#include "internal/common/image.h"
#include "internal/common/scan_state.h"
#include "internal/pkg/zelktask/zelktask.h"
#include "internal/service/model/media_jobs.h"
#include "internal/service/person/person.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_6_bus_process.h"
#include "internal/service/services.h"
#include "internal/service/stream/stream.h"
#include "internal/service/video/video.h"
#include "internal/util/paths.h"
#include "support/tempdir.h"

namespace zelk::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fe = model::fileevent;

// Records every step the bus calls, as "step arg..." lines.
class Recorder {
 public:
  ScrapHandlers Handlers() {
    ScrapHandlers h;
    h.full = [this](const std::string& path, bool specify,
                    const model::MediaDBConfig& config) -> std::optional<std::string> {
      if (onFull) onFull(path);
      Add("full " + path + " " + (specify ? "specify " : "") + config.Guid);
      return "new row of " + path;
    };
    h.delFile = [this](const std::string& path) { Add("delFile " + path); };
    h.delDir = [this](const std::string& path) { Add("delDir " + path); };
    h.delStored = [this](const std::string& path, const std::string& media) {
      Add("delStored " + path + ": " + media);
    };
    h.changeDir = [this](const std::string& from, const std::string& to) { Add("changeDir " + from + " " + to); };
    h.changeFileDir = [this](const std::string& from, const std::string& to) {
      Add("changeFileDir " + from + " " + to);
    };
    return h;
  }
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Sorted() {
    auto calls = Calls();
    std::sort(calls.begin(), calls.end());
    return calls;
  }
  std::function<void(const std::string&)> onFull;  // set before the bus starts

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

ScrapBusOptions Small() {
  ScrapBusOptions o;
  o.fileQueueCapacity = 16;
  o.scanQueueCapacity = 16;
  o.webdavQueueCapacity = 4;
  o.scrapConcurrency = 4;
  o.walkConcurrency = 2;
  o.delays = {.singleFileWait = 60ms, .singleFileSweep = 10ms, .blueRayWait = 60ms, .blueRaySweep = 10ms};
  return o;
}

constexpr auto Event = [](const model::FileEventType& kind, std::string path, bool isDir = false,
                          std::string original = "") {
  return model::NewFNotifyMsg(kind, std::move(path), isDir, std::move(original));
};

void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteFile(path, "x");
}

class ScrapBusTest : public ::testing::Test {
 protected:
  void SetUp() override { root = dir.Path().string(); }

  // A library "L1" over the whole temporary folder.
  void OneLibrary() { map.Replace({{root + "/", {Config("L1", root + "/")}}}); }

  static model::MediaDBConfig Config(std::string guid, std::string key, std::string category = "") {
    model::MediaDBConfig c;
    c.Guid = std::move(guid);
    c.Path = std::move(key);
    c.Category = std::move(category);
    return c;
  }

  void Start(ScrapBusOptions options = Small()) {
    bus = std::make_unique<ScrapBus>(
        options, ScrapBusDeps{.map = &map,
                              .locks = &locks,
                              .isWebDav = [](const std::string& p) { return p.find("/dav-1-x/") != std::string::npos; },
                              .handlers = [this] { return recorder.Handlers(); }});
  }

  void Send(model::FNotifyMsg msg) { ASSERT_TRUE(bus->FileQueue().Push(std::move(msg))); }
  void Idle() { ASSERT_TRUE(bus->WaitIdle(20s)); }
  std::string P(const std::string& rel) const { return root + "/" + rel; }

  testsupport::TempDir dir;
  std::string root;
  MediaMap map;
  keylock::Table locks;
  Recorder recorder;
  std::unique_ptr<ScrapBus> bus;  // last: stopped before what it uses
};

// Each event kind with the steps it must lead to ("$" stands for the
// library folder). Files listed under `disk` exist before the event.
TEST_F(ScrapBusTest, DispatchByEventKind) {
  struct Case {
    const char* name;
    model::FNotifyMsg msg;
    std::vector<std::string> disk;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"created video", Event(fe::Created, "$/a.mkv"), {"$/a.mkv"}, {"full $/a.mkv L1"}},
      {"created other file", Event(fe::Created, "$/a.txt"), {"$/a.txt"}, {}},
      {"created file in a disc folder",
       Event(fe::Created, "$/Film/BDMV/STREAM/00001.m2ts"),
       {"$/Film/BDMV/STREAM/00001.m2ts"},
       {"full $/Film L1"}},
      {"created folder is walked",
       Event(fe::Created, "$/new", true),
       {"$/new/a.mkv", "$/new/b.nfo", "$/new/s/c.mp4", "$/new/Disc/BDMV/index.bdmv"},
       {"full $/new/Disc L1", "full $/new/a.mkv L1", "full $/new/s/c.mp4 L1"}},
      {"growing video", Event(fe::CreatedSlow, "$/g.mkv"), {"$/g.mkv"}, {"full $/g.mkv L1"}},
      {"growing other file", Event(fe::CreatedSlow, "$/g.part"), {"$/g.part"}, {}},
      {"disc folder from a walk",
       Event(fe::CreatedBdmvDirSlow, "$/Film", true),
       {"$/Film/BDMV/index.bdmv"},
       {"full $/Film L1"}},
      {"disc folder from a scan",
       Event(fe::CreatedBdmvDirFast, "$/Film", true),
       {"$/Film/BDMV/index.bdmv"},
       {"full $/Film L1"}},
      {"removed file", Event(fe::Removed, "$/gone.mkv"), {}, {"delFile $/gone.mkv"}},
      {"removed folder", Event(fe::Removed, "$/gone", true), {}, {"delDir $/gone"}},
      {"removed but back again", Event(fe::Removed, "$/back.mkv"), {"$/back.mkv"}, {}},
      {"moved folder",
       Event(fe::Moved, "$/to", true, "$/from"),
       {"$/to/x.mkv", "$/to/y.jpg"},
       {"changeDir $/from $/to", "delDir $/to", "full $/to/x.mkv L1"}},
      {"moved video",
       Event(fe::Moved, "$/b.mkv", false, "$/a.mkv"),
       {"$/b.mkv"},
       {"changeFileDir $/a.mkv $/b.mkv", "delFile $/b.mkv", "full $/b.mkv L1"}},
      {"moved to a name that is no video",
       Event(fe::Moved, "$/b.txt", false, "$/b.mkv"),
       {"$/b.txt"},
       {"changeFileDir $/b.mkv $/b.txt", "delFile $/b.txt"}},
      {"moved into a disc folder",
       Event(fe::Moved, "$/Film/BDMV/STREAM/1.m2ts", false, "$/1.m2ts"),
       {"$/Film/BDMV/STREAM/1.m2ts"},
       {"changeFileDir $/1.m2ts $/Film/BDMV/STREAM/1.m2ts", "delFile $/Film/BDMV/STREAM/1.m2ts", "full $/Film L1"}},
      {"unknown kind", Event(model::FileEventType{"RENAMED"}, "$/a.mkv"), {"$/a.mkv"}, {}},
      // Hidden names below the library folder are never catalogued.
      {"created hidden video", Event(fe::Created, "$/._a.mkv"), {"$/._a.mkv"}, {}},
      {"growing hidden video", Event(fe::CreatedSlow, "$/.a.mkv"), {"$/.a.mkv"}, {}},
      {"created video in a hidden folder", Event(fe::Created, "$/x/.h/a.mkv"), {"$/x/.h/a.mkv"}, {}},
      {"created hidden folder is not walked", Event(fe::Created, "$/.new", true), {"$/.new/a.mkv"}, {}},
      {"hidden entries of a created folder",
       Event(fe::Created, "$/new", true),
       {"$/new/a.mkv", "$/new/._a.mkv", "$/new/.h/b.mkv"},
       {"full $/new/a.mkv L1"}},
      {"moved into a hidden name", Event(fe::Moved, "$/.a.mkv", false, "$/a.mkv"), {"$/.a.mkv"}, {"delFile $/a.mkv"}},
      {"folder moved into a hidden name", Event(fe::Moved, "$/.d", true, "$/d"), {"$/.d/a.mkv"}, {"delDir $/d"}},
      {"moved out of a hidden name",
       Event(fe::Moved, "$/a.mkv", false, "$/.a.mkv"),
       {"$/a.mkv"},
       {"changeFileDir $/.a.mkv $/a.mkv", "delFile $/a.mkv", "full $/a.mkv L1"}},
  };
  auto expand = [](std::string s, const std::string& root) {
    for (std::size_t at; (at = s.find('$')) != std::string::npos;) s.replace(at, 1, root);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir caseDir;
    const std::string caseRoot = caseDir.Path().string();
    map.Replace({{caseRoot + "/", {Config("L1", caseRoot + "/")}}});
    Recorder fresh;
    bus = std::make_unique<ScrapBus>(
        Small(), ScrapBusDeps{.map = &map, .locks = &locks, .isWebDav = nullptr, .handlers = [&fresh] {
                                return fresh.Handlers();
                              }});
    for (const auto& f : c.disk) Touch(expand(f, caseRoot));
    model::FNotifyMsg msg = c.msg;
    msg.Path = expand(msg.Path, caseRoot);
    msg.OriginalPath = expand(msg.OriginalPath, caseRoot);
    Send(std::move(msg));
    Idle();
    std::vector<std::string> expected;
    for (const auto& e : c.expected) expected.push_back(expand(e, caseRoot));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fresh.Sorted(), expected);
    bus.reset();
  }
}

TEST_F(ScrapBusTest, FilesOfACopiedDiscFolderCollapseIntoOneScrape) {
  OneLibrary();
  auto options = Small();
  options.delays.blueRayWait = 400ms;
  Start(options);
  for (int i = 0; i < 30; ++i) {
    const std::string file = P("Film/BDMV/STREAM/" + std::to_string(10000 + i) + ".m2ts");
    Touch(file);
    Send(Event(i % 2 == 0 ? fe::Created : fe::Moved, file, false, P("tmp" + std::to_string(i))));
  }
  Idle();
  std::vector<std::string> fulls;
  for (const auto& call : recorder.Calls()) {
    if (call.starts_with("full ")) fulls.push_back(call);
  }
  EXPECT_EQ(fulls, (std::vector<std::string>{"full " + P("Film") + " L1"}));
}

TEST_F(ScrapBusTest, MovedFolderIsRenamedBeforeItsFilesAreScraped) {
  OneLibrary();
  Touch(P("to/x.mkv"));
  Start();
  Send(Event(fe::Moved, P("to"), true, P("from")));
  Idle();
  EXPECT_EQ(recorder.Calls(), (std::vector<std::string>{"delDir " + P("to"), "changeDir " + P("from") + " " + P("to"),
                                                        "full " + P("to/x.mkv") + " L1"}));
}

TEST_F(ScrapBusTest, LibraryOfAPath) {
  // L1 and L2 list the same folder, L3 a folder above it, L4 a sibling whose
  // name only begins the same way; L5 is a library of loose videos.
  map.Replace({{P("a/b/"), {Config("L1", P("a/b/")), Config("L2", P("a/b/"))}},
               {P("a/"), {Config("L3", P("a/"))}},
               {P("a/bc/"), {Config("L4", P("a/bc/"))}},
               {P("o/"), {Config("L5", P("o/"), "Others")}}});
  Start();
  struct Case {
    std::string path;
    std::string ancestor;
    std::vector<std::string> expected;
  } cases[] = {
      {P("a/b/x.mkv"),
       "",
       {"full " + P("a/b/x.mkv") + " L1", "full " + P("a/b/x.mkv") + " L2", "full " + P("a/b/x.mkv") + " L3"}},
      {P("a/bc/x.mkv"), "", {"full " + P("a/bc/x.mkv") + " L3", "full " + P("a/bc/x.mkv") + " L4"}},
      {P("a/bd.mkv"), "", {"full " + P("a/bd.mkv") + " L3"}},
      {P("elsewhere/x.mkv"), "", {}},
      {P("o/clip.mp4"), "", {"full " + P("o/clip.mp4") + " specify L5"}},
      // A named library is taken as it is, without comparing its folders.
      {P("elsewhere/y.mkv"), "L4", {"full " + P("elsewhere/y.mkv") + " L4"}},
      {P("a/b/z.mkv"), "unknown", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.ancestor);
    Touch(c.path + "/BDMV/index.bdmv");
    const std::size_t before = recorder.Calls().size();
    auto msg = Event(fe::CreatedBdmvDirFast, c.path);
    msg.AncestorGuid = c.ancestor;
    Send(std::move(msg));
    Idle();
    auto calls = recorder.Calls();
    std::vector<std::string> added(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, c.expected);
  }
}

TEST_F(ScrapBusTest, CompletionRunsOnEveryWayOutButNotForACancelledEvent) {
  OneLibrary();
  for (const char* file : {"a.mkv", "still-here.mkv", "growing.mkv", "boom.mkv", "after.mkv"}) Touch(P(file));
  recorder.onFull = [](const std::string& path) {
    if (path.ends_with("boom.mkv")) throw std::runtime_error("scrape failed");
  };
  Start();
  std::atomic<int> done{0};
  auto withCallback = [&](model::FNotifyMsg m) {
    m.CompletedFun = [&done] { done.fetch_add(1); };
    return m;
  };
  Send(withCallback(Event(fe::Created, P("a.mkv"))));                // scraped
  Send(withCallback(Event(fe::Created, P("notes.txt"))));            // not a video
  Send(withCallback(Event(fe::Removed, P("still-here.mkv"))));       // ignored
  Send(withCallback(Event(fe::CreatedSlow, P("growing.mkv"))));      // debounced later
  Send(withCallback(Event(fe::Created, P("boom.mkv"))));             // the step throws
  Send(withCallback(Event(model::FileEventType{"OTHER"}, P("x"))));  // unknown kind
  std::stop_source cancelled;
  cancelled.request_stop();
  auto dropped = withCallback(Event(fe::Created, P("dropped.mkv")));
  dropped.Ctx = cancelled.get_token();
  Send(std::move(dropped));
  Idle();
  EXPECT_EQ(done.load(), 6);
  // The bus goes on after a failing step; the cancelled event never ran.
  Send(Event(fe::Created, P("after.mkv")));
  Idle();
  auto calls = recorder.Sorted();
  EXPECT_EQ(calls, (std::vector<std::string>{"full " + P("a.mkv") + " L1", "full " + P("after.mkv") + " L1",
                                             "full " + P("growing.mkv") + " L1"}));
}

TEST_F(ScrapBusTest, CompletionMarksTheJobDone) {
  OneLibrary();
  Start();
  zelktask::BoundBook book;
  zelktask::ZelkTask task;
  task.TotalCount = 1;
  task.TaskGuid = "task-bus";
  zelktask::PutTask(task);
  zelktask::ZelkJob job;
  job.TaskGuid = "task-bus";
  zelktask::PutJob("job-bus", job);
  auto msg = Event(fe::Created, P("notes.txt"));  // dropped early: still marked
  msg.JobGuid = "job-bus";
  Send(std::move(msg));
  Idle();
  const auto recorded = book.Get().Task("task-bus");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->SuccessCount, 1);
}

// A scrape of a path asked for while one runs (the complete file's event
// behind a scrape of its partial state) runs once the first ends: once,
// however many arrive meanwhile.
TEST_F(ScrapBusTest, ScrapesOfAPathAskedForWhileOneRunsRunOnceAfterIt) {
  OneLibrary();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> fulls{0};
  recorder.onFull = [&](const std::string&) {
    if (fulls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  };
  Start();
  Touch(P("a.mkv"));
  Send(Event(fe::Created, P("a.mkv")));
  entered.get_future().wait();
  // The same path in the same library while the first scrape runs: queued.
  for (int i = 0; i < 3; ++i) bus->scrapFile(P("a.mkv"), i == 2, Config("L1", root + "/"));
  // Another library may scrape it at the same time.
  bus->scrapFile(P("a.mkv"), false, Config("L2", root + "/"));
  EXPECT_EQ(recorder.Calls(), (std::vector<std::string>{"full " + P("a.mkv") + " L2"}));
  release.set_value();
  Idle();
  // The queued one runs with what was asked last.
  EXPECT_EQ(recorder.Sorted(), (std::vector<std::string>{"full " + P("a.mkv") + " L1", "full " + P("a.mkv") + " L2",
                                                         "full " + P("a.mkv") + " specify L1"}));
  // Once they are done, the path is scraped at once again.
  bus->scrapFile(P("a.mkv"), false, Config("L1", root + "/"));
  EXPECT_EQ(recorder.Calls().size(), 4u);
  EXPECT_EQ(locks.Size(), 0u);
}

// A file removed while its scrape runs: the removal found nothing to delete
// yet, so what the scrape stored goes once it ends.
TEST_F(ScrapBusTest, AFileRemovedDuringItsScrapeLeavesNothingBehind) {
  OneLibrary();
  recorder.onFull = [&](const std::string& path) {
    if (path == P("gone.mkv")) fs::remove(path);
  };
  Start();
  Touch(P("gone.mkv"));
  Touch(P("kept.mkv"));
  Send(Event(fe::Created, P("gone.mkv")));
  Send(Event(fe::Created, P("kept.mkv")));
  Idle();
  EXPECT_EQ(recorder.Sorted(),
            (std::vector<std::string>{"delStored " + P("gone.mkv") + ": new row of " + P("gone.mkv"),
                                      "full " + P("gone.mkv") + " L1", "full " + P("kept.mkv") + " L1"}));
}

// Holds the first scrape of one path midway until released.
class HeldScrape {
 public:
  explicit HeldScrape(std::string path) : path_(std::move(path)), released_(release_.get_future().share()) {}
  void operator()(const std::string& path) {
    if (path != path_ || std::exchange(seen_, true)) return;
    entered_.set_value();
    released_.wait();
  }
  void WaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  const std::string path_;
  bool seen_ = false;  // only the bus's workers touch it, one scrape of the path at a time
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
};

std::size_t PositionOfCall(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

// Moves and removals racing scrapes (also run under the thread sanitizer).
class ScrapBusMoveConcurrency : public ScrapBusTest {
 protected:
  void TearDown() override { bus.reset(); }  // before `held`

  // Starts the bus, holds the first scrape of a.mkv midway, renames the file
  // to b.mkv and sends the move.
  void RenameWhileScraped(ScrapBusOptions options = Small()) {
    OneLibrary();
    recorder.onFull = std::ref(held);
    Start(options);
    Touch(P("a.mkv"));
    Send(Event(fe::Created, P("a.mkv")));
    held.WaitEntered();
    fs::rename(P("a.mkv"), P("b.mkv"));
    Send(Event(fe::Moved, P("b.mkv"), false, P("a.mkv")));
  }

  HeldScrape held{dir.Path().string() + "/a.mkv"};
};

// A file renamed, and a folder moved with a file in it: that file's path and
// the path that moves.
struct Rename {
  const char* name;
  const char* file;
  const char* from;
  const char* to;
  bool isDir;
};
constexpr Rename kRenames[] = {{"file renamed", "a.mkv", "a.mkv", "b.mkv", false},
                               {"folder moved", "d/x.mkv", "d", "e", true}};

// A file renamed, or its folder moved, while its first scrape runs: the move
// waits for the scrape and then takes what it stored along, instead of
// finding nothing and leaving the rows under a path that is gone.
TEST_F(ScrapBusMoveConcurrency, AMoveDuringTheFirstScrapeTakesItsRowsAlong) {
  struct Case {
    Rename rename;                      // its file's scrape held midway
    std::vector<std::string> expected;  // in this order
  };
  const Case cases[] = {
      {kRenames[0], {"full $/a.mkv L1", "delFile $/b.mkv", "changeFileDir $/a.mkv $/b.mkv", "full $/b.mkv L1"}},
      {kRenames[1], {"full $/d/x.mkv L1", "delDir $/e", "changeDir $/d $/e", "full $/e/x.mkv L1"}},
  };
  for (const auto& [c, expectedCalls] : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir caseDir;
    const std::string caseRoot = caseDir.Path().string();
    const auto at = [&](std::string s) {
      for (std::size_t i; (i = s.find('$')) != std::string::npos;) s.replace(i, 1, caseRoot);
      return s;
    };
    map.Replace({{caseRoot + "/", {Config("L1", caseRoot + "/")}}});
    Recorder fresh;
    HeldScrape held(caseRoot + "/" + c.file);
    fresh.onFull = std::ref(held);
    bus = std::make_unique<ScrapBus>(
        Small(), ScrapBusDeps{.map = &map, .locks = &locks, .isWebDav = nullptr, .handlers = [&fresh] {
                                return fresh.Handlers();
                              }});
    Touch(caseRoot + "/" + c.file);
    Send(Event(fe::Created, caseRoot + "/" + c.file));
    held.WaitEntered();
    fs::rename(caseRoot + "/" + c.from, caseRoot + "/" + c.to);
    Send(Event(fe::Moved, caseRoot + "/" + c.to, c.isDir, caseRoot + "/" + c.from));
    // Time for a move that did not wait to overtake the scrape.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(fresh.Calls(), std::vector<std::string>{});
    held.Release();
    Idle();
    std::vector<std::string> expected;
    for (const auto& e : expectedCalls) expected.push_back(at(e));
    EXPECT_EQ(fresh.Calls(), expected);
    bus.reset();
  }
}

// A scrape of the new path sent while the move waits is left to the move,
// which scrapes the path once its rows are there; run at once, it would
// store the file a second time beside the rows the move brings.
TEST_F(ScrapBusMoveConcurrency, AScrapeOfTheNewPathIsLeftToThePendingMove) {
  RenameWhileScraped();
  // The scrape must be asked for while the move still waits: the scrape is
  // released only once the event's dispatch has ended.
  std::promise<void> handled;
  auto created = Event(fe::Created, P("b.mkv"));
  created.CompletedFun = [&handled] { handled.set_value(); };
  Send(std::move(created));
  handled.get_future().wait();
  std::this_thread::sleep_for(150ms);  // time for a move that did not wait to overtake the scrape
  EXPECT_EQ(recorder.Calls(), std::vector<std::string>{});
  held.Release();
  Idle();
  const auto calls = recorder.Calls();
  const std::size_t moved = PositionOfCall(calls, "changeFileDir " + P("a.mkv") + " " + P("b.mkv"));
  ASSERT_LT(moved, calls.size()) << ::testing::PrintToString(calls);
  EXPECT_LT(moved, PositionOfCall(calls, "full " + P("b.mkv") + " L1")) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "full " + P("b.mkv") + " L1"), 1);
}

// Removals and moves change the catalogue in the order they came, even when
// an earlier one waits: the second rename of a file moves what the first one
// moved there, and a removal does not run ahead of the move into its path.
TEST_F(ScrapBusMoveConcurrency, RemovalsAndMovesKeepTheirOrderWhileOneWaits) {
  RenameWhileScraped();
  fs::rename(P("b.mkv"), P("c.mkv"));
  Send(Event(fe::Moved, P("c.mkv"), false, P("b.mkv")));
  fs::remove(P("c.mkv"));
  Send(Event(fe::Removed, P("c.mkv")));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(recorder.Calls(), std::vector<std::string>{});
  held.Release();
  Idle();
  const auto calls = recorder.Calls();
  const std::size_t first = PositionOfCall(calls, "changeFileDir " + P("a.mkv") + " " + P("b.mkv"));
  const std::size_t second = PositionOfCall(calls, "changeFileDir " + P("b.mkv") + " " + P("c.mkv"));
  ASSERT_LT(second, calls.size()) << ::testing::PrintToString(calls);
  EXPECT_LT(PositionOfCall(calls, "full " + P("a.mkv") + " L1"), first);
  EXPECT_LT(first, second);
  EXPECT_NE(std::find(calls.begin() + second, calls.end(), "delFile " + P("c.mkv")), calls.end());
  EXPECT_EQ(PositionOfCall(calls, "delFile " + P("a.mkv")), calls.size()) << "the rows of a.mkv went with the move";
}

// The rows the steps store, as a catalogue would: each scrape stores what the
// file holds then under its path, in the row already there (the same media,
// identified again) or in a new one; moves take the rows along. A row
// remembers what it was first stored for, and its number.
class RowsByPath {
 public:
  ScrapHandlers Handlers() {
    ScrapHandlers h;
    h.full = [this](const std::string& path, bool, const model::MediaDBConfig&) -> std::optional<std::string> {
      if (onFull) onFull(path);
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) return std::nullopt;  // gone: stores nothing
      const std::string content = testsupport::ReadFile(path);
      std::lock_guard lock(mu_);
      auto [at, made] = rows_.try_emplace(path, Row{.first = content, .content = {}, .number = stored_ + 1});
      at->second.content = content;
      if (!made) return std::nullopt;
      return std::to_string(++stored_);
    };
    h.delFile = h.delDir = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      std::erase_if(rows_, [&](const auto& row) { return util::IsSubdirectoryOf(row.first, path); });
    };
    h.delStored = [this](const std::string& path, const std::string& number) {
      std::lock_guard lock(mu_);
      if (auto at = rows_.find(path); at != rows_.end() && std::to_string(at->second.number) == number) rows_.erase(at);
    };
    h.changeFileDir = h.changeDir = [this](const std::string& from, const std::string& to) {
      std::lock_guard lock(mu_);
      std::map<std::string, Row> moved;
      std::erase_if(rows_, [&](const auto& row) {
        if (!util::IsSubdirectoryOf(row.first, from)) return false;
        moved.emplace(to + row.first.substr(from.size()), row.second);
        return true;
      });
      rows_.merge(moved);
    };
    return h;
  }
  // "path: content, in the row of first content", below `root`, in path order.
  std::vector<std::string> Rows(const std::string& root) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [path, row] : rows_) {
      out.push_back(path.substr(root.size() + 1) + ": " + row.content + ", in the row of " + row.first);
    }
    return out;
  }
  // The number of the row at `path`; 0 for none.
  int Number(const std::string& path) {
    std::lock_guard lock(mu_);
    auto at = rows_.find(path);
    return at == rows_.end() ? 0 : at->second.number;
  }
  std::function<void(const std::string&)> onFull;  // set before the bus starts

 private:
  struct Row {
    std::string first;
    std::string content;
    int number = 0;
  };
  std::mutex mu_;
  std::map<std::string, Row> rows_;  // guarded by mu_
  int stored_ = 0;                   // guarded by mu_
};

// A file renamed (or its folder moved) while the move must wait its turn,
// and a new file that takes the old name meanwhile: the move takes only the
// rows of the file it moved, and the newcomer is catalogued under the old
// name. A scrape of the newcomer before the move would store rows the move
// then carries off to the new name, leaving a file on disk without rows.
TEST_F(ScrapBusMoveConcurrency, AFileThatTakesTheNameOfAWaitingMoveIsCataloguedThere) {
  for (const Rename& c : kRenames) {
    SCOPED_TRACE(c.name);
    // The file's rows where it went, the newcomer's at its old path.
    const std::string moved = c.to + std::string(c.file).substr(std::string(c.from).size());
    const std::vector<std::string> expected{std::string(c.file) + ": new, in the row of new",
                                            moved + ": old, in the row of old", "h2.mkv: held, in the row of held"};
    testsupport::TempDir caseDir;
    const std::string caseRoot = caseDir.Path().string();
    const auto at = [&](const std::string& rel) { return caseRoot + "/" + rel; };
    map.Replace({{caseRoot + "/", {Config("L1", caseRoot + "/")}}});
    RowsByPath rows;
    HeldScrape held(at("h.mkv"));
    rows.onFull = std::ref(held);
    std::unique_ptr<ScrapBus> caseBus = std::make_unique<ScrapBus>(
        Small(), ScrapBusDeps{.map = &map, .locks = &locks, .isWebDav = nullptr, .handlers = [&rows] {
                                return rows.Handlers();
                              }});
    const auto send = [&](model::FNotifyMsg msg) { EXPECT_TRUE(caseBus->FileQueue().Push(std::move(msg))); };
    fs::create_directories(fs::path(at(c.file)).parent_path());
    testsupport::WriteFile(at(c.file), "old");
    send(Event(fe::Created, at(c.file)));
    ASSERT_TRUE(caseBus->WaitIdle(20s));
    // An earlier move that waits for a scrape holds the later one back.
    testsupport::WriteFile(at("h.mkv"), "held");
    send(Event(fe::Created, at("h.mkv")));
    held.WaitEntered();
    fs::rename(at("h.mkv"), at("h2.mkv"));
    send(Event(fe::Moved, at("h2.mkv"), false, at("h.mkv")));
    fs::rename(at(c.from), at(c.to));
    send(Event(fe::Moved, at(c.to), c.isDir, at(c.from)));
    // The newcomer, handled to its end while the move still waits.
    fs::create_directories(fs::path(at(c.file)).parent_path());
    testsupport::WriteFile(at(c.file), "new");
    std::promise<void> handled;
    auto created = Event(fe::Created, at(c.file));
    created.CompletedFun = [&handled] { handled.set_value(); };
    send(std::move(created));
    handled.get_future().wait();
    held.Release();
    ASSERT_TRUE(caseBus->WaitIdle(20s));
    EXPECT_EQ(rows.Rows(caseRoot), expected);
    caseBus.reset();
  }
}

// Two files swapped by name through a temporary name, the last rename done
// before the move to the temporary name scrapes it, or at that scrape's end,
// and its event held back until that scrape has ended: the scrape finds the
// file gone but stored nothing, so the moved row stays for the last move,
// and each file ends under the other's name in its own row.
TEST_F(ScrapBusTest, ANameSwapWhoseLastRenameIsSeenLateKeepsBothRows) {
  for (const bool atTheScrapesEnd : {false, true}) {
    SCOPED_TRACE(atTheScrapesEnd ? "renamed at the end of the scrape" : "renamed before the scrape");
    testsupport::TempDir caseDir;
    const std::string caseRoot = caseDir.Path().string();
    const auto at = [&](const std::string& rel) { return caseRoot + "/" + rel; };
    map.Replace({{caseRoot + "/", {Config("L1", caseRoot + "/")}}});
    RowsByPath rows;
    auto caseBus = std::make_unique<ScrapBus>(
        Small(), ScrapBusDeps{.map = &map, .locks = &locks, .isWebDav = nullptr, .handlers = [&rows] {
                                return rows.Handlers();
                              }});
    const auto send = [&](model::FNotifyMsg msg) { EXPECT_TRUE(caseBus->FileQueue().Push(std::move(msg))); };
    testsupport::WriteFile(at("film.mkv"), "film");
    testsupport::WriteFile(at("plain.mkv"), "plain");
    send(Event(fe::Created, at("film.mkv")));
    send(Event(fe::Created, at("plain.mkv")));
    ASSERT_TRUE(caseBus->WaitIdle(20s));
    const int film = rows.Number(at("film.mkv"));
    const int plain = rows.Number(at("plain.mkv"));
    ASSERT_NE(film, 0);
    ASSERT_NE(plain, 0);

    std::atomic<bool> renamed{false};
    const auto lastRename = [&] {
      fs::rename(at("swap.tmp.mkv"), at("plain.mkv"));
      renamed = true;
    };
    caseBus->SetScrapeEndHook([&](const std::string& path) {
      if (atTheScrapesEnd && path == at("swap.tmp.mkv") && !renamed) lastRename();
    });
    fs::rename(at("film.mkv"), at("swap.tmp.mkv"));
    fs::rename(at("plain.mkv"), at("film.mkv"));
    if (!atTheScrapesEnd) lastRename();
    send(Event(fe::Moved, at("swap.tmp.mkv"), false, at("film.mkv")));
    send(Event(fe::Moved, at("film.mkv"), false, at("plain.mkv")));
    ASSERT_TRUE(caseBus->WaitIdle(20s));
    ASSERT_TRUE(renamed);
    send(Event(fe::Moved, at("plain.mkv"), false, at("swap.tmp.mkv")));
    ASSERT_TRUE(caseBus->WaitIdle(20s));
    EXPECT_EQ(rows.Rows(caseRoot), (std::vector<std::string>{"film.mkv: plain, in the row of plain",
                                                             "plain.mkv: film, in the row of film"}));
    EXPECT_EQ(rows.Number(at("plain.mkv")), film);
    EXPECT_EQ(rows.Number(at("film.mkv")), plain);
    caseBus.reset();
  }
}

// A scrape that hangs holds a move up only for the bounded wait.
TEST_F(ScrapBusMoveConcurrency, AMoveWaitsForAHangingScrapeOnlySoLong) {
  auto options = Small();
  options.changeWait = 100ms;
  RenameWhileScraped(options);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (recorder.Calls().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recorder.Calls(),
            (std::vector<std::string>{"delFile " + P("b.mkv"), "changeFileDir " + P("a.mkv") + " " + P("b.mkv"),
                                      "full " + P("b.mkv") + " L1"}));
  held.Release();
  Idle();
}

TEST_F(ScrapBusTest, ResetFileScrapesAsPlainVideoOfAKnownLibrary) {
  OneLibrary();
  Start();
  Touch(P("x.mkv"));
  bus->ResetFile(P("x.mkv"), "L1");
  bus->ResetFile(P("y.mkv"), "nope");
  EXPECT_EQ(recorder.Calls(), (std::vector<std::string>{"full " + P("x.mkv") + " specify L1"}));
}

TEST_F(ScrapBusTest, WebDavAndLocalEventsBothReachTheScrape) {
  OneLibrary();
  Start();
  for (const char* disc : {"m/dav-1-x/a", "m/dav-1-x/b", "m/local/c"}) Touch(P(disc) + "/BDMV/index.bdmv");
  ASSERT_TRUE(bus->SendScanEvent(std::make_shared<model::FNotifyMsg>(Event(fe::CreatedBdmvDirFast, P("m/dav-1-x/a")))));
  Send(Event(fe::CreatedBdmvDirFast, P("m/dav-1-x/b")));
  Send(Event(fe::CreatedBdmvDirFast, P("m/local/c")));
  Idle();
  EXPECT_EQ(recorder.Sorted(),
            (std::vector<std::string>{"full " + P("m/dav-1-x/a") + " L1", "full " + P("m/dav-1-x/b") + " L1",
                                      "full " + P("m/local/c") + " L1"}));
}

TEST_F(ScrapBusTest, UninstalledStepsAreSkipped) {
  OneLibrary();
  bus = std::make_unique<ScrapBus>(
      Small(),
      ScrapBusDeps{.map = &map, .locks = &locks, .isWebDav = nullptr, .handlers = [] { return ScrapHandlers{}; }});
  std::atomic<int> done{0};
  for (auto msg : {Event(fe::Created, P("a.mkv")), Event(fe::Removed, P("gone.mkv")),
                   Event(fe::Moved, P("b.mkv"), false, P("a.mkv"))}) {
    msg.CompletedFun = [&done] { done.fetch_add(1); };
    Send(std::move(msg));
  }
  Idle();
  EXPECT_EQ(done.load(), 3);
}

// The process's bus is the one of the service layer its owner bound: the
// package-level calls reach its steps while the binding lives, and nothing
// before or after.
TEST(ServicesBus, ForwardsReachTheStepsOfTheBoundLayer) {
  testsupport::TempDir dir;
  const std::string root = dir.Path().string();
  Touch(root + "/a.mkv");
  model::MediaDBConfig library;
  library.Guid = "L1";
  library.Path = root + "/";
  Recorder recorder;
  {
    Services services(ServicesOptions{.bus = Small()}, ServicesDeps{.scrape = recorder.Handlers()});
    services.Libraries().Replace({{library.Path, {library}}});
    EXPECT_EQ(ProcessBus(), nullptr) << "built, not bound yet";
    ServicesBinding binding(services);
    ASSERT_EQ(ProcessBus(), &services.Bus());
    {
      // A layer bound meanwhile is reached until its binding ends.
      Services other(ServicesOptions{.bus = Small()}, ServicesDeps{});
      ServicesBinding inner(other);
      EXPECT_EQ(ProcessBus(), &other.Bus());
      EXPECT_EQ(LibraryMap(), &other.Libraries());
    }
    ASSERT_EQ(ProcessBus(), &services.Bus());
    ASSERT_EQ(LibraryMap(), &services.Libraries());
    EXPECT_EQ(GetMediaDBConfigByGuid("L1")->Path, library.Path);
    ASSERT_TRUE(SendScanEvent(Event(fe::Created, root + "/a.mkv")));
    ASSERT_TRUE(SendScanEvent(Event(fe::Removed, root + "/gone.mkv")));
    // A handler's file event goes through the layer's own file event queue.
    ASSERT_TRUE(SendFileEvent(Event(fe::Removed, root + "/sent.mkv")));
    ASSERT_TRUE(WaitScrapIdle(20s));
    EXPECT_EQ(recorder.Sorted(),
              (std::vector<std::string>{"delFile " + root + "/gone.mkv", "delFile " + root + "/sent.mkv",
                                        "full " + root + "/a.mkv L1"}));
  }
  EXPECT_EQ(ProcessBus(), nullptr);
  EXPECT_EQ(LibraryMap(), nullptr);
  EXPECT_FALSE(SendScanEvent(Event(fe::Created, root + "/a.mkv")));
  EXPECT_FALSE(SendFileEvent(Event(fe::Created, root + "/a.mkv")));
  EXPECT_FALSE(GetMediaDBConfigByGuid("L1"));
  EXPECT_FALSE(WaitScrapIdle(10ms));
}

// The builders, the media jobs and the scan state (with the hooks the
// options hand in) the free functions reach are those of the bound layer,
// and none (the stand-by) before and after it.
TEST(ServicesBuilders, TheBoundLayerLendsItsBuildersMediaJobsAndScanState) {
  struct Thumbs final : model::VideoThumbs {
    void GenerateVideoThumb(const storage::Item&, const model::ItemScrapParams&) override {}
  };
  const auto thumbs = std::make_shared<Thumbs>();
  std::vector<std::string> hooked;
  const auto reachScanState = [] {
    common::RunScanHook(&common::ScanHooks::beforeMergeCommit, "item");
    (void)common::LockImagesToRemove({});
  };
  auto unbound = [&] {
    EXPECT_EQ(person::Bound(), nullptr);
    EXPECT_EQ(video::Bound(), nullptr);
    EXPECT_EQ(stream::Bound(), nullptr);
    EXPECT_NE(model::Thumbs(), thumbs);
    EXPECT_NE(model::Subtitles(), nullptr) << "the stand-by answers";
    EXPECT_EQ(common::CurrentScanState(), nullptr);
  };
  unbound();
  {
    Services services(
        ServicesOptions{.bus = Small(),
                        .hooks = {.beforeMergeCommit = [&](const std::string& guid) { hooked.push_back(guid); }}},
        ServicesDeps{.mediaJobs = {.thumbs = thumbs}});
    unbound();
    reachScanState();
    {
      ServicesBinding binding(services);
      EXPECT_EQ(person::Bound(), &services.Persons());
      EXPECT_EQ(video::Bound(), &services.Videos());
      EXPECT_EQ(stream::Bound(), &services.Probes());
      EXPECT_EQ(model::Thumbs(), thumbs);
      EXPECT_NE(model::Subtitles(), nullptr) << "none handed in: the stand-by";
      EXPECT_EQ(common::CurrentScanState(), &services.Scan());
      reachScanState();
    }
    unbound();
    reachScanState();
    EXPECT_EQ(hooked, std::vector<std::string>{"item"}) << "the hook ran while the layer was bound, only then";
    EXPECT_EQ(services.Scan().ImageRemovals(), 1u) << "the removal was counted while the layer was bound, only then";
  }
  unbound();
}

}  // namespace
}  // namespace zelk::service
