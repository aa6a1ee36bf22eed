// Many new folders at once: the pipeline walks and scrapes them all, each
// file once, with a bounded number of threads and without deadlocking
// (folder walks never wait on the scrape workers they feed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/storage/db/query.h"
#include "internal/storage/storage.h"
#include "scan/scan_env.h"

namespace zelk::scantest {
namespace {

namespace fs = std::filesystem;

// The largest thread count seen while it lives.
class ThreadPeak {
 public:
  ThreadPeak()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::size_t n = ThreadCount();
            std::size_t seen = peak_.load();
            while (n > seen && !peak_.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  std::size_t Peak() const { return peak_.load(); }

 private:
  std::atomic<std::size_t> peak_{0};
  std::jthread sampler_;
};

TEST(ScanStressConcurrency, TwoThousandFilesInTwoHundredNewFoldersAtOnce) {
  constexpr int kFolders = 200;
  constexpr int kPerFolder = 10;
  constexpr int kHomeEvery = 5;  // every fifth file is unknown: a plain video
  const fs::path root = MakeScanRoot("stress");
  const auto manifest =
      MakeLibrary(root / "files", {"--folders", std::to_string(kFolders), "--per-folder", std::to_string(kPerFolder),
                                   "--home-every", std::to_string(kHomeEvery)});
  {
    ScanEnv env(root / "scan", {.fast = true, .generatedFilms = kFolders * kPerFolder});
    env.AddLibrary({.guid = "lib-stress", .title = "Stress", .folder = manifest["library"]});
    const std::size_t before = ThreadCount();
    ThreadPeak peak;

    auto pushed = env.CreatedFolders(manifest["folders"].get<std::vector<std::string>>());
    // However long a loaded machine takes, as long as the pipeline moves.
    ASSERT_TRUE(env.WaitQuietWhileMoving(std::chrono::minutes(2)))
        << "the pipeline stopped moving before it settled: a deadlock or a lost event";
    EXPECT_EQ(pushed.completed->load(), pushed.sent);

    // Every file catalogued exactly once, in the library, as what it is.
    auto lease = storage::LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    auto rows = (*lease)->Query(db::Sql("SELECT m.path, i.type FROM item_media m JOIN item i ON i.guid = m.item_guid"));
    ASSERT_TRUE(rows.has_value());
    std::multiset<std::string> paths;
    std::size_t films = 0, videos = 0;
    for (const auto& r : rows->rows) {
      paths.insert(db::AsText(r[0]));
      (db::AsText(r[1]) == "Movie" ? films : videos) += 1;
    }
    const auto files = manifest["list"].get<std::vector<std::string>>();
    EXPECT_EQ(paths, std::multiset<std::string>(files.begin(), files.end()));
    EXPECT_EQ(films, files.size() - files.size() / kHomeEvery);
    EXPECT_EQ(videos, files.size() / kHomeEvery);
    auto unprobed = (*lease)->Query(db::Sql("SELECT COUNT(*) FROM media_stream WHERE ext1 = -1"));
    ASSERT_TRUE(unprobed.has_value());
    EXPECT_EQ(db::AsInt(unprobed->rows.front().front()), 0);

    // Bounded: pools and walkers, not a thread per folder or per file.
    EXPECT_LT(peak.Peak(), before + 150) << "threads before: " << before;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace zelk::scantest
