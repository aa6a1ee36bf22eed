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
  if (init.is_object() && init.contains("message")) GTEST_SKIP() << "no initialisation route yet: " << init.dump();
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

}  // namespace
}  // namespace zelk::e2e
