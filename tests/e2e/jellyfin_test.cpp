// A Jellyfin player's first requests against the real server: what the
// server is, the login (with either authorization header), who the user is
// and which libraries they may open.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "e2e/server_fixture.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "support/media_files.h"
#include "support/process.h"

namespace zelk::e2e {
namespace {

using nlohmann::json;

constexpr char kFields[] = R"(Client="Jellyfin Android", Device="Pixel", DeviceId="pixel-1", Version="2.6.2")";

// Rows a set-up server holds: an administrator, a user granted one of two
// libraries, the server row. Written beside the running server, as its own
// administration would.
void SeedLibrary(const std::string& root) {
  const auto adminPw = encrypt::HashPassword("admin-pw");
  const auto alicePw = encrypt::HashPassword("alice-pw");
  ASSERT_TRUE(adminPw && alicePw);
  const std::string sql =
      "INSERT INTO user (guid, username, passwd, is_admin, media_permission, status) VALUES "
      "('u-admin', 'admin', '" +
      *adminPw + "', 1, 2, 1), ('u-alice', 'alice', '" + *alicePw +
      "', 0, 1, 1);"
      "INSERT INTO media_server (guid, name) VALUES ('srv-e2e', 'e2e-nas');"
      "INSERT INTO item (guid, type, title, path, sort_num) VALUES ('lib-movies', 'MediaDB', 'Movies', '/vol1/m', 1),"
      " ('lib-shows', 'MediaDB', 'Shows', '/vol1/s', 2);"
      "INSERT INTO item_user (user_guid, item_guid, is_admin) VALUES ('u-alice', 'lib-shows', 0);";
  LibrarySql(root, sql);
}

TEST(Jellyfin, APlayersFirstRequests) {
  testsupport::TempDir dir;
  zelk::testing::Standin platform(DefaultScenario());
  Server server(dir, WithPlatform(platform));
  ASSERT_TRUE(server.WaitReady()) << server.Proc().Stdout() << server.Log();
  SeedLibrary(server.Root());
  auto tcp = server.Tcp();

  // Before logging in, without any header.
  auto info = tcp.Get("/System/Info/Public");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  json public_ = json::parse(info->body);
  EXPECT_EQ(public_["ServerName"], "e2e-nas");
  EXPECT_EQ(public_["Id"], "srv-e2e");
  EXPECT_EQ(public_["ProductName"], "Jellyfin Server");
  EXPECT_EQ(public_["Version"], "10.10.0");

  struct Case {
    const char* name;
    const char* header;  // where the player puts its fields
    const char* loginPath;
  } cases[] = {
      {"stock clients", "Authorization", "/Users/AuthenticateByName"},
      {"older clients", "X-Emby-Authorization", "/emby/Users/AuthenticateByName"},
  };
  std::string firstToken;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto login = tcp.Post(c.loginPath, {{c.header, std::string("MediaBrowser ") + kFields}},
                          R"({"Username":"Alice","Pw":"alice-pw"})", "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    json answer = json::parse(login->body);
    EXPECT_EQ(answer["User"]["Id"], "u-alice");
    EXPECT_EQ(answer["User"]["Policy"]["IsAdministrator"], false);
    EXPECT_EQ(answer["SessionInfo"]["DeviceId"], "pixel-1");
    EXPECT_EQ(answer["ServerId"], "srv-e2e");
    const std::string token = answer["AccessToken"];
    // One device, one token.
    if (firstToken.empty()) firstToken = token;
    EXPECT_EQ(token, firstToken);

    const httplib::Headers authed = {{c.header, std::string("MediaBrowser ") + kFields + ", Token=\"" + token + "\""}};
    auto me = tcp.Get("/Users/Me", authed);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(json::parse(me->body)["Name"], "alice");

    auto views = tcp.Get("/UserViews?userId=u-alice", authed);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->status, 200) << views->body;
    json v = json::parse(views->body);
    EXPECT_EQ(v["TotalRecordCount"], 1);
    ASSERT_EQ(v["Items"].size(), 1u);
    EXPECT_EQ(v["Items"][0]["Id"], "lib-shows");
    EXPECT_EQ(v["Items"][0]["Name"], "Shows");
    EXPECT_EQ(v["Items"][0]["Type"], "CollectionFolder");
  }

