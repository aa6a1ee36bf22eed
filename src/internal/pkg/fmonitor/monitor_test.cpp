#include "internal/pkg/fmonitor/monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/util/paths.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::fmonitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::FNotifyMsg;

Timings FastTimings() {
  return Timings{150ms, 50ms, std::chrono::hours(1)};
}

void Write(const fs::path& p, std::string_view bytes = "data") {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

bool BlackListed(const std::string& path) {
  return path.find("#recycle") != std::string::npos;
}

// Every kernel watch of the process, from /proc/self/fdinfo.
int KernelWatches() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) n += line.starts_with("inotify wd:") ? 1 : 0;
  }
  return n;
}

// The folders Settle makes to mark the end of what a test did: black-listed,
// so they are never watched.
constexpr std::string_view kMarker = "#recycle-marker-";

bool IsMarker(const std::string& path) {
  return fs::path(path).filename().string().starts_with(kMarker);
}

// Collects what the monitor sends.
class Recorder {
 public:
  bool Send(FNotifyMsg msg) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(msg));
    return true;
  }
  // "KIND path [<- original] [dir]" with the roots shortened to L and O.
  std::multiset<std::string> Texts(const std::string& lib, const std::string& out) {
    auto shorten = [&](std::string p) {
      if (p.starts_with(lib)) return "L" + p.substr(lib.size());
      if (p.starts_with(out)) return "O" + p.substr(out.size());
      return p;
    };
    std::lock_guard lock(mu_);
    std::multiset<std::string> texts;
    for (const auto& e : events_) {
      std::string t = e.Event.Name() + " " + shorten(e.Path);
      if (!e.OriginalPath.empty()) t += " <- " + shorten(e.OriginalPath);
      if (e.IsDir) t += " dir";
      texts.insert(t);
    }
    return texts;
  }

 private:
  std::mutex mu_;
  std::vector<FNotifyMsg> events_;
};

// The moved-lifetime runs on the fixture's clock, which stands still until
// Settle moves it: whether the two halves of a move meet never depends on
// how fast the machine is.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(lib_);
    fs::create_directories(out_);
  }
  // The events of Settle's marker folders never reach `send`.
  Options MakeOptions(std::function<bool(FNotifyMsg)> send) {
    Options o;
    o.send = [this, send = std::move(send)](FNotifyMsg m, std::stop_token) {
      if (!IsMarker(m.Path)) return send(std::move(m));
      if (m.Event == model::fileevent::Removed) markersGone_.fetch_add(1);
      return true;
    };
    o.libraryFolders = [this] { return std::vector<std::string>{lib_}; };
    o.isDirBlackList = BlackListed;
    o.timings = FastTimings();
    o.timings.clock = &clock_;
    return o;
  }
  // Returns once `m` has sent everything that what the test did so far comes
  // to: a folder made and removed in the library marks the end of the
  // records (they are handled in order), then the moved-lifetime of every
  // move seen is run out and its end waited for.
  void Settle(const LinuxFileMonitor& m) {
    const fs::path marker = fs::path(lib_) / (std::string(kMarker) + std::to_string(++markers_));
    fs::create_directory(marker);
    fs::remove(marker);
    ASSERT_TRUE(testsupport::Eventually([&] { return markersGone_.load() == markers_; }, 60s))
        << "the monitor never got to " << marker;
    clock_.Advance(FastTimings().movedLifetime);
    ASSERT_TRUE(testsupport::Eventually([&] { return m.GetStats().pendingMoves == 0; }, 60s));
  }
  std::set<std::string> Watched(const LinuxFileMonitor& m) {
    std::set<std::string> out;
    for (const auto& p : m.ListDescriptors()) out.insert(p.starts_with(lib_) ? "L" + p.substr(lib_.size()) : p);
    return out;
  }

  testsupport::TempDir tmp_;
  const std::string lib_ = tmp_ / "lib";
  const std::string out_ = tmp_ / "out";
  clock::FakeClock clock_;
  int markers_ = 0;  // made by Settle
  std::atomic<int> markersGone_{0};
};

struct Scenario {
  std::string name;
  std::function<void(const fs::path& lib, const fs::path& out)> prepare;
  std::function<void(const fs::path& lib, const fs::path& out)> act;
  std::multiset<std::string> events;
  std::set<std::string> watched;  // empty: not checked
};

