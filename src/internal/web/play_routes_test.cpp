// The play routes as players meet them: signed requests over HTTP against
// the engine, the media service played by the stand-in.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "infra/apisigner/apisigner.h"
#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "infra/platformpath/platformpath.h"
#include "internal/config/config.h"
#include "internal/handler/last_access.h"
#include "internal/handler/users.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/media_file.h"
#include "internal/storage/storage.h"
#include "internal/storage/stream.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/web/api_test_server.h"
#include "internal/web/route.h"
#include "support/eventually.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Key and salt are shared by two sides: SetUp hands them to the server's signature check and Authx
// signs with them. They must stay the same pair, or the signed calls of Call and CallText stop
// matching.
constexpr char kPlaySignKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kPlaySignSalt[] = "PlaySaltOfThirtyCharacters0123";

class PlayRoutesTest : public ::testing::Test {
 protected:
  // The signature check's settings, bound while the fixture's server serves.
  std::optional<middleware::BoundSignSettings> sign_;
  // The process cache, the test's own, bound before anything it seeds.
  zelkcache::BoundProcessCache processCache_;

  void SetUp() override {
    standin_ = std::make_unique<testing::Standin>(json{{"mediasrv", {{"tcp", false}}}});
    // The fake clock starts at the real time and then stands still unless a test sets it. Authx
    // takes its timestamps from it, so a slow test does not age its own signatures.
    clock_.Set(std::chrono::system_clock::now());
    clockBinding_.emplace(clock::BindClock(clock_));
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    cfg.ListLimit = 500;
    // The client re-roots the socket under the binary's platform root; a
    // link there leads to this test's stand-in.
    static std::atomic<int> sockets{0};
    // Process id and counter make the path unique, so neither another test of this binary nor
    // another process running at the same time shares the link. The second test of process 812
    // gets "/var/run/mediasrv-play-812-2".
    cfg.Scrap.StreamSocket = "/var/run/mediasrv-play-" + std::to_string(::getpid()) + "-" + std::to_string(++sockets);
    // The link has to lie where the client will look, so the path goes through the same platform
    // mapping instead of being used as written.
    const std::string rerooted = platformpath::Path(cfg.Scrap.StreamSocket);
    std::filesystem::create_directories(std::filesystem::path(rerooted).parent_path());
    // A link left by an earlier process with the same id would make create_symlink throw; removing
    // a path that does not exist is no error.
    std::filesystem::remove(rerooted);
    std::filesystem::create_symlink(standin_->Root() + "/var/run/mediasrv.socket", rerooted);
    socketLink_ = rerooted;
    // The relay reads the endpoint, so it is dropped first and built again only after the new
    // endpoint is bound.
    mediaRelay_.reset();
    endpoint_.reset();
    endpoint_.emplace(mediasrv::EndpointSettings{.streamSocket = cfg.Scrap.StreamSocket});
    mediaRelay_.emplace();
    sign_.emplace(middleware::SignSettings{
        .enabled = true, .frontendKey = kPlaySignKey, .frontendSalt = kPlaySignSalt, .ageWindow = 10min});

    api_.emplace(dir_.Path(), cfg);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a server
    // that did not come up; TearDown still runs.
    ASSERT_TRUE(api_->Ready());
    lastAccess_.emplace();

    // Guids unique per test: the process cache outlives a test.
    static std::atomic<int> counter{0};
    id_ = std::to_string(::getpid()) + "x" + std::to_string(++counter);
    // The three users cover the three kinds of access: an administrator, a user who is granted the
    // library below, and a user with the same flags as alice but no grant. The difference between
    // alice and eve is therefore the grant alone.
    AddUser("admin", 1, 0);
    AddUser("alice", 0, 1);
    AddUser("eve", 0, 1);  // may see no library
    ASSERT_TRUE(storage::BatchCreateItemUser({{.UserGuid = G("alice"), .ItemGuid = "lib"}}).has_value());

    // A movie with one file: a video, an audio and a subtitle file beside it.
    moviePath_ = dir_ / "lib/movie.mkv";
    std::filesystem::create_directories(dir_ / "lib");
    std::ofstream(moviePath_) << "x";
    zelkcache::SetPathCanRead(moviePath_);
    // The library holds its folder: the media service is handed only what
    // lies in one.
    Exec("INSERT OR IGNORE INTO item (guid, type, title, path) VALUES ('lib', 'MediaDB', 'lib', ?)",
         {db::Value(dir_ / "lib/")});
    Exec("INSERT INTO item (guid, type, title) VALUES (?, 'Movie', 'Movie')", {db::Value(G("mv"))});
    // This ancestor row puts the movie into the library. The grant names "lib" and not the movie,
    // so access to the movie has to be found through this link.
    Exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES (?, 'lib')", {db::Value(G("mv"))});
    Exec("INSERT INTO item_media (guid, item_guid, path, type, size) VALUES (?, ?, ?, 1, 1)",
         {db::Value(G("m")), db::Value(G("mv")), db::Value(moviePath_)});
    // Adds one track row to the movie's file. The index is what the media service later gets for a
    // chosen track, and the external flag marks a track that lies in a file of its own. The three
    // tracks use 0, 1 and 5, so a mixed-up index shows in the assertions.
    auto stream = [&](const std::string& guid, const char* type, std::int64_t index, std::int64_t external) {
      Exec(
          "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, `index`, is_external, is_default) "
          "VALUES (?, ?, ?, 'x', ?, ?, 1)",
          {db::Value(G(guid)), db::Value(G("m")), db::Value(std::string(type)), db::Value(index), db::Value(external)});
    };
    stream("v", "video", 0, 0);
    stream("a", "audio", 1, 0);
    stream("s", "subtitle", 5, 1);
  }

