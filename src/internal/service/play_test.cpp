#include "internal/service/play.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/zelkhttp/client.h"
#include "internal/manager/manager.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/mdb/mdb.h"
#include "internal/service/stream/media_fixture_test.h"
#include "internal/service/stream/play.h"
#include "internal/storage/play_record.h"
#include "internal/storage/server_row.h"
#include "support/eventually.h"

namespace zelk::service {
namespace {

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;

// Library "lib" holding the movie "item"; "admin" sees every library,
// "listed" is granted "lib", "stranger" nothing. The probes go through a
// builder of the test's own that records their priorities.
class StreamRequestTest : public stream::testing::MediaTest {
 protected:
  void SetUp() override {
    stream::testing::MediaTest::SetUp();
    User("admin", 1, 0);
    User("listed", 0, 1);
    User("stranger", 0, 1);
    Exec("INSERT INTO item_user (user_guid, item_guid, is_admin) VALUES ('listed', 'lib', 1)");
    for (const char* u : {"admin", "listed", "stranger"}) mdb::DelUserAccessCache(u);
    builder_ = std::make_unique<stream::Builder>(
        [this](stream::QueryTaskReq& req) {
          {
            std::lock_guard lock(mu_);
            priorities_.push_back(req.Priority);
          }
          return stream::Do(req);
        },
        stream::Builder::Options{});
  }
  void TearDown() override {
    builder_.reset();
    stream::testing::MediaTest::TearDown();
  }
  void User(const std::string& guid, std::int64_t isAdmin, std::int64_t permission) {
    Exec("INSERT INTO user (guid, username, is_admin, media_permission, status) VALUES (?, ?, ?, ?, 1)",
         {db::Value(guid), db::Value(guid), db::Value(isAdmin), db::Value(permission)});
  }
  // The media row of `path` with the scanned size and time given; the
  // server may read the path.
  void MediaRow(const std::string& path, std::int64_t size, std::int64_t modTime) {
    AddMedia(media_, "item", path);
    Exec("UPDATE item_media SET size = ?, mod_time = ?, type = 1 WHERE guid = ?",
         {db::Value(size), db::Value(modTime), db::Value(media_)});
    zelkcache::SetPathCanRead(path);
  }
  // The facts of the file as scanned.
  void MediaRowAsScanned(const std::string& path) {
    auto facts = stream::ExamineFile(path);
    ASSERT_TRUE(facts);
    MediaRow(path, facts->Size, facts->ModMillis);
  }
  void VideoRow(std::int64_t width) {
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, ext1, width, is_external) VALUES (?, ?, 'video', 0, "
        "?, 0)",
        {db::Value("v-" + media_), db::Value(media_), db::Value(width)});
  }
  StreamAnswer Ask(std::int64_t level, const std::string& user = "admin", Millis wait = Millis(20000)) {
    return play::Single({.UserGuid = user, .Stop = {}}, {.MediaGuid = media_, .Level = level},
                        {.builder = builder_.get(), .probeWait = wait, .laterProbeDelay = Millis(100)});
  }
  std::vector<std::int64_t> Priorities() {
    std::lock_guard lock(mu_);
    return priorities_;
  }

  // Each test its own media guid: the media cache outlives a test's database.
  const std::string media_ = std::string("sr-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::unique_ptr<stream::Builder> builder_;
  std::mutex mu_;
  std::vector<std::int64_t> priorities_;  // guarded by mu_
};

TEST_F(StreamRequestTest, UnprobedFileIsProbedOnDemandAndAnswered) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  MediaRowAsScanned(MakeVideo("film"));

  auto [resp, err] = Ask(0);
  EXPECT_EQ(err, std::nullopt);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->FileStream.Guid, media_);
  ASSERT_TRUE(resp->VideoStream);
  EXPECT_EQ(resp->VideoStream->Width, 1920);
  EXPECT_EQ(resp->AudioStreams.size(), 1u);
  EXPECT_FALSE(resp->SubtitleStreams.empty());
  EXPECT_EQ(resp->Qualities.size(), 1u);
  EXPECT_EQ(Priorities(), std::vector<std::int64_t>{stream::kPlayPriority});
}

TEST_F(StreamRequestTest, ReplacedFileIsProbedAgainOnce) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string path = MakeVideo("film");
  // Scanned when it was another, smaller file.
  MediaRow(path, 100, 1);
  VideoRow(640);

  auto [resp, err] = Ask(0);
  ASSERT_TRUE(resp);
  ASSERT_TRUE(resp->VideoStream);
  EXPECT_EQ(resp->VideoStream->Width, 1920);
  // The row keeps what the scan judged, which the scan compares with.
  EXPECT_EQ(Scalar("SELECT size FROM item_media WHERE guid = ?", {db::Value(media_)}), 100);
  EXPECT_EQ(Scalar("SELECT mod_time FROM item_media WHERE guid = ?", {db::Value(media_)}), 1);

  // What the look probed is noted apart: the next request is not probed.
  auto [again, againErr] = Ask(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->VideoStream->Width, 1920);
  EXPECT_EQ(Priorities().size(), 1u);
}

