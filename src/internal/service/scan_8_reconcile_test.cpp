#include "internal/service/scan_8_reconcile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

}  // namespace
}  // namespace zelk::service