  void TearDown() override {
    lastAccess_.reset();
    api_.reset();
    clockBinding_.reset();
    sign_.reset();
    std::filesystem::remove(socketLink_);
  }

  // A name made unique to this test.
  std::string G(const std::string& name) const { return name + "-" + id_; }

  // Creates the user and logs in at once, keeping the token under the plain name, so tests say
  // "alice" while the database holds the name made unique by G. An ASSERT in this helper ends only
  // the helper, not its caller.
  void AddUser(const std::string& name, std::int64_t admin, std::int64_t mediaPermission) {
    ASSERT_TRUE(storage::CreateUser({.Guid = G(name),
                                     .Username = G(name),
                                     .IsAdmin = admin,
                                     .MediaPermission = mediaPermission,
                                     .Status = storage::UserStatusActive})
                    .has_value());
    tokens_[name] = handler::GetLoginToken(G(name), {});
    ASSERT_FALSE(tokens_[name].empty());
  }
  // Runs one statement on the library database. Arguments are bound to the question marks in
  // order. A failed ASSERT returns from this helper only, and the calling test goes on with the
  // failure recorded.
  void Exec(db::Sql sql, const db::Args& args) {
    auto lease = storage::LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec(sql, args).has_value());
  }
  // Reads the first column of the first row as a number. A failed query or an empty result gives
  // -1, so an expected 0 proves that the query ran and counted nothing.
  std::int64_t Count(db::Sql sql, const db::Args& args = {}) {
    auto lease = storage::LibraryDB().Acquire();
    auto rows = (*lease)->Query(sql, args);
    return rows && !rows->rows.empty() ? db::AsInt(rows->rows.front().front()) : -1;
  }

  // Builds the "authx" header for one request. Method, target and body go into the parameter
  // digest, so they must be exactly what is sent afterwards. Nonce and timestamp stand in the
  // header in clear as well as in the signature, because the server needs both to compute it
  // again. The timestamp is in milliseconds, so one second after the epoch would be 1000.
  std::string Authx(const std::string& method, const std::string& target, const std::string& body) {
    const std::int64_t ts =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
    const apisigner::RequestView view{method, target, body};
    const std::string sign = apisigner::Sign(kPlaySignSalt, apisigner::DecodedPath(target), 4242, ts,
                                             apisigner::ParamDigest(view, false), kPlaySignKey);
    return fmt::format("nonce=4242&timestamp={}&sign={}", ts, sign);
  }

  // The envelope of a signed call by `user`.
  json Call(const std::string& user, const std::string& method, const std::string& path, const json& body = nullptr) {
    // Parses without exceptions: text that is not JSON gives a discarded value instead of
    // throwing.
    return json::parse(CallText(user, method, path, body), nullptr, false);
  }
  // Its text, where the key order matters.
  std::string CallText(const std::string& user, const std::string& method, const std::string& path,
                       const json& body = nullptr) {
    httplib::Client client("127.0.0.1", api_->Port());
    client.set_read_timeout(60);
    // The body is turned into text once, and that text is both signed and sent; dumping it
    // separately could let the two drift apart. A null body becomes the empty string, not the word
    // "null".
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Headers h{{"Authorization", tokens_[user]}, {"authx", Authx(method, path, text)}};
    httplib::Result r = method == "GET"      ? client.Get(path, h)
                        : method == "DELETE" ? client.Delete(path, h, text, "application/json")
                                             : client.Post(path, h, text, "application/json");
    // Without an answer there is no response to read, so the failure is recorded and an empty
    // object returned. The caller can still parse it, and its check of "code" then fails as well.
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return "{}";
    }
    // Refusals and errors are expected with HTTP 200 too; the outcome is in the envelope's "code",
    // which the callers check.
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return r->body;
  }

  // The media-service commands received, of one kind.
  std::vector<json> Commands(const std::string& req) const { return standin_->JournalWhere("req", req); }

  std::unique_ptr<testing::Standin> standin_;
  testsupport::TempDir dir_;
  clock::FakeClock clock_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  std::optional<testing::ApiServer> api_;
  std::optional<handler::LastAccessWriter> lastAccess_;
  std::string id_;
  std::map<std::string, std::string> tokens_;
  std::string moviePath_;
  std::string socketLink_;
  // The media service relay of this test, built anew with its configuration.
  // Where the media service listens, bound for the transport; declared
  // before the relay that reads it.
  std::optional<mediasrv::BoundEndpoint> endpoint_;
  std::optional<mediasrv::BoundMediaRelay> mediaRelay_;
};

