// Links planted in a library folder under the names the server looks for:
// each kind of file is used only while its target stays inside the library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infra/keylock/keylock.h"
#include "internal/service/nfo/nfo.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_6_bus.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/server_row.h"

namespace zelk::service {
namespace {

namespace fs = std::filesystem;

// Gives each test a catalogue with one server row and one library over two folders under root_.
// The tests plant their own files, and anything under root_ but outside lib/a and lib/b, such as
// root_/private, counts as outside the library.
class PlantedLinksTest : public storage::testing::CatalogueTest {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    CatalogueTest::SetUp();
    // A fatal failure here ends SetUp and GoogleTest then skips the test body, so no test runs
    // without the server row. MetaDir lies beside the library folders, not in them.
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = (root_ / "meta").string()}));
    // One library over two folders.
    storage::Item library;
    library.Guid = "lib";
    library.Type = itemtype::MediaDB;
    library.Title = "Films";
    // The folders are joined by a comma and each ends in a slash: "<root>/lib/a/,<root>/lib/b/".
    // Their common parent lib is not itself part of the library, which the show NFO test depends
    // on.
    library.Path = (root_ / "lib/a").string() + "/," + (root_ / "lib/b").string() + "/";
    AddItem(library);
  }

  // The parent folders are made first because an ofstream does not create them. A failed write is
  // not reported here and shows up only in a later expectation. Opening a path that is a link
  // writes to the link's target.
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

// Runs one table through the reader of each kind, then through LibraryFileInside. Links out must
// be ignored, while links into the library's second folder must work like plain files.
TEST_F(PlantedLinksTest, EachKindIsUsedOnlyWhileItsTargetStaysInTheLibrary) {
  const std::string nfo = "<movie><title>Planted</title></movie>";
  const fs::path secret = root_ / "private/secret";
  Write(secret, "root:x:0:0:root:/root:/bin/bash\n");
  Write(root_ / "private/disc/BDMV/index.bdmv", "disc");
  Write(root_ / "lib/b/shared.srt", "1\n00:00:01,000 --> 00:00:02,000\nhello\n");
  Write(root_ / "lib/b/shared.nfo", nfo);
  Write(root_ / "lib/b/shared.jpg", "jpeg");
  Write(root_ / "lib/b/disc/BDMV/index.bdmv", "disc");
  // Under root_ but in neither library folder, so a link to it must be refused just like one to
  // the secret.
  const fs::path database = root_ / "database/rerivizir.db";

  enum class Kind { Subtitle, Nfo, Artwork, Video, Disc };
  struct Case {
    const char* name;
    Kind kind;
    const char* planted;  // the name in the case's folder of the library
    fs::path target;      // empty: a plain file
    bool used;
  } cases[] = {
      {"subtitle file", Kind::Subtitle, "Film.zh.srt", {}, true},
      {"subtitle to a system file", Kind::Subtitle, "Film.zh.srt", secret, false},
      {"subtitle to the server's database", Kind::Subtitle, "Film.zh.srt", database, false},
      {"subtitle by a relative link out", Kind::Subtitle, "Film.zh.srt", "../../../private/secret", false},
      {"subtitle to the library's other folder", Kind::Subtitle, "Film.zh.srt", root_ / "lib/b/shared.srt", true},
      {"NFO to a system file", Kind::Nfo, "Film.nfo", secret, false},
      {"NFO file", Kind::Nfo, "Film.nfo", {}, true},
      {"artwork to a system file", Kind::Artwork, "poster.jpg", secret, false},
      {"artwork to the server's database", Kind::Artwork, "fanart.jpg", database, false},
      {"artwork file", Kind::Artwork, "poster.jpg", {}, true},
      {"video to a system file", Kind::Video, "Film.mkv", secret, false},
      {"video to the library's other folder", Kind::Video, "Film.mkv", root_ / "lib/b/shared.srt", true},
      {"disc folder out of the library", Kind::Disc, "Disc", root_ / "private/disc", false},
      {"disc folder in the library's other folder", Kind::Disc, "Disc", root_ / "lib/b/disc", true},
  };
  // Numbers the case folders, case1 to case14, so that a subtitle or poster planted for one case
  // is not found by the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "lib/a" / ("case" + std::to_string(++n));
    const fs::path planted = dir / c.planted;
    fs::create_directories(dir);
    // A plain poster.jpg gets the subtitle text too, and the artwork case still expects it to be
    // used: its content is not what is tested.
    if (c.target.empty()) {
      Write(planted, c.kind == Kind::Nfo ? nfo : "1\n00:00:01,000 --> 00:00:02,000\nhello\n");
    } else {
      // The target is stored as given and a relative one is resolved from the link's own folder.
      // For case4, "../../../private/secret" climbs from lib/a/case4 over lib/a and lib to root_,
      // and so reaches root_/private/secret.
      fs::create_symlink(c.target, planted);
    }
    // In a video case Film.mkv is the link itself, so writing it would follow the link and
    // overwrite the target, for instance the secret.
    if (c.kind != Kind::Video) Write(dir / "Film.mkv", "video");
    switch (c.kind) {
      case Kind::Subtitle:
        // The planted file is the only subtitle in the case's folder, so the list holds exactly
        // one entry when it is used and none when it is refused.
        EXPECT_EQ(subtitle::GetSubtitleFileList("m1", dir.string(), "Film.mkv").size(), c.used ? 1u : 0u);
        break;
      case Kind::Nfo:
        // A refused NFO is seen as an empty title, the same as when no NFO is there.
        EXPECT_EQ(nfo::GetNfoInfoFromFile(dir.string(), "Film.mkv").Title, c.used ? "Planted" : "");
        break;
      case Kind::Artwork:
        // An empty first member of the returned pair means no artwork was taken, hence the
        // comparison with !c.used.
        EXPECT_EQ(nfo::GetAndCopyLocalPoster(dir.string(), "Film.mkv").first.empty(), !c.used);
        break;
      // One video case links to shared.srt and still expects true: the place of the target decides
      // here, not its content.
      case Kind::Video:
      case Kind::Disc:
        // The gate every found video and disc folder passes before it is catalogued.
        EXPECT_EQ(setting::LibraryFileInside(planted.string()), c.used);
        break;
    }
    // The same test once more when a file is served: a link swapped in
    // after the file was found is refused then.
    EXPECT_EQ(setting::LibraryFileInside(planted.string()), c.used);
  }
  // The server's own files are not library files.
  Write(root_ / "meta/subtitle/aa/x.srt", "x");
  // The file lies under the MetaDir set in SetUp and outside both library folders, yet the answer
  // must be true.
  EXPECT_TRUE(setting::LibraryFileInside((root_ / "meta/subtitle/aa/x.srt").string()));
}

