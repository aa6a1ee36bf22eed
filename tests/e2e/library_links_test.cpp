// Libraries that hold the same paths, and links whose targets lie anywhere,
// through the real binary and the stand-ins. A folder swapped for a link, or
// a link planted in a nested library, is never rescued by another library's
// folder: nothing there is served, handed to the media service, catalogued
// or deleted. A link that leads out of its library gets one answer on every
// client route whether or not its target exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "library_fixture.h"
#include "support/eventually.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the client routes answer for one media file.
struct Answers {
  int play = 0, query = 0, passThrough = 0, download = 0;
  int appBytes = 0;

  bool operator==(const Answers&) const = default;
};

void PrintTo(const Answers& a, std::ostream* os) {
  *os << "play " << a.play << ", query " << a.query << ", media/p " << a.passThrough << ", download " << a.download
      << ", range " << a.appBytes;
}

// What the routes that prepare a file for play answer for one media file.
struct Preparing {
  int stream = 0, streamMkv = 0, playbackInfo = 0;  // Jellyfin statuses
  int quality = 0;                                  // the application's code

  bool operator==(const Preparing&) const = default;
};

void PrintTo(const Preparing& a, std::ostream* os) {
  *os << "stream " << a.stream << ", stream.mkv " << a.streamMkv << ", PlaybackInfo " << a.playbackInfo << ", quality "
      << a.quality;
}

class LibraryLinksE2e : public LibraryE2e {
 protected:
  static int Code(const json& answer) { return answer.is_object() ? answer.value("code", -1000) : -1000; }

  // The media guid and item guid of the file at `path` in the catalogue of
  // `library`; empty when it is not there once.
  std::pair<std::string, std::string> MediaIn(const std::string& library, const fs::path& path) {
    const std::string media =
        One("SELECT m.guid FROM item_media m JOIN item_ancestor a ON a.item_guid = m.item_guid "
            "WHERE a.ancestor_guid = ? AND m.path = ?",
            {library, path.string()});
    return {media, media.empty() ? "" : One("SELECT item_guid FROM item_media WHERE guid = ?", {media})};
  }

  // A catalogue row of `library` for the file at `path`, as a scan would
  // have made it: item "<name>-item" with media file "<name>-media".
  void AddRow(const std::string& library, const std::string& name, const fs::path& path) {
    LibrarySql(server_->Root(), "INSERT INTO item (guid, type, title) VALUES ('" + name + "-item', 'Movie', '" + name +
                                    "');"
                                    "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('" +
                                    name + "-item', '" + library +
                                    "');"
                                    "INSERT INTO item_media (guid, item_guid, path, type, size) VALUES ('" +
                                    name + "-media', '" + name + "-item', '" + path.string() + "', 1, 1);");
  }

  int BytesStatus(const std::string& path, const httplib::Headers& h) {
    const std::string fetched = Fetch(path, h);
    return std::atoi(fetched.substr(0, fetched.find(' ')).c_str());
  }

  Answers Ask(const std::string& media) {
    Answers a;
    a.play = Code(Api({"POST", "play/play", json{{"media_guid", media}}.dump()}));
    a.query = Code(Api({"POST", "play/query", json{{"media_guid", media}}.dump()}));
    a.passThrough = Code(Api({"POST", "media/p", json{{"req", "media.query"}, {"mediaGuid", media}}.dump()}));
    a.download =
        Code(Api({"PUT", "download/task", json{{"media_guid", media}, {"resolution", "720p"}, {"type", 0}}.dump()}));
    a.appBytes = BytesStatus("/v/api/v1/media/range/" + media, {{"Authorization", AppToken()}});
    return a;
  }

  Preparing Prepare(const std::string& media, const std::string& item, const std::string& playerToken) {
    Preparing a;
    const std::string source = "?MediaSourceId=" + item;
    a.stream = BytesStatus("/Videos/" + media + "/stream" + source, Player(playerToken));
    a.streamMkv = BytesStatus("/Videos/" + media + "/stream.mkv" + source, Player(playerToken));
    auto info = server_->Tcp().Get("/Items/" + media + "/PlaybackInfo", Player(playerToken));
    a.playbackInfo = info ? info->status : 0;
    a.quality = Code(Api({"POST", "play/quality", json{{"media_guid", media}}.dump()}));
    return a;
  }