// Follows one viewing from start to end as alice: play info, play link, progress, quit. The link
// from the second step is handed to the later ones, so each step depends on the one before.
TEST_F(PlayRoutesTest, PlayLinkComesFromTheMediaServiceAndProgressKeepsItAlive) {
  json info = Call("alice", "POST", "/v/api/v1/play/info", {{"item_guid", G("mv")}});
  ASSERT_EQ(info["code"], 0) << info.dump();
  EXPECT_EQ(info["data"]["media_guid"], G("m"));
  EXPECT_EQ(info["data"]["subtitle_guid"], "") << "a subtitle file is only played when chosen";

  json play = Call("alice", "POST", "/v/api/v1/play/play",
                   {{"media_guid", G("m")},
                    {"video_guid", G("v")},
                    {"audio_guid", G("a")},
                    {"subtitle_guid", G("s")},
                    {"ts", 125},
                    {"startTimestamp", 0},
                    {"resolution", "1080p"},
                    {"bitrate", 8000}});
  ASSERT_EQ(play["code"], 0) << play.dump();
  const std::string link = play["data"]["play_link"];
  EXPECT_TRUE(link.starts_with("/v/media/")) << link;
  EXPECT_EQ(play["data"]["is_subtitle_external"], 1);
  EXPECT_FALSE(play["data"].contains("quality_index"));
  // The journal shows what the server really asked for, which the player's answer does not reveal.
  auto asked = Commands("media.getPlayLink");
  ASSERT_EQ(asked.size(), 1u);
  json sent = json::parse(asked[0]["body"].get<std::string>());
  EXPECT_EQ(sent["file"], moviePath_);
  // The position comes from "ts", 125, and not from the request's own "startTimestamp", which is
  // 0.
  EXPECT_EQ(sent["startTimestamp"], 125);
  EXPECT_EQ(sent["videoIndex"], 0);
  EXPECT_EQ(sent["audioIndex"], 1);
  // The chosen subtitle has index 5 in the database, but it is external, so -1 is sent in place of
  // 5.
  EXPECT_EQ(sent["subtitleIndex"], -1) << "the player fetches a subtitle file itself";
  EXPECT_EQ(sent["quality"], (json{{"resolution", "1080p"}, {"bitrate", 8000}}));

  // Progress is stored and tells the media service the link is in use; no signature needed.
  httplib::Client client("127.0.0.1", api_->Port());
  // Posted directly and not through Call, since Call would add the signature this route must do
  // without.
  auto record =
      client.Post("/v/api/v1/play/record", {{"Authorization", tokens_["alice"]}},
                  json{{"item_guid", G("mv")}, {"media_guid", G("m")}, {"ts", 130}, {"play_link", link}}.dump(),
                  "application/json");
  ASSERT_TRUE(record);
  EXPECT_EQ(json::parse(record->body)["data"], true) << record->body;
  EXPECT_EQ(Count("SELECT ts FROM item_user_play WHERE user_guid = ?", {db::Value(G("alice"))}), 130);
  // The command to the media service may arrive after the player has its answer, so the test waits
  // up to ten seconds for it instead of looking once.
  ASSERT_TRUE(testsupport::Eventually([&] { return !Commands("media.record").empty(); }, 10s));
  json kept = json::parse(Commands("media.record")[0]["body"].get<std::string>());
  // Players see the link with "/v" in front, while the service knows it without: "/v/media/x" goes
  // back as "/media/x".
  EXPECT_EQ("/v" + kept["playLink"].get<std::string>(), link) << "the link as the media service issued it";

  json quit = Call("alice", "POST", "/v/api/v1/play/quit", {{"media_guid", G("m")}, {"play_link", link}});
  EXPECT_EQ(quit["data"], true) << quit.dump();
  // The first quit ended the link, so the service no longer knows it. Its errno 404 appears in the
  // message while the envelope's code is -4, unlike a refused play link, whose errno becomes the
  // code itself.
  json again = Call("alice", "POST", "/v/api/v1/play/quit", {{"media_guid", G("m")}, {"play_link", link}});
  EXPECT_EQ(again["code"], -4);
  EXPECT_EQ(again["msg"], "errno 404 errmsg no such play link");
}

