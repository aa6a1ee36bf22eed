// Playback as a Jellyfin player meets it over HTTP: ranged streams while it
// seeks, disc folders and images through the media service (the stand-in),
// subtitles, played marks and play-state reports, and the libraries a user
// may not open.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/jellyfin/route.h"
#include "internal/manager/manager.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/play_record.h"
#include "internal/storage/server_row.h"
#include "internal/storage/stream.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/web/route.h"
#include "support/eventually.h"
#include "support/media_files.h"
#include "support/rawsocket.h"

namespace zelk::jellyfin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kTick = 10'000'000;

// One media-service stand-in for the suite; each test gets a fresh catalogue
// under its root: library L1 (alice's) holds film m1 with file f1 of 1000
// bytes and an external subtitle, library L2 (admin only) film m2 with f2.
class JellyfinPlaybackTest : public ::testing::Test, public storage::testing::CatalogueRows {
 protected:
  static void SetUpTestSuite() {
    // Probes answer at once, so the test measures the server, not ffprobe.
    media_ = new testsupport::MediaServiceStandin(json{{"mediasrv", {{"fast", true}}}}, "jfplay");
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    root_ = fs::path(media_->Root()) / ("jf" + std::to_string(++serial_));
    lib1_ = root_ / "lib1";
    fs::create_directories(lib1_);
    fs::create_directories(root_ / "lib2");
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    cfg.Scrap.StreamSocket = media_->SocketSetting();
    config::SetForTesting(cfg);
    mediasrv::ResetRelayForTesting();
    subtitle::SetTimingForTesting({.convertPause = 10ms});
    zelkcache::Delete(manager::kInitializedKey);
    zelkcache::Set("app_auth_path",
                   std::vector<file::AppAuthPathResultItem>{{.Path = root_.string(), .Perm = 7, .IsEditable = true}},
                   zelkcache::kNoExpiry);

    OpenCatalogue(root_);
    activity::Options o;
    o.DsnText = root_ / "database/activity.db";
    ASSERT_TRUE(activity::InitWith(o).has_value());
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "server-1", .Name = "nas"}).has_value());
    AddUser("admin", 1, 2);
    AddUser("alice", 0, 1);
    AddUser("bob", 0, 1);
    ASSERT_TRUE(storage::BatchCreateItemUser(
        {{.UserGuid = Guid("alice"), .ItemGuid = "L1"}, {.UserGuid = Guid("bob"), .ItemGuid = "L1"}}));
    AddItem({.Guid = "m1", .Type = itemtype::Movie, .Title = "One"}, "L1");
    AddItem({.Guid = "m2", .Type = itemtype::Movie, .Title = "Two"}, "L2");
    file1_ = lib1_ / "one.mkv";
    testsupport::WriteBytes(file1_, testsupport::PatternBytes(1000));
    testsupport::WriteBytes(root_ / "lib2" / "two.mkv", testsupport::PatternBytes(300));
    AddMedia("f1", "m1", file1_.string());
    AddMedia("f2", "m2", (root_ / "lib2" / "two.mkv").string());
    for (const char* m : {"f1", "f2"}) {
      zelkcache::Delete(std::string("infuse_play_record_") + m);
      zelkcache::Delete(std::string("ItemMedia-") + m);
    }

    httpserver::Group v = web::RegisterBaseRoutes(router_, root_.string());
    web::RegisterApiRoutes(v);
    RegisterRoutes(router_);
    auto tcp = httpserver::HttpListener::BindTcp(router_, "127.0.0.1", 0);
    ASSERT_TRUE(tcp.has_value());
    tcp_ = std::move(*tcp);
    thread_ = std::thread([this] { (void)tcp_->Serve(); });
    for (const char* name : {"admin", "alice", "bob"}) tokens_[name] = Login(name);
  }

  void TearDown() override {
    if (tcp_) tcp_->Stop();
    if (thread_.joinable()) thread_.join();
    activity::Close();
    storage::Close();
    zelkcache::Delete("app_auth_path");
    subtitle::SetTimingForTesting({});
  }

  static std::string Guid(const std::string& name) { return (name + std::string(32, '0')).substr(0, 32); }

  void AddUser(const std::string& name, std::int64_t isAdmin, std::int64_t mediaPermission) {
    auto hashed = encrypt::HashPassword(name + "-pw");
    ASSERT_TRUE(hashed.has_value());
    ASSERT_TRUE(storage::CreateUser({.Guid = Guid(name),
                                     .Username = name,
                                     .Passwd = *hashed,
                                     .IsAdmin = isAdmin,
                                     .MediaPermission = mediaPermission,
                                     .Status = storage::UserStatusActive})
                    .has_value());
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", tcp_->Port());
    client.set_read_timeout(30);
    return client;
  }
  static httplib::Headers Player(const std::string& token = {}) {
    httplib::Headers h{
        {"X-Emby-Authorization", R"(MediaBrowser Client="Infuse", Device="TV", DeviceId="tv-1", Version="7.0")"}};
    if (!token.empty()) h.emplace("X-Emby-Token", token);
    return h;
  }
  std::string Login(const std::string& name) {
    auto r = Client().Post("/Users/AuthenticateByName", Player(), json{{"Username", name}, {"Pw", name + "-pw"}}.dump(),
                           "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 ? json::parse(r->body).value("AccessToken", "") : "";
  }

  httplib::Result Get(const std::string& who, const std::string& path, httplib::Headers h = {}) {
    for (auto& [k, v] : Player(tokens_[who])) h.emplace(k, v);
    return Client().Get(path, h);
  }
  httplib::Result Send(const std::string& who, const std::string& method, const std::string& path,
                       const std::string& body = "") {
    auto client = Client();
    return method == "DELETE" ? client.Delete(path, Player(tokens_[who]))
                              : client.Post(path, Player(tokens_[who]), body, "application/json");
  }
  // ts and watched of the user's record, or {-1, -1} without one.
  std::pair<std::int64_t, int> Record(const std::string& who, const std::string& item) {
    auto r = storage::GetUserPlay(Guid(who), item);
    return r ? std::pair{r->Ts, int(r->Watched)} : std::pair{std::int64_t{-1}, -1};
  }
  void Subtitle(const std::string& guid, const fs::path& file, const std::string& text, std::int64_t updated) {
    testsupport::WriteBytes(file, text);
    Put(storage::MediaStreamMapping(), {{.Guid = guid,
                                         .MediaGuid = "f1",
                                         .CodecType = "subtitle",
                                         .PixFmt = file.extension().string().substr(1),
                                         .IsExternal = 1,
                                         .UpdateTime = updated,
                                         .FilePath = file.string()}});
  }
  // Journalled "media.download" requests naming `file`.
  std::vector<json> Downloads(const std::string& file) {
    std::vector<json> out;
    for (const auto& j : media_->Standin().JournalWhere("req", "media.download")) {
      json body = json::parse(j.value("body", "{}"), nullptr, false);
      if (body.value("file", "") == file) out.push_back(std::move(body));
    }
    return out;
  }

  static testsupport::MediaServiceStandin* media_;
  static int serial_;
  fs::path root_, lib1_, file1_;
  std::map<std::string, std::string> tokens_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::HttpListener> tcp_;
  std::thread thread_;
};
testsupport::MediaServiceStandin* JellyfinPlaybackTest::media_ = nullptr;
int JellyfinPlaybackTest::serial_ = 0;