// The media service never answers in time: the request ends at the wait
// limit with the file part alone and no error; a request meanwhile finds
// the probe pending and answers the stored streams at once; the probe keeps
// its slot until the service call's socket time-out ends it.
TEST_F(StreamRequestTest, HangingMediaServiceGetsTheFilePartAtTheLimit) {
  limit_ = Millis(5000);
  standin_->SetFaults({{"mediasrv.media.query", {{"delay_s", 60.0}}}});
  const std::string path = standin_->Root() + "/slow.mkv";
  std::ofstream(path) << "changed since the scan";
  MediaRow(path, 1, 1);
  VideoRow(640);

  const auto start = std::chrono::steady_clock::now();
  auto [resp, err] = Ask(0, "admin", Millis(300));
  // Before the probe's first attempt could have timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit_);
  EXPECT_EQ(err, std::nullopt);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->FileStream.Guid, media_);
  EXPECT_FALSE(resp->VideoStream);
  EXPECT_TRUE(resp->AudioStreams.empty());
  EXPECT_TRUE(resp->Qualities.empty());
  EXPECT_EQ(builder_->Running(), 1u);

  ASSERT_EQ(builder_->Running(), 1u);
  auto [stored, storedErr] = Ask(0, "admin", Millis(20000));
  EXPECT_EQ(builder_->Running(), 1u) << "a pending probe is not waited for";
  EXPECT_EQ(storedErr, std::nullopt);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->VideoStream);
  EXPECT_EQ(stored->VideoStream->Width, 640);

  // Two attempts of at most 5 s each, long before the service would answer.
  EXPECT_TRUE(testsupport::Eventually([&] { return builder_->Running() == 0; }, std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(Chosen()["media.query"], mediasrv::kUntimedSocketTimeout);
  EXPECT_EQ(Priorities(), std::vector<std::int64_t>{stream::kPlayPriority});
}

TEST_F(StreamRequestTest, LevelsDecideTheProbe) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  MediaRowAsScanned(MakeVideo("film"));

  // Below 0: the file part alone, never a probe.
  auto [bare, bareErr] = Ask(-1);
  EXPECT_EQ(bareErr, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->FileStream.Guid, media_);
  EXPECT_FALSE(bare->VideoStream);
  // Above 1: no probe, and a file never probed has no streams to answer.
  auto [none, noneErr] = Ask(2);
  EXPECT_FALSE(none);
  EXPECT_EQ(noneErr, zelkerror::BrokenFile);
  EXPECT_TRUE(Priorities().empty());

  // 1: answered at once, probed a little later in the background.
  auto [later, laterErr] = Ask(1);
  EXPECT_EQ(laterErr, zelkerror::BrokenFile);
  EXPECT_TRUE(testsupport::Eventually([&] { return storage::GetVideoStreamByMediaGuid(media_).has_value(); }));
  EXPECT_EQ(Priorities(), std::vector<std::int64_t>{stream::kPlayPriority});
  auto [probed, probedErr] = Ask(2);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->VideoStream->Width, 1920);
}

TEST_F(StreamRequestTest, WhoMayAskAndForWhat) {
  const std::string path = standin_->Root() + "/a.mkv";
  std::ofstream(path) << "x";
  MediaRowAsScanned(path);
  struct Case {
    const char* name;
    std::string user, media;
    std::optional<zelkerror::ZelkError> err;
  };
  const Case cases[] = {
      {"no user", "", media_, zelkerror::PermissionError},
      {"no media guid", "admin", "", zelkerror::PermissionError},
      {"unknown media", "admin", "no-such-media", zelkerror::NotFound},
      {"library not granted", "stranger", media_, zelkerror::PermissionError},
      {"granted library", "listed", media_, std::nullopt},
      {"administrator", "admin", media_, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resp, err] = play::Single({.UserGuid = c.user, .Stop = {}}, {.MediaGuid = c.media, .Level = -1},
                                    {.builder = builder_.get()});
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(resp.has_value(), !c.err);
  }
}

