// A link planted in a library folder under a subtitle's name, pointing at a
// file outside the library, served by the real binary through both APIs:
// the catalogued row is refused when it is served, whoever may see the title.
// So are the rows of a library stored as "old,/" by an earlier build, which
// reads back as "old": its rows under "old,/" lie in no folder of it, and
// neither their links nor their files are served.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/server_fixture.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "support/process.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kPlantedSecret[] = "root:x:0:0:planted-link-secret:/root:/bin/bash\n";
constexpr char kLibraryCue[] = "1\n00:00:01,000 --> 00:00:02,000\nhello from the library\n";
constexpr char kPlayerFields[] = R"(Client="Jellyfin Android", Device="Pixel", DeviceId="pixel-7", Version="2.6.2")";

void PlantedSql(const std::string& root, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root + "/database/rerivizir.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 15000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(PlantedLinks, ASubtitleLinkOutOfTheLibraryIsServedByNeitherApi) {
  testsupport::TempDir dir;
  const fs::path library = dir.Path() / "library";
  fs::create_directories(library);
  std::ofstream(dir.Path() / "secret.txt") << kPlantedSecret;
  std::ofstream(library / "Film.mkv") << "video";
  std::ofstream(library / "Film.en.srt") << kLibraryCue;
  fs::create_symlink(dir.Path() / "secret.txt", library / "Film.zh.srt");
  const fs::path old = dir.Path() / "old", stray = dir.Path() / "old,";
  fs::create_directories(old);
  fs::create_directories(stray);
  fs::create_symlink(dir.Path() / "secret.txt", stray / "Old.mkv");
  fs::create_symlink(dir.Path() / "secret.txt", stray / "Old.en.srt");
  std::ofstream(stray / "Old.fr.srt") << kPlantedSecret;

  zelk::testing::Standin platform(DefaultScenario());
  ServerOptions options = WithPlatform(platform);
  options.extraSecrets = "web:\n  frontend-api-key: 11111111-2222-3333-4444-555555555555\n";
  Server server(dir, options);
  ASSERT_TRUE(server.WaitReady()) << server.Proc().Stdout() << server.Log();
  const auto password = encrypt::HashPassword("alice-pw");
  ASSERT_TRUE(password);
  // The rows a scan made before the link was swapped in: the planted
  // subtitle is the newest, so a player's first track.
  PlantedSql(
      server.Root(),
      "INSERT INTO user (guid, username, passwd, is_admin, media_permission, status) VALUES ('u-alice', 'alice', '" +
          *password +
          "', 0, 2, 1);"
          "INSERT INTO media_server (guid, name, meta_dir) VALUES ('srv', 'nas', '" +
          (dir / "meta") +
          "');"
          "INSERT INTO item (guid, type, title, path) VALUES ('lib', 'MediaDB', 'Films', '" +
          library.string() +
          "/');"
          "INSERT INTO item (guid, type, title) VALUES ('film', 'Movie', 'Film');"
          "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('film', 'lib');"
          "INSERT INTO item_media (guid, item_guid, path, type) VALUES ('media-film', 'film', '" +
          (library / "Film.mkv").string() +
          "', 1);"
          "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, pix_fmt, is_external, filepath, "
          "update_time) VALUES"
          " ('sub-real', 'media-film', 'subtitle', 'subrip', 'srt', 1, '" +
          (library / "Film.en.srt").string() +
          "', 1),"
          " ('sub-planted', 'media-film', 'subtitle', 'subrip', 'srt', 1, '" +
          (library / "Film.zh.srt").string() +
          "', 2);"
          "INSERT INTO item (guid, type, title, path) VALUES ('lib-old', 'MediaDB', 'Old', '" +
          stray.string() +
          "/');"
          "INSERT INTO item (guid, type, title) VALUES ('old-film', 'Movie', 'Old');"
          "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('old-film', 'lib-old');"
          "INSERT INTO item_media (guid, item_guid, path, type) VALUES ('media-old', 'old-film', '" +
          (stray / "Old.mkv").string() +
          "', 1);"
          "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, pix_fmt, is_external, filepath, "
          "update_time) VALUES"
          " ('sub-old-link', 'media-old', 'subtitle', 'subrip', 'srt', 1, '" +
          (stray / "Old.en.srt").string() +
          "', 2),"
          " ('sub-old-file', 'media-old', 'subtitle', 'subrip', 'srt', 1, '" +
          (stray / "Old.fr.srt").string() + "', 1);");
  auto tcp = server.Tcp();

  // The application API, with the token of a password login.
  auto login = testsupport::Run(
      {"/usr/bin/python3", std::string(ZELK_SOURCE_DIR) + "/scripts/zelk-api", "--server",
       "http://127.0.0.1:" + std::to_string(server.Port()), "--root", server.Root(), "login", "alice", "alice-pw"},
      dir.Path().string());
  ASSERT_EQ(login.status, 0) << login.out << login.err << server.Log();
  std::string appToken = testsupport::ReadFile(dir / "cli-token");
  while (!appToken.empty() && (appToken.back() == '\n' || appToken.back() == ' ')) appToken.pop_back();
  ASSERT_FALSE(appToken.empty());
  const httplib::Headers app = {{"Authorization", appToken}};

  // The Jellyfin API.
  auto jf = tcp.Post("/Users/AuthenticateByName", {{"Authorization", std::string("MediaBrowser ") + kPlayerFields}},
                     R"({"Username":"alice","Pw":"alice-pw"})", "application/json");
  ASSERT_TRUE(jf);
  ASSERT_EQ(jf->status, 200) << jf->body;
  const httplib::Headers player = {{"Authorization", std::string("MediaBrowser ") + kPlayerFields + ", Token=\"" +
                                                         json::parse(jf->body)["AccessToken"].get<std::string>() +
                                                         "\""}};

  struct Case {
    const char* name;
    std::string path;
    const httplib::Headers& headers;
    bool served;
  } cases[] = {
      {"application API, the library's own file", "/v/api/v1/subtitle/dl/sub-real", app, true},
      {"application API, the planted link", "/v/api/v1/subtitle/dl/sub-planted", app, false},
      {"Jellyfin, the library's own file", "/Videos/media-film/film/Subtitles/1/0/Stream.srt", player, true},
      {"Jellyfin, the planted link", "/Videos/media-film/film/Subtitles/0/0/Stream.srt", player, false},
      {"Jellyfin (old path), the planted link", "/emby/videos/media-film/film/Subtitles/0/0/Stream.srt", player, false},
      {"application API, a link in no folder of its library", "/v/api/v1/subtitle/dl/sub-old-link", app, false},
      {"application API, a file in no folder of its library", "/v/api/v1/subtitle/dl/sub-old-file", app, false},
      {"application API, the same converted", "/v/api/v1/subtitle/dl/sub-old-file?fmt=vtt", app, false},
      {"Jellyfin, a link in no folder of its library", "/Videos/media-old/old-film/Subtitles/0/0/Stream.srt", player,
       false},
      {"Jellyfin, a file in no folder of its library", "/Videos/media-old/old-film/Subtitles/1/0/Stream.srt", player,
       false},
      {"Jellyfin, the same converted", "/Videos/media-old/old-film/Subtitles/1/0/Stream.vtt", player, false},
      {"application API, the video of a row in no folder of its library", "/v/api/v1/media/range/media-old", app,
       false},
      {"Jellyfin, the same video", "/Videos/media-old/stream?MediaSourceId=old-film", player, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tcp.Get(c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("planted-link-secret"), std::string::npos);
    if (c.served) {
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find("hello from the library"), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(r->status, 404) << r->body;
    }
  }
}

}  // namespace
}  // namespace zelk::e2e
