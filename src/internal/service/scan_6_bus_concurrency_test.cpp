// The pipeline under back-pressure: many folder walks at once with queues and
// pools far smaller than the work must still drain.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/keylock/keylock.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_6_bus.h"
#include "support/tempdir.h"

namespace zelk::service {
namespace {

using namespace std::chrono_literals;
namespace fe = model::fileevent;

// Two walkers and two scrapers get 24 folder events through queues of one or two places, and 24 *
// 150 = 3600 scrapes must come out. With so little room, a circular wait between the stages would
// stall the bus, and WaitIdle would then return false.
TEST(ScrapBusConcurrency, ManySimultaneousWalksOfBigFoldersDrain) {
  constexpr int kFolders = 24;
  constexpr int kFilesPerFolder = 150;
  testsupport::TempDir dir;
  const std::string root = dir.Path().string();
  for (int f = 0; f < kFolders; ++f) {
    // The videos lie one level below the folder the event names, so the walk has to descend to
    // find them.
    const auto folder = dir.Path() / ("f" + std::to_string(f)) / "sub";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      testsupport::WriteFile(folder / ("v" + std::to_string(i) + ".mkv"), "");
    }
    // Not a video: were these scraped too, the count would be 3624.
    testsupport::WriteFile(folder / "notes.txt", "");
  }

  MediaMap map;
  model::MediaDBConfig library;
  library.Guid = "L1";
  library.Path = root + "/";
  map.Replace({{library.Path, {library}}});
  keylock::Table locks;
  std::mutex mu;
  // A multiset keeps repeats, so a path scraped twice shows up in the checks at the end.
  std::multiset<std::string> scraped;  // guarded by mu

  ScrapBusOptions options;
  options.fileQueueCapacity = 2;
  options.scanQueueCapacity = 2;
  options.webdavQueueCapacity = 1;
  options.scrapConcurrency = 2;
  options.walkConcurrency = 2;
  // Declared after the map, the locks, the mutex and the results, so it is destroyed before them
  // while its steps still refer to them. The WebDAV test matches files below f1, but not those
  // below f10 and not the bare folder path, which has no slash behind it.
  ScrapBus bus(options,
               ScrapBusDeps{.map = &map,
                            .locks = &locks,
                            .isWebDav = [](const std::string& p) { return p.find("/f1/") != std::string::npos; },
                            .handlers =
                                [&] {
                                  ScrapHandlers h;
                                  h.full = [&](const std::string& path, bool, const model::MediaDBConfig&) {
                                    std::lock_guard lock(mu);
                                    scraped.insert(path);
                                    return std::nullopt;
                                  };
                                  h.changeDir = [](const std::string&, const std::string&) {};
                                  return h;
                                }});

  // Every folder arrives at once, half as created and half as moved, from
  // senders of their own, as the folder monitor and the handlers would send.
  std::vector<std::jthread> senders;
  for (int f = 0; f < kFolders; ++f) {
    senders.emplace_back([&, f] {
      const std::string path = root + "/f" + std::to_string(f);
      // Even folders arrive as created, odd ones as moved: f = 3 gives a move from f3.old to f3,
      // whose files must be scraped as well.
      auto msg = f % 2 == 0 ? model::NewFNotifyMsg(fe::Created, path, true)
                            : model::NewFNotifyMsg(fe::Moved, path, true, path + ".old");
      ASSERT_TRUE(bus.FileQueue().Push(std::move(msg)));
    });
  }
  // Destroying a jthread joins it, so every push has returned before the wait below; otherwise the
  // bus could look idle with events still to come.
  senders.clear();

  ASSERT_TRUE(bus.WaitIdle(120s)) << "the pipeline did not drain";
  std::lock_guard lock(mu);
  EXPECT_EQ(scraped.size(), static_cast<std::size_t>(kFolders * kFilesPerFolder));
  EXPECT_EQ(std::set<std::string>(scraped.begin(), scraped.end()).size(), scraped.size()) << "a file scraped twice";
}

}  // namespace
}  // namespace zelk::service
