#include "internal/service/scan_8_reconcile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/catalogue_fixture.h"

namespace zelk::service {
namespace {

namespace fs = std::filesystem;

class ReconcileFolderTest : public storage::testing::CatalogueTest {
 protected:
  // "EVENT path" of each message the reconcile sends.
  std::vector<std::string> Reconcile(const std::string& folder) {
    std::vector<std::string> sent;
    ReconcileFolder(folder, [&](model::FNotifyMsg msg) {
      sent.push_back(msg.Event.Name() + " " + msg.Path);
      return true;
    });
    std::sort(sent.begin(), sent.end());
    return sent;
  }
};

TEST_F(ReconcileFolderTest, ReportsWhatTheCatalogueMissedBelowTheFolder) {
  using Strings = std::vector<std::string>;
  AddItem({.Guid = "v1", .Type = itemtype::Video});
  AddMedia("m-kept", "v1", LibraryFile("show/S1/kept.mkv"));
  AddMedia("m-gone", "v1", LibraryPath("show/S1/gone.mkv"));
  AddMedia("m-other", "v1", LibraryPath("show2/gone.mkv"));  // a sibling with a similar name
  LibraryFile("show/S1/new.mkv");
  LibraryFile("show/S1/deeper/new2.mp4");
  LibraryFile("show/S1/notes.txt");

  EXPECT_EQ(Reconcile(LibraryPath("show")),
            (Strings{"CREATED " + LibraryPath("show/S1/deeper/new2.mp4"), "CREATED " + LibraryPath("show/S1/new.mkv"),
                     "REMOVED " + LibraryPath("show/S1/gone.mkv")}));
  // A folder that cannot be listed (an unmounted volume) is not an emptied
  // one: nothing is reported gone.
  EXPECT_EQ(Reconcile(LibraryPath("show2")), Strings{});
  if (::geteuid() != 0) {
    fs::create_directories(LibraryPath("locked"));
    AddMedia("m-locked", "v1", LibraryPath("locked/a.mkv"));
    ::chmod(LibraryPath("locked").c_str(), 0);
    EXPECT_EQ(Reconcile(LibraryPath("locked")), Strings{});
    ::chmod(LibraryPath("locked").c_str(), 0755);
  }
}

// A file a new folder holds is the moved-out file only with its name, size
// and time as the catalogue holds them at the old path.
TEST_F(ReconcileFolderTest, AMovedOutFileIsKnownByItsNameSizeAndTime) {
  AddItem({.Guid = "v1", .Type = itemtype::Video});
  const std::string found = LibraryFile("New Folder/Plain Clip.mkv");
  const timespec times[2] = {{1'700'000'000, 250'000'000}, {1'700'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, found.c_str(), times, 0), 0);
  const std::int64_t mod = 1'700'000'000'250;
  const std::string from = LibraryPath("Plain Clip.mkv");
  const struct {
    const char* what;
    std::string movedOut;
    std::int64_t size, time;
    bool moved;
  } cases[] = {
      {"as catalogued", from, 1, mod, true},
      {"another size", from, 2, mod, false},
      {"another time", from, 1, mod - 1000, false},
      {"another name", LibraryPath("Other Clip.mkv"), 1, mod, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM item_media", {});
    AddMedia("m1", "v1", c.movedOut);
    Exec("UPDATE item_media SET size = ?, mod_time = ? WHERE guid = 'm1'", {db::Value(c.size), db::Value(c.time)});
    EXPECT_EQ(MovedOutFileFound(c.movedOut, found), c.moved);
  }
  Exec("DELETE FROM item_media", {});
  EXPECT_FALSE(MovedOutFileFound(from, found)) << "nothing catalogued there";
}

// A folder a new folder holds is the moved-out folder only with every media
// row below the old one (at least one) standing at the same place below it,
// as catalogued. A disc folder's row holds the size of its main video or of
// the chain of videos the walk took in turn, and the folder's time or that
// video's, as its scrape stored them.
TEST_F(ReconcileFolderTest, AMovedOutFolderIsKnownByEveryFileCataloguedInIt) {
  AddItem({.Guid = "v1", .Type = itemtype::Video});
  const std::string found = LibraryPath("2020/Harbour (1990)");
  const std::string from = LibraryPath("Harbour (1990)");
  const std::int64_t mod = 1'700'000'000'250, discMod = 1'700'000'100'000, videoMod = 1'700'000'200'000;
  const auto touch = [](const std::string& path, std::int64_t millis) {
    const timespec t{millis / 1000, (millis % 1000) * 1'000'000};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  touch(LibraryFile("2020/Harbour (1990)/Harbour.1990.mkv"), mod);
  touch(LibraryFile("2020/Harbour (1990)/Extras/Making Of.mkv"), mod);
  fs::create_directories(found + "/Disc/BDMV/STREAM");
  std::ofstream(found + "/Disc/BDMV/STREAM/00000.m2ts", std::ios::binary) << "ab";
  std::ofstream(found + "/Disc/BDMV/STREAM/00001.m2ts", std::ios::binary) << "abcde";
  touch(found + "/Disc/BDMV/STREAM/00001.m2ts", videoMod);
  touch(found + "/Disc", discMod);
  struct Row {
    std::string rel;
    std::int64_t type, size, time;
  };
  const Row film{"/Harbour.1990.mkv", 1, 1, mod}, extra{"/Extras/Making Of.mkv", 1, 1, mod};
  const struct {
    const char* what;
    std::string movedOut;
    std::vector<Row> rows;
    bool moved;
  } cases[] = {
      {"every file as catalogued", from, {film, extra}, true},
      {"one a level deeper of another size", from, {film, {extra.rel, 1, 2, mod}}, false},
      {"one of another time", from, {{film.rel, 1, 1, mod - 1000}, extra}, false},
      {"one not there", from, {film, extra, {"/Trailer.mkv", 1, 1, mod}}, false},
      {"another name", LibraryPath("Harbour (1991)"), {film, extra}, false},
      {"nothing catalogued there", from, {}, false},
      {"a disc by its main video's size and time", from, {film, {"/Disc", 2, 5, videoMod}}, true},
      {"a disc by its chain's size and its folder's time", from, {film, {"/Disc", 2, 7, discMod}}, true},
      {"a disc by its main video's size and its folder's time", from, {{"/Disc", 2, 5, discMod}}, true},
      {"a disc of another time", from, {film, {"/Disc", 2, 5, mod}}, false},
      {"a disc of another size", from, {film, {"/Disc", 2, 3, videoMod}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM item_media", {});
    int n = 0;
    for (const auto& r : c.rows) {
      const std::string guid = "m" + std::to_string(++n);
      AddMedia(guid, "v1", c.movedOut + r.rel);
      Exec("UPDATE item_media SET type = ?, size = ?, mod_time = ? WHERE guid = ?",
           {db::Value(r.type), db::Value(r.size), db::Value(r.time), db::Value(guid)});
    }
    EXPECT_EQ(MovedOutFolderFound(c.movedOut, found), c.moved);
  }
}

}  // namespace
}  // namespace zelk::service
