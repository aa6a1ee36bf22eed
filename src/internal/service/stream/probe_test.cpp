#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "infra/zelkhttp/client.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/mediasrv/standin_fixture.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/stream/media_fixture_test.h"
#include "internal/service/stream/stream.h"
#include "internal/service/video/thumb.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/storage.h"
#include "internal/storage/tag.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::stream {
namespace {

// A library item with one media file, probed through the media service
// stand-in, which answers from ffprobe for real files.
class ProbeTest : public testing::MediaTest {
 protected:
  // The subtitle refresh remembers a media guid for minutes in the process:
  // each test its own guid.
  storage::ItemMedia Media(const std::string& path) {
    AddMedia(media_, "item", path);
    return storage::ItemMedia{.Guid = media_, .ItemGuid = "item", .Path = path, .Type = 1};
  }
  // codec type -> rows of the media.
  std::map<std::string, std::vector<storage::MediaStream>> Rows() {
    std::map<std::string, std::vector<storage::MediaStream>> out;
    for (auto& row : storage::GetMediaStreamsByMediaGuid(media_)) out[row.CodecType].push_back(row);
    return out;
  }
  const std::string media_ = std::string("media-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  void Placeholder() {
    Exec("INSERT INTO media_stream (guid, media_guid, codec_type, ext1, is_external) VALUES ('ph', ?, 'video', -1, 0)",
         {db::Value(media_)});
  }
};

TEST_F(ProbeTest, ProbedFileGetsItsStreamsQualityAndTags) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  video::BoundThumbs thumbs(nullptr);
  QueryTaskReq req{.ItemMedia = Media(MakeVideo("clip")), .Priority = kPlayPriority};
  Placeholder();
  const std::string meta = standin_->Root() + "/meta";
  zelkimage::ImageStore images({.sources = {.MetaDir = [meta] { return meta; }}});
  auto bound = zelkimage::BindImageStore(images);
  EXPECT_EQ(Do(req), std::nullopt);

  auto rows = Rows();
  ASSERT_EQ(rows["video"].size(), 1u) << "the placeholder is replaced";
  const auto& video = rows["video"][0];
  EXPECT_EQ(video.ResolutionType, "1080p");
  EXPECT_EQ(video.ColorRangeType, "SDR");
  EXPECT_EQ(video.Width, 1920);
  EXPECT_EQ(video.Ext1, 0);
  EXPECT_NE(video.ContainerFormat.find("matroska"), std::string::npos);
  ASSERT_EQ(rows["audio"].size(), 1u);
  EXPECT_EQ(rows["audio"][0].AudioType, "Stereo");
  EXPECT_EQ(rows["audio"][0].Language, "eng");
  // The embedded track, and the subtitle file beside the video.
  ASSERT_EQ(rows["subtitle"].size(), 2u);
  std::map<std::int64_t, storage::MediaStream> byExternal;
  for (const auto& row : rows["subtitle"]) byExternal[row.IsExternal] = row;
  EXPECT_EQ(byExternal[0].PixFmt, "srt");
  EXPECT_EQ(byExternal[1].FilePath, standin_->Root() + "/clip.srt");
  auto quality = storage::GetMediaPropertyByMediaGuid(media_, "Quality");
  ASSERT_TRUE(quality);
  EXPECT_NE(quality->Content.find("bitrate"), std::string::npos);

  // The item had no poster: a frame of the video becomes one.
  const std::string poster = video::PosterFrameRelativePath("item");
  EXPECT_EQ(Text("SELECT posters FROM item WHERE guid = 'item'"), poster);
  thumbs.Get().Run();
  EXPECT_TRUE(std::filesystem::exists(zelkimage::GetImageFullFilePath(poster)));

  // The item's quality tags follow on the worker pool.
  EXPECT_TRUE(testsupport::Eventually([] {
    for (const auto& t : storage::GetTagByItemGuid("item"))
      if (t.Type.Name() == "Resolution" && t.Tag == "1080p") return true;
    return false;
  }));
}