TEST_F(JellyfinPlaybackTest, RangesInARowAsAPlayerSeeks) {
  const std::string body = testsupport::PatternBytes(1000);
  struct Case {
    const char* range;
    int status;
    std::string contentRange;
    std::string bytes;
  } cases[] = {
      {"bytes=0-", 206, "bytes 0-999/1000", body},                          // starts playing
      {"bytes=500-599", 206, "bytes 500-599/1000", body.substr(500, 100)},  // seeks to the middle
      {"bytes=-100", 206, "bytes 900-999/1000", body.substr(900)},          // reads the index at the end
      {"bytes=100-", 206, "bytes 100-999/1000", body.substr(100)},          // back near the start
      {"bytes=990-5000", 206, "bytes 990-999/1000", body.substr(990)},
      {"", 200, "", body},
      {"bytes=1000-", 416, "bytes */1000", ""},
  };
  for (const char* route :
       {"/Videos/f1/stream?MediaSourceId=m1&Static=true", "/emby/videos/f1/stream.mkv?MediaSourceId=m1"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(route) + " " + k.range);
      httplib::Headers h;
      if (*k.range) h.emplace("Range", k.range);
      auto r = Get("alice", route, h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->get_header_value("Content-Range"), k.contentRange);
      EXPECT_EQ(r->body, k.bytes);
    }
  }
  // The source id is required even for a file the user may play.
  auto bare = Get("alice", "/Videos/f1/stream", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 400);
  EXPECT_EQ(bare->body, "");
}