// A show's "tvshow.nfo" is looked for in the video's folder and the one
// above it, but never above a library's folder: that lies outside it.
TEST_F(PlantedLinksTest, TheShowNfoIsNeverReadFromAboveTheLibrary) {
  // The title and the id 42 serve as markers: either one in a result shows that this file was
  // read.
  const std::string show = "<tvshow><title>Above</title><tmdbid>42</tmdbid></tvshow>";
  Write(root_ / "lib/tvshow.nfo", show);
  Write(root_ / "lib/a/Harbour.S01E01.mkv", "video");
  // The NFO in lib is exactly one folder above lib/a, the distance the search normally covers, so
  // only the library's border can keep it out.
  EXPECT_EQ(nfo::GetNfoInfoFromFile((root_ / "lib/a").string(), "Harbour.S01E01.mkv").TmdbId, "");
  // This folder is passed with a trailing slash and the one before without, so the border must
  // hold for both spellings.
  EXPECT_EQ(nfo::GetNfoInfoFromFile((root_ / "lib/b").string() + "/", "Harbour.S01E01.mkv").Title, "");
  // Inside the library the folder above a season still counts.
  Write(root_ / "lib/a/Harbour/tvshow.nfo", show);
  Write(root_ / "lib/a/Harbour/Season 1/Harbour.S01E01.mkv", "video");
  // Here Harbour is one above "Season 1" and still inside lib/a, so the same NFO text now yields
  // 42. This shows that the empty results above come from the border and not from a search that
  // never looks up.
  EXPECT_EQ(nfo::GetNfoInfoFromFile((root_ / "lib/a/Harbour/Season 1").string(), "Harbour.S01E01.mkv").TmdbId, "42");
}