TEST_F(ProbeTest, ReprobeKeepsGuidsAndSubtitleFiles) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  QueryTaskReq req{.ItemMedia = Media(MakeVideo("clip"))};
  ASSERT_EQ(Do(req), std::nullopt);
  auto first = Rows();
  // The embedded subtitle was extracted to a file meanwhile; the file beside
  // the video (recorded by the subtitle refresh, when it ran) is left out.
  Exec("DELETE FROM media_stream WHERE is_external = 1");
  Exec("UPDATE media_stream SET ext1 = 1, filepath = '/meta/sub.srt' WHERE codec_type = 'subtitle'");

  ASSERT_EQ(Do(req), std::nullopt);
  Exec("DELETE FROM media_stream WHERE is_external = 1");
  auto second = Rows();
  ASSERT_EQ(second["video"].size(), 1u);
  ASSERT_EQ(second["audio"].size(), 1u);
  ASSERT_EQ(second["subtitle"].size(), 1u);
  EXPECT_EQ(second["video"][0].Guid, first["video"][0].Guid);
  EXPECT_EQ(second["audio"][0].Guid, first["audio"][0].Guid);
  EXPECT_EQ(second["subtitle"][0].Ext1, kExtSubtitleFile);
  EXPECT_EQ(second["subtitle"][0].FilePath, "/meta/sub.srt");
}

TEST_F(ProbeTest, FailedProbeIsNeverSuccess) {
  Placeholder();
  // The media service refuses the file, then answers without stream info.
  for (const nlohmann::json& answer :
       {nlohmann::json{{"result", "fail"}, {"errno", 7}, {"errmsg", "bad"}}, nlohmann::json{{"result", "succ"}}}) {
    SCOPED_TRACE(answer.dump());
    standin_->SetFaults({{"mediasrv.media.query", {{"answer", answer}}}});
    std::ofstream(standin_->Root() + "/broken.mkv") << "not a video";
    QueryTaskReq req{.ItemMedia = Media(standin_->Root() + "/broken.mkv")};
    EXPECT_EQ(Do(req), zelkerror::BrokenFile);
    auto rows = Rows();
    ASSERT_EQ(rows["video"].size(), 1u);
    EXPECT_EQ(rows["video"][0].Guid, "ph") << "stored rows stay";
    EXPECT_EQ(rows["video"][0].Ext1, kExtBroken);
    EXPECT_FALSE(storage::GetMediaPropertyByMediaGuid(media_, "Quality"));
    Exec("DELETE FROM item_media");
  }
  EXPECT_EQ(Commands().size(), 4u) << "two attempts per probe";
}