TEST_F(MonitorTest, EventsOfEachKindOfChange) {
  const auto none = [](const fs::path&, const fs::path&) {};
  const std::vector<Scenario> scenarios = {
      {"rename a file within",
       [](auto& l, auto&) { Write(l / "a.mkv"); },
       [](auto& l, auto&) { fs::rename(l / "a.mkv", l / "b.mkv"); },
       {"MOVED L/b.mkv <- L/a.mkv"},
       {}},
      {"move a file out",
       [](auto& l, auto&) { Write(l / "a.mkv"); },
       [](auto& l, auto& o) { fs::rename(l / "a.mkv", o / "a.mkv"); },
       {"REMOVED L/a.mkv"},
       {}},
      {"move a file out and back",
       [](auto& l, auto&) { Write(l / "a.mkv"); },
       [](auto& l, auto& o) {
         fs::rename(l / "a.mkv", o / "a.mkv");
         fs::rename(o / "a.mkv", l / "a.mkv");
       },
       {"CREATED L/a.mkv"},
       {}},
      {"move a file in",
       [](auto&, auto& o) { Write(o / "a.mkv"); },
       [](auto& l, auto& o) { fs::rename(o / "a.mkv", l / "a.mkv"); },
       {"CREATED L/a.mkv"},
       {}},
      {"write a file",
       none,
       [](auto& l, auto&) { Write(l / "a.mkv"); },
       {"CREATED_SLOW L/a.mkv", "CREATED_SLOW L/a.mkv"},
       {}},
      {"delete a file",
       [](auto& l, auto&) { Write(l / "a.mkv"); },
       [](auto& l, auto&) { fs::remove(l / "a.mkv"); },
       {"REMOVED L/a.mkv"},
       {}},
      {"other files",
       [](auto& l, auto&) { Write(l / "gone.txt"); },
       [](auto& l, auto& o) {
         Write(l / "notes.txt");
         fs::remove(l / "notes.txt");
         fs::rename(l / "gone.txt", o / "gone.txt");
       },
       {"REMOVED L/gone.txt"},
       {}},
      {"finish a download",
       [](auto& l, auto&) { Write(l / "x.part"); },
       [](auto& l, auto&) { fs::rename(l / "x.part", l / "x.mkv"); },
       {"MOVED L/x.mkv <- L/x.part"},
       {}},
      // A subtitle file's rows follow it as a video's do; only its moves
      // within the watched folders are told.
      {"move a subtitle file",
       [](auto& l, auto&) {
         Write(l / "a.zh.srt");
         Write(l / "b.en.srt");
         fs::create_directories(l / "d");
       },
       [](auto& l, auto& o) {
         fs::rename(l / "a.zh.srt", l / "d/a.zh.srt");
         fs::rename(l / "b.en.srt", o / "b.en.srt");
         Write(l / "c.srt");
       },
       {"MOVED L/d/a.zh.srt <- L/a.zh.srt", "REMOVED L/b.en.srt"},
       {}},
      {"rename a video away",
       [](auto& l, auto&) { Write(l / "x.mkv"); },
       [](auto& l, auto&) { fs::rename(l / "x.mkv", l / "x.txt"); },
       {"REMOVED L/x.mkv"},
       {}},
      {"rename a folder within",
       [](auto& l, auto&) { fs::create_directories(l / "d/sub"); },
       [](auto& l, auto&) {
         fs::rename(l / "d", l / "e");
         Write(l / "e/sub/n.mkv");
       },
       {"MOVED L/e <- L/d dir", "CREATED_SLOW L/e/sub/n.mkv", "CREATED_SLOW L/e/sub/n.mkv"},
       {"L", "L/e", "L/e/sub"}},
      // What the moved folder holds is found by walking it, on the CREATED.
      {"move a folder in",
       [](auto&, auto& o) { fs::create_directories(o / "d/sub"), Write(o / "d/sub/x.mkv"); },
       [](auto& l, auto& o) { fs::rename(o / "d", l / "d"); },
       {"CREATED L/d dir"},
       {"L", "L/d", "L/d/sub"}},
      {"move a folder out",
       [](auto& l, auto&) { fs::create_directories(l / "d/sub"), Write(l / "d/sub/x.mkv"); },
       [](auto& l, auto& o) {
         fs::rename(l / "d", o / "d");
         Write(o / "d/sub/y.mkv");
       },
       {"REMOVED L/d dir"},
       {"L"}},
      {"remove a nested tree",
       [](auto& l, auto&) {
         fs::create_directories(l / "t/a/b");
         Write(l / "t/a/b/x.mkv");
         Write(l / "t/y.mkv");
       },
       [](auto& l, auto&) { fs::remove_all(l / "t"); },
       {"REMOVED L/t dir", "REMOVED L/t/a dir", "REMOVED L/t/a/b dir", "REMOVED L/t/a/b/x.mkv", "REMOVED L/t/y.mkv"},
       {"L"}},
      {"black-listed folder",
       none,
       [](auto& l, auto&) {
         fs::create_directories(l / "#recycle/sub");
         Write(l / "#recycle/x.mkv");
       },
       {"CREATED L/#recycle dir"},
       {"L"}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    fs::remove_all(lib_);
    fs::remove_all(out_);
    fs::create_directories(lib_);
    fs::create_directories(out_);
    sc.prepare(lib_, out_);
    Recorder rec;
    LinuxFileMonitor m(MakeOptions([&](FNotifyMsg msg) { return rec.Send(std::move(msg)); }));
    ASSERT_TRUE(m.MonitorVolume({lib_ + "/"}));
    sc.act(lib_, out_);
    Settle(m);
    EXPECT_EQ(rec.Texts(lib_, out_), sc.events);
    if (!sc.watched.empty()) {
      EXPECT_EQ(Watched(m), sc.watched);
      EXPECT_EQ(KernelWatches(), static_cast<int>(sc.watched.size()));
    }
    EXPECT_EQ(m.GetStats().rebuilds, 0);
  }
}

TEST_F(MonitorTest, WatchLimitIsRespectedAndReported) {
  for (int i = 0; i < 5; ++i) fs::create_directories(fs::path(lib_) / ("s" + std::to_string(i)));
  Recorder rec;
  auto options = MakeOptions([&](FNotifyMsg msg) { return rec.Send(std::move(msg)); });
  options.watchLimit = 3;
  LinuxFileMonitor m(std::move(options));
  ASSERT_TRUE(m.MonitorVolume({lib_}));
  auto stats = m.GetStats();
  EXPECT_EQ(stats.liveWatches, 3);
  EXPECT_EQ(stats.watchLimit, 3);
  EXPECT_EQ(stats.refusedForLimit, 3);
  EXPECT_EQ(KernelWatches(), 3);
  EXPECT_FALSE(m.CheckNow());  // at the limit the check leaves the watch alone

  // Removed folders give their room back: a new one is watched again.
  std::vector<std::string> watchedSubs;
  for (const auto& p : m.ListDescriptors()) {
    if (p != lib_) watchedSubs.push_back(p);
  }
  ASSERT_EQ(watchedSubs.size(), 2u);
  fs::remove_all(watchedSubs[0]);
  Settle(m);
  fs::create_directories(fs::path(lib_) / "fresh");
  Settle(m);
  const auto descriptors = m.ListDescriptors();
  EXPECT_NE(std::find(descriptors.begin(), descriptors.end(), lib_ + "/fresh"), descriptors.end());
}

// The catalogue as the scrape pipeline keeps it, driven by the events only:
// a created folder is walked, a moved folder renamed and walked, a removal
// ignored while the path exists again, and a folder to reconcile forgotten
// and walked afresh.
class Catalogue {
 public:
  bool Apply(const FNotifyMsg& m) {
    std::lock_guard lock(mu_);
    static const bool trace = std::getenv("ZELK_FMONITOR_TRACE") != nullptr;
    if (trace)
      std::fprintf(stderr, "event %s %s <- %s dir=%d\n", m.Event.Name().c_str(), m.Path.c_str(), m.OriginalPath.c_str(),
                   m.IsDir);
    const auto& e = m.Event;
    if (e == model::fileevent::Created || e == model::fileevent::CreatedSlow) {
      if (m.IsDir) {
        WalkLocked(m.Path);
      } else if (util::IsVideoFile(m.Path)) {
        files_.insert(m.Path);
      }
    } else if (e == model::fileevent::Removed) {
      if (fs::exists(fs::symlink_status(m.Path))) return true;
      if (m.IsDir) {
        ErasePrefixLocked(m.Path);
      } else {
        files_.erase(m.Path);
      }
    } else if (e == model::fileevent::Moved) {
      if (m.IsDir) {
        std::vector<std::string> moved;
        for (const auto& f : files_) {
          if (util::IsSubdirectoryOf(f, m.OriginalPath)) moved.push_back(f);
        }
        for (const auto& f : moved) {
          files_.erase(f);
          files_.insert(m.Path + f.substr(m.OriginalPath.size()));
        }
        WalkLocked(m.Path);
      } else {
        files_.erase(m.OriginalPath);
        if (util::IsVideoFile(m.Path)) files_.insert(m.Path);
      }
    }
    return true;
  }
  void Rescan(const std::vector<std::string>& folders) {
    std::lock_guard lock(mu_);
    ++rescans_;
    for (const auto& f : folders) ReconcileLocked(f);
  }
  void Reconcile(const std::string& folder) {
    std::lock_guard lock(mu_);
    ReconcileLocked(folder);
  }
  std::set<std::string> Files() {
    std::lock_guard lock(mu_);
    return files_;
  }
  int Rescans() {
    std::lock_guard lock(mu_);
    return rescans_;
  }

  // The video files below `root`, as a scan finds them. A folder that
  // vanishes while it is walked (the changes go on meanwhile) is skipped; it
  // does not end the walk.
  static std::set<std::string> Disk(const std::string& root) {
    std::set<std::string> out;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
      const fs::path dir = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        const std::string path = it->path().string();
        if (sec) continue;
        if (fs::is_directory(st) && !BlackListed(path)) pending.push_back(it->path());
        if (fs::is_regular_file(st) && util::IsVideoFile(path)) out.insert(path);
      }
    }
    return out;
  }

 private:
  void WalkLocked(const std::string& dir) {
    for (const auto& f : Disk(dir)) files_.insert(f);
  }
  void ErasePrefixLocked(const std::string& dir) {
    std::erase_if(files_, [&](const std::string& f) { return util::IsSubdirectoryOf(f, dir); });
  }
  void ReconcileLocked(const std::string& dir) {
    ErasePrefixLocked(dir);
    WalkLocked(dir);
  }

  std::mutex mu_;
  std::set<std::string> files_;
  int rescans_ = 0;
};