// However its event arrives, a video or disc folder planted as a link out of
// its library never reaches the scrape, which would probe its target and
// catalogue it as one of the library's files.
TEST_F(PlantedLinksTest, VideoAndDiscLinksOutOfTheLibraryAreNeverScraped) {
  using namespace std::chrono_literals;
  namespace fe = model::fileevent;
  const fs::path lib = root_ / "lib/a";
  Write(lib / "real.mkv", "video");
  Write(root_ / "private/film.mkv", "video");
  Write(root_ / "private/disc/BDMV/index.bdmv", "disc");
  // Both links sit in the library under ordinary names, and their targets exist and are readable.
  // Only the place of the targets can therefore keep them from the scrape.
  fs::create_symlink(root_ / "private/film.mkv", lib / "planted.mkv");
  fs::create_symlink(root_ / "private/disc", lib / "Disc");

  MediaMap map;
  model::MediaDBConfig config;
  config.Guid = "lib";
  config.Path = lib.string() + "/";
  // The map is keyed by the library folder with its trailing slash, the same string as in the
  // config.
  map.Replace({{config.Path, {config}}});
  keylock::Table locks;
  std::mutex mu;
  std::vector<std::string> scraped;
  ScrapBusOptions options;
  options.fileQueueCapacity = 16;
  options.scanQueueCapacity = 16;
  options.webdavQueueCapacity = 4;
  // Millisecond waits let the slow events settle within the test; the 20 s given to WaitIdle below
  // is only an upper limit.
  options.delays = {.singleFileWait = 20ms, .singleFileSweep = 5ms, .blueRayWait = 20ms, .blueRaySweep = 5ms};
  // The bus gets pointers to map and locks, and its handler captures mu and scraped by reference.
  // All of them are declared before the bus, so they are destroyed after it; declaring one later
  // would leave the bus with a dangling reference during its own destruction.
  ScrapBus bus(options, ScrapBusDeps{.map = &map,
                                     .locks = &locks,
                                     .isWebDav = [](const std::string&) { return false; },
                                     .handlers =
                                         [&] {
                                           ScrapHandlers h;
                                           // Stands in for the full scrape and only records the
                                           // path. The mutex is needed because the bus may call it
                                           // from another thread than the test's.
                                           h.full = [&](const std::string& path, bool, const model::MediaDBConfig&) {
                                             std::lock_guard lock(mu);
                                             scraped.push_back(path);
                                             return std::nullopt;
                                           };
                                           return h;
                                         }});
  // The planted video and the disc folder each arrive by a fast and a slow event. The last event
  // names the library folder itself, which holds both links and real.mkv, and is the only one that
  // can lead to real.mkv.
  for (const auto& event : {model::NewFNotifyMsg(fe::Created, (lib / "planted.mkv").string()),
                            model::NewFNotifyMsg(fe::CreatedSlow, (lib / "planted.mkv").string()),
                            model::NewFNotifyMsg(fe::CreatedBdmvDirFast, (lib / "Disc").string(), true),
                            model::NewFNotifyMsg(fe::CreatedBdmvDirSlow, (lib / "Disc").string(), true),
                            model::NewFNotifyMsg(fe::Created, lib.string(), true)}) {
    ASSERT_TRUE(bus.FileQueue().Push(event));
  }
  // The events are handled asynchronously, so reading the list before the bus is idle could pass
  // merely because nothing had been scraped yet.
  ASSERT_TRUE(bus.WaitIdle(20s));
  std::lock_guard lock(mu);
  // Compares the whole list: real.mkv must be there once, which proves that the folder event was
  // worked through, and a link or a duplicate would fail the test.
  EXPECT_EQ(scraped, std::vector<std::string>{(lib / "real.mkv").string()});
}

