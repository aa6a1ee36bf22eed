// The folder monitor feeding the real pipeline: a seeded random sequence of
// file and folder operations in a watched library must leave the catalogue
// exactly as a fresh scan of the disk afterwards builds it. No event may be
// lost, doubled or applied out of order, whatever the kernel coalesces.
//
// ZELK_MONITOR_SEED and ZELK_MONITOR_OPS choose the sequence (both printed).
// Renames and moves within the library are in the mix, many of them while
// the first scrape of the file is still running; ZELK_MONITOR_RENAMES=0 takes
// them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock/clock.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/pkg/fmonitor/monitor.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/scan_6_bus.h"
#include "internal/service/scan_6_bus_process.h"
#include "internal/service/scan_8_reconcile.h"
#include "internal/storage/db/query.h"
#include "internal/storage/storage.h"
#include "scan/scan_env.h"
#include "support/eventually.h"

namespace zelk::scantest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// What the catalogue holds: each media file's path with its item's type.
std::multiset<std::string> Catalogue() {
  std::multiset<std::string> out;
  auto lease = storage::LibraryDB().Acquire();
  if (!lease) return out;
  auto rows = (*lease)->Query(db::Sql("SELECT m.path, i.type FROM item_media m JOIN item i ON i.guid = m.item_guid"));
  if (!rows) return out;
  for (const auto& r : rows->rows) out.insert(db::AsText(r[0]) + " (" + db::AsText(r[1]) + ")");
  return out;
}

// Random operations over a library folder, with a pool of known films
// outside it to copy or move in and a place outside to move things out to.
class Operations {
 public:
  Operations(fs::path library, fs::path pool, fs::path outside, std::uint64_t seed, bool renames)
      : library_(std::move(library)),
        pool_(std::move(pool)),
        outside_(std::move(outside)),
        rng_(seed),
        renames_(renames) {}

  // Weighted so that the library grows while everything happens to it.
  void RunOne() {
    const std::size_t roll = Pick(20);
    if (roll < 2) return NewFolder();
    if (roll < 8) return CopyIn();
    if (roll < 11) return MoveIn();
    if (roll < 12) return RemoveFile();
    if (roll < 13) return RemoveFolder();
    if (roll < 15) return renames_ ? RenameFile() : CopyIn();
    if (roll < 16) return renames_ ? MoveFolderWithin() : CopyIn();
    if (roll < 17) return MoveOut();
    Grow();
  }

 private:
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::optional<fs::path> PickOf(const std::vector<fs::path>& items) {
    if (items.empty()) return std::nullopt;
    return items[Pick(items.size())];
  }