// The media service opens what it probes itself: nothing is handed over for
// a video that does not resolve inside its library. One swapped for a link
// out ends the probe at once, answered as missing; one missing, or linked to
// nothing (wherever the link points), is a failed try like the media
// service's failure to read it: the probe keeps its tries and marks the video
// rows broken after the last.
TEST_F(ProbeTest, OnlyAVideoThatLeadsOutEndsTheProbeAtOnce) {
  testsupport::TempDir elsewhere;
  std::ofstream(elsewhere / "secret.mkv") << "secret";
  const std::string root = standin_->Root();
  std::filesystem::create_symlink(elsewhere / "secret.mkv", root + "/linked-out.mkv");
  std::filesystem::create_symlink(root + "/gone.mkv", root + "/linked-to-nothing.mkv");
  std::filesystem::create_symlink(elsewhere / "gone.mkv", root + "/linked-to-nothing-outside.mkv");
  std::filesystem::create_symlink(root + "/gone.mkv", elsewhere / "hop.mkv");
  std::filesystem::create_symlink(elsewhere / "hop.mkv", root + "/out-and-back-to-nothing.mkv");
  const struct {
    const char* name;
    std::string path;
    Outcome outcome;
    int tries;          // the try the probe ended at
    std::int64_t mark;  // the video rows' mark afterwards
  } cases[] = {
      {"linked out", root + "/linked-out.mkv", zelkerror::NotFound, 1, -1},
      {"missing", root + "/missing.mkv", zelkerror::BrokenFile, 3, kExtBroken},
      {"linked to nothing", root + "/linked-to-nothing.mkv", zelkerror::BrokenFile, 3, kExtBroken},
      {"linked to nothing outside", root + "/linked-to-nothing-outside.mkv", zelkerror::BrokenFile, 3, kExtBroken},
      {"linked out and back to nothing", root + "/out-and-back-to-nothing.mkv", zelkerror::BrokenFile, 3, kExtBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM media_stream");
    Placeholder();
    QueryTaskReq req{.ItemMedia = Media(c.path)};
    EXPECT_EQ(Do(req), c.outcome);
    EXPECT_EQ(req.TryTime, c.tries);
    auto rows = Rows();
    ASSERT_EQ(rows["video"].size(), 1u);
    EXPECT_EQ(rows["video"][0].Ext1, c.mark);
    Exec("DELETE FROM item_media");
  }
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ProbeTest, MissingItemIsNotFound) {
  QueryTaskReq req{.ItemMedia = {.Guid = "media", .ItemGuid = "gone", .Path = "/x.mkv"}};
  EXPECT_EQ(Do(req), zelkerror::NotFound);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ProbeTest, ProbeThatNeverAnswersEndsAtItsTimeOutAndFreesItsSlot) {
  limit_ = std::chrono::milliseconds(300);
  standin_->SetFaults({{"mediasrv.media.query", {{"delay_s", 60.0}}}});
  Placeholder();
  Builder builder(Do, Builder::Options{.window = 1});
  std::ofstream(standin_->Root() + "/silent.mkv") << "video";
  QueryTaskReq req{.ItemMedia = Media(standin_->Root() + "/silent.mkv"), .Priority = kPlayPriority};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(builder.SubmitAndWait(req, std::chrono::seconds(20)), zelkerror::BrokenFile);
  // Well before the service would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(Chosen()["media.query"], mediasrv::kUntimedSocketTimeout);
  // A waiter that has its outcome can ask again at once: a request still
  // pending would skip the new probe and read as success.
  EXPECT_FALSE(builder.Pending(RequestKey(req)));
  EXPECT_TRUE(testsupport::Eventually([&] { return builder.Running() == 0; }));

  // The freed slot serves the next request.
  standin_->SetFaults(nlohmann::json::object());
  standin_->SetFaults({{"mediasrv.media.query", {{"answer", {{"result", "fail"}, {"errno", 3}}}}}});
  EXPECT_EQ(builder.SubmitAndWait(req, std::chrono::seconds(20)), zelkerror::BrokenFile);
}

// The drive hands out a link the media service cannot read: the probe falls
// back to the local path on its second attempt.
TEST_F(ProbeTest, CloudFileIsProbedThroughItsLinkThenLocally) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Drive final : zelkhttp::Transport {
    Expected<zelkhttp::Response> RoundTrip(zelkhttp::Request&) override {
      return zelkhttp::Response{
          200, "application/json",
          R"({"code":0,"data":{"file_link":{"url":"https://drive.invalid/x","part_size":0,"header":{"Cookie":["c"]}}}})"};
    }
  };
  cloudstorage::Environment e;
  e.mountPoint = [](const std::string&) { return std::string(); };
  e.service = std::make_shared<Drive>();
  cloudstorage::BoundCloudStorage cloudStorage(std::move(e));

  storage::ItemMedia media = Media(MakeVideo("cloud"));
  media.CloudStorageType = 4;
  media.Fid = "F1";
  media.Size = 99;
  QueryTaskReq req{.ItemMedia = media};
  EXPECT_EQ(Do(req), std::nullopt);
  EXPECT_EQ(Rows()["video"].size(), 1u);
  auto commands = Commands();
  ASSERT_EQ(commands.size(), 2u);
  auto first = nlohmann::json::parse(commands[0]["body"].get<std::string>());
  EXPECT_EQ(first["file"], "https://drive.invalid/x");
  EXPECT_EQ(first["isDirectLink"], true);
  EXPECT_EQ(first["detectKeyFrameInterval"], true);
  EXPECT_EQ(first["directLinkInfo"]["rangeSize"], kDirectLinkRangeSize);
  EXPECT_EQ(first["directLinkInfo"]["fileSize"], 99);
  auto second = nlohmann::json::parse(commands[1]["body"].get<std::string>());
  EXPECT_EQ(second["file"], media.Path);
  EXPECT_EQ(second["isDirectLink"], false);

  // A disc folder on a drive is never probed.
  media.Type = 2;
  QueryTaskReq disc{.ItemMedia = media};
  EXPECT_EQ(Do(disc), zelkerror::IsoFromCloudStorage);
  EXPECT_EQ(Commands().size(), 2u);
}

}  // namespace
}  // namespace zelk::stream
