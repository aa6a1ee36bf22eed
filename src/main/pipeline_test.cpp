// The start-up connections of the scan pipeline: the monitor's rescan, the
// scrape's stale-row deletes and the upgrade's parent check.
#include "main/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/service/checker/checker.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/scan_1_map.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/upgrade/upgrade_internal.h"

namespace zelk::startup {
namespace {

namespace fs = std::filesystem;

using PipelineTest = storage::testing::CatalogueTest;

// Gives one library two folders and asks for a rescan of the second alone, so a match on just the
// first entry of the comma-joined path would fail here.
TEST_F(PipelineTest, RescanStartsTheScanTaskOfEachLibraryHoldingAFolder) {
  const std::string a = LibraryPath("a"), b = LibraryPath("b"), other = LibraryPath("other");
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(other);
  storage::Item films{.Guid = "films", .Type = itemtype::MediaDB, .Path = a + "," + b};
  storage::Item shows{.Guid = "shows", .Type = itemtype::MediaDB, .Path = other};
  AddItem(films);
  AddItem(shows);
  service::MediaMap libraries;
  libraries.Replace(service::BuildMediaDBMap({{&films, nullptr}, {&shows, nullptr}}));

  // Must exist before the rescan: the call below is handed no task manager, so the scans it starts
  // reach this one through its binding.
  library_task::BoundLibraryTasks tasks(library_task::Options{});
  // With {b}, films matches by the second half of "a,b"; shows lies under other, so it must get no
  // task.
  ScanFollowUps().rescan({b}, libraries);
  auto& scans = tasks.Get().Scans();
  EXPECT_TRUE(scans.GetTask("films").has_value());
  EXPECT_FALSE(scans.GetTask("shows").has_value());
  (void)scans.StopAllTasks();
  (void)tasks.Get().Checks().StopAllTasks();
}

// Runs the same check twice on a season with no episodes, first with a null callback and then with
// the real one, so the count going from 1 to 0 is down to the callback.
TEST_F(PipelineTest, UpgradeDeletesEmptyParentsOnceConnected) {
  AddItem({.Guid = "s1", .Type = itemtype::Season});
  upgrade::CheckParentDelete(nullptr, "s1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 's1'"), 1) << "not connected yet: the season stays";
  upgrade::CheckParentDelete(UpgradeParentCheck(), "s1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 's1'"), 0);
}

// The scrape deletes stale rows at a path (an item without library link)
// before it scrapes the file; the deleters are the cleaner's once connected.
TEST_F(PipelineTest, ScrapeDeletesStaleRowsOnceConnected) {
  const std::string path = LibraryFile("film/a.mkv");
  AddItem({.Guid = "stale", .Type = itemtype::Video});
  // Ties the item to the path about to be scraped; neither row names a library, which is what
  // makes them stale.
  AddMedia("m-stale", "stale", path);
  const model::MediaDBConfig library{.Guid = "lib", .Path = (root_ / "lib").string() + "/"};
  (void)checker::beforeScrap::NeedSkip({}, {}, library, path);
  // Empty removers must leave the row in place, which also keeps it there for the second call to
  // delete.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid = 'm-stale'"), 1) << "not connected yet";
  (void)checker::beforeScrap::NeedSkip(CatalogueRemovers(), {}, library, path);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid = 'm-stale'"), 0);
  // The item has no other media row, so it must go too; the count above alone would miss an
  // orphaned item.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'stale'"), 0);
}

}  // namespace
}  // namespace zelk::startup