  std::vector<fs::path> List(const fs::path& dir, bool folders) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory() == folders) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());  // the seed alone decides
    return out;
  }
  std::vector<fs::path> Folders() const {
    auto out = List(library_, true);
    out.insert(out.begin(), library_);
    return out;
  }
  std::vector<fs::path> PoolFiles() const {
    std::vector<fs::path> out;
    for (const auto& p : List(pool_, false)) {
      if (p.extension() == ".mkv") out.push_back(p);
    }
    return out;
  }

  // Now and then a file moved into it at once, mostly before its watch.
  void NewFolder() {
    const std::optional<fs::path> parent = PickOf(Folders());
    if (!parent) return;
    const fs::path folder = *parent / ("d" + std::to_string(counter_++));
    fs::create_directories(folder);
    const std::optional<fs::path> f = Pick(2) == 0 ? PickOf(List(library_, false)) : std::nullopt;
    if (f) fs::rename(*f, folder / f->filename());
  }
  // Written in place: the monitor sees it grow and waits for it to settle.
  void CopyIn() {
    const std::optional<fs::path> from = PickOf(PoolFiles());
    const std::optional<fs::path> to = PickOf(Folders());
    if (!from || !to || fs::exists(*to / from->filename())) return;
    fs::copy_file(*from, *to / from->filename());
  }
  // Appears whole, as a rename from outside.
  void MoveIn() {
    const std::optional<fs::path> from = PickOf(PoolFiles());
    const std::optional<fs::path> to = PickOf(Folders());
    if (!from || !to || fs::exists(*to / from->filename())) return;
    fs::rename(*from, *to / from->filename());
  }
  void RemoveFile() {
    if (const std::optional<fs::path> f = PickOf(List(library_, false))) fs::remove(*f);
  }
  void RemoveFolder() {
    if (const std::optional<fs::path> d = PickOf(List(library_, true))) fs::remove_all(*d);
  }
  // Another known film's name in the same folder.
  void RenameFile() {
    const std::optional<fs::path> f = PickOf(List(library_, false));
    const std::optional<fs::path> name = PickOf(PoolFiles());
    if (!f || !name || fs::exists(f->parent_path() / name->filename())) return;
    fs::rename(*f, f->parent_path() / name->filename());
  }
  void MoveFolderWithin() {
    const std::optional<fs::path> d = PickOf(List(library_, true));
    const std::optional<fs::path> to = PickOf(Folders());
    if (!d || !to) return;
    const std::string from = d->string() + "/";
    if ((to->string() + "/").starts_with(from) || *to == d->parent_path()) return;  // into itself, or nowhere
    const fs::path target = *to / ("m" + std::to_string(counter_++));
    fs::rename(*d, target);
  }
  void MoveOut() {
    auto all = List(library_, false);
    for (auto& d : List(library_, true)) all.push_back(d);
    if (const std::optional<fs::path> p = PickOf(all)) fs::rename(*p, outside_ / ("out" + std::to_string(counter_++)));
  }
  // Bytes appended to a catalogued file: its hash changes, it stays itself.
  void Grow() {
    if (const std::optional<fs::path> f = PickOf(List(library_, false))) {
      std::ofstream(*f, std::ios::app | std::ios::binary) << std::string(4096, static_cast<char>('a' + Pick(26)));
    }
  }

  fs::path library_, pool_, outside_;
  std::mt19937_64 rng_;
  bool renames_;
  int counter_ = 0;
};

// The folder monitor of `library` feeding the running scan service's file
// event queue, as the server's monitor does. Its moved-lifetime runs on a
// clock that stands still until Settle moves it, so whether the two halves
// of a move meet never depends on how fast the machine is.
class WatchedLibrary {
 public:
  explicit WatchedLibrary(fs::path library) : library_(std::move(library)) {
    monitor_ = std::make_unique<fmonitor::LinuxFileMonitor>(fmonitor::Options{
        .watchLimit = 0,
        .send = [this](model::FNotifyMsg msg, std::stop_token stop) { return Send(std::move(msg), std::move(stop)); },
        .rescan = [](const std::vector<std::string>& folders) { ADD_FAILURE() << "watch rebuilt: " << folders.size(); },
        .reconcile =
            [this](const std::string& folder) {
              if (IsMarker(folder)) return;
              service::ReconcileFolder(folder, [this](model::FNotifyMsg msg) { return Send(std::move(msg), {}); });
            },
        .isMovedFile = service::MovedOutFileFound,
        .isMovedFolder = service::MovedOutFolderFound,
        .libraryFolders = [this] { return std::vector<std::string>{library_.string()}; },
        .isDirBlackList = [](const std::string& path) { return dirblacklist::IsDirBlackList(path); },
        .isWebDavMount = [](const std::string&) { return false; },
        .openDescriptor = nullptr,
        .timings = {.movedLifetime = 1s, .movedSweep = 200ms, .checkInterval = std::chrono::hours(1), .clock = &clock_},
    });
  }

  bool Watch() { return monitor_->MonitorVolume({library_.string()}).has_value(); }

  // Returns once everything the monitor makes of the changes so far is in
  // the file event queue: a folder made and removed in the library marks the
  // end of the records (they are handled in order), then the moved-lifetime
  // of every move seen is run out (a move out is known only then) and its
  // end waited for.
  void Settle() {
    // Twice: a folder that appeared just before the first marker is settled
    // (the files moved into it before its watch, its reconcile) only once
    // the records queued when it was watched are handled, the first marker's
    // among them; the second marker's records come after all of those.
    for (int round = 0; round < 2; ++round) {
      const fs::path marker = library_ / (std::string(kMarker) + std::to_string(++markers_));
      fs::create_directory(marker);
      fs::remove(marker);
      ASSERT_TRUE(testsupport::Eventually([&] { return markersGone_.load() == markers_; }, std::chrono::minutes(5)))
          << "the monitor never got to " << marker;
    }
    clock_.Advance(1s);
    ASSERT_TRUE(
        testsupport::Eventually([&] { return monitor_->GetStats().pendingMoves == 0; }, std::chrono::minutes(5)));
  }

