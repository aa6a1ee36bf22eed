// Random everyday churn on a small library of recognised films and plain
// videos that the user marked: renames, swaps, three-way rotations, moves of
// files and of folders into folders made at that moment, copies and deletes, with the folder
// monitor off (a scan after each step) and on (the monitor follows, then a
// scan), at two scrape workers. After each step settles, every video file on
// disk is listed once in both APIs, and each title keeps its item with its
// favourite and position on its own bytes; only a plain video renamed while
// nobody watched becomes a new item, since nothing pairs a new name with it.
//
// The seed is printed; ZELK_CHURN_SEED replays a run and ZELK_CHURN_STEPS
// sets its length (a few steps by default, so that the suite stays short).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library_fixture.h"
#include "support/eventually.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kPosition = 12;  // seconds; every video is longer

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// One video file of the library as the test knows it.
struct Tracked {
  std::string label;    // what the log calls it
  bool film = false;    // recognised by the metadata service (by its first name)
  std::string item{};   // the item its marks are on; "" once nothing ties it to one
  bool marked = false;  // favourite and position set on `item`
};

class LibraryChurnE2e : public LibraryE2e, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    identifiesTitles_ = true;
    scrapConcurrency_ = 2;
    lib_ = dir_.Path() / "library" / "Films";
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed (scripts/install-deps)";
    // Names the metadata service knows, and two it does not; each of its own
    // length, so that no two hold the same bytes.
    int seconds = 20;
    for (const auto& [name, film] : {std::pair{"The.Lattice.1999.1080p.mkv", true},
                                     {"Salt & Pepper $(id) 'x' \"y\"; 2004.mkv", true},
                                     {"月光港湾.2005.mkv", true},
                                     {"Beach day.mkv", false},
                                     {"Winter walk.mkv", false}}) {
      ASSERT_TRUE(MakeVideo(lib_ / name, seconds++));
      files_[lib_ / name] = Tracked{.label = name, .film = film};
    }
    LibraryE2e::SetUp();
  }

  bool Monitored() const { return GetParam() == 1; }

  std::string ItemAt(const fs::path& file) {
    return One("SELECT item_guid FROM item_media WHERE path = ?", {file.string()});
  }

  // A name no file of the library has had.
  fs::path Fresh(const fs::path& folder, const char* stem) {
    return folder / (std::string(stem) + " " + std::to_string(++names_) + ".mkv");
  }

  // The video files on disk, as the walk would see them.
  std::set<std::string> OnDisk() const { return VideosOnDisk(lib_); }

  // Why the catalogue and both APIs do not list each file on disk once;
  // "" when they do.
  std::string Unlisted(const std::string& library, const std::string& token, const std::string& userId) {
    const auto disk = OnDisk();
    const auto catalogue = Catalogue(library);
    if (catalogue != disk)
      return "catalogue " + ::testing::PrintToString(catalogue) + " vs disk " + ::testing::PrintToString(disk);
    if (std::string why = ListsApartFromDisk(library, token, userId, disk); !why.empty()) return why;
    std::multiset<std::string> appItems;
    json answer =
        Api({"POST", "item/list",
             json{{"ancestor_guid", library}, {"tags", {{"type", {"Movie", "Video"}}}}, {"page_size", 500}, {"page", 1}}
                 .dump()});
    if (!answer.is_object() || answer.value("code", -1) != 0) return "item/list: " + answer.dump();
    for (const auto& e : answer["data"]["list"]) appItems.insert(e.value("guid", ""));
    std::set<std::string> items_;
    for (const auto& file : disk) {
      const std::string media = One("SELECT guid FROM item_media WHERE path = ?", {file});
      const std::string item = One("SELECT item_guid FROM item_media WHERE guid = ?", {media});
      if (media.empty() || item.empty()) return "no single row for " + file;
      items_.insert(item);
    }
    for (const auto& item : items_)
      if (appItems.count(item) != 1)
        return "the application list names " + item + " " + std::to_string(appItems.count(item)) + " times";
    if (appItems.size() != items_.size())
      return "the application list has " + std::to_string(appItems.size()) + " entries for " +
             std::to_string(items_.size()) + " items";
    return "";
  }

  // Why a tracked file's title is not as the user left it; "" when it is.
  std::string Unkept(const fs::path& file, const Tracked& t, const std::string& token, const std::string& userId) {
    if (t.item.empty()) return "";
    const std::string item = ItemAt(file);
    if (item != t.item) return t.label + " at " + file.string() + " is item " + item + ", was " + t.item;
    if (!t.marked) return "";
    const json detail = Api({"GET", "item/" + item});
    if (!detail.is_object() || detail.value("code", -1) != 0) return t.label + ": application item " + detail.dump();
    if (detail["data"].value("is_favorite", 0) != 1) return t.label + ": no longer a favourite";
    if (detail["data"].value("watched_ts", std::int64_t{-1}) != kPosition)
      return t.label + ": position " + detail["data"].value("watched_ts", json(nullptr)).dump();
    auto r = server_->Tcp().Get("/Users/" + userId + "/Items/" + item, Player(token));
    if (!r || r->status != 200) return t.label + ": Jellyfin item " + (r ? std::to_string(r->status) : "none");
    const json player = json::parse(r->body, nullptr, false);
    if (!player.is_object() ||
        player["UserData"].value("PlaybackPositionTicks", std::int64_t{-1}) != kPosition * 10000000)
      return t.label + ": the player's position " + (player.is_object() ? player["UserData"].dump() : r->body);
    return "";
  }

  fs::path lib_;
  std::map<fs::path, Tracked> files_;  // tracked files by where they are now
  std::set<fs::path> copies_;          // copies, whose item the test does not follow
  int names_ = 0;
  int folders_ = 0;
};

