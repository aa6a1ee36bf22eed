#include "internal/service/cleaner/cleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "infra/keylock/keylock.h"
#include "internal/common/image.h"
#include "internal/common/media_file_message.h"
#include "internal/common/scan_state_fixture.h"
#include "internal/pkg/clouditem/standin_fixture.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/movie/movie.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/util/storepath.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::cleaner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A catalogue whose server row names a metadata directory, the image store
// on it, and the image download queue with its listener fetching from the
// metadata stand-in.
class ImageRemovalTest : public clouditem::testing::MetadataServiceTest {
 protected:
  setting::BoundSettings settings_;
  void SetUp() override {
    MetadataServiceTest::SetUp();
    auto library = storage::OpenLibrary({.file = *root_ / "lib.db"});
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    library_ = std::move(*library);
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = *root_ / "meta"}));
    listener_ = std::make_unique<common::ImageScrapListener>(
        common::ImageScrapListener::Options{.concurrency = 2, .queue = &queue_});
  }
  void TearDown() override {
    scan_.afterImageOwnership.Set({});
    scan_.beforeBuiltCommit.Set({});
    listener_.reset();
    library_.reset();
  }
  static void Movie(const std::string& guid, const std::string& posters) {
    ASSERT_TRUE(storage::CreateItem({.Guid = guid, .ZelkId = "m-603", .Type = itemtype::Movie, .Posters = posters}));
  }
  std::string FullPath(const std::string& hashed) const { return std::string(*root_ / "meta") + "/img" + hashed; }

  zelkimage::ImageStore store_{{.sources = common::CatalogueImageSources()}};
  zelkimage::ImageStoreBinding storeBinding_{zelkimage::BindImageStore(store_)};
  common::ImageScrapQueue queue_{common::kImageScrapQueueSize};
  common::ImageQueueBinding queueBinding_{common::BindImageScrapQueue(queue_)};
  // Counts the removals the builders' commit looks at, and runs the seams.
  common::testing::TestScanState scan_;
  std::unique_ptr<common::ImageScrapListener> listener_;
  std::unique_ptr<storage::BoundLibrary> library_;
};

// The last item of a film goes while the film is built again under a new
// item: between the removal's judgement that the poster is its own and the
// file's deletion, the new item is stored and its poster download looks for
// the file. The poster must end on disk for the new item.
TEST_F(ImageRemovalTest, APosterNamedByATitleBuiltDuringTheRemovalStays) {
  const std::string hashed = util::GetHashFilePathTheSame("/p603.jpg");
  const std::string file = FullPath(hashed);
  Movie("old", hashed);
  testsupport::WriteFile(file, "the poster the old item downloaded");

  scan_.afterImageOwnership.Set([&](const std::string& guid) {
    if (guid != "old") return;
    Movie("new", hashed);
    ASSERT_EQ(common::ScrapImagePath("/p603.jpg", "new"), hashed);
    // The download has looked for the file, or waits to (a holder of the
    // image's lock besides this removal).
    const bool looked = testsupport::Eventually(
        [&] {
          return listener_->Stats().taken == 1 || keylock::Default().HolderCount(common::ImageLockName(hashed)) > 1;
        },
        60s);
    ASSERT_TRUE(looked) << "the poster download never looked for the file";
  });
  ASSERT_EQ(DelItemWithoutMedia("old"), true);
  EXPECT_FALSE(storage::GetItem("old").has_value());

  // Fetched again for the new item, and readable where the image route
  // serves it from.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const auto s = listener_->Stats();
        return s.taken == 1 && s.running == 0 && queue_.Size() == 0;
      },
      60s));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(zelkimage::GetImageFullFilePath(hashed), file);
  const auto size = zelkimage::DecodeConfig(file);
  ASSERT_TRUE(size.has_value()) << "the file is the downloaded image";
  EXPECT_EQ(storage::GetItem("new")->PosterWidth, size->Width);
}