 private:
  // Black-listed, so never watched; its events go no further.
  static constexpr std::string_view kMarker = "#recycle-marker-";
  static bool IsMarker(const std::string& path) { return fs::path(path).filename().string().starts_with(kMarker); }

  bool Send(model::FNotifyMsg msg, std::stop_token stop) {
    if (!IsMarker(msg.Path)) return service::SendFileEvent(std::move(msg), std::move(stop));
    if (msg.Event == model::fileevent::Removed) markersGone_.fetch_add(1);
    return true;
  }

  const fs::path library_;
  clock::FakeClock clock_;
  int markers_ = 0;
  std::atomic<int> markersGone_{0};
  std::unique_ptr<fmonitor::LinuxFileMonitor> monitor_;  // last: it calls into the members above
};

TEST(ScanMonitor, RandomOperationsEndWhereAFreshScanOfTheDiskEnds) {
  const std::uint64_t seed = EnvNumber("ZELK_MONITOR_SEED", std::random_device{}());
  const std::uint64_t ops = EnvNumber("ZELK_MONITOR_OPS", 300);
  const bool renames = EnvNumber("ZELK_MONITOR_RENAMES", 1) != 0;
  std::printf(
      "folder monitor: seed %llu, %llu operations, renames %s (ZELK_MONITOR_SEED, ZELK_MONITOR_OPS, "
      "ZELK_MONITOR_RENAMES)\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(ops), renames ? "on" : "off");
  std::fflush(stdout);
  SCOPED_TRACE("ZELK_MONITOR_SEED=" + std::to_string(seed));

  constexpr int kPool = 150;
  const fs::path root = MakeScanRoot("monitor");
  const auto manifest = MakeLibrary(root / "pool", {"--folders", "1", "--per-folder", std::to_string(kPool)});
  const fs::path library = root / "library";
  const fs::path outside = root / "outside";
  fs::create_directories(library);
  fs::create_directories(outside);
  const Library lib{.guid = "lib-monitor", .title = "Watched", .folder = library.string()};

  std::multiset<std::string> watched;
  {
    ScanEnv env(root / "watched", {.fast = true, .generatedFilms = kPool});
    env.AddLibrary(lib);
    WatchedLibrary monitor(library);
    ASSERT_TRUE(monitor.Watch());

    Operations run(library, manifest["library"].get<std::string>(), outside, seed, renames);
    std::mt19937_64 pace(seed);
    for (std::uint64_t i = 0; i < ops; ++i) {
      run.RunOne();
      // Bursts, with pauses the pipeline can fall into.
      if (pace() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace() % 50));
    }
    monitor.Settle();
    ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(5)));
    watched = Catalogue();
  }

  std::multiset<std::string> fresh;
  {
    ScanEnv env(root / "fresh", {.fast = true, .generatedFilms = kPool});
    env.AddLibrary(lib);
    env.Scan(lib);
    ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(5)));
    fresh = Catalogue();
  }
  std::size_t onDisk = 0;
  for (fs::recursive_directory_iterator it(library), end; it != end; ++it) onDisk += it->is_regular_file() ? 1 : 0;
  std::printf("folder monitor: %zu files on disk at the end, %zu catalogued\n", onDisk, watched.size());
  EXPECT_EQ(fresh.size(), onDisk);
  std::vector<std::string> missing, extra;
  std::set_difference(fresh.begin(), fresh.end(), watched.begin(), watched.end(), std::back_inserter(missing));
  std::set_difference(watched.begin(), watched.end(), fresh.begin(), fresh.end(), std::back_inserter(extra));
  for (const auto& m : missing) ADD_FAILURE() << "not catalogued through the monitor: " << m;
  for (const auto& e : extra) ADD_FAILURE() << "catalogued through the monitor, not on disk: " << e;
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Subtitle files moved under the monitor: one moved alone beside another
// video under that video's name goes to it (its row and the row's guid with
// it) and leaves its old video; two videos swapped by name each end with the
// subtitle file their name takes. A scan afterwards keeps it so.
TEST(ScanMonitor, SubtitlesFollowTheNamesOfTheirVideos) {
  const fs::path root = MakeScanRoot("monitor-subtitles");
  const auto manifest = MakeLibrary(root / "pool", {"--folders", "1", "--per-folder", "4", "--home-every", "1"});
  const auto pool = manifest["list"].get<std::vector<std::string>>();
  ASSERT_EQ(pool.size(), 4u);
  const fs::path library = root / "library";
  const std::vector<fs::path> videos{library / "A/alpha.mkv", library / "B/beta.mkv", library / "S/one.mkv",
                                     library / "S/two.mkv"};
  for (std::size_t i = 0; i < videos.size(); ++i) {
    fs::create_directories(videos[i].parent_path());
    fs::rename(pool[i], videos[i]);
  }
  for (const char* sub : {"A/alpha.en.srt", "S/one.srt", "S/two.srt"}) std::ofstream(library / sub) << "1\n";
  const Library lib{.guid = "lib-subtitles", .title = "Watched", .folder = library.string()};
  // Subtitle file paths by the path of their video, and the row of a file.
  const auto rows = [] {
    std::map<std::string, std::vector<std::string>> out;
    auto lease = storage::LibraryDB().Acquire();
    if (!lease) return out;
    auto r = (*lease)->Query(
        db::Sql("SELECT m.path, s.filepath FROM media_stream s JOIN item_media m ON m.guid = s.media_guid "
                "WHERE s.codec_type = 'subtitle' ORDER BY m.path, s.filepath"));
    if (r)
      for (const auto& row : r->rows) out[db::AsText(row[0])].push_back(db::AsText(row[1]));
    return out;
  };
  const auto rowOf = [](const fs::path& file) {
    auto lease = storage::LibraryDB().Acquire();
    if (!lease) return std::string();
    auto r = (*lease)->Query(db::Sql("SELECT guid FROM media_stream WHERE filepath = ?"), {db::Value(file.string())});
    return r && r->rows.size() == 1 ? db::AsText(r->rows.front().front()) : std::string();
  };
  const auto at = [&](const char* path) { return (library / path).string(); };

  ScanEnv env(root / "env", {.fast = true});
  env.AddLibrary(lib);
  env.Scan(lib);
  ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(2)));
  ASSERT_EQ(rows(), (std::map<std::string, std::vector<std::string>>{{at("A/alpha.mkv"), {at("A/alpha.en.srt")}},
                                                                     {at("S/one.mkv"), {at("S/one.srt")}},
                                                                     {at("S/two.mkv"), {at("S/two.srt")}}}));
  const std::string chosen = rowOf(library / "A/alpha.en.srt");

  auto monitor = std::make_unique<WatchedLibrary>(library);
  ASSERT_TRUE(monitor->Watch());
  fs::rename(library / "A/alpha.en.srt", library / "B/beta.en.srt");
  fs::rename(library / "S/one.mkv", library / "S/t.mkv");
  fs::rename(library / "S/two.mkv", library / "S/one.mkv");
  fs::rename(library / "S/t.mkv", library / "S/two.mkv");
  monitor->Settle();
  ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(2)));
  const std::map<std::string, std::vector<std::string>> want{{at("B/beta.mkv"), {at("B/beta.en.srt")}},
                                                             {at("S/one.mkv"), {at("S/one.srt")}},
                                                             {at("S/two.mkv"), {at("S/two.srt")}}};
  EXPECT_EQ(rows(), want);
  EXPECT_EQ(rowOf(library / "B/beta.en.srt"), chosen);

  env.Scan(lib);
  ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(2)));
  EXPECT_EQ(rows(), want) << "after a scan";
  EXPECT_EQ(rowOf(library / "B/beta.en.srt"), chosen);
  monitor.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A recognised film and a plain video swapped by name through a temporary
