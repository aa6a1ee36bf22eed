// A library run as an administrator runs it, through the real binary and the
// stand-ins: the platform's services, the metadata service, the command-line
// client of the application API, and read-only looks at the catalogue.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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
    o.environment.insert(serverEnvironment_.begin(), serverEnvironment_.end());
    const std::string metadataPort = testsupport::ReadFile(platform_->Root() + "/metadata.port");
    o.extraArgs = {"-item", "http://127.0.0.1:" + metadataPort.substr(0, metadataPort.find_first_of(" \n"))};
    serverOptions_ = o;
    server_ = std::make_unique<Server>(dir_, o);
    ASSERT_TRUE(server_->WaitReady()) << server_->Log();
  }

  // The server killed with SIGKILL, as a power cut stops it, and started
  // again on the same root without the variables in `dropped`.
  void KillAndRestart(const std::vector<std::string>& dropped = {}) {
    server_->Proc().Signal(SIGKILL);
    ASSERT_TRUE(server_->Proc().Wait(std::chrono::seconds(30)).has_value());
    server_.reset();
    for (const auto& name : dropped) serverOptions_.environment.erase(name);
    server_ = std::make_unique<Server>(dir_, serverOptions_);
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
  // The video files below `folder`, as the walk would see them.
  static std::set<std::string> VideosOnDisk(const libfs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : libfs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && e.path().extension() == ".mkv") out.insert(e.path().string());
    return out;
  }

  // Why the library's lists in both APIs do not stand for exactly the video
  // files `disk`; "" when they do. The application's list of films and
  // videos: each entry's path a file on disk, its total its entries.
  // Jellyfin's whole recursive list of films and videos, one entry per file:
  // each entry's path and media sources name files on disk, the entries
  // name each file on disk once, and its total counts its entries.
  // With `NoPathOffDisk`, only that no entry of either names a path that is
  // not a file on disk (a scan under way may list a title with no file).
  enum class Listing { Exactly, NoPathOffDisk };
  std::string ListsApartFromDisk(const std::string& library, const std::string& token, const std::string& userId,
                                 const std::set<std::string>& disk, Listing how = Listing::Exactly) {
    const nlohmann::json app =
        Api({"POST", "item/list",
             nlohmann::json{
                 {"ancestor_guid", library}, {"tags", {{"type", {"Movie", "Video"}}}}, {"page_size", 500}, {"page", 1}}
                 .dump()});
    if (!app.is_object() || app.value("code", -1) != 0) return "item/list: " + app.dump();
    const auto& appList = app["data"]["list"];
    for (const auto& e : appList) {
      const std::string path = e.value("path", "");
      if (!path.empty() && !disk.contains(path)) return "item/list names " + path + ", no file on disk";
    }
    if (how == Listing::Exactly &&
        app["data"].value("total", std::int64_t{-1}) != static_cast<std::int64_t>(appList.size()))
      return "item/list counts " + app["data"].value("total", nlohmann::json(nullptr)).dump() + " for " +
             std::to_string(appList.size()) + " entries";

    auto r = server_->Tcp().Get("/Users/" + userId + "/Items?ParentId=" + library +
                                    "&Recursive=true&IncludeItemTypes=Movie,Video&Fields=Path,MediaSources",
                                Player(token));
    if (!r || r->status != 200) return "Jellyfin list: " + (r ? std::to_string(r->status) : std::string("none"));
    const nlohmann::json items = nlohmann::json::parse(r->body, nullptr, false);
    if (!items.is_object() || !items["Items"].is_array()) return "Jellyfin list: " + r->body;
    std::multiset<std::string> files;
    for (const auto& e : items["Items"]) {
      // A title whose file waits for the scan to place it is listed with
      // none, naming no path.
      const std::string path = e.value("Path", "");
      if ((how == Listing::Exactly || !path.empty()) && !disk.contains(path))
        return "the Jellyfin list names " + path + ", no file on disk: " + e.dump();
      for (const auto& source : e.value("MediaSources", nlohmann::json::array()))
        if (!disk.contains(source.value("Path", "")))
          return "the Jellyfin list plays " + source.value("Path", "") + ", no file on disk";
      files.insert(path);
    }
    if (how == Listing::NoPathOffDisk) return "";
    if (files != std::multiset<std::string>(disk.begin(), disk.end()))
      return "the Jellyfin list's files " + ::testing::PrintToString(files) + " vs disk " +
             ::testing::PrintToString(disk);
    if (items.value("TotalRecordCount", std::int64_t{-1}) != static_cast<std::int64_t>(items["Items"].size()))
      return "the Jellyfin list counts " + items.value("TotalRecordCount", nlohmann::json(nullptr)).dump() + " for " +
             std::to_string(items["Items"].size()) + " entries";
    return "";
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
  // Further variables for the server's environment; set before SetUp.
  std::map<std::string, std::string> serverEnvironment_;
  ServerOptions serverOptions_;
  testsupport::TempDir dir_;
  std::unique_ptr<zelk::testing::Standin> platform_;
  std::unique_ptr<Server> server_;
};

}  // namespace zelk::e2e
