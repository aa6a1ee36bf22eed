// The Jellyfin API as a player meets it: over HTTP against the engine, with
// the application API's fallback behind it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "internal/config/config.h"
#include "internal/handler/last_access.h"
#include "internal/handler/token.h"
#include "internal/jellyfin/route.h"
#include "internal/jellyfin/svc/caches.h"
#include "internal/manager/manager.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/util/network.h"
#include "internal/web/api_test_server.h"
#include "support/tempdir.h"

namespace zelk::jellyfin {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

// 10:07:30.5 UTC: views carry the 10:05 tag.
const clock::TimePoint kLoginNow = sys_days{year{2026} / December / 14} + hours{10} + minutes{7} + milliseconds{30500};
constexpr char kLoginNowText[] = "2026-12-14T10:07:30.5000000Z";

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string contentType;
  Json json() const { return Json::parse(body, nullptr, false); }
};

class JellyfinFrontTest : public ::testing::Test {
 protected:
  // The process cache, the test's own, bound before anything it seeds.
  zelkcache::BoundProcessCache processCache_;

  void SetUp() override {
    clock_.Set(kLoginNow);
    clockBinding_.emplace(clock::BindClock(clock_));
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    cfg.ListLimit = 500;
    for (const char* key : {manager::kInitializedKey, "cache_server_id", "cache_server_name"}) zelkcache::Delete(key);

    // The whole server's routes: the application API's fallback stands behind these.
    server_ = std::make_unique<testing::ApiServer>(
        dir_.Path(), [](httpserver::Router& r, handler::HandlerState& s) { RegisterRoutes(r, s); }, "127.0.0.1",
        HandlerOptions(), cfg, ActivityOptions());
    ASSERT_TRUE(server_->Ready());
    adminGuid_ = AddUser("admin", "admin-pw", 1, 2);
    aliceGuid_ = AddUser("alice", "alice-pw", 0, 1);
    bobGuid_ = AddUser("bob", "bob-pw", 0, 1);
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "server-1", .Name = "nas"}).has_value());
    AddLibrary(movies_, "Movies");
    AddLibrary(shows_, "Shows");
    ASSERT_TRUE(storage::CreateItemUser({.UserGuid = aliceGuid_, .ItemGuid = shows_}).has_value());
  }

  void TearDown() override {
    // Its last notes are written while the catalogue is still open.
    lastAccess_.reset();
    server_.reset();
    clockBinding_.reset();
  }

  // What the server is built with; tests of bounds make them small.
  virtual handler::HandlerOptions HandlerOptions() const { return {}; }
  virtual activity::Options ActivityOptions() const { return {}; }

  std::string AddUser(const std::string& name, const std::string& password, std::int64_t isAdmin,
                      std::int64_t permission) {
    return testing::AddApiUser(name, password, isAdmin, permission);
  }

  void Exec(db::Sql sql, const db::Args& args = {}) {
    auto lease = storage::LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec(sql, args).has_value()) << sql.Text();
  }

  void AddLibrary(const std::string& guid, const std::string& title) {
    Exec("INSERT INTO item (guid, type, title, path, sort_num) VALUES (?, 'MediaDB', ?, ?, ?)",
         {db::Value(guid), db::Value(title), db::Value("/vol1/" + title), db::Value(guid == movies_ ? 1 : 2)});
  }

  HttpAnswer Call(const std::string& method, const std::string& path, const httplib::Headers& headers = {},
                  const std::string& body = {}) {
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(30);
    httplib::Result r = method == "GET"      ? client.Get(path, headers)
                        : method == "DELETE" ? client.Delete(path, headers, body, "application/json")
                                             : client.Post(path, headers, body, "application/json");
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }

  // A player's header as current clients send it; "X-Emby-Authorization"
  // or, as stock clients do, the standard header with its scheme.
  static httplib::Headers Player(const std::string& token = {}, const std::string& deviceId = "dev-1",
                                 const std::string& header = "X-Emby-Authorization") {
    std::string fields =
        fmt::format(R"(Client="Jellyfin Web", Device="Firefox", DeviceId="{}", Version="10.10.3")", deviceId);
    if (!token.empty()) fields += fmt::format(R"(, Token="{}")", token);
    return {{header, "MediaBrowser " + fields}};
  }

  HttpAnswer Login(const std::string& name, const std::string& password, const httplib::Headers& headers = Player()) {
    return Call("POST", "/Users/AuthenticateByName", headers, Json{{"Username", name}, {"Pw", password}}.dump());
  }

  std::string TokenOf(const std::string& name, const std::string& password) {
    HttpAnswer a = Login(name, password);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json().value("AccessToken", "");
  }

  testsupport::TempDir dir_;
  clock::FakeClock clock_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  std::optional<handler::LastAccessWriter> lastAccess_{std::in_place};
  std::string adminGuid_, aliceGuid_, bobGuid_;
  const std::string movies_ = "aaaa0000000000000000000000000001";
  const std::string shows_ = "aaaa0000000000000000000000000002";
  // The Jellyfin caches of this test, bound while it runs.
  svc::Caches caches_;
  svc::CachesBinding cachesBound_{caches_};
  std::unique_ptr<testing::ApiServer> server_;
};

// The configuration and policy of the login answer; the current-user
// answer differs from them in two values each.
const char* const kConfigurationText =
    R"({"PlayDefaultAudioTrack":true,"SubtitleLanguagePreference":"",)"
    R"("DisplayMissingEpisodes":false,"GroupedFolders":[],"SubtitleMode":"Default","DisplayCollectionsView":false,)"
    R"("EnableLocalPassword":false,"OrderedViews":[],"LatestItemsExcludes":[],"MyMediaExcludes":[],)"
    R"("HidePlayedInLatest":true,"RememberAudioSelections":true,"RememberSubtitleSelections":true,)"
    R"("EnableNextEpisodeAutoPlay":true,"CastReceiverId":"A0F8D0B6"})";
