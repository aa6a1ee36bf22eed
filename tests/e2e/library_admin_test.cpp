// A library as an administrator runs it, through the real binary and the
// stand-ins: the system is initialised, a library is created on a folder of
// real videos and scanned through the application API; files disappear and a
// rescan catches up; an unchanged rescan changes nothing. The catalogue is
// judged by its rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempDir;

constexpr const char* kOauthClientId = "CLIENT0001";
constexpr const char* kOauthClientSecret = "0123456789abcdef0123456789abcdef";

// `granted`: the folder the app center lets the server read.
json PlatformScenario(const fs::path& granted) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/standins/scenarios/platform.json");
  json scenario = json::parse(in);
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
bool MakeVideo(const fs::path& path, int seconds = 1) {
  fs::create_directories(path.parent_path());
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

class LibraryAdminE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed (scripts/install-deps)";
    platform_ = std::make_unique<zelk::testing::Standin>(PlatformScenario(dir_.Path() / "library"));
    ServerOptions o;
    o.platformRoot = platform_->Root();
    o.extraSecrets = std::string("web:\n  frontend-api-key: 11111111-2222-3333-4444-555555555555\n") +
                     "oauth_client_id: " + kOauthClientId + "\noauth_client_secret: " + kOauthClientSecret + "\n";
    const std::string metadataPort = testsupport::ReadFile(platform_->Root() + "/metadata.port");
    o.extraArgs = {"-item", "http://127.0.0.1:" + metadataPort.substr(0, metadataPort.find_first_of(" \n"))};
    server_ = std::make_unique<Server>(dir_, o);
    ASSERT_TRUE(server_->WaitReady()) << server_->Log();
  }

  // One call of the command-line client; the answer's JSON (null when none).
  json Api(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(ZELK_SOURCE_DIR) + "/scripts/zelk-api",    "--raw",
        "--server",         "http://127.0.0.1:" + std::to_string(server_->Port()), "--root",
        server_->Root()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::Run(argv, dir_.Path().string());
    return json::parse(r.out, nullptr, false);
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
      json running = Api({"GET", "task/running"});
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

  // Logs in as the administrator and initialises the system; false (with
  // the test skipped) where the binary has no initialisation route.
  bool InitSystem() {
    EXPECT_EQ(Api({"auth", "CODE-ADMIN"})["code"], 0);
    json init = Api({"PUT", "sys/init",
                     json{{"username", "admin"},
                          {"password", "admin-pw"},
                          {"server_name", "nas"},
                          {"server_lan", "en-US"},
                          {"server_metadir", dir_ / "meta"},
                          {"server_fmonitor", 0}}
                         .dump()});
    if (init.is_object() && init.contains("message")) {
      ADD_FAILURE() << "no initialisation route: " << init.dump();
      return false;
    }
    EXPECT_EQ(init["code"], 0) << init.dump();
    return init.is_object() && init["code"] == 0;
  }
  // Whether the running list names a task of the library.
  bool Listed(const std::string& library) {
    json running = Api({"GET", "task/running"});
    if (!running.is_object() || running["code"] != 0) return false;
    for (const auto& t : running["data"])
      if (t["ancestor"] == library) return true;
    return false;
  }

  TempDir dir_;
  std::unique_ptr<zelk::testing::Standin> platform_;
  std::unique_ptr<Server> server_;
};