// Random changes at full speed; afterwards the catalogue built from the
// events alone equals the disk, and the watch covers every folder.
class RandomTree {
 public:
  RandomTree(std::string lib, std::string out, std::uint64_t seed)
      : lib_(std::move(lib)), out_(std::move(out)), rng_(seed) {}

  static void Rename(const fs::path& a, const fs::path& b) {
    if (std::getenv("ZELK_FMONITOR_TRACE")) std::fprintf(stderr, "do rename %s -> %s\n", a.c_str(), b.c_str());
    fs::rename(a, b);
  }
  static void RemoveAll(const fs::path& a) {
    if (std::getenv("ZELK_FMONITOR_TRACE")) std::fprintf(stderr, "do remove_all %s\n", a.c_str());
    fs::remove_all(a);
  }
  void Step() {
    static const bool trace = std::getenv("ZELK_FMONITOR_TRACE") != nullptr;
    const auto dirs = Dirs(lib_);
    const auto files = Files(lib_);
    const auto outside = Entries(out_);
    const auto op = Pick(11);
    if (trace) std::fprintf(stderr, "op %d (next name n%d)\n", static_cast<int>(op), counter_);
    switch (op) {
      case 0:
      case 1:
        Write(fs::path(Any(dirs)) / Name(".mkv"), std::string(Pick(4000) + 1, 'x'));
        break;
      case 2:
        if (!files.empty()) Write(Any(files), "grow");
        break;
      case 3:
        if (!files.empty()) fs::remove(Any(files));
        break;
      case 4:
        if (!files.empty()) Rename(Any(files), fs::path(Any(dirs)) / Name(Pick(4) == 0 ? ".txt" : ".mkv"));
        break;
      case 5:
        if (!files.empty()) Rename(Any(files), fs::path(out_) / Name(".mkv"));
        break;
      case 6:
        if (!outside.empty()) Rename(Any(outside), fs::path(Any(dirs)) / Name(""));
        break;
      case 7: {
        fs::path d = fs::path(Any(dirs)) / Name("");
        for (std::uint64_t depth = Pick(3); depth > 0; --depth) d /= Name("");
        fs::create_directories(d);
        if (trace) std::fprintf(stderr, "do mkdir %s\n", d.c_str());
        for (std::uint64_t i = Pick(4); i > 0; --i) Write(d / Name(".mkv"));
        break;
      }
      case 8: {
        if (dirs.size() < 2) break;
        const std::string from = dirs[1 + Pick(dirs.size() - 1)];
        const std::string parent = Any(dirs);
        if (util::IsSubdirectoryOf(parent, from)) break;
        Rename(from, fs::path(parent) / Name(""));
        break;
      }
      case 9:
        if (dirs.size() > 1) Rename(dirs[1 + Pick(dirs.size() - 1)], fs::path(out_) / Name(""));
        break;
      case 10:
        if (dirs.size() > 1) RemoveAll(dirs[1 + Pick(dirs.size() - 1)]);
        break;
    }
  }