  auto wrong = tcp.Post("/Users/AuthenticateByName", {{"Authorization", std::string("MediaBrowser ") + kFields}},
                        R"({"Username":"alice","Pw":"nope"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->body, "");
  auto noHeader = tcp.Get("/UserViews");
  ASSERT_TRUE(noHeader);
  EXPECT_EQ(noHeader->status, 400);
  EXPECT_EQ(noHeader->body, R"({"error":"X-Emby-Authorization is missing"})");
}

// Every file under `dir`, whole, one after the other.
std::string FilesUnder(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) all += testsupport::ReadFile(entry.path()) + "\n";
  return all;
}

// Players that cannot send headers put the token in the URL; the server
// writes down requests in its log (here at debug level, the most it writes)
// and in the activity log, and neither may keep that token. Requests that
// succeed and that fail, on both APIs, with the issued token and with
// tokens never issued (which nothing has any reason to keep).
TEST(Jellyfin, ATokenFromTheUrlIsNeverWrittenDown) {
  testsupport::TempDir dir;
  zelk::testing::Standin platform(DefaultScenario());
  ServerOptions options = WithPlatform(platform);
  options.extraArgs = {"-log-level", "debug"};
  Server server(dir, options);
  ASSERT_TRUE(server.WaitReady()) << server.Proc().Stdout() << server.Log();
  SeedLibrary(server.Root());
  LibrarySql(server.Root(),
             "INSERT INTO item (guid, type, title) VALUES ('film-t', 'Movie', 'Token Film');"
             "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('film-t', 'lib-shows');"
             "INSERT INTO item_media (guid, item_guid, path, type) VALUES ('media-t', 'film-t', '" +
                 dir / "gone.mkv" + "', 1);");
  auto tcp = server.Tcp();
  auto login = tcp.Post("/Users/AuthenticateByName", {{"Authorization", std::string("MediaBrowser ") + kFields}},
                        R"({"Username":"alice","Pw":"alice-pw"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string token = json::parse(login->body)["AccessToken"];
  const std::string neverIssued[] = {"feedc0defeedc0defeedc0defeedc0de", "badcab1ebadcab1ebadcab1ebadcab1e"};

  struct Case {
    std::string target;
    int status;  // 0: any failure
  } cases[] = {
      {"/Users/Me?api_key=" + token, 200},
      {"/Items/media-t?ApiKey=" + token, 200},
      {"/Items/no-such-item?api_key=" + token, 404},
      {"/Items/media-t/PlaybackInfo?api_key=" + token, 0},  // the file is not on disk
      {"/Videos/media-t/stream.mp4?static=true&api_key=" + token, 0},
      {"/Videos/no-such-media/stream?api_key=" + token, 404},
      {"/Items/film-t/Images/Primary?api_key=" + token, 404},
      {"/Shows/no-such-show/Episodes?API_KEY=" + token, 404},
      {"/emby/Users/x?api_key=" + token, 200},
      {"/Plugins?api_key=" + neverIssued[0], 401},
      {"/emby/videos/media-t/stream.mkv?api_key=" + neverIssued[0], 401},
      {"/v/api/v1/user/info?authorization=" + token, 200},
      {"/v/api/v1/user/info?authorization=" + neverIssued[1], 200},  // refused in the envelope
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = tcp.Get(c.target);
    ASSERT_TRUE(r);
    if (c.status == 0) {
      EXPECT_GE(r->status, 400) << r->body;
    } else {
      EXPECT_EQ(r->status, c.status) << r->body;
    }
  }
  // The application API's request is written down once the activity writer
  // gets to it.
  const std::string activity = server.Root() + "/database";
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return FilesUnder(activity).find("/api/v1/user/info") != std::string::npos; }, std::chrono::seconds(20)));

  const std::string logs = FilesUnder(server.Root() + "/logs");
  ASSERT_NE(logs.find("level=debug"), std::string::npos) << "the log is at debug level";
  EXPECT_EQ(logs.find(token), std::string::npos);
  EXPECT_EQ(logs.find("api_key"), std::string::npos);
  EXPECT_EQ(logs.find("authorization="), std::string::npos);
  const std::string databases = FilesUnder(activity);
  for (const auto& t : neverIssued) {
    EXPECT_EQ(logs.find(t), std::string::npos) << t;
    EXPECT_EQ(databases.find(t), std::string::npos) << t;
  }
  EXPECT_EQ(databases.find("api_key"), std::string::npos);
  EXPECT_EQ(databases.find("authorization="), std::string::npos);
  // The issued token is kept as a token (its row and its activity rows),
  // never inside a logged path or address.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((activity + "/zelkactivity.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 15000);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM user_activity_log WHERE instr(path, ?1) > 0 OR "
                               "instr(ifnull(ip, ''), ?1) > 0 OR path LIKE '%?%'",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, token.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// The image library is loaded on the first picture: a server that has shown
