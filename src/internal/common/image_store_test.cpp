// The image store with the catalogue's sources installed: folders under the
// server's metadata directory and size tasks that reach the item rows.
#include <gtest/gtest.h>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "internal/common/image.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "support/tempdir.h"

namespace zelk::common {
namespace {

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
  void TearDown() override {
    library_.reset();
  }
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

}  // namespace
}  // namespace zelk::common