  static std::vector<std::string> Dirs(const std::string& root) {
    std::vector<std::string> out{root};
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_directory()) out.push_back(e.path().string());
    }
    return out;
  }

 private:
  static std::vector<std::string> Files(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }
  static std::vector<std::string> Entries(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().string());
    return out;
  }
  std::uint64_t Pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  const std::string& Any(const std::vector<std::string>& v) { return v[Pick(v.size())]; }
  std::string Name(std::string_view ext) { return "n" + std::to_string(counter_++) + std::string(ext); }

  std::string lib_;
  std::string out_;
  std::mt19937_64 rng_;
  int counter_ = 0;
};

std::uint64_t EnvOr(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST_F(MonitorTest, ConcurrencyRandomChangesLoseNoEvent) {
  const std::uint64_t firstSeed = EnvOr("ZELK_FMONITOR_SEED", 20261214);
  const int seeds = static_cast<int>(EnvOr("ZELK_FMONITOR_SEEDS", 3));
  const int ops = static_cast<int>(EnvOr("ZELK_FMONITOR_OPS", 300));
  for (int s = 0; s < seeds; ++s) {
    const std::uint64_t seed = firstSeed + s;
    std::fprintf(stderr, "random folder changes: seed %llu, %d operations\n", static_cast<unsigned long long>(seed),
                 ops);
    SCOPED_TRACE("seed " + std::to_string(seed));
    fs::remove_all(lib_);
    fs::remove_all(out_);
    fs::create_directories(fs::path(lib_) / "start");
    fs::create_directories(out_);
    Write(fs::path(lib_) / "start/first.mkv");

    Catalogue catalogue;
    auto options = MakeOptions([&](FNotifyMsg msg) { return catalogue.Apply(msg); });
    options.rescan = [&](const std::vector<std::string>& folders) { catalogue.Rescan(folders); };
    options.reconcile = [&](const std::string& folder) { catalogue.Reconcile(folder); };
    LinuxFileMonitor m(std::move(options));
    ASSERT_TRUE(m.MonitorVolume({lib_}));
    catalogue.Rescan({lib_});  // what the library scan found before watching began

    if (std::getenv("ZELK_FMONITOR_TRACE") != nullptr) zlog::Logger::Default().SetLevel(zlog::Level::Debug);
    RandomTree tree(lib_, out_, seed);
    for (int i = 0; i < ops; ++i) tree.Step();
    Settle(m);

    EXPECT_EQ(catalogue.Files(), Catalogue::Disk(lib_));
    std::set<std::string> dirs;
    for (const auto& d : RandomTree::Dirs(lib_)) dirs.insert(d);
    const auto listed = m.ListDescriptors();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), dirs);
    EXPECT_EQ(KernelWatches(), static_cast<int>(dirs.size()));
    EXPECT_EQ(m.GetStats().rebuilds, catalogue.Rescans() - 1);
  }
}

// A walk of a new folder can run before the folders made inside it are
// watched; what leaves them in that window raises no record. Here the walk
// runs inside the send of "CREATED a", while the reading thread waits, so the
// window is certain: the catalogue learns of a/b/c/f.mkv, which is removed
// before b is watched. Once b is watched the catalogue below it is brought
// in line with the disk.
TEST_F(MonitorTest, EntriesLeavingAFolderBeforeItsWatchAreNotKept) {
  Catalogue catalogue;
  std::vector<std::string> reconciled;
  const fs::path a = fs::path(lib_) / "a";
  // Set once the folders below a were made: Settle's marker must come after
  // them, or the monitor could reach it before b's creation.
  std::atomic<bool> made{false};
  auto options = MakeOptions([&](FNotifyMsg msg) {
    if (msg.IsDir && msg.Path == a.string()) {
      fs::create_directories(a / "b/c");
      Write(a / "b/c/f.mkv");
      Write(a / "b/c/g.mkv");
      catalogue.Apply(msg);  // the walk sees f.mkv and g.mkv
      fs::remove(a / "b/c/f.mkv");
      fs::rename(a / "b/c/g.mkv", fs::path(out_) / "g.mkv");
      made = true;
      return true;
    }
    return catalogue.Apply(msg);
  });
  options.reconcile = [&](const std::string& folder) {
    if (IsMarker(folder)) return;
    reconciled.push_back(folder);
    catalogue.Reconcile(folder);
  };
  LinuxFileMonitor m(std::move(options));
  ASSERT_TRUE(m.MonitorVolume({lib_}));
  fs::create_directories(a);
  ASSERT_TRUE(testsupport::Eventually([&] { return made.load(); }, 60s)) << "the monitor never reported " << a;
  Settle(m);
  EXPECT_EQ(catalogue.Files(), std::set<std::string>{});
  EXPECT_EQ(reconciled, (std::vector<std::string>{a.string(), (a / "b").string()}));
  EXPECT_EQ(Watched(m), (std::set<std::string>{"L", "L/a", "L/a/b", "L/a/b/c"}));
}