TEST_F(JellyfinPlaybackTest, StreamFailuresAreTheirStatusAlone) {
  AddItem({.Guid = "m3", .Type = itemtype::Movie}, "L1");
  AddMedia("gone", "m3", (lib1_ / "gone.mkv").string());
  struct Case {
    const char* name;
    const char* media;
    bool readable;  // the platform lets the server read the library
    int status;
  } cases[] = {
      {"unknown media", "nosuch", true, 404},
      {"file gone", "gone", true, 500},
      {"server may not read", "f1", false, 403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    zelkcache::Delete(std::string("ItemMedia-") + k.media);
    if (!k.readable)
      zelkcache::Set("app_auth_path",
                     std::vector<file::AppAuthPathResultItem>{{.Path = "/elsewhere", .Perm = 7, .IsEditable = true}},
                     zelkcache::kNoExpiry);
    auto r = Get("alice", std::string("/Videos/") + k.media + "/stream?MediaSourceId=x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, "");
  }
}

TEST_F(JellyfinPlaybackTest, APlayerThatLeavesMidStreamClosesTheFileAtOnce) {
  const fs::path big = lib1_ / "big.mkv";
  testsupport::WriteSparse(big, 64 << 20);
  AddItem({.Guid = "m4", .Type = itemtype::Movie}, "L1");
  AddMedia("big", "m4", big.string());
  const auto seen =
      testsupport::LeaveMidStream(tcp_->Port(),
                                  "GET /Videos/big/stream?MediaSourceId=m4 HTTP/1.1\r\nHost: x\r\n"
                                  "X-Emby-Authorization: MediaBrowser Client=\"Infuse\", DeviceId=\"tv-1\"\r\n"
                                  "X-Emby-Token: " +
                                      tokens_["alice"] + "\r\nRange: bytes=0-\r\n\r\n",
                                  big);
  ASSERT_TRUE(seen.sent);
  // The answer had begun, the file open for it; leaving closed it.
  EXPECT_GE(seen.read, std::size_t{1} << 20);
  EXPECT_EQ(seen.openWhileReading, 1u);
  EXPECT_TRUE(seen.closedAfterLeaving);
}

TEST_F(JellyfinPlaybackTest, DiscsGoThroughTheMediaService) {
  const fs::path disc = lib1_ / "disc";
  fs::create_directories(disc / "BDMV");
  const fs::path iso = lib1_ / "film.iso";
  testsupport::WriteBytes(iso, testsupport::PatternBytes(400));
  AddItem({.Guid = "m5", .Type = itemtype::Movie}, "L1");
  Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES ('bd', 'm5', ?, 2), ('iso', 'm5', ?, 2)",
       {db::Value(disc.string()), db::Value(iso.string())});
  struct Case {
    const char* path;
    std::string file;
    bool relayed;
  } cases[] = {
      {"/Videos/bd/stream?MediaSourceId=m5", disc.string(), true},
      {"/emby/videos/bd/stream.mkv?MediaSourceId=m5", disc.string(), true},
      {"/emby/videos/iso/stream.mp4?MediaSourceId=m5", iso.string(), true},
      {"/Videos/iso/stream?MediaSourceId=m5", iso.string(), false},  // the image's own bytes
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const std::size_t before = Downloads(k.file).size();
    auto r = Get("alice", k.path, {{"Range", "bytes=-100"}, {"Play-Link", "LINK-1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body.size(), 100u);
    const auto after = Downloads(k.file);
    ASSERT_EQ(after.size(), before + (k.relayed ? 1 : 0));
    if (k.relayed) {
      EXPECT_EQ(after.back().value("playLink", ""), "LINK-1");
      EXPECT_EQ(after.back().value("range", ""), "bytes=-100");
    } else {
      EXPECT_EQ(r->body, testsupport::PatternBytes(400).substr(300));
    }
  }
}

TEST_F(JellyfinPlaybackTest, SubtitlesByIndexInTheRequestedFormat) {
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
  Subtitle("sub-new", lib1_ / "one.en.srt", srt, 200);
  Subtitle("sub-old", lib1_ / "one.fr.ass", "[Script Info]\nTitle: old\n", 100);
  struct Case {
    const char* tail;
    int status;
    std::string starts;  // the answer's first bytes
  } cases[] = {
      {"0/0/Stream.srt", 200, "1\n00:00:01,000"},  // newest first
      {"1/0/Stream.ass", 200, "[Script Info]"},
      {"abc/0/Stream.srt", 200, "1\n00:00:01,000"},  // not a number: the first
      {"0/0/Stream.vtt", 200, "WEBVTT"},             // converted for a web player
      {"0/0/Stream.sup", 200, "1\n00:00:01,000"},    // not a text format: served as stored
      {"2/0/Stream.srt", 404, ""},
      {"-1/0/Stream.srt", 404, ""},
  };
  for (const char* prefix : {"/Videos/f1/m1/Subtitles/", "/emby/videos/f1/m1/Subtitles/"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(prefix) + k.tail);
      auto r = Get("alice", std::string(prefix) + k.tail);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->body.substr(0, k.starts.size()), k.starts);
    }
  }
  auto ranged = Get("alice", "/Videos/f1/m1/Subtitles/0/0/Stream.srt", {{"Range", "bytes=2-9"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, srt.substr(2, 8));
}

TEST_F(JellyfinPlaybackTest, PlayStateReportsAndMarksOverHttp) {
  Put(storage::MediaStreamMapping(),
      {{.Guid = "v1", .MediaGuid = "f1", .CodecType = "video", .Duration = 3600, .UpdateTime = 1}});
  auto report = [&](const std::string& who, const char* route, std::int64_t ticks, const char* event = "TimeUpdate") {
    auto r =
        Send(who, "POST", route,
             json{{"ItemId", "f1"}, {"MediaSourceId", "m1"}, {"PositionTicks", ticks}, {"EventName", event}}.dump());
    return r ? r->status : -1;
  };
  EXPECT_EQ(report("alice", "/Sessions/Playing", 0), 204);
  EXPECT_EQ(Record("alice", "m1").second, -1) << "the start records nothing";
  // Only the exact progress events are stored.
  EXPECT_EQ(report("alice", "/Sessions/Playing/Progress", 600 * kTick, "timeupdate"), 204);
  EXPECT_EQ(report("alice", "/Sessions/Playing/Progress", 600 * kTick, "VolumeChange"), 204);
  EXPECT_EQ(Record("alice", "m1").second, -1);
  EXPECT_EQ(report("alice", "/Sessions/Playing/Progress", 600 * kTick, "Pause"), 204);
  EXPECT_EQ(report("bob", "/emby/Sessions/Playing/Progress", 1800 * kTick), 204);
  EXPECT_EQ(Record("alice", "m1"), std::pair(std::int64_t{600}, 0));
  EXPECT_EQ(Record("bob", "m1"), std::pair(std::int64_t{1800}, 0));
  EXPECT_EQ(report("alice", "/Sessions/Playing/Stopped", 3600 * kTick), 204);
  EXPECT_EQ(Record("alice", "m1"), std::pair(std::int64_t{0}, 1));
  EXPECT_EQ(Record("bob", "m1"), std::pair(std::int64_t{1800}, 0));

  for (const char* route : {"/Sessions/Playing", "/Sessions/Playing/Progress", "/emby/Sessions/Playing/Stopped"}) {
    for (const char* body : {"{not json", "[]", R"({"PositionTicks":"10"})"}) {
      SCOPED_TRACE(std::string(route) + " " + body);
      auto r = Send("alice", "POST", route, body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
    }
  }

  auto unmark = Send("alice", "DELETE", "/Users/" + Guid("alice") + "/PlayedItems/f1");
  ASSERT_TRUE(unmark);
  EXPECT_EQ(unmark->status, 200);
  EXPECT_EQ(unmark->body, R"("Delete success")");
  EXPECT_EQ(Record("alice", "m1").second, 0);
  auto mark = Send("alice", "POST", "/emby/Users/" + Guid("alice") + "/PlayedItems/f1");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->status, 200);
  EXPECT_EQ(mark->body, R"("Played success")");
  EXPECT_EQ(Record("alice", "m1").second, 1);
}

TEST_F(JellyfinPlaybackTest, AUserWithoutTheLibraryIsRefusedOnEveryRoute) {
  Subtitle("sub2", root_ / "lib2" / "two.srt", "1\n", 1);
  Exec("UPDATE media_stream SET media_guid = 'f2' WHERE guid = 'sub2'");
  Put(storage::MediaStreamMapping(),
      {{.Guid = "v2", .MediaGuid = "f2", .CodecType = "video", .Duration = 300, .UpdateTime = 1}});
  const std::string report =
      json{{"ItemId", "f2"}, {"MediaSourceId", "m2"}, {"PositionTicks", 60 * kTick}, {"EventName", "TimeUpdate"}}
          .dump();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int refused;  // alice's answer; the admin's is a success
    std::string refusedBody;
  } cases[] = {
      {"GET", "/Videos/f2/stream?MediaSourceId=m2", "", 404, ""},
      {"GET", "/emby/videos/f2/stream.mkv?MediaSourceId=m2", "", 404, ""},
      {"GET", "/Videos/f2/m2/Subtitles/0/0/Stream.srt", "", 404, ""},
      {"GET", "/emby/videos/f2/m2/Subtitles/0/0/Stream.srt", "", 404, ""},
      {"POST", "/Sessions/Playing/Progress", report, 204, ""},
      {"POST", "/Sessions/Playing/Stopped", report, 204, ""},
      // A mark that was not written is never reported as a success.
      {"POST", "/Users/x/PlayedItems/f2", "", 404, ""},
      {"DELETE", "/Users/x/PlayedItems/f2", "", 404, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    auto r = std::string(k.method) == "GET" ? Get("alice", k.path) : Send("alice", k.method, k.path, k.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.refused);
    EXPECT_EQ(r->body, k.refusedBody);
    auto a = std::string(k.method) == "GET" ? Get("admin", k.path) : Send("admin", k.method, k.path, k.body);
    ASSERT_TRUE(a);
    EXPECT_LT(a->status, 300);
    if (std::string(k.method) == "GET") {
      EXPECT_FALSE(a->body.empty());
    }
  }
  // The same request as a user who may: the record exists.
  EXPECT_EQ(Record("admin", "m2").first, 0);
  EXPECT_EQ(Record("alice", "m2").second, -1);
}

}  // namespace
}  // namespace zelk::jellyfin