const char* const kPolicyText =
    R"({"IsAdministrator":false,"IsHidden":true,"EnableCollectionManagement":false,)"
    R"("EnableSubtitleManagement":false,"EnableLyricManagement":false,"IsDisabled":false,"BlockedTags":[],)"
    R"("AllowedTags":[],"EnableUserPreferenceAccess":true,"AccessSchedules":[],"BlockUnratedItems":[],)"
    R"("EnableRemoteControlOfOtherUsers":true,"EnableSharedDeviceControl":true,"EnableRemoteAccess":true,)"
    R"("EnableLiveTvManagement":true,"EnableLiveTvAccess":true,"EnableMediaPlayback":true,)"
    R"("EnableAudioPlaybackTranscoding":true,"EnableVideoPlaybackTranscoding":true,"EnablePlaybackRemuxing":true,)"
    R"("ForceRemoteSourceTranscoding":false,"EnableContentDeletion":true,"EnableContentDeletionFromFolders":[],)"
    R"("EnableContentDownloading":true,"EnableSyncTranscoding":true,"EnableMediaConversion":true,)"
    R"("EnabledDevices":[],"EnableAllDevices":true,"EnabledChannels":[],"EnableAllChannels":true,)"
    R"("EnabledFolders":[],"EnableAllFolders":true,"InvalidLoginAttemptCount":0,"LoginAttemptsBeforeLockout":-1,)"
    R"("MaxActiveSessions":0,"EnablePublicSharing":true,"BlockedMediaFolders":[],"BlockedChannels":[],)"
    R"("RemoteClientBitrateLimit":0,)"
    R"("AuthenticationProviderId":"Jellyfin.Server.Implementations.Users.DefaultAuthenticationProvider",)"
    R"("PasswordResetProviderId":"Jellyfin.Server.Implementations.Users.DefaultPasswordResetProvider",)"
    R"("SyncPlayAccess":"CreateAndJoinGroups"})";

TEST_F(JellyfinFrontTest, LoginAnswerIsExact) {
  HttpAnswer a = Login("ALICE", "alice-pw");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType.substr(0, 16), "application/json");
  Json got = a.json();
  const std::string token = got.value("AccessToken", "");
  EXPECT_EQ(token.size(), 32u);
  got["AccessToken"] = "TOKEN";
  const std::string want = fmt::format(
      R"({{"User":{{"Name":"alice","ServerId":"server-1","Id":"{0}","HasPassword":true,"HasConfiguredPassword":true,)"
      R"("HasConfiguredEasyPassword":false,"EnableAutoLogin":false,"LastLoginDate":"{1}","LastActivityDate":"{1}",)"
      R"("Configuration":{2},"Policy":{3}}},)"
      R"("SessionInfo":{{"PlayState":{{"CanSeek":false,"IsPaused":false,"IsMuted":false,"RepeatMode":"RepeatNone",)"
      R"("PlaybackOrder":"Default"}},"AdditionalUsers":[],"Capabilities":{{"PlayableMediaTypes":[],)"
      R"("SupportedCommands":[],"SupportsMediaControl":false,"SupportsPersistentIdentifier":true,)"
      R"("SupportsContentUploading":false,"SupportsSync":false}},"RemoteEndPoint":"","PlayableMediaTypes":[],)"
      R"("Id":"d5cf7dc6ec14a2e1e51f7d5fda1ef2d7","UserId":"{0}","UserName":"alice","Client":"Jellyfin Web",)"
      R"("LastActivityDate":"{1}","LastPlaybackCheckIn":"0001-01-01T00:00:00.0000000Z","DeviceName":"Firefox",)"
      R"("DeviceId":"dev-1","ApplicationVersion":"10.10.3","IsActive":true,"SupportsMediaControl":false,)"
      R"("SupportsRemoteControl":false,"NowPlayingQueue":[],"NowPlayingQueueFullItems":[],)"
      R"("HasCustomDeviceName":false,"ServerId":"server-1","SupportedCommands":[]}},)"
      R"("AccessToken":"TOKEN","ServerId":"server-1"}})",
      aliceGuid_, kLoginNowText, kConfigurationText, kPolicyText);
  EXPECT_EQ(got.dump(), Json::parse(want).dump());
}

