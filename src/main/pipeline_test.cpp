// The start-up connections of the scan pipeline: the monitor's reconcile and
// rescan, and the upgrade's parent check.
#include "main/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/service/checker/checker.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/media_map.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/upgrade/upgrade_internal.h"

namespace zelk::startup {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class PipelineTest : public storage::testing::CatalogueTest {
 protected:
  std::string File(const std::string& rel) {
    const fs::path p = root_ / "lib" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
  std::string Lib(const std::string& rel) { return (root_ / "lib" / rel).string(); }
  // "EVENT path" of each message the reconcile sends.
  Strings Reconcile(const std::string& folder) {
    Strings sent;
    ReconcileFolder(folder, [&](model::FNotifyMsg msg) {
      sent.push_back(msg.Event.Name() + " " + msg.Path);
      return true;
    });
    std::sort(sent.begin(), sent.end());
    return sent;
  }
};

TEST_F(PipelineTest, ReconcileReportsWhatTheCatalogueMissedBelowTheFolder) {
  AddItem({.Guid = "v1", .Type = itemtype::Video});
  AddMedia("m-kept", "v1", File("show/S1/kept.mkv"));
  AddMedia("m-gone", "v1", Lib("show/S1/gone.mkv"));
  AddMedia("m-other", "v1", Lib("show2/gone.mkv"));  // a sibling with a similar name
  File("show/S1/new.mkv");
  File("show/S1/deeper/new2.mp4");
  File("show/S1/notes.txt");

  EXPECT_EQ(Reconcile(Lib("show")),
            (Strings{"CREATED " + Lib("show/S1/deeper/new2.mp4"), "CREATED " + Lib("show/S1/new.mkv"),
                     "REMOVED " + Lib("show/S1/gone.mkv")}));
  // A folder that cannot be listed (an unmounted volume) is not an emptied
  // one: nothing is reported gone.
  EXPECT_EQ(Reconcile(Lib("show2")), Strings{});
  if (::geteuid() != 0) {
    fs::create_directories(Lib("locked"));
    AddMedia("m-locked", "v1", Lib("locked/a.mkv"));
    ::chmod(Lib("locked").c_str(), 0);
    EXPECT_EQ(Reconcile(Lib("locked")), Strings{});
    ::chmod(Lib("locked").c_str(), 0755);
  }
}

TEST_F(PipelineTest, RescanStartsAScanOfEachLibraryHoldingAFolder) {
  const std::string a = Lib("a"), b = Lib("b"), other = Lib("other");
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(other);
  storage::Item films{.Guid = "films", .Type = itemtype::MediaDB, .Path = a + "," + b};
  storage::Item shows{.Guid = "shows", .Type = itemtype::MediaDB, .Path = other};
  AddItem(films);
  AddItem(shows);
  service::ScrapItemMap().Replace(service::BuildMediaDBMap({{&films, nullptr}, {&shows, nullptr}}));

  library_task::Register();
  RescanLibraries({b});
  auto& scans = library_task::ScanTaskManager();
  EXPECT_TRUE(scans.GetTask("films").has_value());
  EXPECT_FALSE(scans.GetTask("shows").has_value());
  (void)scans.StopAllTasks();
  (void)library_task::DataCheckManager().StopAllTasks();
  service::ScrapItemMap().Replace({});
}

TEST_F(PipelineTest, UpgradeDeletesEmptyParentsOnceConnected) {
  AddItem({.Guid = "s1", .Type = itemtype::Season});
  upgrade::CheckParentDelete("s1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 's1'"), 1) << "not connected yet: the season stays";
  InstallUpgradeSeams();
  upgrade::CheckParentDelete("s1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 's1'"), 0);
}

// The scrape deletes stale rows at a path (an item without library link)
// before it scrapes the file; the deleters are the cleaner's once connected.
TEST_F(PipelineTest, ScrapeDeletesStaleRowsOnceConnected) {
  const std::string path = File("film/a.mkv");
  AddItem({.Guid = "stale", .Type = itemtype::Video});
  AddMedia("m-stale", "stale", path);
  const model::MediaDBConfig library{.Guid = "lib", .Path = (root_ / "lib").string() + "/"};
  (void)checker::beforeScrap::NeedSkip({}, library, path);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid = 'm-stale'"), 1) << "not connected yet";
  InstallPipelineSeams();
  (void)checker::beforeScrap::NeedSkip({}, library, path);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid = 'm-stale'"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'stale'"), 0);
}

}  // namespace
}  // namespace zelk::startup