TEST_F(LibraryAdminE2e, ScanThroughTheRoutesFollowsTheDisk) {
  ASSERT_TRUE(InitSystem());

  const fs::path lib = dir_.Path() / "library";
  const std::vector<fs::path> files = {lib / "Movies/The Lattice (1999).mkv", lib / "Movies/Night.Orchard.2001.mkv",
                                       lib / "Other/Glass/clip.mkv", lib / "Movies/Extra/extra.mkv"};
  for (const auto& f : files) ASSERT_TRUE(MakeVideo(f)) << f;

  // Only folders the platform lets the server read can hold a library.
  json outside = Api({"PUT", "mdb/create", json{{"name", "System"}, {"dir_list", {"/etc"}}}.dump()});
  EXPECT_EQ(outside["code"], -1) << outside.dump();

  // Size limit 0: the test's one-second videos are far below the default 3 MiB.
  json created =
      Api({"PUT", "mdb/create", json{{"name", "Films"}, {"dir_list", {lib.string()}}, {"skip_filesize", 0}}.dump()});
  ASSERT_EQ(created["code"], 0) << created.dump();
  const std::string library = created["data"]["guid"];
  ASSERT_TRUE(Settled(library));
  ASSERT_TRUE(
      testsupport::Eventually([&] { return Catalogue(library).size() == files.size(); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Column("SELECT path FROM item_media", {}));

  // An item deleted with its file: the file leaves the disk, nothing else.
  const auto item = Column("SELECT item_guid FROM item_media WHERE path = ?", {files[3].string()});
  ASSERT_EQ(item.size(), 1u);
  json deleted = Api({"DELETE", "item/" + item[0], json{{"delete_file", 1}}.dump()});
  ASSERT_EQ(deleted["code"], 0) << deleted.dump();
  EXPECT_FALSE(fs::exists(files[3]));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(files[i])) << files[i];
  EXPECT_EQ(Catalogue(library).size(), 3u);

  // A file and a whole folder go; the scan's data check drops them.
  fs::remove(files[0]);
  fs::remove_all(lib / "Other");
  ASSERT_EQ(Api({"POST", "mdb/scan/" + library, "{}"})["code"], 0);
  ASSERT_TRUE(Settled(library));
  EXPECT_TRUE(testsupport::Eventually([&] { return Catalogue(library) == std::set<std::string>{files[1].string()}; },
                                      std::chrono::seconds(60)))
      << server_->Log();

  // Nothing changed on disk: nothing changes in the catalogue.
  ASSERT_EQ(Api({"POST", "mdb/scan/" + library, "{}"})["code"], 0);
  ASSERT_TRUE(Settled(library));
  EXPECT_EQ(Catalogue(library), std::set<std::string>{files[1].string()});
}

// Files changing under a library between scans (every kind of task known
// from start on): a file replaced by other content at the same path is
// identified again; scans started one right
// after the other all run, each listed as soon as it is asked for; hidden
// files (left by other systems' file sharing) are never catalogued.
TEST_F(LibraryAdminE2e, ReplacedFilesRepeatedScansAndHiddenFiles) {
  ASSERT_TRUE(InitSystem());
  // Every kind of task is known to the task API from start on, used or not
  // ("Not Found" is -6).
  for (const char* type : {"TaskItemScrap", "TaskFileExistCheck", "TaskRemoveUseless", "TaskGlobalScan", "TaskRescrap",
                           "TaskSubtitleExtra", "TaskThumb"}) {
    json details =
        Api({"POST", "task/detailList", json{{"guid", "x"}, {"type", type}, {"page", 1}, {"page_size", 10}}.dump()});
    EXPECT_NE(details["code"], -6) << type << " " << details.dump();
  }
  const fs::path lib = dir_.Path() / "library";
  const fs::path film = lib / "Movies/The Lattice (1999).mkv";
  ASSERT_TRUE(MakeVideo(film));
  ASSERT_TRUE(MakeVideo(lib / "Movies/._The Lattice (1999).mkv"));
  ASSERT_TRUE(MakeVideo(lib / ".hidden/clip.mkv"));
  json created =
      Api({"PUT", "mdb/create", json{{"name", "Films"}, {"dir_list", {lib.string()}}, {"skip_filesize", 0}}.dump()});
  ASSERT_EQ(created["code"], 0) << created.dump();
  const std::string library = created["data"]["guid"];
  ASSERT_TRUE(Settled(library));
  ASSERT_TRUE(testsupport::Eventually([&] { return Catalogue(library).size() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(Catalogue(library), std::set<std::string>{film.string()});
  const auto before = Column("SELECT guid || ' ' || file_hash FROM item_media WHERE path = ?", {film.string()});
  ASSERT_EQ(before.size(), 1u);

  // A longer copy over the old one; each scan is listed at once, even right
  // after a listing, and each starts right after the one before ended.
  ASSERT_TRUE(MakeVideo(film, 2));
  std::vector<fs::path> added;
  for (int scan = 0; scan < 3; ++scan) {
    SCOPED_TRACE(scan);
    if (scan > 0) {
      added.push_back(lib / ("Clips/clip" + std::to_string(scan) + ".mkv"));
      ASSERT_TRUE(MakeVideo(added.back()));
    }
    EXPECT_FALSE(Listed(library));
    ASSERT_EQ(Api({"POST", "mdb/scan/" + library, "{}"})["code"], 0);
    EXPECT_TRUE(Listed(library)) << "a scan is listed as soon as it was asked for";
    ASSERT_TRUE(testsupport::Eventually([&] { return !Listed(library); }, std::chrono::seconds(120)));
  }
  ASSERT_TRUE(Settled(library));
  std::set<std::string> expected = {film.string()};
  for (const auto& f : added) expected.insert(f.string());
  EXPECT_TRUE(testsupport::Eventually([&] { return Catalogue(library) == expected; }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Catalogue(library));
  const auto after = Column("SELECT guid || ' ' || file_hash FROM item_media WHERE path = ?", {film.string()});
  ASSERT_EQ(after.size(), 1u);
  const auto split = [](const std::string& row) {
    return std::make_pair(row.substr(0, row.find(' ')), row.substr(row.find(' ') + 1));
  };
  EXPECT_NE(split(after[0]).first, split(before[0]).first) << "a new media file";
  EXPECT_NE(split(after[0]).second, split(before[0]).second) << "the new content's hash";
  EXPECT_EQ(Column("SELECT count(*) FROM item_media WHERE path LIKE '%/.%'", {}), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace zelk::e2e