TEST_F(StreamRequestTest, GoneFileAnswersTheFilePartWithNotFound) {
  MediaRow(standin_->Root() + "/gone.mkv", 1, 1);
  auto [resp, err] = Ask(0);
  EXPECT_EQ(err, zelkerror::NotFound);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->FileStream.Guid, media_);
  EXPECT_TRUE(Priorities().empty());
}

// The drive refuses the link: the request is answered from the mount path
// and the file's drive attributes are gone, so later requests go local.
TEST_F(StreamRequestTest, FailedDirectLinkFallsBackToTheMountPath) {
  struct Drive final : zelkhttp::Transport {
    Expected<zelkhttp::Response> RoundTrip(zelkhttp::Request&) override {
      ++calls;
      return zelkhttp::Response{200, "application/json", R"({"code":1001,"msg":"link expired"})"};
    }
    std::atomic<int> calls{0};
  };
  auto drive = std::make_shared<Drive>();
  cloudstorage::Environment e;
  e.mountPoint = [](const std::string&) { return std::string(); };
  e.readXattr = [](const std::string&, std::string_view, char*, std::size_t) -> ssize_t { return -ENODATA; };
  e.service = drive;
  cloudstorage::BoundCloudStorage cloudStorage(std::move(e));
  ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas"}));
  ASSERT_TRUE(manager::server::Update(
      storage::MediaServer{.Guid = "srv", .Name = "nas", .DirectLinkEnable = 1, .DirectLinkAllowedLevel = 1}));

  const std::string path = standin_->Root() + "/drive.mkv";
  std::ofstream(path) << "x";
  MediaRowAsScanned(path);
  VideoRow(640);
  Exec(
      "UPDATE item_media SET cloud_storage_type = 4, mount_path = '/vol02/m', fid = 'F1', pick_code = 'pc' WHERE "
      "guid = ?",
      {db::Value(media_)});

  auto [resp, err] = Ask(0);
  EXPECT_EQ(err, std::nullopt);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->FileStream.Path, path);
  ASSERT_TRUE(resp->VideoStream);
  EXPECT_TRUE(resp->DirectLinkQualities.empty());
  EXPECT_EQ(drive->calls.load(), 1);
  EXPECT_EQ(Scalar("SELECT cloud_storage_type FROM item_media WHERE guid = ?", {db::Value(media_)}), 0);
  EXPECT_EQ(Text("SELECT fid FROM item_media WHERE guid = ?", {db::Value(media_)}), "");

  auto [local, localErr] = Ask(0);
  EXPECT_EQ(localErr, std::nullopt);
  EXPECT_EQ(drive->calls.load(), 1) << "later requests use the mount path";
  zelkcache::Delete(manager::kServerInfoKey);
}

// A file on a WebDAV mount whose drive attributes were never stored gets
// them on its first stream request.
TEST_F(StreamRequestTest, DriveAttributesOfAWebDavFileAreStored) {
  cloudstorage::Environment e;
  e.mountPoint = [](const std::string&) { return std::string("/vol02/1000-1-abc"); };
  e.readXattr = [](const std::string&, std::string_view, char* buf, std::size_t size) -> ssize_t {
    // {"fid":"F9","cloud_storage_type":4,"mount_path":"/vol02/m","pick_code":"p"}
    const std::string meta =
        "eyJmaWQiOiJGOSIsImNsb3VkX3N0b3JhZ2VfdHlwZSI6NCwibW91bnRfcGF0aCI6Ii92b2wwMi9tIiwicGlja19jb2RlIjoicCJ9";
    const std::size_t n = std::min(size, meta.size());
    std::copy_n(meta.data(), n, buf);
    return static_cast<ssize_t>(n);
  };
  e.service = nullptr;
  cloudstorage::BoundCloudStorage cloudStorage(std::move(e));

  const std::string path = standin_->Root() + "/dav.mkv";
  std::ofstream(path) << "x";
  MediaRowAsScanned(path);
  VideoRow(640);
  auto [resp, err] = Ask(0);
  EXPECT_EQ(err, std::nullopt);
  ASSERT_TRUE(resp);
  ASSERT_TRUE(resp->VideoStream);
  EXPECT_EQ(Scalar("SELECT cloud_storage_type FROM item_media WHERE guid = ?", {db::Value(media_)}), 4);
  EXPECT_EQ(Text("SELECT fid FROM item_media WHERE guid = ?", {db::Value(media_)}), "F9");
  EXPECT_EQ(Text("SELECT mount_path FROM item_media WHERE guid = ?", {db::Value(media_)}), "/vol02/m");
  EXPECT_TRUE(Priorities().empty());
}