// What the media service is handed: the resolved name of a path a library
// holds, when it and, for a disc, everything of it a disc player reads stays
// in the library; a disc past the walk's bounds is refused rather than half
// judged, and what lies beside the disc is not part of it. A path that does
// not resolve is told apart from one that leads out.
TEST_F(PlantedLinksTest, AHandOverIsTheResolvedNameOfWhatStaysInTheLibrary) {
  Write(root_ / "private/secret", "secret");
  Write(root_ / "lib/b/film.mkv", "video");
  Write(root_ / "lib/b/disc/BDMV/index.bdmv", "disc");
  const fs::path a = root_ / "lib/a";
  constexpr std::int64_t kRefused = -16, kNotThere = -11;
  // Makes the link's parent folders first, since create_symlink does not; the arguments are in the
  // opposite order to those of create_symlink.
  const auto linkAt = [](const fs::path& link, const fs::path& target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
  };
  // Each case's plant runs in the loop right before its path is judged, so later cases' files do
  // not exist yet. A case with an empty handed and no code expects kRefused.
  struct Case {
    const char* name;
    std::function<fs::path()> plant;  // the stored path
    fs::path handed;                  // empty: not handed over
    std::int64_t code = kRefused;     // the answer when not handed over
  } cases[] = {
      {"a plain video",
       [&] {
         Write(a / "plain.mkv", "video");
         return a / "plain.mkv";
       },
       a / "plain.mkv"},
      {"a video linked to the library's other folder",
       [&] {
         fs::create_symlink(root_ / "lib/b/film.mkv", a / "linked.mkv");
         return a / "linked.mkv";
       },
       root_ / "lib/b/film.mkv"},
      {"a video linked out",
       [&] {
         fs::create_symlink(root_ / "private/secret", a / "out.mkv");
         return a / "out.mkv";
       },
       {}},
      {"a path no library holds", [&] { return root_ / "private/secret"; }, {}},
      {"a missing video", [&] { return a / "missing.mkv"; }, {}, kNotThere},
      {"a video linked to nothing",
       [&] {
         // The missing target would lie inside the library, so the answer is kNotThere, as for a
         // missing file, and not kRefused.
         fs::create_symlink(a / "gone.mkv", a / "dangling.mkv");
         return a / "dangling.mkv";
       },
       {},
       kNotThere},
      {"a disc folder linked within the library",
       [&] {
         fs::create_directory_symlink(root_ / "lib/b/disc", a / "LinkedDisc");
         return a / "LinkedDisc";
       },
       root_ / "lib/b/disc"},
      {"a disc with menus",
       [&] {
         // Covers the nested BACKUP, CERTIFICATE and AACS folders of a disc, which must all fit
         // within the walk's bounds.
         for (const char* file :
              {"BDMV/index.bdmv", "BDMV/JAR/00000/res/menu.jar", "BDMV/BACKUP/JAR/00000/res/menu.jar",
               "BDMV/BACKUP/BDJO/00000.bdjo", "CERTIFICATE/id.bdmv", "CERTIFICATE/BACKUP/id.bdmv",
               "AACS/DUPLICATE/CPSUnit00001.cci"}) {
           Write(a / "Menus" / file, "disc");
         }
         return a / "Menus";
       },
       a / "Menus"},
      {"a disc beside 10,050 extras, a deep extras folder and a link out",
       [&] {
         Write(a / "Extras/BDMV/STREAM/00001.m2ts", "clip");
         Write(a / "Extras/poster.jpg", "jpeg");
         Write(a / "Extras/movie.nfo", "<movie/>");
         // This file is eleven names below the disc folder, more than the nine that get a disc
         // refused further down. It must not count because Featurettes lies beside BDMV; the same
         // holds for the link out at trailer.mkv and the numbered extras.
         Write(a / "Extras/Featurettes/1/2/3/4/5/6/7/8/9/making-of.mkv", "video");
         fs::create_symlink(root_ / "private/secret", a / "Extras/trailer.mkv");
         for (int i = 0; i < 10'050; ++i) std::ofstream(a / "Extras" / ("extra" + std::to_string(i) + ".jpg"));
         return a / "Extras";
       },
       a / "Extras"},
      {"a disc one folder down",
       [&] {
         // The stored path is "Film/Disc 1", so the judgement concerns that folder alone; the
         // second disc and the poster beside it must not matter.
         Write(a / "Film/Disc 1/BDMV/index.bdmv", "disc");
         Write(a / "Film/Disc 1/BDMV/BACKUP/JAR/00000/res/menu.jar", "disc");
         Write(a / "Film/Disc 2/BDMV/index.bdmv", "disc");
         Write(a / "Film/poster.jpg", "jpeg");
         return a / "Film/Disc 1";
       },
       a / "Film/Disc 1"},
      {"a disc whose BDMV is linked out",
       [&] {
         // The link is BDMV itself, so the walk must judge the folder it starts from and not only
         // the entries below it.
         linkAt(a / "LinkedBdmv/BDMV", root_ / "private");
         return a / "LinkedBdmv";
       },
       {}},
      {"a disc with a link out deep inside",
       [&] {
         Write(a / "Deep/BDMV/BACKUP/CLIPINF/00001.clpi", "clip");
         fs::create_symlink(root_ / "private/secret", a / "Deep/BDMV/BACKUP/CLIPINF/00002.clpi");
         return a / "Deep";
       },
       {}},
      {"a disc with a link out among its certificates",
       [&] {
         Write(a / "Cert/BDMV/index.bdmv", "disc");
         // BDMV holds nothing wrong here, so the refusal shows that CERTIFICATE is walked as well.
         linkAt(a / "Cert/CERTIFICATE/BACKUP/id.bdmv", root_ / "private/secret");
         return a / "Cert";
       },
       {}},
      {"a disc with a link to nothing under BDMV",
       [&] {
         Write(a / "Dangling/BDMV/index.bdmv", "disc");
         // The code is kRefused, not kNotThere: the disc folder itself resolves, and only
         // something within it does not.
         linkAt(a / "Dangling/BDMV/STREAM/00001.m2ts", a / "Dangling/BDMV/STREAM/gone.m2ts");
         return a / "Dangling";
       },
       {}},
      {"a disc with a link to a folder holding a link out",
       [&] {
         Write(a / "Via/BDMV/index.bdmv", "disc");
         fs::create_directories(root_ / "lib/b/other");
         // STREAM links to a folder within the library, which is allowed by itself. The link out
         // is found only if the walk goes through linked folders and judges what they hold.
         fs::create_symlink(root_ / "private/secret", root_ / "lib/b/other/secret");
         fs::create_directory_symlink(root_ / "lib/b/other", a / "Via/BDMV/STREAM");
         return a / "Via";
       },
       {}},
      {"a disc linked into itself (the walk ends at its bound)",
       [&] {
         Write(a / "Loop/BDMV/index.bdmv", "disc");
         // BDMV/again leads back to Loop, so the path can be continued without end as
         // BDMV/again/BDMV/again, and each step stays in the library. Only the walk's bound ends
         // it, and the result is a refusal.
         fs::create_directory_symlink(a / "Loop", a / "Loop/BDMV/again");
         return a / "Loop";
       },
       {}},
      {"a disc at the deepest the walk reads",
       [&] {
         // Counting BDMV as the first name, 8.m2ts is the eighth below the disc folder, the last
         // depth accepted; the next case adds one more and is refused.
         Write(a / "Eight/BDMV/2/3/4/5/6/7/8.m2ts", "clip");
         return a / "Eight";
       },
       a / "Eight"},
      {"a disc deeper than the walk reads",
       [&] {
         Write(a / "Nine/BDMV/2/3/4/5/6/7/8/9.m2ts", "clip");
         return a / "Nine";
       },
       {}},
      {"a disc with more entries than the walk reads",
       [&] {
         fs::create_directories(a / "Many/BDMV");
         // Puts exactly kHandOverMaxEntries empty files into BDMV, which must already be too many.
         // Using the constant keeps the case at the edge when the bound changes.
         for (std::size_t i = 0; i < setting::kHandOverMaxEntries; ++i) {
           std::ofstream(a / "Many/BDMV" / std::to_string(i));
         }
         return a / "Many";
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stored = c.plant();
    auto handed = setting::JudgeHandOver(stored.string(), setting::HandOverGrant::NotAsked);
    if (c.handed.empty()) {
      // The ASSERT forms stop the test here, so error() is not called on a result that holds a
      // value, nor the value read from a failed one.
      ASSERT_FALSE(handed.has_value()) << *handed;
      EXPECT_EQ(handed.error().Code(), c.code);
    } else {
      ASSERT_TRUE(handed.has_value()) << handed.error().Text();
      // The expected path is resolved too, because root_ may itself lead through a link. canonical
      // needs an existing path, which plant has just created.
      EXPECT_EQ(*handed, fs::canonical(c.handed).string());
    }
  }
}

}  // namespace
}  // namespace zelk::service