// A real descriptor that renames one folder away at the moment its watch is
// asked for: the folder moves between its table entry and its kernel watch.
class RenamingDescriptor final : public zelknotify::NotifyDescriptor {
 public:
  RenamingDescriptor(std::unique_ptr<zelknotify::NotifyDescriptor> inner, std::string from, std::string to)
      : inner_(std::move(inner)), from_(std::move(from)), to_(std::move(to)) {}
  int ReadFd() const override { return inner_->ReadFd(); }
  Expected<int> AddWatch(const std::string& path, std::uint32_t mask) override {
    if (path == from_ && !renamed_) {
      renamed_ = true;
      fs::rename(from_, to_);
    }
    return inner_->AddWatch(path, mask);
  }
  Status RemoveWatch(int wd) override { return inner_->RemoveWatch(wd); }

 private:
  std::unique_ptr<zelknotify::NotifyDescriptor> inner_;
  const std::string from_, to_;
  bool renamed_ = false;
};

TEST_F(MonitorTest, AFolderMovedWhileItsWatchIsAddedEndsUpWatched) {
  Recorder rec;
  auto options = MakeOptions([&](FNotifyMsg msg) { return rec.Send(std::move(msg)); });
  const std::string from = lib_ + "/d";
  const std::string to = lib_ + "/e";
  options.openDescriptor = [&]() -> Expected<std::unique_ptr<zelknotify::NotifyDescriptor>> {
    auto inner = zelknotify::OpenInotify();
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<RenamingDescriptor>(std::move(*inner), from, to);
  };
  LinuxFileMonitor m(std::move(options));
  ASSERT_TRUE(m.MonitorVolume({lib_}));
  fs::create_directories(from);
  // The rename happens on the monitor's thread; Settle's marker must come
  // after its records.
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(to); }, 60s)) << "the folder was never renamed";
  Settle(m);
  Write(fs::path(to) / "f.mkv");
  Settle(m);
  EXPECT_EQ(Watched(m), (std::set<std::string>{"L", "L/e"}));
  EXPECT_EQ(KernelWatches(), 2);
  EXPECT_TRUE(rec.Texts(lib_, out_).contains("CREATED_SLOW L/e/f.mkv"));
}

TEST_F(MonitorTest, BurstsOfFilesAndFreshFoldersAreAllSeen) {
  Catalogue catalogue;
  auto options = MakeOptions([&](FNotifyMsg msg) { return catalogue.Apply(msg); });
  LinuxFileMonitor m(std::move(options));
  ASSERT_TRUE(m.MonitorVolume({lib_}));
  for (int i = 0; i < 500; ++i) Write(fs::path(lib_) / ("v" + std::to_string(i) + ".mkv"));
  // mkdir -p and files inside at once: the files land before the new
  // folders are watched.
  for (int d = 0; d < 50; ++d) {
    const fs::path dir = fs::path(lib_) / ("d" + std::to_string(d)) / "x" / "y";
    fs::create_directories(dir);
    for (int i = 0; i < 20; ++i) Write(dir / ("f" + std::to_string(i) + ".mkv"));
  }
  Settle(m);
  const auto disk = Catalogue::Disk(lib_);
  EXPECT_EQ(disk.size(), 1500u);
  EXPECT_EQ(catalogue.Files(), disk);
  EXPECT_EQ(m.GetStats().liveWatches, 1 + 50 * 3);
}

// Records come from a pipe, so a test can write the kernel's records itself
// (an overflow notice, or what a change made at a chosen moment raises).
// `onAddWatch` is called with each folder as its watch is added.
class PipeDescriptor final : public zelknotify::NotifyDescriptor {
 public:
  explicit PipeDescriptor(std::vector<int>* writeEnds, std::function<void(const std::string&)> onAddWatch = {})
      : onAddWatch_(std::move(onAddWatch)) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    readFd_ = fds[0];
    writeFd_ = fds[1];
    writeEnds->push_back(writeFd_);
  }
  ~PipeDescriptor() override {
    ::close(readFd_);
    ::close(writeFd_);
  }
  int ReadFd() const override { return readFd_; }
  Expected<int> AddWatch(const std::string& path, std::uint32_t) override {
    if (onAddWatch_) onAddWatch_(path);
    return nextWd_++;
  }
  Status RemoveWatch(int) override { return {}; }

 private:
  const std::function<void(const std::string&)> onAddWatch_;
  int readFd_ = -1;
  int writeFd_ = -1;
  int nextWd_ = 1;
};

