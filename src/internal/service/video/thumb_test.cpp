#include "internal/service/video/thumb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "infra/keylock/keylock.h"
#include "internal/pkg/mediasrv/standin_fixture.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/commit.h"
#include "support/tempdir.h"

namespace zelk::video {
namespace {
namespace fs = std::filesystem;

// A fresh manager per test against the media service stand-in, the image
// folder under the stand-in's root.
class ThumbTest : public mediasrv::StandinTest, public storage::testing::CatalogueRows {
 protected:
  void SetUp() override {
    mediasrv::StandinTest::SetUp();
    OpenCatalogue(standin_->Root());
    AddLibrary("lib", standin_->Root());
    meta_ = standin_->Root() + "/meta";
    manager_ = std::make_shared<ThumbTaskManager>();
  }
  void TearDown() override {
    manager_.reset();
    CloseCatalogue();
    mediasrv::StandinTest::TearDown();
  }
  // Each test its own outputs: the 600 s mark outlives the manager.
  std::string Output(const std::string& name) {
    return meta_ + "/img/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" + name + ".webp";
  }
  // A video in the library (the media service is handed only what lies in
  // one).
  std::string Video(const std::string& name) {
    // Lies under the root that SetUp registers as a library, so the hand-over check accepts it.
    const std::string path = standin_->Root() + "/v/" + name + ".mkv";
    std::filesystem::create_directories(standin_->Root() + "/v");
    std::ofstream(path) << "video";
    return path;
  }
  ThumbReq Req(const std::string& name, bool retry = false) {
    // The stand-in steps progress per file: one file per request.
    return {.Priority = 0,
            .ItemGuid = "item",
            .File = Video(name),
            .Output = Output(name),
            .Timestamp = 5,
            .IsRetry = retry};
  }
  std::vector<nlohmann::json> Adds() {
    std::vector<nlohmann::json> out;
    for (auto& c : Commands()) {
      // The body is JSON kept as a string within the recorded command, so it is parsed a second
      // time.
      auto body = nlohmann::json::parse(c["body"].get<std::string>());
      if (body["req"] == "media.addVideoThumbExtract") out.push_back(body);
    }
    return out;
  }
  std::string meta_;
  // The folders are read through lambdas because meta_ is still empty here and is filled in by
  // SetUp. The store is declared before its binding, so it outlives it.
  zelkimage::ImageStore images_{
      {.sources = {.MetaDir = [this] { return meta_; }, .CacheDir = [this] { return meta_ + "/cache"; }}}};
  zelkimage::ImageStoreBinding imagesBinding_{zelkimage::BindImageStore(images_)};
  std::shared_ptr<ThumbTaskManager> manager_;
};

TEST_F(ThumbTest, FrameIsExtractedAndTheOutputAskedForOnlyOnce) {
  auto out = manager_->CreateThumb(Req("a"));
  ASSERT_TRUE(out) << out.error().Text();
  // Refused through the set of known outputs, as the first request is still in the queue.
  EXPECT_EQ(manager_->CreateThumb(Req("a")).error().Code(), -14) << "queued";
  manager_->Run();
  EXPECT_TRUE(fs::exists(*out));
  ASSERT_EQ(Adds().size(), 1u);
  EXPECT_EQ(Adds()[0]["customType"], kThumbCustomType);
  // Still under way: a run checks old jobs before it submits new ones, so this job has not been
  // queried yet.
  EXPECT_EQ(manager_->Doing(), 1u);
  for (int i = 0; i < 3 && manager_->Doing() > 0; ++i) manager_->Run();  // 30, 60, 100 %
  EXPECT_EQ(manager_->Doing(), 0u);
  // The job is settled and its output forgotten, so this refusal comes from the 600 s mark, not
  // from the duplicate check.
  EXPECT_EQ(manager_->CreateThumb(Req("a")).error().Code(), -14) << "asked for within 600 s";

  // Everything else in these requests is valid, so the zero timestamp alone causes the -1.
  for (ThumbReq bad : {Req("b"), Req("c"), Req("d")}) {
    bad.Timestamp = 0;
    EXPECT_EQ(manager_->CreateThumb(bad).error().Code(), -1);
  }
}

// The media service opens the frame's video itself: a video swapped for a
// link out of the library is never handed over; one linked within it is
// handed over resolved, and the queries that follow name what was handed.
TEST_F(ThumbTest, OnlyAVideoThatStaysInTheLibraryIsHandedOver) {
  testsupport::TempDir elsewhere;
  std::ofstream(elsewhere / "secret.mkv") << "secret";
  const std::string inside = Video("inner");
  // The helper fills in the other fields and gives each request its own output; both File values
  // are replaced below by links.
  ThumbReq out = Req("out-placeholder"), in = Req("in-placeholder");
  out.File = standin_->Root() + "/v/out.mkv";
  fs::create_symlink(elsewhere / "secret.mkv", out.File);
  in.File = standin_->Root() + "/v/in.mkv";
  fs::create_symlink(inside, in.File);
  ASSERT_TRUE(manager_->CreateThumb(out));
  ASSERT_TRUE(manager_->CreateThumb(in));
  // Four runs are enough: one to submit, then queries at 30, 60 and 100 percent. The bound keeps a
  // stuck job from looping forever.
  for (int i = 0; i < 5 && (manager_->Queued() > 0 || manager_->Doing() > 0); ++i) manager_->Run();
  EXPECT_EQ(manager_->Doing(), 0u);
  // Both requests were queued, so the single add shows that the outside link was dropped at the
  // hand-over.
  ASSERT_EQ(Adds().size(), 1u);
  EXPECT_EQ(Adds()[0]["file"], inside);
  std::size_t queries = 0;
  for (auto& c : Commands()) {
    const auto body = nlohmann::json::parse(c["body"].get<std::string>());
    // Commands without a file give an empty string, which passes.
    EXPECT_NE(body.value("file", ""), out.File);
    // Searches the raw body, so the outside folder is found in whichever field it might appear.
    EXPECT_EQ(c["body"].get<std::string>().find(elsewhere.Path().string()), std::string::npos);
    if (body["req"] == "media.queryVideoThumbExtract") {
      ++queries;
      EXPECT_EQ(body["file"], inside);
    }
  }
  // Without a query the check on the queried file would never have run, and the test would pass
  // without proving it.
  EXPECT_GT(queries, 0u);
}

// A request refused for a full queue or an output folder that cannot be
// made is taken once the cause is gone: the refusal left no mark behind.
TEST_F(ThumbTest, RefusedRequestIsTakenOnceTheCauseIsGone) {
  // The scheduled run would take queued requests off: it waits meanwhile.
  auto runs = keylock::LockNamed("thumb_task_manager_run");
  // The output ends in "unmade/in/x.webp", so two steps up is "unmade". A plain file there keeps
  // "unmade/in" from being made.
  const fs::path folder = fs::path(Output("unmade/in/x")).parent_path().parent_path();
  const struct {
    const char* name;
    const char* request;
    std::function<void()> block;
    std::function<void()> clear;
  } cases[] = {
      {"queue full", "waiting",
       [&] {
         // Fills the queue to exactly its capacity with distinct outputs, so the next request is
         // the first one too many.
         for (std::size_t i = 0; i < kThumbQueueCapacity; ++i)
           ASSERT_TRUE(manager_->CreateThumb(Req("q" + std::to_string(i))));
       },
       [&] { ASSERT_TRUE(manager_->StopAllTasks()); }},
      {"folder cannot be made", "unmade/in/x",
       [&] {
         // The parent must exist, or the blocking file could not be written.
         fs::create_directories(folder.parent_path());
         std::ofstream(folder) << "a file where the folder goes";
       },
       [&] { fs::remove(folder); }},
  };
  for (const auto& c : cases) {
    const ThumbReq req = Req(c.request);
    c.block();
    auto refused = manager_->CreateThumb(req);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Code(), -4) << c.name;
    c.clear();
    // If the refusal had left the output marked, this would answer -14 instead of queuing it.
    EXPECT_TRUE(manager_->CreateThumb(req)) << c.name << ": still refused after the cause went";
    auto again = manager_->CreateThumb(req);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().Code(), -14) << c.name << ": queued";
  }
}

