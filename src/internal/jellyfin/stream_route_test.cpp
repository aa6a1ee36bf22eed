// Playback as a Jellyfin player meets it over HTTP: ranged streams while it
// seeks, disc folders and images through the media service (the stand-in),
// subtitles, played marks and play-state reports, and the libraries a user
// may not open.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/middleware/sign.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/config/config.h"
#include "internal/handler/play.h"
#include "internal/jellyfin/route.h"
#include "internal/jellyfin/svc/caches.h"
#include "internal/manager/manager.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/removal/removal.h"
#include "internal/service/stream/stream.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/play_record.h"
#include "internal/storage/server_row.h"
#include "internal/storage/stream.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/util/opened_file.h"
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
  // The catalogue caches and shared reads, as the server's process binds its
  // own.
  mdbcache::BoundCaches libraryCaches_;
  item::BoundCache itemCache_;
  manager::BoundLoads catalogueLoads_;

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
    mediaRelay_.reset();
    endpoint_.reset();
    endpoint_.emplace(mediasrv::EndpointSettings{.streamSocket = media_->SocketSetting()});
    mediaRelay_.emplace();
    zelkcache::Delete(manager::kInitializedKey);
    zelkcache::Set("app_auth_path",
                   std::vector<file::AppAuthPathResultItem>{{.Path = root_.string(), .Perm = 7, .IsEditable = true}},
                   zelkcache::kNoExpiry);

    OpenCatalogue(root_);
    activity::Options o;
    o.DsnText = root_ / "database/activity.db";
    auto activityStore = activity::Open(o);
    ASSERT_TRUE(activityStore.has_value());
    activity_ = std::move(*activityStore);
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "server-1", .Name = "nas", .MetaDir = (root_ / "meta").string()})
                    .has_value());
    AddUser("admin", 1, 2);
    AddUser("alice", 0, 1);
    AddUser("bob", 0, 1);
    ASSERT_TRUE(storage::BatchCreateItemUser(
        {{.UserGuid = Guid("alice"), .ItemGuid = "L1"}, {.UserGuid = Guid("bob"), .ItemGuid = "L1"}}));
    // The libraries hold their folders: the media service is handed only
    // what lies in one.
    AddLibrary("L1", lib1_.string());
    AddLibrary("L2", (root_ / "lib2").string());
    AddItem({.Guid = "m1", .Type = itemtype::Movie, .Title = "One"}, "L1");
    AddItem({.Guid = "m2", .Type = itemtype::Movie, .Title = "Two"}, "L2");
    file1_ = lib1_ / "one.mkv";
    testsupport::WriteBytes(file1_, testsupport::PatternBytes(1000));
    testsupport::WriteBytes(root_ / "lib2" / "two.mkv", testsupport::PatternBytes(300));
    AddMedia("f1", "m1", file1_.string());
    AddMedia("f2", "m2", (root_ / "lib2" / "two.mkv").string());
    // Media rows are cached in the process by guid; each test (and each
    // repetition) has files of its own.
    for (const char* m : {"f1", "f2", "gone", "big", "bd", "iso", "fm"}) {
      zelkcache::Delete(std::string("infuse_play_record_") + m);
      zelkcache::Delete(std::string("ItemMedia-") + m);
    }

    httpserver::Group v = web::RegisterBaseRoutes(router_, root_.string());
    web::RegisterApiRoutes(v, state_);
    RegisterRoutes(router_, state_);
    auto tcp = httpserver::HttpListener::BindTcp(router_, "127.0.0.1", 0);
    ASSERT_TRUE(tcp.has_value());
    tcp_ = std::move(*tcp);
    thread_ = std::thread([this] { (void)tcp_->Serve(); });
    for (const char* name : {"admin", "alice", "bob"}) tokens_[name] = Login(name);
  }

  void TearDown() override {
    if (tcp_) tcp_->Stop();
    if (thread_.joinable()) thread_.join();
    activity_.reset();
    CloseCatalogue();
    zelkcache::Delete("app_auth_path");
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
    auto r = storage::GetStoredUserPlay(Guid(who), item);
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
  std::unique_ptr<activity::BoundStore> activity_;
  // The Jellyfin caches of this test, bound while it runs.
  // The prober the play routes reach, as the service layer binds its own;
  // it goes after the server that calls it.
  stream::Builder probes_{stream::Do, stream::Builder::Options{}};
  stream::Binding probesBound_{stream::Bind(probes_)};
  svc::Caches caches_;
  svc::CachesBinding cachesBound_{caches_};
  handler::HandlerState state_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::HttpListener> tcp_;
  std::thread thread_;
  // The media service relay of this test, built anew with its configuration.
  // Where the media service listens, bound for the transport; declared
  // before the relay that reads it.
  std::optional<mediasrv::BoundEndpoint> endpoint_;
  std::optional<mediasrv::BoundMediaRelay> mediaRelay_;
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
  // Players that know only the title's id leave the source out; the root
  // answers the container form as "/emby" does.
  for (const char* route :
       {"/Videos/f1/stream?MediaSourceId=m1&Static=true", "/emby/videos/f1/stream.mkv?MediaSourceId=m1",
        "/Videos/f1/stream", "/Videos/f1/stream.mp4?static=true"}) {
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
      {"file gone from the disk", "gone", true, 404},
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
      {"/Videos/iso/stream.mp4", iso.string(), true},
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

// The media service opens what it is handed in its own process, so every
// route that hands it a library path judges the path at that moment: a disc
// folder or video swapped for a link out of the library, or a disc folder
// with a link out, a link to nothing or a tree too deep in what a disc
// player reads, is refused on both APIs and the stand-in never sees the name;
// a missing video is answered as missing. A link that stays inside the
// library plays, handed over under its resolved name, and so do discs with
// menus, discs beside many extras and discs a folder down in their film's.
TEST_F(JellyfinPlaybackTest, EveryHandOverToTheMediaServiceIsJudgedWhenMade) {
  // The application's signed play routes, asked unsigned here.
  const middleware::BoundSignSettings unsigned_{
      middleware::SignSettings{.enabled = false, .frontendKey = {}, .frontendSalt = {}}};
  auto app = Client().Post("/v/api/v1/login", json{{"username", "alice"}, {"password", "alice-pw"}}.dump(),
                           "application/json");
  ASSERT_TRUE(app && app->status == 200);
  const std::string appToken = json::parse(app->body)["data"].value("token", "");
  const fs::path outside = root_ / "outside";
  testsupport::WriteBytes(outside / "film.mkv", "outside-the-library");
  testsupport::WriteBytes(outside / "disc/BDMV/STREAM/00001.m2ts", "outside-the-library");
  const fs::path store = lib1_ / "store";
  testsupport::WriteBytes(store / "film.mkv", testsupport::PatternBytes(500));
  testsupport::WriteBytes(store / "disc/BDMV/STREAM/00001.m2ts", testsupport::PatternBytes(500));

  // Discs made once for every route, since a hand-over only reads them: what
  // a disc player reads is walked, to its bounds, and nothing beside it.
  const fs::path discs = lib1_ / "discs";
  for (const char* file :
       {"Menus/BDMV/index.bdmv", "Menus/BDMV/JAR/00000/res/menu.jar", "Menus/BDMV/BACKUP/JAR/00000/res/menu.jar",
        "Menus/CERTIFICATE/id.bdmv", "Menus/CERTIFICATE/BACKUP/id.bdmv", "Extras/BDMV/index.bdmv", "Extras/poster.jpg",
        "Extras/movie.nfo", "Film/Disc 1/BDMV/index.bdmv", "Film/Disc 1/BDMV/BACKUP/JAR/00000/res/menu.jar",
        "Film/Disc 2/BDMV/index.bdmv", "Film/poster.jpg", "Dangling/BDMV/index.bdmv",
        "Deep/BDMV/2/3/4/5/6/7/8/9.m2ts"}) {
    testsupport::WriteBytes(discs / file, "disc");
  }
  for (int i = 0; i < 10'050; ++i) std::ofstream(discs / "Extras" / ("extra" + std::to_string(i) + ".jpg"));
  fs::create_symlink(outside / "film.mkv", discs / "Extras/trailer.mkv");
  fs::create_symlink(discs / "Dangling/BDMV/gone.m2ts", discs / "Dangling/BDMV/00001.m2ts");

  enum class Kind { Disc, Video };
  struct Case {
    const char* name;
    Kind kind;
    // Plants the case in the run's own folder; the path the row stores.
    std::function<fs::path(const fs::path& dir)> plant;
    fs::path handed;       // the resolved name when it plays; empty when not
    bool missing = false;  // answered as missing rather than refused
  } cases[] = {
      {"disc folder swapped for a link to a folder outside",
       Kind::Disc,
       [&](const fs::path& dir) {
         fs::create_directory_symlink(outside / "disc", dir / "Disc");
         return dir / "Disc";
       },
       {}},
      {"a link under a disc folder leading outside",
       Kind::Disc,
       [&](const fs::path& dir) {
         testsupport::WriteBytes(dir / "Disc/BDMV/index.bdmv", "disc");
         fs::create_directories(dir / "Disc/BDMV/STREAM");
         fs::create_symlink(outside / "disc/BDMV/STREAM/00001.m2ts", dir / "Disc/BDMV/STREAM/00001.m2ts");
         return dir / "Disc";
       },
       {}},
      {"a link to nothing under a disc folder", Kind::Disc, [&](const fs::path&) { return discs / "Dangling"; }, {}},
      {"a disc deeper than the walk reads", Kind::Disc, [&](const fs::path&) { return discs / "Deep"; }, {}},
      {"video swapped for a link to a file outside",
       Kind::Video,
       [&](const fs::path& dir) {
         fs::create_symlink(outside / "film.mkv", dir / "film.mkv");
         return dir / "film.mkv";
       },
       {}},
      {"video missing", Kind::Video, [&](const fs::path& dir) { return dir / "film.mkv"; }, {}, true},
      // A library stored as "lib1,/" by an earlier build reads back as
      // "lib1": its rows under "lib1,/" lie in no folder of it.
      {"video in no folder of its library",
       Kind::Video,
       [&](const fs::path& dir) {
         const fs::path stray = root_ / "lib1," / dir.filename() / "film.mkv";
         testsupport::WriteBytes(stray, testsupport::PatternBytes(500));
         return stray;
       },
       {}},
      {"a link in no folder of its library to a file outside",
       Kind::Video,
       [&](const fs::path& dir) {
         const fs::path stray = root_ / "lib1," / dir.filename() / "film.mkv";
         fs::create_directories(stray.parent_path());
         fs::create_symlink(outside / "film.mkv", stray);
         return stray;
       },
       {}},
      {"disc folder linked inside the library", Kind::Disc,
       [&](const fs::path& dir) {
         fs::create_directory_symlink(store / "disc", dir / "Disc");
         return dir / "Disc";
       },
       store / "disc"},
      {"a disc with menus", Kind::Disc, [&](const fs::path&) { return discs / "Menus"; }, discs / "Menus"},
      {"a disc beside 10,050 extras and a link out", Kind::Disc, [&](const fs::path&) { return discs / "Extras"; },
       discs / "Extras"},
      {"a disc one folder down", Kind::Disc, [&](const fs::path&) { return discs / "Film/Disc 1"; },
       discs / "Film/Disc 1"},
      {"video linked inside the library", Kind::Video,
       [&](const fs::path& dir) {
         fs::create_symlink(store / "film.mkv", dir / "film.mkv");
         return dir / "film.mkv";
       },
       store / "film.mkv"},
  };

  struct Route {
    const char* name;
    bool bytes;  // a byte route: 404 when it does not play; else a JSON one: -16 when refused
    std::function<std::int64_t(const std::string& media, const std::string& item)> call;
    std::int64_t missing = -11;  // a JSON route's answer for a missing file
  };
  const auto jsonCall = [&](const std::string& method, const std::string& path, const json& body) -> std::int64_t {
    auto client = Client();
    httplib::Headers h{{"Authorization", appToken}};
    auto r = method == "PUT" ? client.Put(path, h, body.dump(), "application/json")
                             : client.Post(path, h, body.dump(), "application/json");
    if (!r || r->status != 200) return -1000;
    return json::parse(r->body, nullptr, false).value("code", std::int64_t{-1000});
  };
  const Route routes[] = {
      {"Jellyfin stream", true,
       [&](const std::string& media, const std::string& item) {
         auto r = Get("alice", "/Videos/" + media + "/stream?MediaSourceId=" + item, {{"Range", "bytes=0-9"}});
         return r ? std::int64_t{r->status} : -1;
       }},
      {"Jellyfin stream.iso", true,
       [&](const std::string& media, const std::string& item) {
         auto r = Get("alice", "/emby/videos/" + media + "/stream.iso?MediaSourceId=" + item, {{"Range", "bytes=0-9"}});
         return r ? std::int64_t{r->status} : -1;
       }},
      {"application media/range", true,
       [&](const std::string& media, const std::string&) {
         auto r = Client().Get("/v/api/v1/media/range/" + media, {{"Authorization", appToken}, {"Range", "bytes=0-9"}});
         return r ? std::int64_t{r->status} : -1;
       }},
      {"play/play", false,
       [&](const std::string& media, const std::string&) {
         return jsonCall("POST", "/v/api/v1/play/play", {{"media_guid", media}});
       }},
      {"download/task", false,
       [&](const std::string& media, const std::string&) {
         return jsonCall("PUT", "/v/api/v1/download/task",
                         {{"media_guid", media}, {"resolution", "720p"}, {"type", 0}});
       },
       -6},
      {"media/p", false,
       [&](const std::string& media, const std::string&) {
         return jsonCall("POST", "/v/api/v1/media/p", {{"req", "media.getPlayLink"}, {"mediaGuid", media}});
       }},
      {"play/query", false,
       [&](const std::string& media, const std::string&) {
         return handler::QueryMedia({.UserGuid = Guid("alice"), .MediaGuid = media}).Code;
       }},
  };

  int n = 0;
  for (const auto& route : routes) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(route.name) + ": " + k.name);
      // Guids of their own in every run: the process caches media rows by guid.
      const std::string tag = "h" + std::to_string(serial_) + "x" + std::to_string(++n);
      const std::string media = tag + "m", item = tag + "i";
      const fs::path dir = lib1_ / tag;
      fs::create_directories(dir);
      const fs::path stored = k.plant(dir);
      AddItem({.Guid = item, .Type = itemtype::Movie, .Title = tag}, "L1");
      Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES (?, ?, ?, ?)",
           {db::Value(media), db::Value(item), db::Value(stored.string()),
            db::Value(std::int64_t{k.kind == Kind::Disc ? 2 : 0})});

      const std::size_t before = media_->Standin().JournalSize();
      const std::int64_t got = route.call(media, item);
      const auto journal = media_->Standin().Journal();
      std::vector<std::string> sent;
      for (std::size_t i = before; i < journal.size(); ++i) {
        if (journal[i].value("service", "") == "mediasrv") sent.push_back(journal[i].value("body", ""));
      }
      const auto named = [&](const fs::path& path) {
        return std::ranges::any_of(sent,
                                   [&](const std::string& b) { return b.find(path.string()) != std::string::npos; });
      };
      if (k.handed.empty()) {
        EXPECT_EQ(got, route.bytes ? 404 : k.missing ? route.missing : -16);
        EXPECT_FALSE(named(stored)) << "the stored name went out";
        EXPECT_FALSE(named(outside)) << "the outside target went out";
        continue;
      }
      EXPECT_EQ(got, route.bytes ? 206 : 0);
      // A video is served by the server itself on the byte routes; the rest
      // goes to the media service under the resolved name.
      if (!route.bytes || k.kind == Kind::Disc) {
        EXPECT_TRUE(named(k.handed)) << "the resolved name was not handed over";
      }
      if (stored != k.handed) {
        EXPECT_FALSE(named(stored)) << "the stored name went out instead of the resolved one";
      }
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

// Between the server's look at a subtitle and its open, the file becomes a
// link to a file outside the library: nothing of that file goes out, in the
// stored format or converted.
TEST_F(JellyfinPlaybackTest, ASubtitleSwappedForALinkBeforeTheOpenIsNeverServed) {
  testsupport::WriteBytes(root_ / "secret.txt", "root:x:0:0:swapped-link-secret:/root:/bin/bash\n");
  const fs::path file = lib1_ / "one.en.srt";
  Subtitle("sub-swap", file, "1\n00:00:01,000 --> 00:00:02,000\nhello from the library\n", 100);
  for (const char* format : {"Stream.srt", "Stream.vtt"}) {
    SCOPED_TRACE(format);
    util::SetBeforeOpenHookForTest([&](const std::string& path) {
      if (path != file.string() || fs::is_symlink(file)) return;
      fs::rename(file, file.string() + ".kept");
      fs::create_symlink(root_ / "secret.txt", file);
    });
    auto r = Get("alice", std::string("/Videos/f1/m1/Subtitles/0/0/") + format);
    util::SetBeforeOpenHookForTest({});
    if (fs::is_symlink(file)) {
      fs::remove(file);
      fs::rename(file.string() + ".kept", file);
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("swapped-link-secret"), std::string::npos) << r->body;
    EXPECT_EQ(r->status, 404);
    auto plain = Get("alice", std::string("/Videos/f1/m1/Subtitles/0/0/") + format);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_NE(plain->body.find("hello from the library"), std::string::npos) << plain->body;
  }
}

// A web player asks for WebVTT again and again: the copy is made once,
// under the metadata folder, and the library folder stays as it was. A
// text that would have to be converted past the size bound is refused
// whole; one in UTF-8 goes out as stored, by range too.
TEST_F(JellyfinPlaybackTest, ConvertedSubtitlesStayOutOfTheLibrary) {
  const std::string cue = "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n";
  Subtitle("sub-vtt", lib1_ / "one.en.srt", cue, 100);
  const auto listing = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
    return names;
  };
  const auto library = listing(lib1_);
  for (int i = 0; i < 2; ++i) {
    auto r = Get("alice", "/Videos/f1/m1/Subtitles/0/0/Stream.vtt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.starts_with("WEBVTT")) << r->body;
  }
  EXPECT_EQ(listing(lib1_), library);
  EXPECT_EQ(listing(root_ / "meta/subtitle/converted/f1").size(), 1u);

  config::ConfigData cfg;
  cfg.Scrap.SubtitleMaxFilesize = 4096;
  auto bound = config::BindConfig(cfg);
  std::string big;
  while (big.size() < 20000) big += cue;
  Subtitle("sub-big", lib1_ / "one.fr.srt", big, 200);
  std::string utf16 = "\xFF\xFE";
  for (char ch : big) {
    utf16.push_back(ch);
    utf16.push_back('\0');
  }
  Subtitle("sub-utf16", lib1_ / "one.de.srt", utf16, 300);
  // Newest first: 0 is the UTF-16 file, 1 the large UTF-8 one.
  for (const char* tail : {"0/0/Stream.srt", "1/0/Stream.vtt"}) {
    SCOPED_TRACE(tail);
    auto r = Get("alice", std::string("/Videos/f1/m1/Subtitles/") + tail);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("message", ""), "File too large") << r->body;
  }
  auto whole = Get("alice", "/Videos/f1/m1/Subtitles/1/0/Stream.srt");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, big);
  auto ranged = Get("alice", "/Videos/f1/m1/Subtitles/1/0/Stream.srt", {{"Range", "bytes=10000-10009"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, big.substr(10000, 10));
}

// A film with a video, two audio tracks, an embedded subtitle (extracted to
// a file) and external ones: the item's media source numbers them in the
// file's order and the subtitle route finds each subtitle by that number,
// its text in UTF-8 whatever set the file is written in.
TEST_F(JellyfinPlaybackTest, StreamsAreNumberedInFileOrderAndSubtitlesFoundByIt) {
  const std::string utf8 =
      "1\n00:00:01,000 --> 00:00:02,000\n你好，世界。这是一个中文字幕。\n\n2\n00:00:03,000 --> "
      "00:00:04,000\n我们明天早上去公园散步吧。\n";
  const std::string gbk =
      "1\n00:00:01,000 --> 00:00:02,000\n\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\xA1\xA3\xD5\xE2\xCA\xC7\xD2"
      "\xBB\xB8\xF6\xD6\xD0\xCE\xC4\xD7\xD6\xC4\xBB\xA1\xA3\n\n2\n00:00:03,000 --> 00:00:04,000\n\xCE\xD2\xC3\xC7"
      "\xC3\xF7\xCC\xEC\xD4\xE7\xC9\xCF\xC8\xA5\xB9\xAB\xD4\xB0\xC9\xA2\xB2\xBD\xB0\xC9\xA1\xA3\n";
  std::string utf16 = "\xFF\xFE";  // little-endian with its mark
  for (char ch : std::string("1\n00:00:05,000 --> 00:00:06,000\nBonjour tout le monde\n")) {
    utf16.push_back(ch);
    utf16.push_back('\0');
  }
  // Written newest first, the order a probe would not give.
  Subtitle("ext-gbk", lib1_ / "one.zh.srt", gbk, 300);
  Subtitle("ext-utf16", lib1_ / "one.fr.srt", utf16, 200);
  testsupport::WriteBytes(lib1_ / "one.embedded.srt", utf8);
  Put(storage::MediaStreamMapping(),
      {{.Guid = "emb",
        .MediaGuid = "f1",
        .CodecName = "subrip",
        .CodecType = "subtitle",
        .Index = 3,
        .PixFmt = "srt",
        .UpdateTime = 250,
        .FilePath = (lib1_ / "one.embedded.srt").string()},
       {.Guid = "a-jpn", .MediaGuid = "f1", .CodecName = "aac", .CodecType = "audio", .Index = 2, .UpdateTime = 240},
       {.Guid = "a-eng", .MediaGuid = "f1", .CodecName = "ac3", .CodecType = "audio", .Index = 1, .UpdateTime = 230},
       {.Guid = "v",
        .MediaGuid = "f1",
        .CodecName = "h264",
        .CodecType = "video",
        .Index = 0,
        .Duration = 600,
        .UpdateTime = 220}});

  auto item = Get("alice", "/Items/f1");
  ASSERT_TRUE(item);
  ASSERT_EQ(item->status, 200) << item->body;
  const json streams = json::parse(item->body)["MediaSources"][0]["MediaStreams"];
  const struct {
    const char* codec;
    const char* type;
    bool external;
  } want[] = {{"h264", "Video", false},      {"ac3", "Audio", false}, {"aac", "Audio", false},
              {"subrip", "Subtitle", false}, {"", "Subtitle", true},  {"", "Subtitle", true}};
  ASSERT_EQ(streams.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(streams[i]["Index"], i);
    EXPECT_EQ(streams[i]["Codec"], want[i].codec);
    EXPECT_EQ(streams[i]["Type"], want[i].type);
    EXPECT_EQ(streams[i]["IsExternal"], want[i].external);
  }
  EXPECT_EQ(streams[4]["Path"], (lib1_ / "one.zh.srt").string());  // external ones newest first

  struct Case {
    int index;
    int status;
    std::string body;
  } cases[] = {
      {0, 404, ""},    // the video
      {2, 404, ""},    // an audio track
      {3, 200, utf8},  // the embedded subtitle's extracted file, as it is
      {4, 200, utf8},  // GBK converted
      {5, 200, "1\n00:00:05,000 --> 00:00:06,000\nBonjour tout le monde\n"},  // UTF-16 converted
      {6, 404, ""},
  };
  for (const char* prefix : {"/Videos/f1/m1/Subtitles/", "/emby/videos/f1/m1/Subtitles/"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(prefix) + std::to_string(k.index));
      auto r = Get("alice", prefix + std::to_string(k.index) + "/0/Stream.srt");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->body, k.body);
    }
  }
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
      // The subtitle follows the video: stream 1 (until the admin's stream
      // below has the file probed).
      {"GET", "/Videos/f2/m2/Subtitles/1/0/Stream.srt", "", 404, ""},
      {"GET", "/emby/videos/f2/m2/Subtitles/1/0/Stream.srt", "", 404, ""},
      {"GET", "/Videos/f2/stream?MediaSourceId=m2", "", 404, ""},
      {"GET", "/emby/videos/f2/stream.mkv?MediaSourceId=m2", "", 404, ""},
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

// A folder renamed while players use it: every reader answers from the new
// path at once, whatever it cached from the old one (play-preparation row,
// media row, file sizes, item row, folder id, folder listing), and the
// subtitle files, beside the video or extracted under the media's own name,
// keep serving through both APIs.
TEST_F(JellyfinPlaybackTest, EveryCacheFollowsARenamedFolderAtOnce) {
  const fs::path before = lib1_ / "Film", after = lib1_ / "Film (2019)";
  fs::create_directories(before);
  const std::string video = testsupport::PatternBytes(700);
  testsupport::WriteBytes(before / "film.mkv", video);
  testsupport::WriteBytes(before / "film.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nbeside\n");
  const fs::path extracted = root_ / "meta" / "subtitle" / "fm.2.internal.eng.srt";
  fs::create_directories(extracted.parent_path());
  testsupport::WriteBytes(extracted, "1\n00:00:01,000 --> 00:00:02,000\nextracted\n");
  // Fresh caches for the rows below, whatever an earlier test left under the same guids.
  zelkcache::ForgetMedia("fm");
  zelkcache::ForgetItem("mv");
  zelkcache::ForgetPath(root_.string());
  AddItem({.Guid = "mv", .Type = itemtype::Movie, .Title = "Film", .Path = (before / "film.mkv").string()}, "L1");
  AddMedia("fm", "mv", (before / "film.mkv").string());
  Put(storage::MediaStreamMapping(), {{.Guid = "sx",
                                       .MediaGuid = "fm",
                                       .CodecType = "subtitle",
                                       .PixFmt = "srt",
                                       .IsExternal = 1,
                                       .UpdateTime = 200,
                                       .FilePath = (before / "film.en.srt").string()},
                                      {.Guid = "se",
                                       .MediaGuid = "fm",
                                       .CodecType = "subtitle",
                                       .PixFmt = "srt",
                                       .UpdateTime = 100,
                                       .FilePath = extracted.string(),
                                       .Ext1 = 1}});
  const model::MdbInfo library{.Guid = "L1", .Name = "One", .Category = "Others", .DirList = {lib1_.string()}};
  const std::string folderId = file_view::FileViewGuid(library, before.string(), false);
  ASSERT_FALSE(folderId.empty());

  auto app = Client().Post("/v/api/v1/login", json{{"username", "alice"}, {"password", "alice-pw"}}.dump(),
                           "application/json");
  ASSERT_TRUE(app && app->status == 200);
  const std::string appToken = json::parse(app->body)["data"].value("token", "");
  auto http = [&](const std::string& path, bool jellyfin) {
    httplib::Headers h{{"Range", "bytes=0-"}};
    auto r =
        jellyfin ? Get("alice", path, h) : Client().Get(path, {{"Authorization", appToken}, {"Range", "bytes=0-"}});
    if (!r) return std::string("no answer");
    return std::to_string(r->status) + " " + r->body;
  };
  const std::string beside = "1\n00:00:01,000 --> 00:00:02,000\nbeside\n";
  const std::string fromMedia = "1\n00:00:01,000 --> 00:00:02,000\nextracted\n";
  struct Case {
    const char* reader;
    std::function<std::string()> read;
    std::string before, after;
  } cases[] = {
      {"Jellyfin stream (play-preparation row)", [&] { return http("/Videos/fm/stream?MediaSourceId=mv", true); },
       "206 " + video, "206 " + video},
      {"application range route (media row)", [&] { return http("/v/api/v1/media/range/fm", false); }, "206 " + video,
       "206 " + video},
      // Streams are numbered as players see them: the media's video and
      // audio, the extracted (embedded) subtitle, then the file beside the video.
      {"Jellyfin subtitle beside the video", [&] { return http("/Videos/fm/mv/Subtitles/3/0/Stream.srt", true); },
       "206 " + beside, "206 " + beside},
      {"application subtitle beside the video", [&] { return http("/v/api/v1/subtitle/dl/sx", false); },
       "200 " + beside, "200 " + beside},
      {"Jellyfin extracted subtitle", [&] { return http("/Videos/fm/mv/Subtitles/2/0/Stream.srt", true); },
       "206 " + fromMedia, "206 " + fromMedia},
      {"application extracted subtitle", [&] { return http("/v/api/v1/subtitle/dl/se", false); }, "200 " + fromMedia,
       "200 " + fromMedia},
      {"item row",
       [&] {
         auto row = item::Item::GetByGuid("mv");
         return row ? row->Path + " " + row->Dir : "none";
       },
       (before / "film.mkv").string() + " " + before.string(), (after / "film.mkv").string() + " " + after.string()},
      {"folder id of the old path", [&] { return file_view::FileViewGuid(library, before.string(), false); }, folderId,
       "a new id"},
      {"folder id of the new path", [&] { return file_view::FileViewGuid(library, after.string(), false); }, "not read",
       folderId},
      {"listing of the old folder",
       [&] { return fmt::format("{}", fmt::join(zelkcache::ReadDirGetFileNames(before.string()), ",")); },
       "film.en.srt,film.mkv", ""},
  };
  auto check = [&](bool renamed) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.reader) + (renamed ? " after the rename" : " before the rename"));
      const std::string& want = renamed ? k.after : k.before;
      if (want == "not read") continue;  // the folder is not there yet
      const std::string got = k.read();
      if (want == "a new id") {
        EXPECT_TRUE(got.starts_with("fv_") && got != folderId) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    }
  };
  check(false);  // every reader has cached what it read
  fs::rename(before, after);
  removal::changeDir(before.string(), after.string());
  check(true);
}

}  // namespace
}  // namespace zelk::jellyfin