TEST_F(MonitorTest, ConcurrencyOverflowRebuildsTheWatchThenRescans) {
  fs::create_directories(fs::path(lib_) / "a/b");
  std::mutex mu;
  std::vector<int> pipes;  // write ends, one per watcher generation
  std::condition_variable cv;
  std::vector<std::vector<std::string>> rescans;
  std::vector<std::set<std::string>> watchedAtRescan;
  LinuxFileMonitor* monitor = nullptr;
  auto options = MakeOptions([](FNotifyMsg) { return true; });
  options.openDescriptor = [&]() -> Expected<std::unique_ptr<zelknotify::NotifyDescriptor>> {
    std::lock_guard lock(mu);
    return std::unique_ptr<zelknotify::NotifyDescriptor>(std::make_unique<PipeDescriptor>(&pipes));
  };
  options.rescan = [&](const std::vector<std::string>& folders) {
    auto listed = monitor->ListDescriptors();
    std::lock_guard lock(mu);
    rescans.push_back(folders);
    watchedAtRescan.emplace_back(listed.begin(), listed.end());
    cv.notify_all();
  };
  LinuxFileMonitor m(std::move(options));
  monitor = &m;
  ASSERT_TRUE(m.MonitorVolume({lib_}));
  int writeEnd = -1;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(pipes.size(), 1u);
    writeEnd = pipes[0];
  }
  const std::string overflow = zelknotify::EncodeRecord({-1, IN_Q_OVERFLOW, 0, 0}, "");
  ASSERT_EQ(::write(writeEnd, overflow.data(), overflow.size()), static_cast<ssize_t>(overflow.size()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !rescans.empty(); }));
    EXPECT_EQ(rescans[0], std::vector<std::string>{lib_});
    // The new watch was complete before the rescan began.
    EXPECT_EQ(watchedAtRescan[0], (std::set<std::string>{lib_, lib_ + "/a", lib_ + "/a/b"}));
    EXPECT_EQ(pipes.size(), 2u);
  }
  EXPECT_EQ(m.GetStats().rebuilds, 1);
}

// The catalogue's items as the scan side keeps them: a path known keeps its
// item, a file the events or a folder's walk find unknown is a new item.
class Items {
 public:
  // A file catalogued before the monitor started, with its size and time then.
  void Known(const std::string& path, int item) {
    std::lock_guard lock(mu_);
    items_[path] = item;
    const auto size = fs::file_size(path);
    const auto time = fs::last_write_time(path);
    stats_[path] = {static_cast<std::int64_t>(size), time.time_since_epoch().count()};
  }
  bool Apply(const FNotifyMsg& m) {
    std::lock_guard lock(mu_);
    const auto& e = m.Event;
    if (e == model::fileevent::Created && m.IsDir) {
      WalkLocked(m.Path);
    } else if (e == model::fileevent::Created || e == model::fileevent::CreatedSlow) {
      NewLocked(m.Path);
    } else if (e == model::fileevent::Moved && !m.IsDir) {
      auto at = items_.find(m.OriginalPath);
      if (at == items_.end()) {
        NewLocked(m.Path);
      } else {
        items_[m.Path] = at->second;
        stats_[m.Path] = stats_[m.OriginalPath];
        items_.erase(at);
      }
    } else if (e == model::fileevent::Moved) {
      // The rows below the folder follow it; what it holds beyond them is new.
      for (const auto& path : BelowLocked(m.OriginalPath)) {
        const std::string to = m.Path + path.substr(m.OriginalPath.size());
        items_[to] = items_[path];
        stats_[to] = stats_[path];
        items_.erase(path);
      }
      WalkLocked(m.Path);
    } else if (e == model::fileevent::Removed && !fs::exists(m.Path)) {
      for (const auto& path : BelowLocked(m.Path)) items_.erase(path);
    }
    return true;
  }
  void Reconcile(const std::string& folder) {
    std::lock_guard lock(mu_);
    WalkLocked(folder);
    reconciled_.push_back(folder);
  }
  // The same name, size and time as the catalogue holds at `from`.
  bool IsMovedFile(const std::string& from, const std::string& found) {
    std::lock_guard lock(mu_);
    auto at = stats_.find(from);
    if (at == stats_.end() || fs::path(from).filename() != fs::path(found).filename()) return false;
    return at->second == std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(fs::file_size(found)),
                                                               fs::last_write_time(found).time_since_epoch().count()};
  }
  // Every file catalogued below `from` (one at least) is below `found` at the
  // same place, with the size and time catalogued.
  bool IsMovedFolder(const std::string& from, const std::string& found) {
    std::lock_guard lock(mu_);
    const auto below = BelowLocked(from);
    return !below.empty() && std::ranges::all_of(below, [&](const std::string& path) {
      const std::string there = found + path.substr(from.size());
      std::error_code ec;
      const auto size = fs::file_size(there, ec);
      if (ec) return false;
      return stats_[path] ==
             std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(size),
                                                   fs::last_write_time(there).time_since_epoch().count()};
    });
  }
  // Size changed behind the catalogue's back.
  void Rewritten(const std::string& path) {
    std::lock_guard lock(mu_);
    stats_[path].first += 1;
  }
  std::map<std::string, int> ItemsByPath() {
    std::lock_guard lock(mu_);
    return items_;
  }
  bool Reconciled(const std::string& folder) {
    std::lock_guard lock(mu_);
    return std::find(reconciled_.begin(), reconciled_.end(), folder) != reconciled_.end();
  }

 private:
  void NewLocked(const std::string& path) {
    if (util::IsVideoFile(path) && !items_.contains(path)) items_[path] = next_++;
  }
  void WalkLocked(const std::string& folder) {
    for (const auto& f : Catalogue::Disk(folder)) NewLocked(f);
  }
  // The catalogued paths at or below `path`.
  std::vector<std::string> BelowLocked(const std::string& path) const {
    std::vector<std::string> below;
    for (const auto& [p, item] : items_) {
      if (util::IsSubdirectoryOf(p, path)) below.push_back(p);
    }
    return below;
  }

  std::mutex mu_;
  std::map<std::string, int> items_;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> stats_;
  std::vector<std::string> reconciled_;
  int next_ = 100;
};