TEST_F(JellyfinFrontTest, LoginRefusalsAndTokensPerDevice) {
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string answer;
  } cases[] = {
      {"wrong password", R"({"Username":"alice","Pw":"admin-pw"})", Player(), 401, ""},
      {"unknown user", R"({"Username":"nobody","Pw":"alice-pw"})", Player(), 401, ""},
      {"no Pw", R"({"Username":"alice"})", Player(), 400, ""},
      {"empty Pw", R"({"Username":"alice","Pw":""})", Player(), 400, ""},
      {"empty name", R"({"Username":"","Pw":"alice-pw"})", Player(), 400, ""},
      {"name not a text", R"({"Username":7,"Pw":"alice-pw"})", Player(), 400, ""},
      {"not JSON", "Username=alice", Player(), 400, ""},
      {"lower-case keys", R"({"username":"alice","pw":"alice-pw"})", Player(), 400, ""},
      {"no header",
       R"({"Username":"alice","Pw":"alice-pw"})",
       {},
       400,
       R"({"error":"X-Emby-Authorization is missing"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Call("POST", "/Users/AuthenticateByName", c.headers, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_TRUE(activity::GetUserTokenByGuid(aliceGuid_).empty());

  const std::string first = TokenOf("alice", "alice-pw");
  EXPECT_EQ(TokenOf("Alice", "alice-pw"), first);
  HttpAnswer other = Login("alice", "alice-pw", Player("", "dev-2", "Authorization"));
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string second = other.json().value("AccessToken", "");
  EXPECT_NE(second, first);
  EXPECT_EQ(other.json()["SessionInfo"]["DeviceId"], "dev-2");
  for (const auto& token : {first, second}) EXPECT_EQ(Call("GET", "/Users/Me", Player(token)).status, 200);
  // Under "/emby" the same login.
  HttpAnswer emby = Call("POST", "/emby/Users/AuthenticateByName", Player(), R"({"Username":"alice","Pw":"alice-pw"})");
  EXPECT_EQ(emby.json().value("AccessToken", ""), first);
}

TEST_F(JellyfinFrontTest, LoginThatCannotAnswerLeavesNoToken) {
  Exec("DELETE FROM media_server");
  zelkcache::Delete("cache_server_id");
  HttpAnswer a = Login("alice", "alice-pw");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(activity::GetUserTokenByGuid(aliceGuid_).empty());
}

TEST_F(JellyfinFrontTest, ChecksInFrontOfTheRoutes) {
  const std::string token = TokenOf("alice", "alice-pw");
  const std::string gone = TokenOf("bob", "bob-pw");
  ASSERT_TRUE(activity::DelUserToken(gone).has_value());
  handler::DropTokenUser(gone);
  const std::string missing = R"({"error":"X-Emby-Authorization is missing"})";
  auto with = [](httplib::Headers h, std::string name, std::string value) {
    h.emplace(std::move(name), std::move(value));
    return h;
  };
  struct Case {
    const char* name;
    const char* path;
    httplib::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"no header behind the login check alone", "/Persons", {}, 400, missing},
      {"another scheme", "/Plugins", {{"Authorization", "Bearer " + token}}, 400, missing},
      {"no token", "/Plugins", Player(), 401, R"({"error":"Token is missing"})"},
      {"no token behind both checks", "/Users/Me", Player(), 401, R"({"error":"Token is missing"})"},
      {"unknown token", "/Plugins", Player("0123456789abcdef0123456789abcdef"), 401, R"({"error":"Invalid token"})"},
      {"logged-out token", "/Plugins", Player(gone), 401, R"({"error":"Invalid token"})"},
      {"token in the field", "/Plugins", Player(token), 200, "[]"},
      {"token in the standard header", "/Plugins", Player(token, "dev-1", "Authorization"), 200, "[]"},
      {"token in X-Emby-Token", "/Packages", with(Player(), "X-Emby-Token", token), 200, "[]"},
      {"media segments", "/MediaSegments/m1", Player(token), 200,
       R"({"Items":[],"TotalRecordCount":0,"StartIndex":0})"},
      {"public information needs nothing", "/System/Info/Public", {}, 200, ""},
      {"its /emby form needs the header", "/emby/System/Info", {}, 400, missing},
      {"but no token", "/emby/System/Info", Player(), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Call("GET", c.path, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType.substr(0, 16), "application/json");
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  const std::string settings =
      R"({"Id":"3ce5b65d-e116-d731-65d1-efc4a30ec35c","SortBy":"DateCreated","RememberIndexing":false,)"
      R"("PrimaryImageHeight":250,"PrimaryImageWidth":250,"CustomPrefs":{"chromecastVersion":"stable",)"
      R"("skipForwardLength":"30000","skipBackLength":"10000","enableNextVideoInfoOverlay":"False","tvhome":null,)"
      R"("dashboardTheme":null},"ScrollDirection":"Horizontal","ShowBackdrop":true,"RememberSorting":true,)"
      R"("SortOrder":"Descending","ShowSidebar":false,"Client":"emby"})";
  for (const char* path :
       {"/DisplayPreferences/usersettings?client=emby&userId=x", "/emby/DisplayPreferences/usersettings"}) {
    EXPECT_EQ(Call("GET", path, Player(token)).body, settings) << path;
  }
}

// Where a player may put its token, and which one counts when it sends
// more than one: the header's field, then a token header, then the query.
TEST_F(JellyfinFrontTest, TokenSources) {
  const std::string token = TokenOf("alice", "alice-pw");
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  const std::string missing = R"({"error":"X-Emby-Authorization is missing"})";
  const std::string invalid = R"({"error":"Invalid token"})";
  auto with = [](httplib::Headers h, std::string name, std::string value) {
    h.emplace(std::move(name), std::move(value));
    return h;
  };
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"the header's field", "/Plugins", Player(token), 200, "[]"},
      {"X-Emby-Token alone", "/Plugins", {{"X-Emby-Token", token}}, 200, "[]"},
      {"X-MediaBrowser-Token alone", "/Plugins", {{"X-MediaBrowser-Token", token}}, 200, "[]"},
      {"api_key", "/Plugins?api_key=" + token, {}, 200, "[]"},
      {"ApiKey", "/Plugins?ApiKey=" + token, {}, 200, "[]"},
      {"the key in any case", "/Plugins?API_KEY=" + token, {}, 200, "[]"},
      {"the query beside a header without a token", "/Plugins?api_key=" + token, Player(), 200, "[]"},
      {"none", "/Plugins", {}, 400, missing},
      {"a header without a token", "/Plugins", Player(), 401, R"({"error":"Token is missing"})"},
      {"an empty key", "/Plugins?api_key=", {}, 400, missing},
      {"a wrong one", "/Plugins?api_key=" + wrong, {}, 401, invalid},
      {"both, the header's right", "/Plugins?api_key=" + wrong, Player(token), 200, "[]"},
      {"both, the header's wrong", "/Plugins?api_key=" + token, Player(wrong), 401, invalid},
      {"a token header before the query", "/Plugins?api_key=" + token, {{"X-Emby-Token", wrong}}, 401, invalid},
      {"the header's field before a token header", "/Plugins", with(Player(token), "X-Emby-Token", wrong), 200, "[]"},
      {"behind both checks", "/Users/Me?api_key=" + token, {}, 200, ""},
      {"under /emby", "/emby/Users/x?ApiKey=" + token, {}, 200, ""},
      {"under /emby, wrong", "/emby/Users/x?ApiKey=" + wrong, {}, 401, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Call("GET", c.path, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  // The user is the token's, however it came.
  EXPECT_EQ(Call("GET", "/Users/Me?api_key=" + token).json()["Name"], "alice");
}

TEST_F(JellyfinFrontTest, OnlyLoginsKeepATokenAlive) {
  const std::string token = TokenOf("alice", "alice-pw");
  clock_.Advance(seconds(2592000 - 10));
  ASSERT_EQ(Call("GET", "/UserViews", Player(token)).status, 200);
  ASSERT_EQ(Call("GET", "/Users/Me", Player(token)).status, 200);
  // Time for a queued activity entry to reach the store, had the check written one.
  std::this_thread::sleep_for(milliseconds(300));
  clock_.Advance(seconds(20));
  HttpAnswer a = Call("GET", "/UserViews", Player(token));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"error":"Invalid token"})");
  // A new login on the same device brings the same token back.
  EXPECT_EQ(TokenOf("alice", "alice-pw"), token);
  EXPECT_EQ(Call("GET", "/UserViews", Player(token)).status, 200);
}

TEST_F(JellyfinFrontTest, EveryRouteReachesItsHandler) {
  const std::string token = TokenOf("alice", "alice-pw");
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // "" for the front end's fallback
    int status;
  } cases[] = {
      {"POST", "/Users/AuthenticateByName", "/Users/AuthenticateByName", 400},  // no body
      {"GET", "/Users/u1", "/Users/:userId", 200},
      {"GET", "/Users/u1/Views", "/Users/:userId/Views", 200},
      {"GET", "/Users/u1/GroupingOptions", "/Users/:userId/GroupingOptions", 200},
      {"POST", "/Users/u1/PlayedItems/m1", "/Users/:userId/PlayedItems/:mediaGuid", 404},
      {"DELETE", "/Users/u1/PlayedItems/m1", "/Users/:userId/PlayedItems/:mediaGuid", 404},
      {"GET", "/Users/u1/Items", "/Users/:userId/Items", 200},
      {"GET", "/Users/u1/Items/m1", "/Users/:userId/Items/:mediaGuid", 404},
      {"GET", "/Users/u1/Items/Latest", "/Users/:userId/Items/Latest", 200},
      {"GET", "/Users/u1/Items/Resume", "/Users/:userId/Items/Resume", 200},
      {"GET", "/UserViews", "/UserViews", 200},
      {"GET", "/UserViews/GroupingOptions", "/UserViews/GroupingOptions", 200},
      {"GET", "/UserItems/Resume", "/UserItems/Resume", 200},
      {"GET", "/MediaSegments/m1", "/MediaSegments/:mediaGuid", 200},
      {"GET", "/DisplayPreferences/usersettings", "/DisplayPreferences/usersettings", 200},
      {"GET", "/Items", "/Items", 200},
      {"GET", "/Items/i1", "/Items/:itemId", 404},
      {"GET", "/Items/i1/Images/Primary", "/Items/:itemId/Images/:type", 404},
      {"GET", "/Items/i1/PlaybackInfo", "/Items/:itemId/PlaybackInfo", 404},
      {"POST", "/Items/i1/PlaybackInfo", "/Items/:itemId/PlaybackInfo", 404},
      {"GET", "/Items/Latest", "/Items/Latest", 200},
      {"GET", "/Library/VirtualFolders", "/Library/VirtualFolders", 200},
      {"GET", "/Shows/NextUp", "/Shows/NextUp", 200},
      {"GET", "/Shows/s1/Seasons", "/Shows/:seriesId/Seasons", 404},
      {"GET", "/Shows/s1/Episodes", "/Shows/:seriesId/Episodes", 404},
      {"GET", "/System/Info/Public", "/System/Info/Public", 200},
      {"GET", "/Videos/m1/stream", "/Videos/:mediaGuid/stream", 404},
      {"GET", "/Videos/m1/stream.mkv", "/Videos/:mediaGuid/stream.:format", 404},
      {"GET", "/Videos/m1/i1/Subtitles/2/0/Stream.srt",
       "/Videos/:mediaGuid/:itemGuid/Subtitles/:index/:startPositionTicks/:format", 404},
      {"POST", "/Sessions/Playing", "/Sessions/Playing", 400},
      {"POST", "/Sessions/Playing/Progress", "/Sessions/Playing/Progress", 400},
      {"POST", "/Sessions/Playing/Stopped", "/Sessions/Playing/Stopped", 400},
      {"GET", "/Plugins", "/Plugins", 200},
      {"GET", "/Packages", "/Packages", 200},
      {"GET", "/Persons", "/Persons", 200},

      {"GET", "/emby/Persons", "/emby/Persons", 200},
      {"POST", "/emby/Users/AuthenticateByName", "/emby/Users/AuthenticateByName", 400},
      {"GET", "/emby/Users/u1", "/emby/Users/:userId", 200},
      {"GET", "/emby/Users/u1/Views", "/emby/Users/:userId/Views", 200},
      {"GET", "/emby/Users/u1/GroupingOptions", "/emby/Users/:userId/GroupingOptions", 200},
      {"POST", "/emby/Users/u1/PlayedItems/m1", "/emby/Users/:userId/PlayedItems/:mediaGuid", 404},
      {"DELETE", "/emby/Users/u1/PlayedItems/m1", "/emby/Users/:userId/PlayedItems/:mediaGuid", 404},
      {"GET", "/emby/Users/u1/Items", "/emby/Users/:userId/Items", 200},
      {"GET", "/emby/Users/u1/Items/m1", "/emby/Users/:userId/Items/:mediaGuid", 404},
      {"GET", "/emby/Users/u1/Items/Latest", "/emby/Users/:userId/Items/Latest", 200},
      {"GET", "/emby/Users/u1/Items/Resume", "/emby/Users/:userId/Items/Resume", 200},
      {"GET", "/emby/DisplayPreferences/usersettings", "/emby/DisplayPreferences/usersettings", 200},
      {"GET", "/emby/Items/i1/Images/Primary", "/emby/Items/:itemId/Images/:type", 404},
      {"GET", "/emby/Items/i1/PlaybackInfo", "/emby/Items/:itemId/PlaybackInfo", 404},
      {"POST", "/emby/Items/i1/PlaybackInfo", "/emby/Items/:itemId/PlaybackInfo", 404},
      {"GET", "/emby/Library/VirtualFolders", "/emby/Library/VirtualFolders", 200},
      {"GET", "/emby/Shows/NextUp", "/emby/Shows/NextUp", 200},
      {"GET", "/emby/Shows/s1/Seasons", "/emby/Shows/:seriesId/Seasons", 404},
      {"GET", "/emby/Shows/s1/Episodes", "/emby/Shows/:seriesId/Episodes", 404},
      {"GET", "/emby/videos/m1/i1/Subtitles/2/0/Stream.srt",
       "/emby/videos/:mediaGuid/:itemGuid/Subtitles/:index/:startPositionTicks/:format", 404},
      {"GET", "/emby/videos/m1/stream.mkv", "/emby/videos/:mediaGuid/stream.:format", 404},
      {"POST", "/emby/Sessions/Playing", "/emby/Sessions/Playing", 400},
      {"POST", "/emby/Sessions/Playing/Progress", "/emby/Sessions/Playing/Progress", 400},
      {"POST", "/emby/Sessions/Playing/Stopped", "/emby/Sessions/Playing/Stopped", 400},
      {"GET", "/emby/System/Info", "/emby/System/Info", 200},

      // Near misses: paths are case-sensitive and each set has its own spellings.
      {"GET", "/users/u1", "", 404},
      {"GET", "/emby/Videos/m1/stream.mkv", "", 404},
      {"GET", "/emby/videos/m1/stream", "", 404},
      {"GET", "/System/Info", "", 404},
      {"GET", "/emby/UserViews", "", 404},
  };
  int registered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = server_->Router().Find(c.method, c.path);
    EXPECT_EQ(m ? m->pattern : "", c.pattern);
    if (*c.pattern) ++registered;
    HttpAnswer a = Call(c.method, c.path, Player(token));
    EXPECT_EQ(a.status, c.status);
    if (!*c.pattern) continue;
    // Answers with a body are JSON (never the front end's page); failures
    // of the byte routes are their status alone.
    if (c.status != 400 && !a.body.empty()) {
      EXPECT_EQ(a.contentType.substr(0, 16), "application/json");
    }
  }
  EXPECT_EQ(registered, 60);
  EXPECT_EQ(server_->Router().Find("GET", "/emby/videos/m1/stream.mkv")->params.at("format"), "mkv");
}