// A film is built under a new item while the last item of the film goes.
// The builder queues the poster's download before it stores the item, and
// the download finds the old item's file there; then either the whole
// removal runs before the store, or the store lands between the removal's
// judgement that the poster is its own and the file's deletion. Either way
// the poster ends on disk for the new item.
TEST_F(ImageRemovalTest, APosterFoundBeforeTheBuiltTitleIsStoredIsFetchedAgainWhenARemovalDeletesIt) {
  // Posters the metadata stand-in serves.
  const struct {
    const char* order;
    bool storeBetweenJudgementAndDeletion;
    const char* poster;
  } kCases[] = {{"the removal runs whole before the store", false, "/p603.jpg"},
                {"the store lands between judgement and deletion", true, "/p605.jpg"}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.order);
    const std::string zelkId = "m-7" + std::to_string(n++);
    const std::string poster = c.poster;
    const std::string hashed = util::GetHashFilePathTheSame(poster);
    const std::string file = FullPath(hashed);
    const std::string old = "old-" + zelkId;
    ASSERT_TRUE(storage::CreateItem({.Guid = old, .ZelkId = zelkId, .Type = itemtype::Movie, .Posters = hashed}));
    testsupport::WriteFile(file, "the poster the old item downloaded");
    clouditem::Movie film;
    film.zelk_id = zelkId;
    film.poster_path = poster;
    film.title = "Film " + zelkId;
    common::MediaFileMessage msg;
    msg.Path = "/lib/" + zelkId + ".mkv";
    msg.Size = 1000;
    msg.FileHash = "hash-" + zelkId;
    msg.MdbGuid = "lib1";
    msg.Lan = "en";
    msg.MediaDB = {.Guid = "lib1", .Lan = "en"};
    const auto before = listener_->Stats();

    std::promise<void> atStore, judged;
    scan_.beforeBuiltCommit.Set([&](const std::string&) {
      ASSERT_TRUE(testsupport::Eventually([&] { return listener_->Stats().taken == before.taken + 1; }, 60s))
          << "the poster download never looked for the file";
      ASSERT_EQ(listener_->Stats().started, before.started) << "the file was there: nothing to download";
      if (!c.storeBetweenJudgementAndDeletion) {
        ASSERT_EQ(DelItemWithoutMedia(old), true);
        ASSERT_FALSE(fs::exists(file)) << "the removal deleted the poster";
        return;
      }
      atStore.set_value();
      ASSERT_EQ(judged.get_future().wait_for(60s), std::future_status::ready);
    });
    auto built = std::async(std::launch::async, [&] {
      return movie::Build(mlog::Context{}, film, std::nullopt, msg, tagtype::RecognitionService);
    });
    if (c.storeBetweenJudgementAndDeletion) {
      ASSERT_EQ(atStore.get_future().wait_for(60s), std::future_status::ready);
      scan_.afterImageOwnership.Set([&](const std::string& guid) {
        if (guid != old) return;
        judged.set_value();
        // The new item is stored and waits to look at its poster until the
        // deletion is done (or, without that look, the build ends).
        const bool waiting = testsupport::Eventually(
            [&] {
              return keylock::Default().HolderCount(common::ImageLockName(hashed)) > 1 ||
                     built.wait_for(0s) == std::future_status::ready;
            },
            60s);
        ASSERT_TRUE(waiting) << "the build never finished storing the item";
      });
      ASSERT_EQ(DelItemWithoutMedia(old), true);
    }
    ASSERT_EQ(built.wait_for(60s), std::future_status::ready);
    const auto media = built.get();
    ASSERT_TRUE(media.has_value());
    scan_.beforeBuiltCommit.Set({});
    scan_.afterImageOwnership.Set({});

    // Fetched again for the new item once the file was gone, and readable
    // where the image route serves it from.
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          const auto s = listener_->Stats();
          return s.taken == before.taken + 2 && s.running == 0 && queue_.Size() == 0;
        },
        60s))
        << "the poster's download was not queued again";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(zelkimage::GetImageFullFilePath(hashed), file);
    const auto size = zelkimage::DecodeConfig(file);
    ASSERT_TRUE(size.has_value()) << "the file is the downloaded image";
    const auto item = storage::GetItem(media->ItemGuid);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->Posters, hashed);
    EXPECT_EQ(item->PosterWidth, size->Width);
  }
}

}  // namespace
}  // namespace zelk::cleaner