// How the records of a move into a new folder made before its watch reach
// the monitor: the folder's record first (the move-out queued while its
// watch is added), or the move-out first (handled before the folder appears,
// by a mkdir or a move from outside).
enum class NewFolderOrder { kWalkFirst, kMoveOutFirst, kFolderFromOutside };

// Something moved out of the library folder (watch 1) into the new folder
// `folder` there before its watch: the kernel raises only the move-out. The
// test writes the records as the kernel queues them, in `order`, to a
// monitor whose events `items` follows; `moved` is true when what the new
// folder holds is what went out (the monitor is told so by `items`).
class MovedBeforeTheWatch {
 public:
  MovedBeforeTheWatch(Options options, Items& items, NewFolderOrder order, std::string folder,
                      zelknotify::RawEvent moveOut, std::string name)
      : order_(order), folder_(std::move(folder)), moveOut_(moveOut), name_(std::move(name)) {
    options.openDescriptor = [this]() -> Expected<std::unique_ptr<zelknotify::NotifyDescriptor>> {
      std::lock_guard lock(mu_);
      return std::unique_ptr<zelknotify::NotifyDescriptor>(
          std::make_unique<PipeDescriptor>(&pipes_, [this](const std::string& path) {
            // The move lands while the new folder's watch is being added.
            if (order_ == NewFolderOrder::kWalkFirst && path == folder_) Write(moveOut_, name_);
          }));
    };
    options.reconcile = [&items](const std::string& f) { items.Reconcile(f); };
    options.isMovedFile = [&items](const std::string& out, const std::string& found) {
      return items.IsMovedFile(out, found);
    };
    options.isMovedFolder = [&items](const std::string& out, const std::string& found) {
      return items.IsMovedFolder(out, found);
    };
    monitor_.emplace(std::move(options));
  }

  LinuxFileMonitor& Monitor() { return *monitor_; }

  // The records of the move, made on disk by now, and of the new folder;
  // returns once the folder is reconciled and the move-out's lifetime, on
  // `clock`, ran out.
  void Records(Items& items, clock::FakeClock& clock) {
    if (order_ != NewFolderOrder::kWalkFirst) {
      Write(moveOut_, name_);
      ASSERT_TRUE(testsupport::Eventually([&] { return monitor_->GetStats().pendingMoves == 1; }, 60s))
          << "the move-out was never handled";
    }
    const std::string folderName = fs::path(folder_).filename().string();
    if (order_ == NewFolderOrder::kFolderFromOutside) {
      Write({1, IN_MOVED_TO | IN_ISDIR, moveOut_.Cookie + 1, 0}, folderName);
    } else {
      Write({1, IN_CREATE | IN_ISDIR, 0, 0}, folderName);
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return items.Reconciled(folder_); }, 60s))
        << "the new folder was never reconciled";
    clock.Advance(FastTimings().movedLifetime);
    ASSERT_TRUE(testsupport::Eventually([&] { return monitor_->GetStats().pendingMoves == 0; }, 60s));
  }

 private:
  void Write(const zelknotify::RawEvent& raw, const std::string& name) {
    const std::string record = zelknotify::EncodeRecord(raw, name, 4);
    std::lock_guard lock(mu_);
    ASSERT_EQ(::write(pipes_.at(0), record.data(), record.size()), static_cast<ssize_t>(record.size()));
  }

  const NewFolderOrder order_;
  const std::string folder_;
  const zelknotify::RawEvent moveOut_;
  const std::string name_;
  std::mutex mu_;
  std::vector<int> pipes_;                   // guarded by mu_
  std::optional<LinuxFileMonitor> monitor_;  // last: it calls into the members above
};

// `mkdir "New Folder" && mv "Plain Clip.mkv" "New Folder/"` done before the
// folder's watch, in each order. The file found below the new folder is the
// file moved: one move, no new item, no removal once the move-out's lifetime
// ran out.
TEST_F(MonitorTest, ConcurrencyAFileMovedIntoAFolderBeforeItsWatchIsMovedNotNew) {
  const struct {
    const char* name;
    NewFolderOrder order;
    bool same;  // the file is as the catalogue holds it
  } cases[] = {
      {"the folder's record first", NewFolderOrder::kWalkFirst, true},
      {"the move-out first", NewFolderOrder::kMoveOutFirst, true},
      {"the move-out, then the folder moved in from outside", NewFolderOrder::kFolderFromOutside, true},
      {"another file of that name (control)", NewFolderOrder::kWalkFirst, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lib_);
    fs::create_directories(lib_);
    const std::string folder = lib_ + "/New Folder";
    const std::string from = lib_ + "/Plain Clip.mkv";
    const std::string to = folder + "/Plain Clip.mkv";
    Write(from, "plain clip bytes");
    Items items;
    items.Known(from, 1);
    if (!c.same) items.Rewritten(from);
    Recorder rec;
    MovedBeforeTheWatch move(MakeOptions([&](FNotifyMsg msg) {
                               rec.Send(msg);
                               return items.Apply(msg);
                             }),
                             items, c.order, folder, {1, IN_MOVED_FROM, 7, 0}, "Plain Clip.mkv");
    ASSERT_TRUE(move.Monitor().MonitorVolume({lib_}));  // the library folder is watch 1
    fs::create_directory(folder);
    fs::rename(from, to);
    move.Records(items, clock_);
    if (HasFatalFailure()) return;

    const auto texts = rec.Texts(lib_, out_);
    if (c.same) {
      EXPECT_EQ(items.ItemsByPath(), (std::map<std::string, int>{{to, 1}}));
      EXPECT_EQ(texts.count("MOVED L/New Folder/Plain Clip.mkv <- L/Plain Clip.mkv"), 1u)
          << ::testing::PrintToString(texts);
      EXPECT_FALSE(texts.contains("REMOVED L/Plain Clip.mkv")) << ::testing::PrintToString(texts);
    } else {
      EXPECT_EQ(items.ItemsByPath(), (std::map<std::string, int>{{to, 100}}));
      EXPECT_EQ(texts.count("MOVED L/New Folder/Plain Clip.mkv <- L/Plain Clip.mkv"), 0u);
      EXPECT_TRUE(texts.contains("REMOVED L/Plain Clip.mkv")) << ::testing::PrintToString(texts);
    }
  }
}