TEST_F(JellyfinFrontTest, CurrentUserIsTheCallerWhateverThePathSays) {
  const std::string token = TokenOf("alice", "alice-pw");
  for (const std::string& path : {"/Users/" + adminGuid_, std::string("/emby/Users/Me")}) {
    SCOPED_TRACE(path);
    HttpAnswer a = Call("GET", path, Player(token));
    ASSERT_EQ(a.status, 200) << a.body;
    Json configuration = Json::parse(kConfigurationText);
    configuration["CastReceiverId"] = "";
    Json policy = Json::parse(kPolicyText);
    policy["IsAdministrator"] = true;  // for every user in this answer
    policy["AllowedTags"] = nullptr;
    const Json want{{"Name", "alice"},
                    {"ServerId", "server-1"},
                    {"Id", aliceGuid_},
                    {"PrimaryImageTag", ""},
                    {"HasPassword", true},
                    {"HasConfiguredPassword", true},
                    {"HasConfiguredEasyPassword", false},
                    {"EnableAutoLogin", false},
                    {"LastLoginDate", kLoginNowText},
                    {"LastActivityDate", kLoginNowText},
                    {"Configuration", configuration},
                    {"Policy", policy}};
    EXPECT_EQ(a.body, want.dump());
  }
  // The login answer tells the administrator apart.
  EXPECT_EQ(Login("admin", "admin-pw").json()["User"]["Policy"]["IsAdministrator"], true);
}