// Skip settings and siblings on a small catalogue: library "lib" with a
// show, its season "s1" holding two episodes, and a movie.
class PlayConfigTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    AddItem({.Guid = "lib", .Type = itemtype::MediaDB, .Title = "Lib"});
    AddItem({.Guid = "tv", .Type = itemtype::TV}, "lib");
    AddItem({.Guid = "s1", .Type = itemtype::Season, .ParentGuid = "tv"}, "lib");
    AddItem({.Guid = "e1", .Type = itemtype::Episode, .ParentGuid = "s1"}, "lib");
    AddItem({.Guid = "e2", .Type = itemtype::Episode, .ParentGuid = "s1"}, "lib");
    AddItem({.Guid = "movie", .Type = itemtype::Movie}, "lib");
    AddItem({.Guid = "hidden-lib", .Type = itemtype::MediaDB, .Title = "Hidden"});
    AddItem({.Guid = "s9", .Type = itemtype::Season}, "hidden-lib");
    Exec(
        "INSERT INTO user (guid, username, is_admin, media_permission, status) VALUES ('u', 'u', 0, 1, 1), ('w', 'w', "
        "0, 1, 1)");
    Exec("INSERT INTO item_user (user_guid, item_guid, is_admin) VALUES ('u', 'lib', 1), ('w', 'lib', 1)");
    for (const char* u : {"u", "w"}) mdb::DelUserAccessCache(u);
  }
  std::pair<std::int64_t, std::int64_t> Stored(const std::string& user, const std::string& item) {
    auto row = storage::playConfig::GetItemPlayConfig(item, user);
    if (!row) return {-1, -1};
    return {static_cast<std::int64_t>(row->SkipOpening), static_cast<std::int64_t>(row->SkipEnding)};
  }
};

TEST_F(PlayConfigTest, SkipsPerUserAndItem) {
  EXPECT_EQ(play::GetConfigForJump("u", "s1"), model::PlayConfig{});
  EXPECT_EQ(play::GetConfigForJump("u", "s1").ToJson().dump(), R"({"skip_opening":null,"skip_ending":null})");

  // A new row stores 0 for what is not given.
  ASSERT_TRUE(play::SetConfigByItem("u", {.Guid = "s1", .SkipOpening = std::nullopt, .SkipEnding = 90}));
  EXPECT_EQ(Stored("u", "s1"), (std::pair<std::int64_t, std::int64_t>{0, 90}));
  ASSERT_TRUE(play::SetConfigByItem("u", {.Guid = "s1", .SkipOpening = 75, .SkipEnding = std::nullopt}));
  EXPECT_EQ(Stored("u", "s1"), (std::pair<std::int64_t, std::int64_t>{75, 90})) << "the ending stays";
  ASSERT_TRUE(play::SetConfigByItem("u", {.Guid = "s1", .SkipOpening = 75, .SkipEnding = 90}));
  EXPECT_EQ(play::GetConfigForJump("u", "s1"), (model::PlayConfig{.Guid = "s1", .SkipOpening = 75, .SkipEnding = 90}));
  EXPECT_EQ(Stored("w", "s1"), (std::pair<std::int64_t, std::int64_t>{-1, -1})) << "another user's are apart";

  for (const char* item : {"no-such-item", "s9"}) {
    SCOPED_TRACE(item);
    auto s = play::SetConfigByItem("u", {.Guid = item, .SkipOpening = 5, .SkipEnding = 5});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Code(), zelkerror::NotFound.Code);
    EXPECT_EQ(Stored("u", item), (std::pair<std::int64_t, std::int64_t>{-1, -1}));
  }
}

// Without the named lock two first settings of one user and item would both
// insert, and one would fail on the row's key.
TEST_F(PlayConfigTest, ConcurrencyFirstSettingsOfOneItemAllSucceed) {
  constexpr int kRounds = 20;
  constexpr int kWriters = 8;
  std::atomic<int> failed{0};
  for (int round = 0; round < kRounds; ++round) {
    Exec("DELETE FROM item_play_config");
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto s = play::SetConfigByItem(
            "u", {.Guid = "s1", .SkipOpening = static_cast<std::uint64_t>(10 + i), .SkipEnding = std::nullopt});
        if (!s) ++failed;
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_play_config WHERE user_guid = 'u' AND item_guid = 's1'"), 1);
  }
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(PlayConfigTest, SiblingsOfAMovieAndAnEpisode) {
  auto sorted = [](std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
  };
  EXPECT_EQ(item::GetSiblingGuidsOnlyPlayable("movie"), std::vector<std::string>{"movie"});
  EXPECT_EQ(sorted(item::GetSiblingGuidsOnlyPlayable("e1")), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_TRUE(item::GetSiblingGuidsOnlyPlayable("no-such-item").empty());
}

}  // namespace
}  // namespace zelk::service