// name, as one process does it back to back. The last rename happens before
// the scrape that the move to the temporary name starts, or at that scrape's
// end, and its event is held back until that scrape has ended: the film keeps
// its item, its marks and its poster, and each file ends under the other's
// name in its own row.
TEST(ScanMonitor, ANameSwapWhoseLastRenameIsSeenLateKeepsTheFilmsItemMarksAndPoster) {
  const fs::path root = MakeScanRoot("monitor-swap");
  const auto manifest = MakeLibrary(root / "pool", {"--folders", "1", "--per-folder", "2", "--home-every", "2"});
  const auto pool = manifest["list"].get<std::vector<std::string>>();
  ASSERT_EQ(pool.size(), 2u);
  const auto isFilm = [](const std::string& p) { return fs::path(p).filename().string().starts_with("Bench.Film."); };
  const auto poolFilm = std::find_if(pool.begin(), pool.end(), isFilm);
  const auto poolPlain = std::find_if_not(pool.begin(), pool.end(), isFilm);
  ASSERT_TRUE(poolFilm != pool.end() && poolPlain != pool.end());

  const auto one = [](db::Sql sql, const std::string& arg) {
    auto lease = storage::LibraryDB().Acquire();
    if (!lease) return std::string("no database");
    auto r = (*lease)->Query(sql, {db::Value(arg)});
    return r && r->rows.size() == 1 ? db::AsText(r->rows.front().front()) : std::string();
  };
  const auto exec = [](db::Sql sql, const db::Args& args) {
    auto lease = storage::LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec(sql, args).has_value()) << sql.Text();
  };
  // The poster's files in the metadata folder.
  const auto posterFiles = [](const fs::path& meta, const std::string& poster) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(meta, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().filename() == fs::path(poster).filename()) ++n;
    return n;
  };
  // Clears the hook whatever way a case ends.
  struct Hook {
    explicit Hook(std::function<void(const std::string&)> hook) { service::ProcessBus()->SetScrapeEndHook(hook); }
    ~Hook() {
      if (service::ScrapBus* bus = service::ProcessBus()) bus->SetScrapeEndHook(nullptr);
    }
  };

  for (const bool atTheScrapesEnd : {false, true}) {
    SCOPED_TRACE(atTheScrapesEnd ? "renamed at the end of the scrape" : "renamed before the scrape");
    const fs::path library = root / (atTheScrapesEnd ? "library-2" : "library-1");
    const fs::path film = library / fs::path(*poolFilm).filename();
    const fs::path plain = library / fs::path(*poolPlain).filename();
    const fs::path temporary = library / "swap.tmp.mkv";
    fs::create_directories(library);
    fs::copy_file(*poolFilm, film);
    fs::copy_file(*poolPlain, plain);
    const Library lib{.guid = "lib-swap", .title = "Swapped", .folder = library.string()};
    ScanEnv env(root / (atTheScrapesEnd ? "env-2" : "env-1"), {.fast = true, .generatedFilms = 2});
    env.AddLibrary(lib);
    env.Scan(lib);
    ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(2)));

    const std::string filmMedia = one("SELECT guid FROM item_media WHERE path = ?", film.string());
    const std::string filmItem = one("SELECT item_guid FROM item_media WHERE guid = ?", filmMedia);
    const std::string plainMedia = one("SELECT guid FROM item_media WHERE path = ?", plain.string());
    ASSERT_EQ(one("SELECT type FROM item WHERE guid = ?", filmItem), "Movie");
    ASSERT_FALSE(plainMedia.empty());
    const std::string poster = one("SELECT posters FROM item WHERE guid = ?", filmItem);
    ASSERT_FALSE(poster.empty());
    ASSERT_GT(posterFiles(env.MetaDir(), poster), 0u);
    exec("INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES ('u1', ?, 'Movie')",
         {db::Value(filmItem)});
    exec("INSERT INTO item_user_play (item_guid, media_guid, user_guid, ts, update_time) VALUES (?, ?, 'u1', 40, 1)",
         {db::Value(filmItem), db::Value(filmMedia)});

    std::atomic<bool> renamed{false};
    const auto lastRename = [&] {
      fs::rename(temporary, plain);
      renamed = true;
    };
    Hook hook([&](const std::string& path) {
      if (atTheScrapesEnd && path == temporary.string() && !renamed) lastRename();
    });
    fs::rename(film, temporary);
    fs::rename(plain, film);
    if (!atTheScrapesEnd) lastRename();
    // As the folder monitor sends them, the last one held back.
    ASSERT_TRUE(service::SendFileEvent(
        model::NewFNotifyMsg(model::fileevent::Moved, temporary.string(), false, film.string())));
    ASSERT_TRUE(
        service::SendFileEvent(model::NewFNotifyMsg(model::fileevent::Moved, film.string(), false, plain.string())));
    ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(2)));
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(service::SendFileEvent(
        model::NewFNotifyMsg(model::fileevent::Moved, plain.string(), false, temporary.string())));
    ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(2)));

    EXPECT_EQ(one("SELECT guid FROM item_media WHERE path = ?", plain.string()), filmMedia);
    EXPECT_EQ(one("SELECT guid FROM item_media WHERE path = ?", film.string()), plainMedia);
    EXPECT_EQ(one("SELECT count(*) FROM item_media WHERE item_guid = ?", filmItem), "1");
    EXPECT_EQ(one("SELECT type FROM item WHERE guid = ?", filmItem), "Movie");
    EXPECT_EQ(one("SELECT count(*) FROM item_user_favorite WHERE item_guid = ?", filmItem), "1");
    EXPECT_EQ(one("SELECT ts FROM item_user_play WHERE item_guid = ?", filmItem), "40");
    EXPECT_EQ(one("SELECT posters FROM item WHERE guid = ?", filmItem), poster);
    EXPECT_GT(posterFiles(env.MetaDir(), poster), 0u);
    EXPECT_EQ(Catalogue(), (std::multiset<std::string>{film.string() + " (Video)", plain.string() + " (Movie)"}));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A Blu-ray folder, catalogued as one disc row, that goes into a folder the