TEST_F(PlayRoutesTest, PlayLinkFailuresAreNeverAnsweredAsSuccess) {
  struct Case {
    const char* name;
    json fault;
    std::int64_t code;
    bool withData;
  };
  // A dropped connection and an answer with an empty link have no error number to pass on and give
  // -4. A refusal keeps the service's own number, so errno 3 arrives as code 3. Only the
  // resolution case also carries data, because the player needs the highest supported resolution
  // to choose again.
  const Case cases[] = {
      {"connection dropped", {{"drop", true}}, -4, false},
      {"refused", {{"answer", {{"result", "fail"}, {"errno", 3}, {"errmsg", "busy"}}}}, 3, false},
      {"success without a link", {{"answer", {{"playLink", ""}}}}, -4, false},
      {"resolution beyond the GPU",
       {{"answer",
         {{"result", "fail"},
          {"errno", 68157457},
          {"errmsg", "gpu"},
          {"supportedHighestResolution", "720p"},
          {"notSupportedResolution", "4k"}}}},
       68157457,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->SetFaults({{"mediasrv.media.getPlayLink", c.fault}});
    json r = Call("admin", "POST", "/v/api/v1/play/play", {{"media_guid", G("m")}, {"video_guid", G("v")}});
    EXPECT_EQ(r["code"], c.code) << r.dump();
    // An envelope without a "data" key passes as null here too, since indexing a missing key of a
    // mutable json object yields null.
    EXPECT_EQ(r["data"].is_null(), !c.withData) << r.dump();
    if (c.withData) {
      EXPECT_EQ(r["data"]["supported_highest_resolution"], "720p");
      EXPECT_EQ(r["data"]["play_link"], "");
    }
  }

  // A new key-frame interval from the service is stored on the file's video streams.
  standin_->SetFaults({{"mediasrv.media.getPlayLink", {{"answer", {{"keyFrameInterval", 48}}}}}});
  json ok = Call("admin", "POST", "/v/api/v1/play/play",
                 {{"media_guid", G("m")}, {"video_guid", G("v")}, {"without_stream", true}});
  ASSERT_EQ(ok["code"], 0) << ok.dump();
  EXPECT_EQ(ok["data"]["quality_index"], 0);
  EXPECT_EQ(Count("SELECT key_frame_interval FROM media_stream WHERE guid = ?", {db::Value(G("v"))}), 48);
  json sent = json::parse(Commands("media.getPlayLink").back()["body"].get<std::string>());
  // No audio track was named in this request, which is sent as -2, distinct from the -1 that
  // stands for an external subtitle.
  EXPECT_EQ(sent["audioIndex"], -2);
  // The request names neither resolution nor bitrate, so the command has no quality entry at all
  // rather than an empty one.
  EXPECT_FALSE(sent.contains("quality"));
}

// Calls the routes as eve, whose requests are well formed and signed, so that the refusal can only
// come from the missing grant. Afterwards it checks that the refused calls left no trace in the
// database or at the media service.
TEST_F(PlayRoutesTest, UserWithoutTheLibraryIsRefusedOnEveryPlayRoute) {
  // One body serves most routes: it names the file, the item and a position, so a route does not
  // answer with a parameter error before it reaches the access check.
  const json media = {{"media_guid", G("m")}, {"item_guid", G("mv")}, {"ts", 5}};
  struct Case {
    const char* method;
    std::string path;
    json body;
    std::int64_t code;
  };
  // Most routes answer -5. Setting the configuration by item answers -6 instead, the code that
  // goes with "Not Found" in the stream test below. The pass-through is tried by media guid and by
  // file path, because either could name the movie.
  const Case cases[] = {
      {"POST", "/v/api/v1/play/info", media, -5},
      {"POST", "/v/api/v1/play/play", media, -5},
      {"DELETE", "/v/api/v1/play/record", media, -5},
      {"POST", "/v/api/v1/play/quit", media, -5},
      {"POST", "/v/api/v1/play/query", media, -5},
      {"POST", "/v/api/v1/play/quality", media, -5},
      {"POST", "/v/api/v1/play/setConfigByItem", {{"guid", G("mv")}, {"skip_opening", 10}}, -6},
      {"POST", "/v/api/v1/item/watched", media, -5},
      {"DELETE", "/v/api/v1/item/watched", media, -5},
      {"GET", "/v/api/v1/stream/list/" + G("mv"), nullptr, -5},
      {"POST", "/v/api/v1/stream", {{"media_guid", G("m")}, {"header", json::object()}, {"ip", "10.0.0.9"}}, -5},
      {"POST", "/v/api/v1/media/p", {{"req", "media.query"}, {"mediaGuid", G("m")}}, -5},
      {"POST", "/v/api/v1/media/p", {{"req", "media.query"}, {"file", moviePath_}}, -5},
  };
  for (const auto& c : cases) {
    json r = Call("eve", c.method, c.path, c.body);
    EXPECT_EQ(r["code"], c.code) << c.method << " " << c.path << " " << r.dump();
  }
  // Storing progress is tried apart from the table because that route is called without a
  // signature.
  httplib::Client client("127.0.0.1", api_->Port());
  auto record =
      client.Post("/v/api/v1/play/record", {{"Authorization", tokens_["eve"]}}, media.dump(), "application/json");
  ASSERT_TRUE(record);
  EXPECT_EQ(json::parse(record->body)["code"], -5);

  // An error code alone would not show that nothing was written first, so both tables must still
  // be empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_user_play"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_play_config"), 0);
  // Access has to be decided before the media service is involved; each journal entry found here
  // is reported as a failure of its own.
  for (const auto& j : standin_->JournalWhere("service", "mediasrv")) {
    ADD_FAILURE() << "the media service was asked: " << j.dump();
  }
}

// Sends raw media commands through the pass-through route and compares the answers with what
// reached the service. Alice may query a file of her library, but the commands on the service
// itself and the transcoding task are refused to her.
TEST_F(PlayRoutesTest, PassThroughForwardsOnlyWhatTheCallerMayDo) {
  struct Case {
    const char* user;
    json command;
    std::int64_t code;
  };
  // The third case spells the movie's path with "/../" in it. It reduces to the same file on
  // paper, yet it is refused, so a path has to be given in its plain form.
  const Case cases[] = {
      {"alice", {{"req", "media.query"}, {"mediaGuid", G("m")}}, 0},
      {"alice", {{"req", "media.query"}, {"file", moviePath_}}, 0},
      {"alice", {{"req", "media.query"}, {"file", moviePath_ + "/../movie.mkv"}}, -5},
      {"alice", {{"req", "media.gpuInfo"}}, -5},
      {"alice", {{"req", "media.setConfig"}, {"config", {{"cacheDir", "/tmp"}}}}, -5},
      {"alice", {{"req", "media.addTranscodingTask"}, {"file", moviePath_}, {"output", "/tmp/x.mp4"}}, -5},
      {"admin", {{"req", "media.gpuInfo"}}, 0},
  };
  for (const auto& c : cases) {
    json r = Call(c.user, "POST", "/v/api/v1/media/p", c.command);
    EXPECT_EQ(r["code"], c.code) << c.user << " " << c.command.dump() << " " << r.dump();
  }
  auto queries = Commands("media.query");
  // Three queries were made and two arrive: the refused one must not reach the service. They are
  // journalled in the order of the cases, so the first is the one that named only a media guid.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(json::parse(queries[0]["body"].get<std::string>())["file"], moviePath_) << "resolved from the media guid";
  // Two users sent this command; the single entry is the admin's.
  EXPECT_EQ(Commands("media.gpuInfo").size(), 1u);
}

// Checks the list for a movie with tracks, then the exact text for an item without files and for
// two bad stream requests.
TEST_F(PlayRoutesTest, StreamListShowsTheFilesAndTracksOfAnItem) {
  json list = Call("alice", "GET", "/v/api/v1/stream/list/" + G("mv"));
  ASSERT_EQ(list["code"], 0) << list.dump();
  ASSERT_EQ(list["data"]["files"].size(), 1u);
  EXPECT_EQ(list["data"]["files"][0]["file_name"], "movie.mkv");
  EXPECT_EQ(list["data"]["video_streams"].size(), 1u);
  EXPECT_EQ(list["data"]["audio_streams"][0]["guid"], G("a"));
  EXPECT_EQ(list["data"]["subtitle_streams"][0]["is_external"], 1);

  // This item has a library but no media rows. The expected answer has three empty track lists and
  // no "files" key at all.
  Exec("INSERT INTO item (guid, type, title) VALUES (?, 'Movie', 'Bare')", {db::Value(G("bare"))});
  Exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES (?, 'lib')", {db::Value(G("bare"))});
  // Compared as text because parsing would sort the keys and hide their order; msg, code and data
  // must come in exactly this sequence.
  EXPECT_EQ(CallText("alice", "GET", "/v/api/v1/stream/list/" + G("bare")),
            R"({"msg":"","code":0,"data":{"video_streams":[],"audio_streams":[],"subtitle_streams":[]}})");
  EXPECT_EQ(CallText("alice", "POST", "/v/api/v1/stream", {{"media_guid", G("m")}, {"header", json::object()}}),
            R"({"msg":"Invalid Params","code":-1,"data":null})")
      << "no ip";
  // The ip is present this time, so the request passes the parameter check and fails on the
  // unknown media guid: -6 instead of -1.
  EXPECT_EQ(CallText("alice", "POST", "/v/api/v1/stream",
                     {{"media_guid", "nothing"}, {"header", json::object()}, {"ip", "1"}}),
            R"({"msg":"Not Found","code":-6,"data":null})");
}

}  // namespace
}  // namespace zelk::web