// none maps none of its libraries. Without its module a picture fails
// cleanly, the log says where the module was looked for, and the server
// goes on serving.
TEST(Jellyfin, TheFirstPictureLoadsTheImageLibrary) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed (scripts/install-deps)";
  struct Case {
    const char* name;
    bool moduleBeside;
  } cases[] = {{"the module beside the program", true}, {"no module", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    zelk::testing::Standin platform(DefaultScenario());
    ServerOptions options = WithPlatform(platform);
    if (!c.moduleBeside) {
      // A copy alone in a folder of its own: nothing beside it, no lib/ above.
      options.binary = dir / "alone/bin/zelk-media";
      std::filesystem::create_directories(dir / "alone/bin");
      std::filesystem::copy_file(ServerBinary(), options.binary);
    }
    Server server(dir, options);
    ASSERT_TRUE(server.WaitReady()) << server.Proc().Stdout() << server.Log();
    SeedLibrary(server.Root());
    auto poster = testsupport::Run({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "color=c=red:s=200x300", "-frames:v", "1", dir / "red.jpg"},
                                   dir.Path().string());
    ASSERT_EQ(poster.status, 0) << poster.err;
    std::filesystem::create_directories(dir / "meta/img/aa/01");
    std::filesystem::copy_file(dir / "red.jpg", dir / "meta/img/aa/01/red.jpg");
    LibrarySql(
        server.Root(),
        "UPDATE media_server SET meta_dir = '" + dir / "meta" +
            "';"
            "INSERT INTO item (guid, type, title, path, sort_num) VALUES ('films', 'MediaDB', 'Films', '/vol1/f', 3);"
            "INSERT INTO item (guid, type, title, posters) VALUES ('mred', 'Movie', 'Red', '/aa/01/red.jpg');"
            "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('mred', 'films');");
    const auto maps = [&] { return testsupport::ReadFile("/proc/" + std::to_string(server.Proc().Pid()) + "/maps"); };
    EXPECT_EQ(maps().find("libvips"), std::string::npos);

    auto tcp = server.Tcp();
    auto login = tcp.Post("/Users/AuthenticateByName", {{"Authorization", std::string("MediaBrowser ") + kFields}},
                          R"({"Username":"admin","Pw":"admin-pw"})", "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    const httplib::Headers authed = {{"Authorization", std::string("MediaBrowser ") + kFields + ", Token=\"" +
                                                           json::parse(login->body)["AccessToken"].get<std::string>() +
                                                           "\""}};
    auto collage = tcp.Get("/Items/x/Images/Primary?tag=films", authed);
    ASSERT_TRUE(collage);
    if (c.moduleBeside) {
      ASSERT_EQ(collage->status, 200) << collage->body << server.Log();
      EXPECT_EQ(collage->body.substr(0, 2), "\xFF\xD8");
      EXPECT_NE(maps().find("zelk-media-image.so"), std::string::npos);
      EXPECT_NE(maps().find("libvips"), std::string::npos);
    } else {
      EXPECT_NE(collage->status, 200);
      EXPECT_NE(server.Log().find("image module zelk-media-image.so not found (looked in " +
                                  dir / "alone/bin/zelk-media-image.so"),
                std::string::npos)
          << server.Log();
      auto info = tcp.Get("/System/Info/Public");
      ASSERT_TRUE(info);
      EXPECT_EQ(info->status, 200);
    }
  }
}

