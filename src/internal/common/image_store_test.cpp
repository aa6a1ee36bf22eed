// The image store with the catalogue's sources installed: folders under the
// server's metadata directory, size tasks that reach the item rows, and the
// builders' commit looking for images deleted while their items were built.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "internal/common/built_commit.h"
#include "internal/common/image.h"
#include "internal/common/scan_state_fixture.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/util/storepath.h"
#include "support/tempdir.h"

namespace zelk::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ImageStoreTest : public ::testing::Test {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    auto library = storage::OpenLibrary({.file = dir_ / "lib.db"});
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    library_ = std::move(*library);
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = dir_ / "meta"}));
  }
  void TearDown() override { library_.reset(); }
  testsupport::TempDir dir_;
  std::unique_ptr<storage::BoundLibrary> library_;
  clock::FakeClock clock_;
  zelkimage::ImageStore store_{{.sources = CatalogueImageSources(), .clock = &clock_}};
  zelkimage::ImageStoreBinding binding_{zelkimage::BindImageStore(store_)};
};

TEST_F(ImageStoreTest, FoldersUnderTheMetadataDirectory) {
  EXPECT_EQ(zelkimage::GetImageBaseDir(), dir_ / "meta/img");
  EXPECT_EQ(zelkimage::GetImageCacheBaseDir(), dir_ / "meta/cache/img");
  EXPECT_EQ(zelkimage::GetImageFullFilePath("/b6/15/abc.jpg"), zelkimage::GetImageFullFilePath("b6/15/abc.jpg"));
  EXPECT_EQ(zelkimage::GetImageFullFilePath("/b6/15/abc.jpg"), dir_ / "meta/img/b6/15/abc.jpg");
  EXPECT_EQ(zelkimage::GetImageCacheFullFilePath("x/y.webp"), dir_ / "meta/cache/img/x/y.webp");
  EXPECT_EQ(zelkimage::GetImageFullFilePath("/../db"), "");
}

TEST_F(ImageStoreTest, ForwardsReachTheStoreBoundNow) {
  zelkimage::ImageStore inner({.sources = {.MetaDir = [] { return std::string("/inner"); }}, .resizePermits = 3});
  {
    auto bound = zelkimage::BindImageStore(inner);
    EXPECT_EQ(zelkimage::GetImageBaseDir(), "/inner/img");
    EXPECT_EQ(zelkimage::GetImageCacheBaseDir(), "") << "no cache folder among its sources";
    EXPECT_EQ(zelkimage::ImageSrvPermits(), 3);
    zelkimage::PublishHeightWidthTask("/cc/03/p.jpg", {"i9", true, false});
    EXPECT_TRUE(inner.HaveHeightWidthTask("/cc/03/p.jpg"));
  }
  // The fixture's store again, which holds no task of the inner one.
  EXPECT_EQ(zelkimage::GetImageBaseDir(), dir_ / "meta/img");
  EXPECT_FALSE(zelkimage::HaveHeightWidthTask("/cc/03/p.jpg"));
  EXPECT_EQ(zelkimage::ImageSrvPermits(), store_.Permits());
}

TEST_F(ImageStoreTest, SizeTasksRaiseTryCounters) {
  storage::Item row;
  row.Guid = "i1";
  row.Posters = "/aa/01/p.jpg";
  row.Backdrops = "/bb/02/b.jpg";
  ASSERT_TRUE(storage::CreateItem(row));
  auto item = [] { return *storage::GetItem("i1"); };

  // Published and finished: +1 on the poster counter.
  zelkimage::PublishHeightWidthTask("/aa/01/p.jpg", {"i1", true, false});
  ASSERT_TRUE(zelkimage::HaveHeightWidthTask("/aa/01/p.jpg"));
  zelkimage::FinishHeightWidthTask("/aa/01/p.jpg");
  EXPECT_FALSE(zelkimage::HaveHeightWidthTask("/aa/01/p.jpg"));
  EXPECT_EQ(item().PosterHeightWidthTry, 1);

  // Replaced: nothing; expired: +1 at the sweep, on the backdrop counter.
  zelkimage::PublishHeightWidthTask("/bb/02/b.jpg", {"i1", false, true});
  zelkimage::PublishHeightWidthTask("/bb/02/b.jpg", {"i1", false, true});
  EXPECT_EQ(item().BackdropHeightWidthTry, 0);
  clock_.Advance(std::chrono::minutes(11));
  EXPECT_FALSE(zelkimage::HaveHeightWidthTask("/bb/02/b.jpg"));
  store_.SweepHeightWidthTasks();
  EXPECT_EQ(item().BackdropHeightWidthTry, 1);

  // A submitted size is written and finishes the task (+1 again).
  zelkimage::PublishHeightWidthTask("/aa/01/p.jpg", {"i1", true, false});
  zelkimage::SubmitUpdateHeightWidthTask({"i1", true, false}, "/aa/01/p.jpg", 640, 960);
  store_.DrainSizeUpdates();
  EXPECT_EQ(item().PosterWidth, 640);
  EXPECT_EQ(item().PosterHeight, 960);
  EXPECT_EQ(item().PosterHeightWidthTry, 2);

  // While the item's lock is held, the task stays pending.
  zelkimage::PublishHeightWidthTask("/aa/01/p.jpg", {"i1", true, false});
  {
    auto held = keylock::LockNamed("i1");
    zelkimage::SubmitUpdateHeightWidthTask({"i1", true, false}, "/aa/01/p.jpg", 1, 1);
  }
  store_.DrainSizeUpdates();
  EXPECT_TRUE(zelkimage::HaveHeightWidthTask("/aa/01/p.jpg"));
  EXPECT_EQ(item().PosterWidth, 640);
  zelkimage::FinishHeightWidthTask("/aa/01/p.jpg");
}

