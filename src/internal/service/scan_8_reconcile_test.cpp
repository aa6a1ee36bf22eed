#include "internal/service/scan_8_reconcile.h"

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

}  // namespace
}  // namespace zelk::service