TEST_F(JellyfinFrontTest, ViewsAreTheLibrariesTheUserMaySee) {
  const auto view = [](const std::string& guid, const std::string& title) {
    return fmt::format(
        R"({{"Name":"{1}","ServerId":"server-1","Id":"{0}","Etag":"2026-12-14T10:05:00.0000000Z",)"
        R"("DateCreated":"{2}","SortName":"{1}","EnableMediaSourceDisplay":true,"PlayAccess":"Full",)"
        R"("IsFolder":true,"Type":"CollectionFolder","UserData":{{"PlaybackPositionTicks":0,"PlayCount":0,)"
        R"("IsFavorite":false,"Played":false,"Key":"{0}","ItemId":""}},"DisplayPreferencesId":"{0}",)"
        R"("PrimaryImageAspectRatio":1.7777778,"ImageTags":{{"Primary":"{0}-2026-12-14T10:05:00.0000000Z"}},)"
        R"("ImageBlurHashes":{{"Primary":{{"":""}}}},"LocationType":"FileSystem"}})",
        guid, title, kLoginNowText);
  };
  struct Case {
    const char* user;
    const char* password;
    std::string views;
    std::string grouping;
  } cases[] = {
      {"alice", "alice-pw", R"({"Items":[)" + view(shows_, "Shows") + R"(],"TotalRecordCount":1,"StartIndex":0})",
       R"([{"Name":"Shows","Id":")" + shows_ + R"("}])"},
      {"admin", "admin-pw",
       R"({"Items":[)" + view(movies_, "Movies") + "," + view(shows_, "Shows") +
           R"(],"TotalRecordCount":2,"StartIndex":0})",
       R"([{"Name":"Movies","Id":")" + movies_ + R"("},{"Name":"Shows","Id":")" + shows_ + R"("}])"},
      {"bob", "bob-pw", R"({"Items":null,"TotalRecordCount":0,"StartIndex":0})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string token = TokenOf(c.user, c.password);
    EXPECT_EQ(Call("GET", "/UserViews?IncludeExternalContent=false", Player(token)).body, c.views);
    EXPECT_EQ(Call("GET", "/Users/x/Views", Player(token)).body, c.views);
    EXPECT_EQ(Call("GET", "/UserViews/GroupingOptions", Player(token)).body, c.grouping);
    EXPECT_EQ(Call("GET", "/emby/Users/x/GroupingOptions", Player(token)).body, c.grouping);
  }

  // Before the system is set up (no server row) these answers fail.
  const std::string token = TokenOf("alice", "alice-pw");
  Exec("DELETE FROM media_server");
  for (const char* key : {manager::kInitializedKey, "cache_server_id", "cache_server_name"}) zelkcache::Delete(key);
  for (const char* path : {"/UserViews", "/UserViews/GroupingOptions", "/Users/Me"}) {
    HttpAnswer a = Call("GET", path, Player(token));
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body, "") << path;
  }
  // Public information still answers, without the server's name and id.
  Json info = Call("GET", "/System/Info/Public").json();
  EXPECT_EQ(info["ServerName"], "");
  EXPECT_EQ(info["Id"], "");
}