// A builder queues its item's poster, then a removal of another item naming
// the same file may delete it before the item is stored. Every builder's
// commit looks, once its items are stored, whether a removal was counted
// since the first download it queued, and then queues each image whose file
// is gone again; it looks at nothing when none was, and a commit that
// stored nothing leaves the mark for the one that does.
TEST_F(ImageStoreTest, AnImageDeletedWhileItsItemWasBuiltIsQueuedAgain) {
  ImageScrapQueue queue{kImageScrapQueueSize};
  ImageQueueBinding queueBinding{BindImageScrapQueue(queue)};
  // The downloads queued since the last call, by hashed path.
  const auto queued = [&] {
    std::vector<std::string> out;
    while (auto job = queue.TryPop()) out.push_back(ImageScrapMessage(*job).HashPath);
    return out;
  };
  common::testing::TestScanState scan;
  const struct Case {
    const char* name;
    bool rewrite;             // stored as a re-identification (a rewrite), else as a new title
    bool removalBeforeQueue;  // a removal counted before the download was queued
    bool removalDuringBuild;  // a removal counted between the queueing and the commit
    bool fileThere;           // the poster's file is on disk at the commit
    bool emptyCommitBetween;  // a commit storing nothing comes before the item's
    bool queuedAgain;
  } kCases[] = {
      {"a removal deleted the file", false, false, true, false, false, true},
      {"a removal deleted the file of a re-identified item", true, false, true, false, false, true},
      {"a removal kept the file", false, false, true, true, false, false},
      {"no removal: the file is not looked at", false, false, false, false, false, false},
      {"the removal came before the download was queued", false, true, false, false, false, false},
      {"a commit storing nothing keeps the mark", false, false, true, false, true, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string guid = "item-" + std::to_string(n);
    const std::string source = "/p" + std::to_string(n++) + ".jpg";
    const std::string hashed = util::GetHashFilePathTheSame(source);
    const std::string file = zelkimage::GetImageFullFilePath(hashed);
    ASSERT_FALSE(file.empty());
    if (c.fileThere) testsupport::WriteFile(file, "the poster");
    std::vector<std::string> hookedGuids;
    scan.beforeBuiltCommit.Set([&](const std::string& g) {
      hookedGuids.push_back(g);
      if (c.removalDuringBuild && hookedGuids.size() == 1) (void)LockImagesToRemove({hashed});
    });
    // The mark is the building thread's: each case builds on a thread of its own.
    auto built = std::async(std::launch::async, [&]() -> Status {
      if (c.removalBeforeQueue) (void)LockImagesToRemove({hashed});
      storage::Item item{.Guid = guid, .Type = itemtype::Movie, .Posters = ScrapImagePath(source, guid)};
      if (c.emptyCommitBetween) {
        if (auto r = CommitBuilt(storage::CommitParts{}); !r) return r;
      }
      if (c.rewrite) return CommitBuilt(storage::RewriteParts{.replace = item});
      return CommitBuilt(storage::CommitParts{.items = {item}});
    });
    ASSERT_EQ(built.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(built.get());
    scan.beforeBuiltCommit.Set({});

    ASSERT_TRUE(storage::GetItem(guid).has_value());
    EXPECT_EQ(hookedGuids, std::vector<std::string>{guid}) << "the hook runs before a commit that stores items";
    const std::vector<std::string> want =
        c.queuedAgain ? std::vector<std::string>{hashed, hashed} : std::vector<std::string>{hashed};
    EXPECT_EQ(queued(), want);
    EXPECT_EQ(fs::exists(file), c.fileThere);
  }
}

}  // namespace
}  // namespace zelk::common
