// A library as an administrator runs it, through the real binary and the
// stand-ins: the system is initialised, a library is created on a folder of
// real videos and scanned through the application API; files disappear and a
// rescan catches up; an unchanged rescan changes nothing. The catalogue is
// judged by its rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "library_fixture.h"
#include "server_fixture.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempDir;

class LibraryAdminE2e : public LibraryE2e {};

TEST_F(LibraryAdminE2e, ScanThroughTheRoutesFollowsTheDisk) {
  json init = InitSystem(0);
  ASSERT_EQ(init["code"], 0) << init.dump();

  const fs::path lib = dir_.Path() / "library";
  const std::vector<fs::path> files = {lib / "Movies/The Lattice (1999).mkv", lib / "Movies/Night.Orchard.2001.mkv",
                                       lib / "Other/Glass/clip.mkv", lib / "Movies/Extra/extra.mkv"};
  for (const auto& f : files) ASSERT_TRUE(MakeVideo(f)) << f;

  // Only folders the platform lets the server read can hold a library.
  json outside = Api({"PUT", "mdb/create", json{{"name", "System"}, {"dir_list", {"/etc"}}}.dump()});
  EXPECT_EQ(outside["code"], -1) << outside.dump();

  // Size limit 0: the test's one-second videos are far below the default 3 MiB.
  json created =
      Api({"PUT", "mdb/create", json{{"name", "Films"}, {"dir_list", {lib.string()}}, {"skip_filesize", 0}}.dump()});
  ASSERT_EQ(created["code"], 0) << created.dump();
  const std::string library = created["data"]["guid"];
  ASSERT_TRUE(Settled(library));
  ASSERT_TRUE(
      testsupport::Eventually([&] { return Catalogue(library).size() == files.size(); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Column("SELECT path FROM item_media", {}));

  // An item deleted with its file: the file leaves the disk, nothing else.
  const auto item = Column("SELECT item_guid FROM item_media WHERE path = ?", {files[3].string()});
  ASSERT_EQ(item.size(), 1u);
  json deleted = Api({"DELETE", "item/" + item[0], json{{"delete_file", 1}}.dump()});
  ASSERT_EQ(deleted["code"], 0) << deleted.dump();
  EXPECT_FALSE(fs::exists(files[3]));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(files[i])) << files[i];
  EXPECT_EQ(Catalogue(library).size(), 3u);

  // A file and a whole folder go; the scan's data check drops them.
  fs::remove(files[0]);
  fs::remove_all(lib / "Other");
  ASSERT_EQ(Api({"POST", "mdb/scan/" + library, "{}"})["code"], 0);
  ASSERT_TRUE(Settled(library));
  EXPECT_TRUE(testsupport::Eventually([&] { return Catalogue(library) == std::set<std::string>{files[1].string()}; },
                                      std::chrono::seconds(60)))
      << server_->Log();

  // Nothing changed on disk: nothing changes in the catalogue.
  ASSERT_EQ(Api({"POST", "mdb/scan/" + library, "{}"})["code"], 0);
  ASSERT_TRUE(Settled(library));
  EXPECT_EQ(Catalogue(library), std::set<std::string>{files[1].string()});
}

// Files changing under a library between scans (every kind of task known
// from start on): a file replaced by other content at the same path is
// identified again; scans started one right
// after the other all run, each listed as soon as it is asked for; hidden
// files (left by other systems' file sharing) are never catalogued.
TEST_F(LibraryAdminE2e, ReplacedFilesRepeatedScansAndHiddenFiles) {
  json init = InitSystem(0);
  ASSERT_EQ(init["code"], 0) << init.dump();
  // Every kind of task is known to the task API from start on, used or not
  // ("Not Found" is -6).
  for (const char* type : {"TaskItemScrap", "TaskFileExistCheck", "TaskRemoveUseless", "TaskGlobalScan", "TaskRescrap",
                           "TaskSubtitleExtra", "TaskThumb"}) {
    json details =
        Api({"POST", "task/detailList", json{{"guid", "x"}, {"type", type}, {"page", 1}, {"page_size", 10}}.dump()});
    EXPECT_NE(details["code"], -6) << type << " " << details.dump();
  }
  const fs::path lib = dir_.Path() / "library";
  const fs::path film = lib / "Movies/The Lattice (1999).mkv";
  ASSERT_TRUE(MakeVideo(film));
  ASSERT_TRUE(MakeVideo(lib / "Movies/._The Lattice (1999).mkv"));
  ASSERT_TRUE(MakeVideo(lib / ".hidden/clip.mkv"));
  json created =
      Api({"PUT", "mdb/create", json{{"name", "Films"}, {"dir_list", {lib.string()}}, {"skip_filesize", 0}}.dump()});
  ASSERT_EQ(created["code"], 0) << created.dump();
  const std::string library = created["data"]["guid"];
  ASSERT_TRUE(Settled(library));
  ASSERT_TRUE(testsupport::Eventually([&] { return Catalogue(library).size() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(Catalogue(library), std::set<std::string>{film.string()});
  const auto before = Column("SELECT guid || ' ' || file_hash FROM item_media WHERE path = ?", {film.string()});
  ASSERT_EQ(before.size(), 1u);

  // A longer copy over the old one; each scan is listed at once, even right
  // after a listing, and each starts right after the one before ended.
  ASSERT_TRUE(MakeVideo(film, 2));
  std::vector<fs::path> added;
  for (int scan = 0; scan < 3; ++scan) {
    SCOPED_TRACE(scan);
    if (scan > 0) {
      added.push_back(lib / ("Clips/clip" + std::to_string(scan) + ".mkv"));
      ASSERT_TRUE(MakeVideo(added.back()));
    }
    EXPECT_FALSE(Listed(library));
    ASSERT_EQ(Api({"POST", "mdb/scan/" + library, "{}"})["code"], 0);
    EXPECT_TRUE(Listed(library)) << "a scan is listed as soon as it was asked for";
    ASSERT_TRUE(testsupport::Eventually([&] { return !Listed(library); }, std::chrono::seconds(120)));
  }
  ASSERT_TRUE(Settled(library));
  std::set<std::string> expected = {film.string()};
  for (const auto& f : added) expected.insert(f.string());
  EXPECT_TRUE(testsupport::Eventually([&] { return Catalogue(library) == expected; }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Catalogue(library));
  const auto after = Column("SELECT guid || ' ' || file_hash FROM item_media WHERE path = ?", {film.string()});
  ASSERT_EQ(after.size(), 1u);
  const auto split = [](const std::string& row) {
    return std::make_pair(row.substr(0, row.find(' ')), row.substr(row.find(' ') + 1));
  };
  EXPECT_NE(split(after[0]).first, split(before[0]).first) << "a new media file";
  EXPECT_NE(split(after[0]).second, split(before[0]).second) << "the new content's hash";
  EXPECT_EQ(Column("SELECT count(*) FROM item_media WHERE path LIKE '%/.%'", {}), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace zelk::e2e