// The player walk of scripts/ against the real server, sending what current
// players send: a film of 136 minutes in alice's library, a file the media
// service describes as ten minutes with a video, two audio tracks and an
// embedded subtitle, an external subtitle written in GBK beside it, a genre
// and a poster; played from a ranged stream and reported three seconds in.
// Beside it a series of two seasons (season 2 stored first) and a loose
// video, which the walk opens as a player with the token in the URL.
TEST(Jellyfin, TheWalkScriptPlaysAFilmsFirstMinutes) {
  testsupport::TempDir dir;
  const std::string library = dir / "library";
  const std::string film = library + "/Walk Film (2020).mkv";
  testsupport::WriteBytes(film, testsupport::PatternBytes(300000));
  // "1 / 00:00:01,000 --> 00:00:02,000 / 你好，世界。" in GBK.
  const std::string subtitle = library + "/Walk Film (2020).zh.srt";
  testsupport::WriteBytes(subtitle,
                          "1\r\n00:00:01,000 --> 00:00:02,000\r\n\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\xA1\xA3"
                          "\xD5\xE2\xCA\xC7\xD2\xBB\xB8\xF6\xD6\xD0\xCE\xC4\xD7\xD6\xC4\xBB\xA1\xA3\r\n");
  nlohmann::json scenario = DefaultScenario();
  const json video = {
      {"index", 0},          {"codecName", "h264"},      {"width", 1920},  {"height", 1080},   {"bitRate", 4000000},
      {"duration", 600},     {"pixelFormat", "yuv420p"}, {"isDefault", 1}, {"progressive", 1}, {"bitDepth", 8},
      {"framerate", "24/1"}, {"dynamicRange", "SDR"}};
  const json audio = json::array(
      {{{"index", 1}, {"codecName", "aac"}, {"language", "eng"}, {"channels", 2}, {"duration", 600}, {"isDefault", 1}},
       {{"index", 2}, {"codecName", "ac3"}, {"language", "jpn"}, {"channels", 6}, {"duration", 600}}});
  const json embedded = json::array({{{"index", 3}, {"codecName", "subrip"}, {"language", "eng"}, {"duration", 600}}});
  scenario["mediasrv"] = {{"probes",
                           {{film,
                             {{"quality", {{{"bitrate", 4000000}, {"resolution", "1080p"}, {"progressive", true}}}},
                              {"containerFormat", "matroska,webm"},
                              {"isBluray", false},
                              {"streamInfo", {{"video", {video}}, {"audio", audio}, {"subtitle", embedded}}}}}}}};
  // The platform lets the server read the library folder.
  scenario["appcenter"] = {
      {"apps", {{"zelk.media", {{{"path", library}, {"perm", 7}, {"isEditable", true}, {"status", 0}}}}}}};
  zelk::testing::Standin platform(scenario);
  Server server(dir, WithPlatform(platform));
  ASSERT_TRUE(server.WaitReady()) << server.Proc().Stdout() << server.Log();
  SeedLibrary(server.Root());
  // No metadata service here: its genre table comes from the fallback file.
  testsupport::WriteBytes(server.Root() + "/json/tag/genres?lan=zh-CN.json",
                          R"([{"name":"Crime","zelk_id":80},{"name":"Drama","zelk_id":18}])");
  // A poster: a 2x3 red PNG.
  auto png = testsupport::Run(
      {"/usr/bin/python3", "-c",
       "import struct,sys,zlib\n"
       "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
       "rows=b''.join(b'\\x00'+b'\\xff\\x00\\x00'*2 for _ in range(3))\n"
       "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',2,3,8,2,0,0,0))"
       "+chunk(b'IDAT',zlib.compress(rows))+chunk(b'IEND',b''))\n"},
      dir.Path().string());
  ASSERT_EQ(png.status, 0) << png.err;
  // The metadata folder lies where the stand-in media service may write its
  // converted subtitles.
  const std::string meta = platform.Root() + "/meta";
  testsupport::WriteBytes(meta + "/img/aa/01/walk.png", png.out);
  // The library holds the film's folder: the media service is handed only
  // what lies in a library.
  LibrarySql(server.Root(),
             "UPDATE media_server SET meta_dir = '" + meta +
                 "';"
                 "UPDATE item SET path = '" +
                 library +
                 "/' WHERE guid = 'lib-shows';"
                 "INSERT INTO item (guid, type, title, sort_title, runtime, posters, create_time, update_time) VALUES"
                 " ('film-walk', 'Movie', 'Walk Film', 'Walk Film', 136, '/aa/01/walk.png', 1700000000000,"
                 " 1700000000000);"
                 "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('film-walk', 'lib-shows');"
                 "INSERT INTO item_tag (item_guid, tag, type) VALUES ('film-walk', '80', 'Genre');"
                 "INSERT INTO mediadb_config (item_guid, category, view_type) VALUES ('lib-shows', 'Movie', 1);"
                 "INSERT INTO item_media (guid, item_guid, path, type) VALUES ('media-walk', 'film-walk', '" +
                 film +
                 "', 1);"
                 "INSERT INTO media_stream (guid, media_guid, codec_name, codec_type, pix_fmt, language, is_external,"
                 " filepath, ext1, status, create_time, update_time) VALUES ('sub-walk', 'media-walk', 'subrip',"
                 " 'subtitle', 'srt', 'chi', 1, '" +
                 subtitle +
                 "', 1, 1, 1700000000000, 1700000000000);"
                 "INSERT INTO item (guid, type, title, sort_title, parent_guid, season_number, episode_number,"
                 " create_time) VALUES ('show-walk', 'TV', 'Harbour Walk', 'Harbour Walk', '', 0, 0, 1600000000000),"
                 " ('season-2', 'Season', 'Season 2', '', 'show-walk', 2, 0, 1600000000000),"
                 " ('season-1', 'Season', 'Season 1', '', 'show-walk', 1, 0, 1600000000000),"
                 " ('ep-2-1', 'Episode', 'Two One', '', 'season-2', 2, 1, 1600000000000),"
                 " ('ep-1-2', 'Episode', 'One Two', '', 'season-1', 1, 2, 1600000000000),"
                 " ('ep-1-1', 'Episode', 'One One', '', 'season-1', 1, 1, 1600000000000),"
                 " ('clip-walk', 'Video', 'Zebra Clip', 'Zebra Clip', '', 0, 0, 1600000000000);"
                 "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('show-walk', 'lib-shows'),"
                 " ('season-1', 'lib-shows'), ('season-2', 'lib-shows'), ('ep-1-1', 'lib-shows'),"
                 " ('ep-1-2', 'lib-shows'), ('ep-2-1', 'lib-shows'), ('clip-walk', 'lib-shows');"
                 "INSERT INTO item_media (guid, item_guid, path, type) VALUES"
                 " ('m-ep-1-1', 'ep-1-1', '/vol1/s/e11.mkv', 1), ('m-ep-1-2', 'ep-1-2', '/vol1/s/e12.mkv', 1),"
                 " ('m-ep-2-1', 'ep-2-1', '/vol1/s/e21.mkv', 1), ('m-clip', 'clip-walk', '/vol1/s/clip.mkv', 1);");

  auto walk = testsupport::Run(
      {"/usr/bin/python3", std::string(ZELK_SOURCE_DIR) + "/scripts/jellyfin-walk", "--server",
       "http://127.0.0.1:" + std::to_string(server.Port()), "--user", "alice", "--password", "alice-pw", "--position",
       "3", "--expect-runtime-minutes", "136", "--expect-genre", "Crime", "--library-folder", library},
      dir.Path().string(), {}, std::chrono::seconds(120));
  ASSERT_EQ(walk.status, 0) << walk.out << walk.err << server.Log();
  // One line per step: "ok", the step, what the server answered.
  const std::pair<const char*, const char*> steps[] = {
      {"public information", "e2e-nas, Jellyfin Server"},
      {"login by name", "user alice (u-alice)"},
      {"views", "Shows (lib-shows)"},
      {"home screen", "latest 1 Movie, 1 Series, 1 Video; resume 0"},
      {"library items", "first playable 'Walk Film' (Movie)"},
      {"films and series", "1 Movie, 1 Series"},
      {"item", "Walk Film, runtime 2:16:00, genres Crime"},
      {"picture", "image/png"},
      {"playback information",
       "source film-walk, container matroska,webm, streams 0 Video, 1 Audio, 2 Audio, 3 Subtitle, 4 Subtitle "
       "(external)"},
      {"ranged stream", "300000 bytes in all; read 0-65535, 150000-299999, 298976-299999"},
      {"subtitle", "index 4: 你好，世界。这是一个中文字幕。"},
      {"subtitle as WebVTT", "asked twice"},
      {"play-state reports", "start, progress and stop at 3 s answered 204"},
      {"kept position", "PlaybackPositionTicks 30000000, Played False"},
      {"url-token picture", "image/png"},
      {"url-token stream", "300000 bytes in all; read 0-1023"},
      {"series episodes", "'Harbour Walk': 3 episodes in 2 seasons"},
      {"videos", "1 Video"},
      {"unknown id", "404"},
  };
  std::istringstream lines(walk.out);
  std::string line;
  for (const auto& [step, answer] : steps) {
    ASSERT_TRUE(std::getline(lines, line)) << walk.out;
    EXPECT_EQ(line.rfind(std::string("ok  ") + step + " ", 0), 0u) << line;
    EXPECT_NE(line.find(answer), std::string::npos) << line;
  }
  // A wrong password stops the walk at the login, with the server's answer.
  auto refused =
      testsupport::Run({"/usr/bin/python3", std::string(ZELK_SOURCE_DIR) + "/scripts/jellyfin-walk", "--server",
                        "http://127.0.0.1:" + std::to_string(server.Port()), "--user", "alice", "--password", "nope"},
                       dir.Path().string());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("FAILED  POST /Users/AuthenticateByName: 401"), std::string::npos) << refused.err;
  // A runtime the title does not have fails the walk at the item.
  auto wrongRuntime = testsupport::Run({"/usr/bin/python3", std::string(ZELK_SOURCE_DIR) + "/scripts/jellyfin-walk",
                                        "--server", "http://127.0.0.1:" + std::to_string(server.Port()), "--user",
                                        "alice", "--password", "alice-pw", "--expect-runtime-minutes", "90"},
                                       dir.Path().string(), {}, std::chrono::seconds(120));
  EXPECT_EQ(wrongRuntime.status, 1);
  EXPECT_NE(wrongRuntime.err.find("FAILED  RunTimeTicks 81600000000 for 90 minutes"), std::string::npos)
      << wrongRuntime.err;
}

}  // namespace
}  // namespace zelk::e2e