// A library whose titles all tie in a sort (one premiere date, one rating,
// names differing only in letter case) lists them in guid order, a title's
// files in theirs: a page read afresh and the same page sliced from the
// library's kept order (read by another plan) are equal, and paging the
// whole list, each page one way or the other, shows every file once.
TEST_F(JellyfinFrontTest, TiedTitlesOfALibraryComeInOneOrderFreshOrKept) {
  Exec("INSERT INTO mediadb_config (item_guid, category, view_type) VALUES (?, 'Movie', 1)", {db::Value(movies_)});
  // Inserted against guid order; every fifth title has a second file whose
  // guid sorts before its first.
  std::vector<std::string> rows;  // media guids by title guid, then media guid
  constexpr int kTitles = 40;
  for (int n = kTitles - 1; n >= 0; --n) {
    const std::string item = fmt::format("title{:02}", n);
    std::string name = "tied";
    for (std::size_t bit = 0; bit < name.size(); ++bit)
      if ((n >> bit) & 1) name[bit] = static_cast<char>(name[bit] - 'a' + 'A');
    Exec(
        "INSERT INTO item (guid, type, title, sort_title, release_date, vote_average, create_time, update_time) "
        "VALUES (?, 'Movie', ?, ?, '2020-05-01', 7.5, ?, ?)",
        {db::Value(item), db::Value(name), db::Value(name), db::Value(std::int64_t{1000 + n}),
         db::Value(std::int64_t{1000 + n})});
    Exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES (?, ?)", {db::Value(item), db::Value(movies_)});
    Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES (?, ?, ?, 1)",
         {db::Value("z-" + item), db::Value(item), db::Value("/vol1/Movies/" + item + ".mkv")});
    if (n % 5 == 0) {
      Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES (?, ?, ?, 1)",
           {db::Value("a-" + item), db::Value(item), db::Value("/vol1/Movies/" + item + ".2.mkv")});
    }
  }
  for (int n = 0; n < kTitles; ++n) {
    if (n % 5 == 0) rows.push_back(fmt::format("a-title{:02}", n));
    rows.push_back(fmt::format("z-title{:02}", n));
  }
  const std::string token = TokenOf("admin", "admin-pw");
  auto page = [&](const std::string& sort, std::size_t start, std::size_t limit) {
    const HttpAnswer a = Call(
        "GET",
        fmt::format("/Users/{}/Items?parentId={}&{}&startIndex={}&limit={}", adminGuid_, movies_, sort, start, limit),
        Player(token));
    EXPECT_EQ(a.status, 200) << a.body;
    const Json json = a.json();
    EXPECT_EQ(json.value("TotalRecordCount", -1), static_cast<int>(rows.size())) << sort << " from " << start;
    std::vector<std::string> ids;
    for (const auto& item : json.value("Items", Json::array())) ids.push_back(item.value("Id", ""));
    return ids;
  };
  // Read afresh: no order kept (the read of one starts after the page).
  auto fresh = [&](const std::string& sort, std::size_t start, std::size_t limit) {
    caches_.Orders().Clear();
    return page(sort, start, limit);
  };
  auto kept = [&](const std::string& sort, std::size_t start, std::size_t limit) {
    caches_.Orders().WaitIdle();
    EXPECT_EQ(caches_.Orders().KeptKeys(), rows.size()) << sort << ": the order is kept";
    return page(sort, start, limit);
  };
  constexpr std::size_t kPage = 7;
  for (const char* sort : {"sortBy=PremiereDate&sortOrder=Ascending", "sortBy=PremiereDate&sortOrder=Descending",
                           "sortBy=CommunityRating&sortOrder=Descending", "sortBy=SortName&sortOrder=Ascending",
                           "sortBy=SortName&sortOrder=Descending"}) {
    SCOPED_TRACE(sort);
    const std::vector<std::string> want(rows.begin() + 2 * kPage, rows.begin() + 3 * kPage);
    EXPECT_EQ(fresh(sort, 2 * kPage, kPage), want);
    EXPECT_EQ(kept(sort, 2 * kPage, kPage), want);
    std::vector<std::string> listed;
    for (std::size_t start = 0; start < rows.size(); start += kPage) {
      const auto ids = (start / kPage) % 2 == 0 ? fresh(sort, start, kPage) : kept(sort, start, kPage);
      listed.insert(listed.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(listed, rows);
  }
}

TEST_F(JellyfinFrontTest, PublicInformationWithoutAnyHeader) {
  HttpAnswer a = Call("GET", "/System/Info/Public");
  ASSERT_EQ(a.status, 200);
  const Json want{{"LocalAddress", util::GetLocalPrivateIp()},
                  {"ServerName", "nas"},
                  {"Version", "10.10.0"},
                  {"ProductName", "Jellyfin Server"},
                  {"OperatingSystem", "Linux"},
                  {"Id", "server-1"},
                  {"StartupWizardCompleted", true}};
  EXPECT_EQ(a.body, want.dump());
  EXPECT_EQ(Call("GET", "/emby/System/Info", Player()).body, want.dump());
}

// The server with small bounds: the login throttle's table of keys and the
// tokens a user keeps.
class JellyfinFrontBoundsTest : public JellyfinFrontTest {
 protected:
  static constexpr std::size_t kMaxKeys = 8;
  handler::HandlerOptions HandlerOptions() const override {
    handler::HandlerOptions o;
    o.loginLimits.maxKeys = kMaxKeys;
    return o;
  }
  activity::Options ActivityOptions() const override {
    activity::Options o;
    o.MaxTokensPerUser = 10;
    return o;
  }

  // A login by password through `route` (an application route, or
  // "jellyfin" at the root or "emby" under "/emby") from the client address:
  // "in", or "refused" with the answer of a wrong password. Throws nothing:
  // client threads call it.
  std::string LoginBy(const std::string& route, const std::string& name, const std::string& password,
                      const std::string& address) {
    const bool player = route == "jellyfin" || route == "emby";
    httplib::Headers headers = player ? Player() : httplib::Headers{};
    // The server is reached from the loopback, as through the platform's proxy.
    headers.emplace("X-Forwarded-For", address);
    if (player) {
      HttpAnswer a = Call("POST", route == "emby" ? "/emby/Users/AuthenticateByName" : "/Users/AuthenticateByName",
                          headers, Json{{"Username", name}, {"Pw", password}}.dump());
      return a.status == 200 ? "in" : a.status == 401 && a.body.empty() ? "refused" : "answer " + a.body;
    }
    HttpAnswer a = Call("POST", route, headers, Json{{"username", name}, {"password", password}}.dump());
    const Json json = a.json();
    const std::int64_t code = json.is_object() ? json.value("code", std::int64_t{1}) : 1;
    return code == 0 ? "in" : code == -15 ? "refused" : "answer " + a.body;
  }

  // The application API's requests go unsigned here.
  middleware::BoundSignSettings unsigned_{
      middleware::SignSettings{.enabled = false, .frontendKey = {}, .frontendSalt = {}}};
};

// Failed logins with made-up names, each from an address of its own, fill
// the throttle's table on each of the four logins by password; what it
// learnt of a real user stays: the address the user logs in from still gets
// in past guesses from elsewhere, and the name's next pause is the longer one.
TEST_F(JellyfinFrontBoundsTest, AFloodOfMadeUpNamesOnThePasswordLoginsForgetsNoUser) {
  const std::string routes[] = {"/v/api/v1/login", "/v/api/v1/user/loginByPassword", "jellyfin", "emby"};
  for (int i = 0; i < 4; ++i) {
    const std::string& route = routes[i];
    SCOPED_TRACE(route);
    const std::string user = fmt::format("carol{}", i), password = user + "-pw";
    AddUser(user, password, 0, 1);
    const auto elsewhere = [&](int n) { return fmt::format("203.0.{}.{}", 100 + i, n); };
    const std::string known = fmt::format("198.51.{}.7", 100 + i);
    EXPECT_EQ(LoginBy(route, user, password, known), "in");
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(LoginBy(route, user, "guess", elsewhere(n)), "refused") << n;
    EXPECT_EQ(LoginBy(route, user, password, elsewhere(50)), "refused") << "the name is held";
    for (int n = 0; n < 2 * static_cast<int>(kMaxKeys); ++n) {
      ASSERT_EQ(LoginBy(route, fmt::format("nobody{}-{}", i, n), "guess", fmt::format("192.0.{}.{}", i, n)), "refused");
    }
    EXPECT_LE(server_->State().Logins().KeyCount(), kMaxKeys);
    EXPECT_EQ(LoginBy(route, user, password, known), "in") << "the known address";
    EXPECT_EQ(LoginBy(route, user, password, elsewhere(51)), "refused");
    clock_.Advance(seconds(30));
    EXPECT_EQ(LoginBy(route, user, "guess", elsewhere(51)), "refused");  // the next pause: 60 s
    clock_.Advance(seconds(30));
    EXPECT_EQ(LoginBy(route, user, password, elsewhere(52)), "refused") << "the pause did not start over at 30 s";
    clock_.Advance(seconds(30));
    EXPECT_EQ(LoginBy(route, user, password, elsewhere(52)), "in");
  }
}

// A Jellyfin token in use outlives the user's logins on new devices past
// the token cap: its requests write no log rows, so their use is noted with
// the token, at most once a minute, and the cap ranks tokens by it. So does
// a token of either API first used within its login's second, as players
// and apps that ask for the user at once use theirs.
TEST_F(JellyfinFrontBoundsTest, ATokenInUseOutlivesTheTokenCaps) {
  const std::string used = TokenOf("alice", "alice-pw");
  HttpAnswer other = Login("alice", "alice-pw", Player("", "dev-idle"));
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string idle = other.json().value("AccessToken", "");
  const auto lastUse = [&] {
    lastAccess_->Flush();
    auto row = activity::GetUserTokenByToken(used);
    return row ? row->UpdateTime : -1;
  };
  const std::int64_t login = lastUse();
  clock_.Advance(seconds(90));
  ASSERT_EQ(Call("GET", "/Users/Me", Player(used)).status, 200);
  EXPECT_EQ(lastUse(), login + 90);
  clock_.Advance(seconds(30));
  ASSERT_EQ(Call("GET", "/UserViews", Player(used)).status, 200);
  EXPECT_EQ(lastUse(), login + 90) << "once a minute";
  clock_.Advance(seconds(31));
  ASSERT_EQ(Call("GET", "/UserViews", Player(used)).status, 200);
  EXPECT_EQ(lastUse(), login + 151);
  // Not in the log: its newest row is still the login's.
  auto logged = activity::GetLastActivityLogByToken(used);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->UpdateTime, login);

  HttpAnswer player = Login("alice", "alice-pw", Player("", "dev-at-once"));
  ASSERT_EQ(player.status, 200) << player.body;
  const std::string playerAtOnce = player.json().value("AccessToken", "");
  ASSERT_EQ(Call("GET", "/Users/Me", Player(playerAtOnce)).status, 200);
  const auto appUser = [&](const std::string& token) {
    return Call("GET", "/v/api/v1/user/info", {{"Authorization", token}}).json().value("code", std::int64_t{1});
  };
  HttpAnswer app = Call("POST", "/v/api/v1/login", {},
                        Json{{"username", "alice"}, {"password", "alice-pw"}, {"device_id", "app-at-once"}}.dump());
  const std::string appAtOnce = app.json()["data"].value("token", "");
  ASSERT_EQ(appUser(appAtOnce), 0) << app.body;
  lastAccess_->Flush();
  for (const auto& token : {playerAtOnce, appAtOnce}) {
    auto row = activity::GetUserTokenByToken(token);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->UpdateTime, row->CreateTime + 1) << "a use in the login's second is noted after it";
  }

  for (int i = 0; i < 12; ++i) {
    clock_.Advance(seconds(1));
    HttpAnswer a =
        Call("POST", "/v/api/v1/login", {},
             Json{{"username", "alice"}, {"password", "alice-pw"}, {"device_id", fmt::format("app-{}", i)}}.dump());
    ASSERT_EQ(a.json().value("code", std::int64_t{1}), 0) << a.body;
  }
  EXPECT_EQ(activity::GetUserTokenByGuid(aliceGuid_).size(), 10u);
  for (const auto& token : {used, playerAtOnce}) EXPECT_EQ(Call("GET", "/Users/Me", Player(token)).status, 200);
  EXPECT_EQ(appUser(appAtOnce), 0);
  EXPECT_FALSE(activity::GetUserTokenByToken(idle)) << "a token never used goes first";
}