TEST_F(ThumbTest, AtMostTenWithTheMediaService) {
  // Two more than the limit: the first run takes min(12, 10) = 10 and leaves 2 waiting.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(manager_->CreateThumb(Req("f" + std::to_string(i))));
  manager_->Run();
  EXPECT_EQ(manager_->Doing(), 10u);
  EXPECT_EQ(manager_->Queued(), 2u);
  // The jobs are queried but none ends, so no slot is free and nothing more is added.
  manager_->Run();  // none settled yet (30 %)
  EXPECT_EQ(Adds().size(), 10u);
  EXPECT_EQ(manager_->Queued(), 2u);

  // The id matches no request, yet everything is dropped: both the 10 running and the 2 waiting.
  ASSERT_TRUE(manager_->StopTask("any"));
  EXPECT_EQ(manager_->Doing(), 0u);
  EXPECT_EQ(manager_->Queued(), 0u);
}

TEST_F(ThumbTest, FailedRetryClearsThePosterUnlessTheServiceIsBusy) {
  const struct {
    int errNo;
    bool retry;
    const char* wantPosters;
  } cases[] = {{4097, true, "p.webp"}, {1, true, ""}, {1, false, "p.webp"}};
  // Gives each case its own output, as the one before is still marked as asked for recently.
  int n = 0;
  for (const auto& c : cases) {
    // A fresh row with a poster, so that a case does not see what an earlier one cleared.
    Exec("DELETE FROM item WHERE guid = 'item'");
    AddItem({.Guid = "item", .Posters = "p.webp"});
    // Only the query is made to fail; the add still succeeds, so the job gets as far as
    // CheckDoingTask.
    standin_->SetFaults({{"mediasrv.media.queryVideoThumbExtract",
                          {{"answer", {{"result", "fail"}, {"percent", 0}, {"errno", c.errNo}}}}}});
    ASSERT_TRUE(manager_->CreateThumb(Req("r" + std::to_string(n++), c.retry)));
    // The first run hands the request over; the second queries it, meets the error and settles it.
    manager_->Run();
    manager_->Run();
    EXPECT_EQ(manager_->Doing(), 0u) << c.errNo;
    EXPECT_EQ(Text("SELECT posters FROM item WHERE guid = 'item'"), c.wantPosters) << c.errNo << " " << c.retry;
  }
}

TEST_F(ThumbTest, PosterFrameAfterAProbeIsRecorded) {
  // Binds a manager of its own, because the free functions reach the bound one and not the
  // fixture's manager_.
  BoundThumbs thumbs(nullptr);
  AddItem({.Guid = "probed"});
  storage::Item item{.Guid = "probed"};
  AsyncGenerateVideoThumb(item, Video("long"), 300);  // a 600 s video
  const std::string relative = PosterFrameRelativePath("probed");
  // Checked before any run: the path is recorded when the request is accepted, not when the frame
  // is cut.
  EXPECT_EQ(item.Posters, relative);
  EXPECT_EQ(Text("SELECT still_path FROM item WHERE guid = 'probed'"), relative);
  thumbs.Get().Run();
  ASSERT_FALSE(Adds().empty());
  // Half of the 300 passed in.
  EXPECT_EQ(Adds().back()["timestamp"], 150);
  // The service gets the full path, while the item and its row keep the relative one.
  EXPECT_EQ(Adds().back()["output"], zelkimage::GetImageFullFilePath(relative));
}

}  // namespace
}  // namespace zelk::video