TEST_P(LibraryChurnE2e, EveryTitleStaysOnItsBytesThroughRandomChanges) {
  const std::uint64_t seed = EnvNumber("ZELK_CHURN_SEED", std::random_device{}());
  const std::uint64_t steps = EnvNumber("ZELK_CHURN_STEPS", 4);
  std::cout << "[ churn    ] seed " << seed << ", " << steps << " steps, monitor " << (Monitored() ? "on" : "off")
            << " (ZELK_CHURN_SEED=" << seed << " replays it)\n";
  SCOPED_TRACE("ZELK_CHURN_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

  json init = InitSystem(Monitored() ? 1 : 0);
  ASSERT_EQ(init["code"], 0) << init.dump();
  const std::string library = NewLibrary("Films", "Movie", lib_);
  ASSERT_FALSE(library.empty());
  ASSERT_TRUE(
      testsupport::Eventually([&] { return Catalogue(library).size() == files_.size(); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Catalogue(library));
  const std::string token = PlayerLogin();
  const std::string userId = PlayerUserId(token);
  ASSERT_FALSE(userId.empty());

  for (auto& [file, t] : files_) {
    t.item = ItemAt(file);
    ASSERT_FALSE(t.item.empty()) << t.label;
    const std::string media = One("SELECT guid FROM item_media WHERE path = ?", {file.string()});
    ASSERT_EQ(One("SELECT type FROM item WHERE guid = ?", {t.item}), t.film ? "Movie" : "Video") << t.label;
    ASSERT_EQ(Api({"PUT", "item/favorite", json{{"item_guid", t.item}}.dump()})["code"], 0);
    ASSERT_EQ(Api({"POST", "play/record",
                   json{{"item_guid", t.item}, {"media_guid", media}, {"ts", kPosition}}.dump()})["code"],
              0);
    t.marked = true;
  }

  // The tracked files, in a stable order for the random picks.
  auto tracked = [&] {
    std::vector<fs::path> out;
    for (const auto& [file, t] : files_) out.push_back(file);
    return out;
  };
  // A tracked file takes a new name: with nobody watching, a plain video's
  // new name is a new item.
  auto renamed = [&](const fs::path& from, const fs::path& to) {
    auto node = files_.extract(from);
    if (!Monitored() && !node.mapped().film) node.mapped().item.clear();
    node.key() = to;
    files_.insert(std::move(node));
  };
  // A tracked file moved into a folder made that moment.
  auto intoNewFolder = [&](const fs::path& from) {
    const fs::path folder = lib_ / ("New Folder " + std::to_string(++folders_));
    fs::create_directory(folder);
    fs::rename(from, folder / from.filename());
    renamed(from, folder / from.filename());
  };
  // Tracked files trade places along a cycle: file i takes the name of i+1.
  auto rotate = [&](const std::vector<fs::path>& cycle) {
    const fs::path through = Fresh(lib_, "through");
    fs::rename(cycle.back(), through);
    for (std::size_t i = cycle.size() - 1; i > 0; --i) fs::rename(cycle[i - 1], cycle[i]);
    fs::rename(through, cycle.front());
    std::vector<Tracked> moved;
    for (const auto& f : cycle) moved.push_back(files_.at(f));
    for (std::size_t i = 0; i < cycle.size(); ++i) files_[cycle[(i + 1) % cycle.size()]] = moved[i];
  };

  for (std::uint64_t step = 1; step <= steps; ++step) {
    auto now = tracked();
    std::string what;
    switch (pick(now.size() > 3 ? 7 : 5)) {
      case 0: {
        const fs::path from = now[pick(now.size())];
        const fs::path to = Fresh(from.parent_path(), "renamed");
        what = "rename " + files_.at(from).label;
        fs::rename(from, to);
        renamed(from, to);
        break;
      }
      case 1: {
        std::shuffle(now.begin(), now.end(), random);
        what = "swap " + files_.at(now[0]).label + " and " + files_.at(now[1]).label;
        rotate({now[0], now[1]});
        break;
      }
      case 2: {
        std::shuffle(now.begin(), now.end(), random);
        what = "rotate " + files_.at(now[0]).label + ", " + files_.at(now[1]).label + " and " + files_.at(now[2]).label;
        rotate({now[0], now[1], now[2]});
        break;
      }
      case 3: {
        const fs::path from = now[pick(now.size())];
        what = "move " + files_.at(from).label + " into a new folder";
        intoNewFolder(from);
        break;
      }
      case 4: {
        // A folder of the library (one made by an earlier step, with what
        // it holds) moved into a folder made that moment; with none yet, a
        // file moved into a new folder makes one.
        std::vector<fs::path> made;
        for (const auto& e : fs::directory_iterator(lib_))
          if (e.is_directory()) made.push_back(e.path());
        std::sort(made.begin(), made.end());
        if (made.empty()) {
          const fs::path from = now[pick(now.size())];
          what = "move " + files_.at(from).label + " into a new folder";
          intoNewFolder(from);
          break;
        }
        const fs::path folder = made[pick(made.size())];
        const fs::path parent = lib_ / ("New Group " + std::to_string(++folders_));
        what = "move the folder " + folder.filename().string() + " into a new folder";
        fs::create_directory(parent);
        fs::rename(folder, parent / folder.filename());
        for (const fs::path& file : now)
          if (const auto below = file.lexically_relative(folder); !below.empty() && *below.begin() != "..")
            renamed(file, parent / folder.filename() / below);
        break;
      }
      case 5: {
        const fs::path from = now[pick(now.size())];
        const fs::path to = Fresh(lib_, "copy");
        what = "copy " + files_.at(from).label;
        fs::copy_file(from, to);
        copies_.insert(to);
        break;
      }
      default: {
        std::vector<fs::path> all = now;
        all.insert(all.end(), copies_.begin(), copies_.end());
        const fs::path gone = all[pick(all.size())];
        what = "delete " + (files_.contains(gone) ? files_.at(gone).label : gone.filename().string());
        fs::remove(gone);
        files_.erase(gone);
        copies_.erase(gone);
        break;
      }
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    std::cout << "[ churn    ] step " << step << ": " << what << "\n";

    if (Monitored()) {
      // The monitor follows the change by itself; the scan after it must
      // change nothing it settled.
      std::string why;
      EXPECT_TRUE(testsupport::Eventually(
          [&] {
            why = Unlisted(library, token, userId);
            for (const auto& [file, t] : files_)
              if (why.empty()) why = Unkept(file, t, token, userId);
            return why.empty();
          },
          std::chrono::seconds(120)))
          << "the monitor did not follow: " << why;
    }
    ASSERT_EQ(Api({"POST", "mdb/scan/" + library, "{}"})["code"], 0);
    ASSERT_TRUE(Settled(library));
    // Copies of a plain video are items of their own; of a film, its item's.
    // Neither is followed further, nor is a plain video renamed unwatched:
    // from here on its item is whichever the scan made.
    for (auto& [file, t] : files_)
      if (t.item.empty()) t.item = ItemAt(file), t.marked = false;
    EXPECT_EQ(Unlisted(library, token, userId), "") << server_->Log();
    for (const auto& [file, t] : files_) EXPECT_EQ(Unkept(file, t, token, userId), "");
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Monitor, LibraryChurnE2e, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? "On" : "Off"; });

}  // namespace
}  // namespace zelk::e2e