// Long enough for any machine; a wait past it is a fault, not a slow run.
constexpr auto kGenerous = seconds(60);

// Orders the password checks of a test: while closed, every check that
// takes a place waits there until the test opens it. A client answered
// while the test waits for attempts to take a place or wait ends the wait:
// an attempt that found no room fails the test at once.
class CheckHold {
 public:
  void Admitted() {
    std::unique_lock lock(mu_);
    ++admitted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void Waiting() {
    std::lock_guard lock(mu_);
    ++waiting_;
    changed_.notify_all();
  }
  void Answered() {
    std::lock_guard lock(mu_);
    ++answered_;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
    admitted_ = waiting_ = answered_ = 0;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // False, with a failure, when fewer took a place or began to wait.
  [[nodiscard]] bool AwaitAdmitted(int n) { return Await(admitted_, n, "took a place"); }
  [[nodiscard]] bool AwaitWaiting(int n) { return Await(waiting_, n, "began to wait"); }

 private:
  bool Await(const int& count, int n, const char* what) {
    std::unique_lock lock(mu_);
    if (changed_.wait_for(lock, kGenerous, [&] { return count >= n || answered_ > 0; }) && count >= n) return true;
    ADD_FAILURE() << "only " << count << " of " << n << " attempts " << what
                  << (answered_ > 0 ? "; a client was answered meanwhile" : "");
    return false;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  bool open_ = true;
  int admitted_ = 0;
  int waiting_ = 0;
  int answered_ = 0;
};

// The client threads of a test, joined, the hold opened first, however the
// test ends.
class Clients {
 public:
  explicit Clients(CheckHold& hold) : hold_(hold) {}
  ~Clients() { Join(); }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;
  void Start(std::function<void()> client) {
    threads_.emplace_back([this, client = std::move(client)] {
      client();
      hold_.Answered();
    });
  }
  void Join() {
    hold_.Open();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  CheckHold& hold_;
  std::vector<std::thread> threads_;
};

// One password check at a time, and room for more attempts to wait than
// the server has request threads (the test server has four).
class JellyfinFrontGateTest : public JellyfinFrontBoundsTest {
 protected:
  static constexpr int kWaiting = 6;
  handler::HandlerOptions HandlerOptions() const override {
    handler::HandlerOptions o = JellyfinFrontBoundsTest::HandlerOptions();
    o.passwordChecks = handler::PasswordGate::Limits{.running = 1, .waiting = kWaiting, .wait = hours(24)};
    o.passwordCheckHooks.admitted = [hold = hold_] { hold->Admitted(); };
    o.passwordCheckHooks.waiting = [hold = hold_] { hold->Waiting(); };
    return o;
  }

  const std::shared_ptr<CheckHold> hold_ = std::make_shared<CheckHold>();
};

// A flood of logins on each login by password, with made-up names or aimed
// at one user's name: one is checked, the next wait without holding a
// request thread, and those past them are refused at once with the answer
// of a wrong password, the right password from a new address too, counting
// as neither failed nor succeeded; meanwhile requests that check no
// password answer at once. The user's own address still gets in: a
// returning user's attempt takes a place kept for returning users, which
// neither a made-up name from that address nor the account's second attempt
// can take, and a second returning user waits in a room of their own.
TEST_F(JellyfinFrontGateTest, PasswordChecksPastTheBoundWaitOrAreRefusedWhileOtherRequestsAnswer) {
  const std::string bobPlayer = TokenOf("bob", "bob-pw");
  HttpAnswer app = Call("POST", "/v/api/v1/login", {}, Json{{"username", "bob"}, {"password", "bob-pw"}}.dump());
  const Json appJson = app.json();
  ASSERT_TRUE(appJson.is_object()) << app.body;
  const std::string bobApp = appJson.value("data", Json::object()).value("token", "");
  const std::string routes[] = {"/v/api/v1/login", "/v/api/v1/user/loginByPassword", "jellyfin", "emby"};
  int round = 0;
  for (const std::string& route : routes) {
    for (const bool atTheUser : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", route, atTheUser ? "at the user's name" : "made-up names"));
      ++round;
      const std::string user = fmt::format("dave{}", round), password = user + "-pw";
      const std::string other = fmt::format("erin{}", round), otherPassword = other + "-pw";
      AddUser(user, password, 0, 1);
      AddUser(other, otherPassword, 0, 1);
      const std::string known = fmt::format("198.51.100.{}", round);
      const std::string otherKnown = fmt::format("198.51.101.{}", round);
      ASSERT_EQ(LoginBy(route, user, password, known), "in");
      ASSERT_EQ(LoginBy(route, other, otherPassword, otherKnown), "in");
      const auto nameOf = [&](int n) { return atTheUser ? user : fmt::format("nobody{}-{}", round, n); };
      const auto from = [&](int n) { return fmt::format("203.0.{}.{}", round, n); };

      hold_->Close();
      Clients clients(*hold_);
      std::vector<std::string> flood(1 + kWaiting);
      clients.Start([&] { flood[0] = LoginBy(route, nameOf(0), "guess", from(0)); });
      ASSERT_TRUE(hold_->AwaitAdmitted(1));
      for (int n = 1; n <= kWaiting; ++n) {
        clients.Start([&, n] { flood[n] = LoginBy(route, nameOf(n), "guess", from(n)); });
      }
      ASSERT_TRUE(hold_->AwaitWaiting(kWaiting));
      for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(LoginBy(route, user, "guess", from(60)), "refused");
        EXPECT_EQ(LoginBy(route, user, password, from(60)), "refused") << "no room for a new address";
        EXPECT_EQ(LoginBy(route, fmt::format("nobody{}-{}", round, 60 + n), "guess", known), "refused")
            << "a made-up name from the user's address has no returning user's place";
      }
      EXPECT_EQ(Call("GET", "/Users/Me", Player(bobPlayer)).status, 200);
      EXPECT_EQ(Call("GET", "/v/api/v1/user/info", {{"Authorization", bobApp}}).json().value("code", 1), 0);

      // The user's own address: a place kept for returning users.
      std::string returning, otherReturning;
      clients.Start([&] { returning = LoginBy(route, user, password, known); });
      ASSERT_TRUE(hold_->AwaitAdmitted(2)) << "the returning user found the gate full";
      EXPECT_EQ(LoginBy(route, user, password, known), "refused") << "one attempt of an account there at a time";
      clients.Start([&] { otherReturning = LoginBy(route, other, otherPassword, otherKnown); });
      ASSERT_TRUE(hold_->AwaitWaiting(kWaiting + 1)) << "the second returning user found no room to wait";
      EXPECT_EQ(LoginBy(route, user, password, known), "refused");
      clients.Join();
      for (const auto& answer : flood) EXPECT_EQ(answer, "refused");
      EXPECT_EQ(returning, "in");
      EXPECT_EQ(otherReturning, "in");

      // The attempts that found no room counted against neither the user's
      // address nor the new one.
      EXPECT_EQ(LoginBy(route, user, password, known), "in");
      EXPECT_EQ(LoginBy(route, user, password, from(60)), atTheUser ? "refused" : "in")
          << "the guesses at the name hold it";
    }
  }
}

}  // namespace
}  // namespace zelk::jellyfin