// monitor sees only after it went in (here the new folder is filled outside
// the library and moved in, so that no record of the disc's move-in can
// come): the new folder's walk finds the disc with its main video as
// catalogued, and its row and item follow it; no removal follows.
TEST(ScanMonitor, ADiscFolderMovedIntoAFolderSeenAfterwardsKeepsItsRowAndItem) {
  const fs::path root = MakeScanRoot("monitor-disc");
  const auto manifest = MakeLibrary(root / "pool");
  const fs::path pooled = manifest["files"]["bluray"].get<std::string>();
  const fs::path library = root / "library", outside = root / "outside";
  const fs::path from = library / "Discs" / pooled.filename(), to = library / "2010" / pooled.filename();
  fs::create_directories(from.parent_path());
  fs::create_directories(outside / "2010");
  fs::rename(pooled, from);
  const auto one = [](db::Sql sql, const std::string& arg) {
    auto lease = storage::LibraryDB().Acquire();
    if (!lease) return std::string("no database");
    auto r = (*lease)->Query(sql, {db::Value(arg)});
    return r && r->rows.size() == 1 ? db::AsText(r->rows.front().front()) : std::string();
  };
  const Library lib{.guid = "lib-disc", .title = "Discs", .folder = library.string()};
  ScanEnv env(root / "env", {.fast = true});
  env.AddLibrary(lib);
  env.Scan(lib);
  ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(2)));
  const std::string media = one("SELECT guid FROM item_media WHERE path = ?", from.string());
  const std::string item = one("SELECT item_guid FROM item_media WHERE guid = ?", media);
  ASSERT_FALSE(media.empty()) << ::testing::PrintToString(Catalogue());
  ASSERT_EQ(one("SELECT type FROM item_media WHERE guid = ?", media), "2");

  auto monitor = std::make_unique<WatchedLibrary>(library);
  ASSERT_TRUE(monitor->Watch());
  fs::rename(from, outside / "2010" / pooled.filename());
  fs::rename(outside / "2010", library / "2010");
  monitor->Settle();
  ASSERT_TRUE(env.WaitQuiet(std::chrono::minutes(2)));
  EXPECT_EQ(one("SELECT guid FROM item_media WHERE path = ?", to.string()), media)
      << ::testing::PrintToString(Catalogue());
  EXPECT_EQ(one("SELECT item_guid FROM item_media WHERE guid = ?", media), item);
  EXPECT_EQ(one("SELECT count(*) FROM item_media WHERE path = ?", from.string()), "0");
  monitor.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace zelk::scantest