  // The journal lines of the stand-ins from `from` on that name `path`.
  std::vector<std::string> Naming(std::size_t from, const fs::path& path) {
    std::vector<std::string> out;
    const auto journal = platform_->Journal();
    for (std::size_t i = from; i < journal.size(); ++i) {
      const std::string line = journal[i].dump();
      if (line.find(path.string() + "/") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

class SwappedFoldersE2e : public LibraryLinksE2e, public ::testing::WithParamInterface<int> {};

// A library nested in another's folder and a library over two folders,
// monitor on and off: (a) the nested root swapped for a link into the outer
// library's folder, (b) links planted in the nested folder leading into the
// outer library, (c) one of the two folders swapped for a link into the
// other. What the links lead to lies in hidden folders, which no library
// catalogues, so that any hand-over naming them is one through a link. The
// outer library's own files, and a link that stays inside the nested
// library, still play.
TEST_P(SwappedFoldersE2e, AFolderIsNeverRescuedByAnotherLibrarysFolder) {
  json init = InitSystem(GetParam());
  ASSERT_EQ(init["code"], 0) << init.dump();

  const fs::path share = dir_.Path() / "library", outer = share / "Outer", films = outer / "Films",
                 vault = outer / ".vault", nestedA = outer / "NestedA", nestedB = outer / "NestedB",
                 pairA = share / "PairA", pairB = share / "PairB", pairVault = pairA / ".vault";
  // Each file its own content, so no two are taken for one.
  int seconds = 1;
  for (const fs::path& file : {films / "Quay/quay.mkv", vault / "Harbour/harbour.mkv", vault / "Quay/quay.mkv",
                               nestedA / "Harbour/harbour.mkv", nestedA / "Quay/quay.mkv", nestedB / "Keep/keep.mkv",
                               pairA / "Own/own.mkv", pairVault / "Dock/dock.mkv", pairB / "Dock/dock.mkv"}) {
    ASSERT_TRUE(MakeVideo(file, seconds++));
  }
  // A link that stays inside the nested library.
  fs::create_directories(nestedB / "Inner");
  fs::create_symlink("../Keep/keep.mkv", nestedB / "Inner/inner.mkv");

  const std::string outerLib = NewLibrary("Outer", "Others", outer);
  const std::string nestedALib = NewLibrary("NestedA", "Others", nestedA);
  const std::string nestedBLib = NewLibrary("NestedB", "Others", nestedB);
  const std::string pairLib = NewLibrary("Pair", "Others", {pairA, pairB});
  ASSERT_FALSE(outerLib.empty() || nestedALib.empty() || nestedBLib.empty() || pairLib.empty());
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {outerLib, 5}, {nestedALib, 2}, {nestedBLib, 2}, {pairLib, 2}};
  for (const auto& [library, size] : sizes) {
    ASSERT_TRUE(testsupport::Eventually([&] { return Catalogue(library).size() == size; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(Catalogue(library));
  }

  const auto [aQuay, aQuayItem] = MediaIn(nestedALib, nestedA / "Quay/quay.mkv");
  const auto [aHarbour, aHarbourItem] = MediaIn(nestedALib, nestedA / "Harbour/harbour.mkv");
  const auto [bInner, bInnerItem] = MediaIn(nestedBLib, nestedB / "Inner/inner.mkv");
  const auto [cDock, cDockItem] = MediaIn(pairLib, pairB / "Dock/dock.mkv");
  const auto [outerQuay, outerQuayItem] = MediaIn(outerLib, films / "Quay/quay.mkv");
  for (const std::string* guid : {&aQuay, &aHarbourItem, &bInner, &cDock, &outerQuay}) ASSERT_FALSE(guid->empty());
  const std::string playerToken = PlayerLogin();
  ASSERT_FALSE(playerToken.empty());
  const auto play = [&](const std::string& media) {
    return Code(Api({"POST", "play/play", json{{"media_guid", media}}.dump()}));
  };
  for (const std::string* media : {&aQuay, &cDock, &outerQuay, &bInner})
    ASSERT_EQ(play(*media), 0) << "every file plays before anything is swapped";

  const std::size_t journalBefore = platform_->JournalSize();
  // (a) The nested root renamed away and a link into the outer library's
  // folder, to files of the same names, put in its place.
  fs::rename(nestedA, share / "NestedA.away");
  fs::create_directory_symlink(vault, nestedA);
  // (b) Links planted in the nested folder leading into the outer library,
  // and the rows a scan that caught them would have made.
  for (const char* name : {"Quay/quay.mkv", "Harbour/harbour.mkv"}) {
    fs::create_directories((nestedB / name).parent_path());
    fs::create_symlink(vault / name, nestedB / name);
  }
  AddRow(nestedBLib, "planted-quay", nestedB / "Quay/quay.mkv");
  AddRow(nestedBLib, "planted-harbour", nestedB / "Harbour/harbour.mkv");
  // (c) One of the pair's folders renamed away and a link into the other
  // put in its place.
  fs::rename(pairB, share / "PairB.away");
  fs::create_directory_symlink(pairVault, pairB);
  std::map<std::string, std::set<std::string>> before;
  for (const auto& [library, size] : sizes) before[library] = Catalogue(library);

  const struct {
    const char* name;
    std::string media, item;
  } cases[] = {
      {"(a) the nested root swapped for a link into the outer library", aQuay, aQuayItem},
      {"(b) a link in the nested folder leading into the outer library", "planted-quay-media", "planted-quay-item"},
      {"(c) one folder swapped for a link into the library's other", cDock, cDockItem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesStatus("/Videos/" + c.media + "/stream?MediaSourceId=" + c.item, Player(playerToken)), 404);
    EXPECT_EQ(BytesStatus("/Videos/" + c.media + "/stream.mkv?MediaSourceId=" + c.item, Player(playerToken)), 404);
    EXPECT_EQ(Ask(c.media), (Answers{.play = -16, .query = -16, .passThrough = -16, .download = -16, .appBytes = 404}));
  }

  // Scans of every library catalogue nothing there; that of the nested
  // library whose only folder now leads elsewhere than saved is refused.
  for (const auto& [library, size] : sizes) {
    ASSERT_EQ(Code(Api({"POST", "mdb/scan/" + library, "{}"})), library == nestedALib ? -16 : 0);
    ASSERT_TRUE(Settled(library));
  }
  for (const auto& [library, size] : sizes) {
    SCOPED_TRACE(library == outerLib ? "outer" : library == pairLib ? "pair" : "nested");
    const std::set<std::string> now = Catalogue(library);
    if (library == outerLib) {
      // What lay under the nested root moved away under it; nothing came.
      EXPECT_TRUE(std::ranges::includes(before[library], now)) << ::testing::PrintToString(now);
    } else {
      EXPECT_EQ(now, before[library]);
    }
  }

  // Item deletes with their files delete nothing they lead to.
  for (const std::string& item : {aHarbourItem, std::string("planted-harbour-item"), cDockItem}) {
    json removed = Api({"DELETE", "item/" + item, json{{"delete_file", 1}}.dump()});
    EXPECT_EQ(Code(removed), 0) << removed.dump();
  }
  for (const fs::path& kept : {vault / "Harbour/harbour.mkv", vault / "Quay/quay.mkv", pairVault / "Dock/dock.mkv"})
    EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
  for (const fs::path& victim : {vault, pairVault})
    EXPECT_EQ(Naming(journalBefore, victim), std::vector<std::string>{}) << "handed over";

  // The outer library's own file, and the link that stays inside the
  // nested library, still play.
  EXPECT_EQ(play(outerQuay), 0);
  EXPECT_EQ(BytesStatus("/v/api/v1/media/range/" + outerQuay, {{"Authorization", AppToken()}}), 206);
  EXPECT_EQ(play(bInner), 0);
  EXPECT_EQ(BytesStatus("/Videos/" + bInner + "/stream?MediaSourceId=" + bInnerItem, Player(playerToken)), 206);
}

INSTANTIATE_TEST_SUITE_P(Monitor, SwappedFoldersE2e, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? "On" : "Off"; });

// Links whose targets lie in the library, beside it in the app's grant, and
// outside the grant, asked once with the target missing and once with it
// there: a link that leads out gets the same answer both times on every
// client route; a path missing inside its library is the only one answered
// as not there. A link that passes outside and comes back is inside. A link
// catalogued in no folder of its library (a library stored as "Films,/" by
// an earlier build reads back as "Films", its rows under "Films,/") leads
// out wherever it leads, into the library too.
TEST_F(LibraryLinksE2e, ALinkLeadingOutIsAnsweredAloneWhetherOrNotItsTargetExists) {
  json init = InitSystem(0);
  ASSERT_EQ(init["code"], 0) << init.dump();
  const fs::path share = dir_.Path() / "library", lib = share / "Films", beside = share / "Beside",
                 outside = dir_.Path() / "private", stray = share / "Films,";
  const fs::path video = dir_.Path() / "video.mkv";
  ASSERT_TRUE(MakeVideo(video));
  for (const fs::path& folder : {lib, beside, outside, stray}) fs::create_directories(folder);
  fs::copy_file(video, lib / "own.mkv");
  const std::string library = NewLibrary("Films", "Others", lib);
  ASSERT_FALSE(library.empty());
  fs::create_symlink(lib / "back.mkv", outside / "hop.mkv");

  const struct {
    const char* name;
    const char* link;      // its name in the library (or in `folder`)
    fs::path target;       // what it names
    fs::path file;         // what makes the target exist
    fs::path stored;       // the catalogued path
    bool inside;           // where it leads once the target exists
    fs::path folder = {};  // where the link is made, when not in the library
  } cases[] = {
      {"inside the library", "in.mkv", lib / "Sub/in.mkv", lib / "Sub/in.mkv", lib / "in.mkv", true},
      {"beside the library, in the grant", "beside.mkv", beside / "x.mkv", beside / "x.mkv", lib / "beside.mkv", false},
      {"outside the grant", "out.mkv", outside / "x.mkv", outside / "x.mkv", lib / "out.mkv", false},
      {"outside, named relatively", "rel.mkv", "../../private/rel.mkv", outside / "rel.mkv", lib / "rel.mkv", false},
      {"through a folder link out", "Dir", outside / "dir", outside / "dir/film.mkv", lib / "Dir/film.mkv", false},
      {"out and back", "chain.mkv", outside / "hop.mkv", lib / "back.mkv", lib / "chain.mkv", true},
      {"in no folder of the library, to a private file", "stray.mkv", outside / "stray.mkv", outside / "stray.mkv",
       stray / "stray.mkv", false, stray},
      {"in no folder of the library, into it", "strayin.mkv", lib / "Sub/strayin.mkv", lib / "Sub/strayin.mkv",
       stray / "strayin.mkv", false, stray},
  };
  for (const auto& c : cases) {
    fs::create_symlink(c.target, (c.folder.empty() ? lib : c.folder) / c.link);
    AddRow(library, c.link, c.stored);
  }
  const Answers refused{.play = -16, .query = -16, .passThrough = -16, .download = -16, .appBytes = 404};
  const Answers missing{.play = -11, .query = -11, .passThrough = -11, .download = -6, .appBytes = 404};
  const Answers plays{.play = 0, .query = 0, .passThrough = 0, .download = 0, .appBytes = 206};
  // Preparing for play answers a link leading out as a file not there.
  const Preparing notThere{.stream = 404, .streamMkv = 404, .playbackInfo = 404, .quality = -6};
  const Preparing prepared{.stream = 206, .streamMkv = 206, .playbackInfo = 200, .quality = 0};
  const std::string playerToken = PlayerLogin();
  ASSERT_FALSE(playerToken.empty());
  const std::size_t journalBefore = platform_->JournalSize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string media = std::string(c.link) + "-media", item = std::string(c.link) + "-item";
    EXPECT_EQ(Ask(media), c.inside ? missing : refused) << "the target missing";
    EXPECT_EQ(Prepare(media, item, playerToken), notThere) << "the target missing";
    fs::create_directories(c.file.parent_path());
    fs::copy_file(video, c.file);
    EXPECT_EQ(Ask(media), c.inside ? plays : refused) << "the target there";
    EXPECT_EQ(Prepare(media, item, playerToken), c.inside ? prepared : notThere) << "the target there";
  }
  for (const fs::path& target : {beside, outside, stray})
    EXPECT_EQ(Naming(journalBefore, target), std::vector<std::string>{}) << "handed over";
}

}  // namespace
}  // namespace zelk::e2e
