// A library run as an administrator runs it, through the real binary and the
// stand-ins: the platform's services, the metadata service, the command-line
// client of the application API, and read-only looks at the catalogue.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::e2e {

namespace libfs = std::filesystem;

inline constexpr const char* kOauthClientId = "CLIENT0001";
inline constexpr const char* kOauthClientSecret = "0123456789abcdef0123456789abcdef";

// `granted`: the folder the app center lets the server read.
inline nlohmann::json PlatformScenario(const libfs::path& granted) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/standins/scenarios/platform.json");
  nlohmann::json scenario = nlohmann::json::parse(in);
  scenario["rpc"]["app_key"] = kAppKey;
  scenario["account"] = {{"oauth",
                          {{"client_id", kOauthClientId},
                           {"client_secret", kOauthClientSecret},
                           {"codes", {{"CODE-ADMIN", "AT-ADMIN"}}},
                           {"users", {{"AT-ADMIN", {{"username", "admin"}, {"uid", 1000}, {"is_admin", true}}}}}}}};
  scenario["appcenter"] = {{"apps", {{"zelk.media", {{{"path", granted.string()}, {"perm", 7}}}}}}};
  return scenario;
}

// `seconds` of colour bars at a constant 1 Mbit/s: files under 64 KiB
// cannot be identified by their content hash.
inline bool MakeVideo(const libfs::path& path, int seconds = 1) {
  libfs::create_directories(path.parent_path());
  auto r = testsupport::Run({"/usr/bin/ffmpeg",
                             "-loglevel",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc=duration=" + std::to_string(seconds) + ":size=320x240:rate=25",
                             "-c:v",
                             "libx264",
                             "-pix_fmt",
                             "yuv420p",
                             "-x264-params",
                             "nal-hrd=cbr",
                             "-b:v",
                             "1M",
                             "-minrate",
                             "1M",
                             "-maxrate",
                             "1M",
                             "-bufsize",
                             "1M",
                             path.string()},
                            path.parent_path().string());
  if (r.status != 0) ADD_FAILURE() << "ffmpeg: " << r.status << " " << r.err;
  return r.status == 0;
}

class LibraryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!libfs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed (scripts/install-deps)";
    nlohmann::json scenario = PlatformScenario(dir_.Path() / "library");
    if (!fileHashes_.empty()) {
      std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/standins/catalogue/metadata.json");
      nlohmann::json catalogue = nlohmann::json::parse(in);
      catalogue["file_hashes"] = fileHashes_;
      scenario["metadata"]["catalogue"] = std::move(catalogue);
    }
    platform_ = std::make_unique<zelk::testing::Standin>(scenario);
    ServerOptions o;
    o.platformRoot = platform_->Root();
    o.extraSecrets = std::string("web:\n  frontend-api-key: 11111111-2222-3333-4444-555555555555\n") +
                     "oauth_client_id: " + kOauthClientId + "\noauth_client_secret: " + kOauthClientSecret + "\n";
    if (identifiesTitles_) o.extraSecrets += "scrap:\n  item_apikey: AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\n";
    if (scrapConcurrency_ > 0) o.environment["ZELK_SCRAP_CONCURRENCY"] = std::to_string(scrapConcurrency_);
    const std::string metadataPort = testsupport::ReadFile(platform_->Root() + "/metadata.port");
    o.extraArgs = {"-item", "http://127.0.0.1:" + metadataPort.substr(0, metadataPort.find_first_of(" \n"))};
    server_ = std::make_unique<Server>(dir_, o);
    ASSERT_TRUE(server_->WaitReady()) << server_->Log();
  }

  // Logs the administrator in with the platform account and initialises the
  // system (its password "admin-pw"); the initialisation's answer.
  nlohmann::json InitSystem(int fileMonitor) {
    if (Api({"auth", "CODE-ADMIN"})["code"] != 0) return nullptr;
    return Api({"PUT", "sys/init",
                nlohmann::json{{"username", "admin"},
                               {"password", "admin-pw"},
                               {"server_name", "nas"},
                               {"server_lan", "en-US"},
                               {"server_metadir", dir_ / "meta"},
                               {"server_fmonitor", fileMonitor}}
                    .dump()});
  }

  // The token the command-line client keeps beside the root.
  std::string AppToken() const {
    std::string token = testsupport::ReadFile((dir_.Path() / "cli-token").string());
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    return token;
  }

  // One call of the command-line client; the answer's JSON (null when none).
  nlohmann::json Api(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(ZELK_SOURCE_DIR) + "/scripts/zelk-api",    "--raw",
        "--server",         "http://127.0.0.1:" + std::to_string(server_->Port()), "--root",
        server_->Root()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::Run(argv, dir_.Path().string());
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // The first column of a query of the server's library database, one
  // entry per row (read-only, beside the running server).
  std::vector<std::string> Column(const std::string& sql, const std::vector<std::string>& args) {
    const std::string script =
        "import sqlite3, sys\n"
        "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
        "for row in db.execute(sys.argv[2], sys.argv[3:]): print(row[0])\n";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, server_->Root() + "/database/rerivizir.db", sql};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::Run(argv, dir_.Path().string());
    std::vector<std::string> out;
    std::string line;
    for (char ch : r.out) {
      if (ch != '\n') {
        line += ch;
      } else if (!line.empty()) {
        out.push_back(std::move(line));
        line.clear();
      }
    }
    return out;
  }
  // The library's media file paths in the catalogue.
  std::set<std::string> Catalogue(const std::string& library) {
    auto paths = Column(
        "SELECT m.path FROM item_media m JOIN item_ancestor a ON a.item_guid = m.item_guid WHERE a.ancestor_guid = ?",
        {library});
    return {paths.begin(), paths.end()};
  }

  // Waits until no task of the library is listed as running. A new library's
  // scan starts in the background, so quiet is believed only when it lasts.
  bool Settled(const std::string& library) {
    auto quiet = [&] {
      nlohmann::json running = Api({"GET", "task/running"});
      if (!running.is_object() || running["code"] != 0) return false;
      for (const auto& t : running["data"])
        if (t["ancestor"] == library) return false;
      return true;
    };
    for (int round = 0; round < 2; ++round) {
      if (!testsupport::Eventually(quiet, std::chrono::seconds(120))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    }
    return quiet();
  }

  // Whether the running list names a task of the library.
  bool Listed(const std::string& library) {
    nlohmann::json running = Api({"GET", "task/running"});
    if (!running.is_object() || running["code"] != 0) return false;
    for (const auto& t : running["data"])
      if (t["ancestor"] == library) return true;
    return false;
  }

  // A Jellyfin player's token for the administrator.
  std::string PlayerLogin() {
    auto r = server_->Tcp().Post("/Users/AuthenticateByName", Player(""),
                                 nlohmann::json{{"Username", "admin"}, {"Pw", "admin-pw"}}.dump(), "application/json");
    if (!r || r->status != 200) return {};
    return nlohmann::json::parse(r->body, nullptr, false).value("AccessToken", "");
  }
  static httplib::Headers Player(const std::string& token) {
    httplib::Headers h{
        {"X-Emby-Authorization", R"(MediaBrowser Client="Infuse", Device="TV", DeviceId="tv-1", Version="7.0")"}};
    if (!token.empty()) h.emplace("X-Emby-Token", token);
    return h;
  }
  // The Jellyfin user id of the player's token; "" when refused.
  std::string PlayerUserId(const std::string& token) {
    auto me = server_->Tcp().Get("/Users/Me", Player(token));
    if (!me || me->status != 200) return {};
    return nlohmann::json::parse(me->body, nullptr, false).value("Id", "");
  }
  // A library of `category` on `folders`, once its first scan settled; ""
  // (a failure added) when it cannot be made.
  std::string NewLibrary(const std::string& name, const std::string& category,
                         const std::vector<libfs::path>& folders) {
    nlohmann::json dirs = nlohmann::json::array();
    for (const auto& folder : folders) dirs.push_back(folder.string());
    nlohmann::json created =
        Api({"PUT", "mdb/create",
             nlohmann::json{{"name", name}, {"category", category}, {"dir_list", dirs}, {"skip_filesize", 0}}.dump()});
    if (!created.is_object() || created.value("code", -1) != 0) {
      ADD_FAILURE() << created.dump();
      return {};
    }
    const std::string library = created["data"]["guid"];
    if (!Settled(library)) ADD_FAILURE() << "the first scan of " << name << " never settled";
    return library;
  }
  std::string NewLibrary(const std::string& name, const std::string& category, const libfs::path& folder) {
    return NewLibrary(name, category, std::vector<libfs::path>{folder});
  }
  // The one value a query answers; "" for none or several rows.
  std::string One(const std::string& sql, const std::vector<std::string>& args) {
    auto rows = Column(sql, args);
    return rows.size() == 1 ? rows.front() : std::string();
  }
  // "<status> <body>" of a GET with a range from the start.
  std::string Fetch(const std::string& path, httplib::Headers h) {
    h.emplace("Range", "bytes=0-");
    auto r = server_->Tcp().Get(path, h);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  }

  // Set by a fixture's constructor: the server holds the metadata service's
  // key, so that it identifies the titles the stand-in knows (without it
  // every file is a plain video).
  bool identifiesTitles_ = false;
  // Files the metadata service knows by the server's file hash: hash ->
  // {"movie": zelk id} (see standins/services/metadata.py); set before SetUp.
  nlohmann::json fileHashes_ = nlohmann::json::object();
  // Files scraped at once; 0: the built-in number.
  int scrapConcurrency_ = 0;
  testsupport::TempDir dir_;
  std::unique_ptr<zelk::testing::Standin> platform_;
  std::unique_ptr<Server> server_;
};

}  // namespace zelk::e2e