// `mkdir 2020 && mv "Harbour (1990)" 2020/` (or a file manager's "new
// folder with selection") done before the new folder's watch, in each
// order. The folder found below the new one, holding every catalogued file
// of the old one (one of them a level deeper) as catalogued, is the folder
// moved: one move, no new item but for the file never catalogued there, no
// removal once the move-out's lifetime ran out, and its old watches gone. A
// folder of that name whose files are not the catalogued ones (the old
// folder went elsewhere) is new.
TEST_F(MonitorTest, ConcurrencyAFolderMovedIntoAFolderBeforeItsWatchIsMovedNotNew) {
  const struct {
    const char* name;
    NewFolderOrder order;
    bool same;  // the folder found is the one moved out
  } cases[] = {
      {"the new folder's record first", NewFolderOrder::kWalkFirst, true},
      {"the move-out first", NewFolderOrder::kMoveOutFirst, true},
      {"the move-out, then the new folder moved in from outside", NewFolderOrder::kFolderFromOutside, true},
      {"another folder of that name (control), its record first", NewFolderOrder::kWalkFirst, false},
      {"another folder of that name (control), the move-out first", NewFolderOrder::kMoveOutFirst, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lib_);
    fs::remove_all(out_);
    fs::create_directories(out_);
    const std::string from = lib_ + "/Harbour (1990)";
    const std::string folder = lib_ + "/2020";
    const std::string to = folder + "/Harbour (1990)";
    fs::create_directories(from + "/Extras");
    Write(from + "/Harbour.1990.mkv", "film bytes");
    Write(from + "/Extras/Making Of.mkv", "extra bytes");
    Items items;
    items.Known(from + "/Harbour.1990.mkv", 1);
    items.Known(from + "/Extras/Making Of.mkv", 2);
    Write(from + "/Sample.mkv", "never catalogued");
    Recorder rec;
    MovedBeforeTheWatch move(MakeOptions([&](FNotifyMsg msg) {
                               rec.Send(msg);
                               return items.Apply(msg);
                             }),
                             items, c.order, folder, {1, IN_MOVED_FROM | IN_ISDIR, 7, 0}, "Harbour (1990)");
    ASSERT_TRUE(move.Monitor().MonitorVolume({lib_}));  // the library folder is watch 1
    ASSERT_TRUE(Watched(move.Monitor()).contains("L/Harbour (1990)/Extras"));
    fs::create_directory(folder);
    if (c.same) {
      fs::rename(from, to);
    } else {
      fs::rename(from, out_ + "/Harbour (1990)");
      fs::create_directories(to + "/Extras");
      Write(to + "/Harbour.1990.mkv", "other film bytes");
    }
    move.Records(items, clock_);
    if (HasFatalFailure()) return;

    const auto texts = rec.Texts(lib_, out_);
    const auto watched = Watched(move.Monitor());
    EXPECT_FALSE(watched.contains("L/Harbour (1990)")) << ::testing::PrintToString(watched);
    EXPECT_TRUE(watched.contains("L/2020/Harbour (1990)/Extras")) << ::testing::PrintToString(watched);
    if (c.same) {
      EXPECT_EQ(items.ItemsByPath(),
                (std::map<std::string, int>{
                    {to + "/Harbour.1990.mkv", 1}, {to + "/Extras/Making Of.mkv", 2}, {to + "/Sample.mkv", 100}}));
      EXPECT_EQ(texts.count("MOVED L/2020/Harbour (1990) <- L/Harbour (1990) dir"), 1u)
          << ::testing::PrintToString(texts);
      EXPECT_FALSE(texts.contains("REMOVED L/Harbour (1990) dir")) << ::testing::PrintToString(texts);
    } else {
      EXPECT_EQ(items.ItemsByPath(), (std::map<std::string, int>{{to + "/Harbour.1990.mkv", 100}}));
      EXPECT_EQ(texts.count("MOVED L/2020/Harbour (1990) <- L/Harbour (1990) dir"), 0u);
      EXPECT_TRUE(texts.contains("REMOVED L/Harbour (1990) dir")) << ::testing::PrintToString(texts);
    }
  }
}

TEST_F(MonitorTest, ConcurrencyTheSettingStartsAndStopsTheMonitor) {
  fs::create_directories(fs::path(lib_) / "a");
  Recorder rec;
  MonitorControl control(MakeOptions([&](FNotifyMsg msg) { return rec.Send(std::move(msg)); }));
  control.Monitor(1);
  control.WaitIdle();
  ASSERT_NE(control.Current(), nullptr);
  EXPECT_EQ(control.Current()->WatchDirs(), std::vector<std::string>{lib_});
  EXPECT_EQ(KernelWatches(), 2);
  control.Monitor(0);
  EXPECT_EQ(control.Current(), nullptr);
  EXPECT_EQ(KernelWatches(), 0);
}

}  // namespace
}  // namespace zelk::fmonitor
