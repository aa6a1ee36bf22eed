/*
 * Runs UpdateScrap against a test catalogue with real folders on disk and checks its three
 * results: the library map, the metadata black list and the folders being watched. The single test
 * first refreshes with monitoring switched on, then changes the server row and refreshes again to
 * see the monitor stop.
 */
#include "internal/service/scan_2_monitor.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/pkg/fmonitor/monitor.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/library.h"
#include "internal/storage/server_row.h"

namespace zelk::service {
namespace {

namespace fs = std::filesystem;

// Holds a map, an event queue and a monitor of its own and passes them in directly, so no live
// service layer is needed.
class UpdateScrapTest : public storage::testing::CatalogueTest {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override { CatalogueTest::SetUp(); }
  void TearDown() override {
    // The monitor is stopped before the base class takes the catalogue down, so it no longer runs
    // while its surroundings are dismantled.
    monitor.StopMonitor();
    CatalogueTest::TearDown();
  }
  MediaMap libraries;
  FileEvents events{16};
  // Declared after libraries and events, whose references its options keep: members are destroyed
  // in reverse order, so the monitor goes first. The empty follow-ups mean that a rescan or
  // reconcile would just be logged.
  fmonitor::MonitorControl monitor{FolderMonitorOptions(0, {}, libraries, events)};

  void Library(const std::string& guid, const std::string& paths, const std::string& category) {
    storage::Item item;
    item.Guid = guid;
    item.Type = itemtype::MediaDB;
    item.Title = guid;
    item.Path = paths;
    AddItem(item);
    // An empty category stands for a library without a settings row; no row is written then.
    if (!category.empty()) {
      storage::MediadbConfig config;
      config.ItemGuid = guid;
      config.Category = category;
      Put(storage::MediadbConfigMapping(), {config});
    }
  }
};

TEST_F(UpdateScrapTest, BuildsTheMapAndSwitchesTheMonitor) {
  const std::string films = (root_ / "films").string();
  const std::string clips = (root_ / "clips").string();
  const std::string meta = (root_ / "meta").string();
  fs::create_directories(films);
  fs::create_directories(clips);
  Library("LF", films, "Movie");
  // Lists films a second time, so that folder ends up in three libraries and clips in one.
  Library("LC", clips + "," + films, "Others");
  Library("LN", films, "");  // no settings row
  storage::MediaServer server;
  server.Guid = "srv";
  server.Name = "nas";
  server.MetaDir = meta;
  server.FileMonitor = 1;
  ASSERT_TRUE(storage::CreateMediaServer(server));

  UpdateScrap(&libraries, &monitor);

  auto paths = libraries.GetPathList();
  std::sort(paths.begin(), paths.end());
  // Four folder entries collapse into two keys, as films is shared.
  EXPECT_EQ(paths, (std::vector<std::string>{clips + "/", films + "/"}));
  std::vector<std::string> guids;
  for (const auto& c : libraries.GetMediaDBConfigHavePrefixPath(films + "/a.mkv")) guids.push_back(c.Guid);
  std::sort(guids.begin(), guids.end());
  // LN is found although it has no settings row.
  EXPECT_EQ(guids, (std::vector<std::string>{"LC", "LF", "LN"}));
  ASSERT_TRUE(libraries.GetMediaDBConfigByGuid("LC"));
  EXPECT_EQ(libraries.GetMediaDBConfigByGuid("LC")->Category, "Others");
  EXPECT_TRUE(dirblacklist::IsDirBlackList(meta + "/index"));

  // The watch is inspected only once the monitor reports that it is idle.
  monitor.WaitIdle();
  ASSERT_NE(monitor.Current(), nullptr);
  auto watched = monitor.Current()->WatchDirs();
  std::sort(watched.begin(), watched.end());
  // The watched folders come back without the closing slash that the map keys carry, and films is
  // watched once despite its three libraries.
  EXPECT_EQ(watched, (std::vector<std::string>{clips, films}));

  // Monitoring switched off: the next update stops the monitor.
  ASSERT_TRUE(storage::UpdateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = meta, .FileMonitor = 0}));
  UpdateScrap(&libraries, &monitor);
  // Checked without WaitIdle: the stop has to be complete when UpdateScrap returns.
  EXPECT_EQ(monitor.Current(), nullptr);
}

}  // namespace
}  // namespace zelk::service
