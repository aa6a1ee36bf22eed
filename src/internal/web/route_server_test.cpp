// Server settings, the pickers of volumes, GPUs and folders, and manual
// identification, over HTTP against the stand-in media, metadata and
// platform services.
#include <filesystem>
#include <fstream>
#include <optional>

#include "infra/zelkrpc/test_scenario.h"
#include "infra/zelkrpc/zelkrpc.h"
#include "internal/handler/sys_scrap.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/rescrap/rescrap.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_4_queue.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/commit.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/library.h"
#include "internal/storage/media_file.h"
#include "internal/web/platform_env_test.h"
#include "internal/web/sys_fixture_test.h"
#include "support/eventually.h"
#include "support/standin.h"

namespace zelk::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The media and metadata services, and the platform's RPC services, are the
// binary's shared stand-in.
class ServicesTest : public SysFixture {
 protected:
  // GoogleTest calls this once for each derived suite, so ServerSettingsTest and
  // ManualIdentificationTest each get a fresh binding. Both use the same two statics, which is why
  // the teardown has to empty them again.
  static void SetUpTestSuite() {
    rpc_ = std::make_unique<zelkrpc::BoundClient>(zelkrpc::ClientOptions{
        .appId = testing::kTestAppId, .appKey = testing::kTestAppKey, .serviceIds = testing::kServiceIds});
    // A failed assertion returns from here at once, leaving platform_ empty.
    ASSERT_TRUE(rpc_->ApplyPermission());
    platform_.emplace(config::PlatformIdentity{.Uid = 1000, .Username = "admin", .AppName = "media-app"});
  }
  // Releases in the reverse order of the setup: the platform user first, then the RPC client.
  static void TearDownTestSuite() {
    platform_.reset();
    rpc_.reset();
  }
  // The platform's RPC client and the platform user, bound for the suite.
  inline static std::unique_ptr<zelkrpc::BoundClient> rpc_;
  inline static std::optional<config::BoundPlatform> platform_;

  void Configure(config::ConfigData& cfg) override {
    int port = 0;
    std::ifstream(Services().Root() + "/metadata.port") >> port;
    cfg.Scrap.ItemUrl = "http://127.0.0.1:" + std::to_string(port);
    httpcli::Settings s;
    s.itemUrl = cfg.Scrap.ItemUrl;
    s.itemKey = testenv::kMetadataKey;
    s.serviceSalt = testenv::kMetadataSalt;
    // Longer than the 1.5 seconds by which SearchAndRescrape delays the detail request, so that
    // delay alone does not use up the timeout.
    s.timeout = std::chrono::seconds(3);
    restClients_.reset();
    restClients_.emplace(s);
  }

  void SetUp() override {
    SysFixture::SetUp();
    Services().SetFaults(json::object());
    admin_ = LoginAs("admin", "admin-pw");
    alice_ = LoginAs("alice", "alice-pw");
    // Taken last, so that commands sent while setting up and logging in do not count as the test's
    // own.
    seen_ = Commands().size();
  }

  static testing::Standin& Services() { return testenv::Platform(); }
  // The media-service commands, oldest first.
  static std::vector<json> Commands() {
    // Keeps the journal entries of the media service whose method is POST; an entry without a
    // method reads as "" and is dropped.
    std::vector<json> out;
    for (auto& j : Services().JournalWhere("service", "mediasrv")) {
      if (j.value("method", "") == "POST") out.push_back(j);
    }
    return out;
  }
  // The names ("req") of the commands sent since the test began.
  std::vector<std::string> NewCommandNames() const {
    // Skips the first seen_ entries of the journal: with seen_ at 3 and five commands recorded,
    // the names at index 3 and 4 are returned. A test can move the starting point by setting seen_
    // again.
    std::vector<std::string> out;
    auto all = Commands();
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].value("req", ""));
    return out;
  }

  // Login tokens, passed as the last argument of a call. Alice's serves to show that a logged-in
  // user without the administrator's right gets -5.
  std::string admin_, alice_;
  // Length of the command journal at the point from which NewCommandNames counts.
  std::size_t seen_ = 0;
  // The REST clients the fixture built, bound for the package-level calls.
  std::optional<httpcli::BoundClients> restClients_;
};

class ServerSettingsTest : public ServicesTest {};

// Reads the settings, writes changed ones and reads them back, then sends a body with fields
// missing to see which are kept and which are overwritten.
TEST_F(ServerSettingsTest, SettingsRoundTrip) {
  // No token is passed: reading the settings needs no login, unlike writing them.
  json before = Call("GET", "/v/api/v1/server/info");
  ASSERT_EQ(before["code"], 0) << before.dump();
  // The media service's own cache folder is the stand-in's.
  EXPECT_FALSE(before["data"]["mediasrv_cache_dir"].get<std::string>().empty());
  before["data"]["mediasrv_cache_dir"] = "";
  // Both sides are printed from nlohmann::json, which sorts its keys, so the order of the fields
  // in the literal does not matter.
  EXPECT_EQ(before["data"].dump(),
            json::parse(R"({"guid":"server-1","name":"nas","lan":"","file_monitor":0,"region":"","gpu_acc":1,)"
                        R"("gpu_prefer":1,"cpu_allow_decoding":1,"meta_dir":")" +
                        (dir_ / "meta") +
                        R"(","meta_dir_vol_index":0,"mediasrv_cache_dir":"","mediasrv_cache_vol_index":0,)"
                        R"("direct_link_enable":1,"direct_link_allowed_level":0})")
                .dump());

  // Counting starts again here, so that commands caused by the read above stay out of the list
  // checked below.
  seen_ = Commands().size();
  json update = before["data"];
  // The metadata folder stays where it is (a temporary one is on no volume).
  update["meta_dir"] = "";
  update["name"] = "den";
  update["lan"] = "en-US";
  update["region"] = "GB";
  // Goes from 1 to 0. This is the change that has to reach the media service as media.gpuSetting.
  update["gpu_acc"] = 0;
  update["direct_link_enable"] = 0;
  update["direct_link_allowed_level"] = 1;
  ASSERT_EQ(Call("POST", "/v/api/v1/server/info", update, admin_), json::parse(R"({"msg":"","code":0,"data":true})"));
  // Decoding was switched off at the media service; the rest is stored.
  EXPECT_EQ(NewCommandNames(), (std::vector<std::string>{"media.gpuInfo", "media.gpuSetting"}));
  json after = Call("GET", "/v/api/v1/server/info")["data"];
  EXPECT_EQ(after["name"], "den");
  EXPECT_EQ(after["lan"], "en-US");
  EXPECT_EQ(after["region"], "GB");
  EXPECT_EQ(after["direct_link_enable"], 0);
  EXPECT_EQ(after["direct_link_allowed_level"], 1);

  // A request without "name" stores an empty one; absent direct-link
  // fields keep theirs.
  update.erase("name");
  // The update above stored 0 here, so finding 0 in the row afterwards shows that the value was
  // kept and did not return to the 1 it had at first.
  update.erase("direct_link_enable");
  update["gpu_acc"] = 1;
  ASSERT_EQ(Call("POST", "/v/api/v1/server/info", update, admin_)["code"], 0);
  // Read from storage directly, so the check does not depend on how the info route presents the
  // row.
  auto row = storage::GetMediaServer();
  EXPECT_EQ(row->Name, "");
  EXPECT_EQ(row->DirectLinkEnable, 0);
}

// Every body also carries a new name and a changed gpu_acc, so a refusal that came too late would
// show in the stored row or in the command journal.
TEST_F(ServerSettingsTest, RefusedUpdatesChangeNothing) {
  std::filesystem::create_symlink("/usr", dir_ / "to-usr");
  // Only a row is created, not the folder. It serves two cases: dir_ itself holds this library,
  // and "films/meta" lies inside it.
  storage::Item films;
  films.Guid = "films";
  films.Type = itemtype::MediaDB;
  films.Title = "Films";
  films.Path = dir_ / "films/";
  ASSERT_TRUE(storage::CreateItem(films));
  json good = Call("GET", "/v/api/v1/server/info")["data"];
  // Sent empty, so that cases about other fields are not refused because of the temporary folder.
  good["meta_dir"] = "";
  // The field under test is set last and so wins over the common changes. For example,
  // with("direct_link_enable", 2) yields the current settings with name "changed", gpu_acc 0 and
  // direct_link_enable 2.
  auto with = [&](const char* key, json value) {
    json j = good;
    j["name"] = "changed";
    j["gpu_acc"] = 0;  // would be a change at the media service
    j[key] = std::move(value);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    std::string token;
    std::int64_t code;
  } cases[] = {
      {"direct links neither on nor off", with("direct_link_enable", 2), admin_, -1},
      {"an unknown direct-link level", with("direct_link_allowed_level", 5), admin_, -1},
      {"a metadata volume while the folder is on none", with("meta_dir_vol_index", 1), admin_, -19},
      {"a cache volume that does not exist", with("mediasrv_cache_vol_index", 9), admin_, -1},
      {"a relative metadata folder", with("meta_dir", "meta2"), admin_, -19},
      // The server sets the metadata folder's permissions up: never across the system.
      {"the root as metadata folder", with("meta_dir", "/"), admin_, -19},
      {"a top-level system folder", with("meta_dir", "/usr"), admin_, -19},
      {"a link to a top-level folder", with("meta_dir", dir_ / "to-usr"), admin_, -19},
      {"a folder holding a library", with("meta_dir", dir_.Path().string()), admin_, -19},
      {"a folder inside a library", with("meta_dir", dir_ / "films/meta"), admin_, -19},
      {"text where a number belongs", with("file_monitor", "1"), admin_, -1},
      {"not JSON", "{", admin_, -1},
      {"not an administrator", with("region", "FR"), alice_, -5},
      {"no token", with("region", "FR"), "", -2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Answer a = Raw("POST", "/v/api/v1/server/info", k.body, k.token);
    EXPECT_EQ(a.Json()["code"], k.code) << a.body;
    // Checked after every case, so the trace names the very request that changed the row.
    EXPECT_EQ(storage::GetMediaServer()->Name, "nas");
  }
  // Validation comes first: the direct-link refusals reached nothing.
  auto names = NewCommandNames();
  // Only the write is counted; a read such as media.gpuInfo would not fail this check.
  EXPECT_EQ(std::count(names.begin(), names.end(), "media.gpuSetting"), 0);
}

// Covers the lists the settings page offers and who may ask for them: volumes, GPUs and folders
// need an administrator, authorised folders any login, and the OAuth status no login at all.
TEST_F(ServerSettingsTest, Pickers) {
  json vols = Call("GET", "/v/api/v1/server/allVols", nullptr, admin_);
  EXPECT_EQ(vols.dump(), json::parse(R"({"msg":"","code":0,"data":{"vols":[{"index":1,"sysname":"md0","state":0,)"
                                     R"("uuid":"u-1","size":4000000000000,"used":1000,"voltype":2}],"total":1,)"
                                     R"("default_vol_index":0}})")
                             .dump());
  EXPECT_EQ(Call("GET", "/v/api/v1/server/gpu/list", nullptr, admin_)["data"],
            json::parse(R"([{"sequence":1,"model":"Test GPU"}])"));
  EXPECT_EQ(Call("GET", "/v/api/v1/server/allVols", nullptr, alice_)["code"], -5);

  // The folders the platform authorised for the app, for any logged-in user.
  EXPECT_EQ(Raw("GET", "/v/api/v1/server/getAppAuthorizedDir?without_cache=1", {}, alice_).body,
            R"({"msg":"","code":0,"data":{"isHyOS":true,"authDirList":[{"path":"/vol1/1000/Movies",)"
            R"("storageType":1,"uname":"admin","address":"","comment":"c"}]}})");

  // The answer depends on the Zelk-Host header: with it canUse is true, and without it, in the
  // next call, false.
  Answer canUse = Raw("GET", "/v/api/v1/server/oauthStatus", {}, {}, {{"Zelk-Host", "nas.example"}});
  EXPECT_EQ(canUse.Json()["data"], json::parse(R"({"canUse":true})"));
  EXPECT_EQ(Call("GET", "/v/api/v1/server/oauthStatus")["data"], json::parse(R"({"canUse":false})"));

  // Folders: only what the platform lets the app read.
  std::filesystem::create_directories(dir_.Path() / "lib/b");
  // Made after "b", so a listing in order of creation would put "b" first and fail the check on
  // the first entry.
  std::filesystem::create_directories(dir_.Path() / "lib/a");
  json listed = Call("POST", "/v/api/v1/server/path", {{"path", dir_ / "lib"}}, admin_);
  ASSERT_EQ(listed["code"], 0) << listed.dump();
  // Stops the test before the entries are indexed if the listing is short.
  ASSERT_EQ(listed["data"].size(), 2u);
  EXPECT_EQ(listed["data"][0]["filename"], "a");
  EXPECT_EQ(listed["data"][0]["is_dir"], true);
  // The last path begins in /tmp but resolves to /etc, so looking at its beginning alone would let
  // it pass. The caller is an administrator, so -5 here is about the folder, not the role.
  for (const char* path : {"", "/etc", "/tmp/../etc"}) {
    EXPECT_EQ(Call("POST", "/v/api/v1/server/path", {{"path", path}}, admin_)["code"], -5) << path;
  }
}

// ---- manual identification ----------------------------------------------------

class ManualIdentificationTest : public ServicesTest, protected storage::testing::CatalogueRows {
 protected:
  // Builds a library "lib-1" with one real file and an empty subfolder. The resetFile hook takes
  // the place of the scrape and records each file handed back as "library:path".
  void SetUp() override {
    handlerOptions_.resetFile = [this](const std::string& path, const std::string& library) {
      // The hook is called while a request is being served, possibly on another thread than the
      // test's, so writing and reading resets_ share one mutex.
      std::lock_guard lock(mu_);
      resets_.push_back(library + ":" + path);
    };
    ServicesTest::SetUp();
    libDir_ = dir_ / "films";
    std::filesystem::create_directories(libDir_ + "/sub");
    std::ofstream(libDir_ + "/a.mkv") << "x";
    AddItem({.Guid = "lib-1", .Type = itemtype::MediaDB, .Title = "Films", .Path = libDir_});
    // include_adult is 1 here, which is what lets a search made for an item of this library return
    // adult titles.
    Exec("INSERT INTO mediadb_config (item_guid, include_adult, category) VALUES ('lib-1', 1, 'Movie')");
    service::UpdateScrapItemMap();
  }
  // Returns a copy made under the lock, so a test may sort it without touching what the hook
  // records.
  std::vector<std::string> Resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }

  std::string libDir_;
  std::mutex mu_;
  std::vector<std::string> resets_;
  // The scan service's library map and file event queue, as it binds them.
  service::MediaMap libraries_;
  // Declared after libraries_, so it is constructed later and destroyed earlier, and the binding
  // never outlives the map. events_ and eventsBound_ follow the same order.
  service::MediaMapBinding librariesBound_ = service::BindMediaMap(libraries_);
  service::FileEvents events_{service::kFileEventQueueCapacity};
  service::FileEventsBinding eventsBound_ = service::BindFileEvents(events_);
};

// Resets a single file, then a whole show, and checks both what is left in the catalogue and which
// files the hook received.
TEST_F(ManualIdentificationTest, ResetHandsFilesBackToTheScrape) {
  AddItem({.Guid = "show", .Type = itemtype::TV, .Title = "Harbour"}, "lib-1");
  AddItem({.Guid = "season", .Type = itemtype::Season, .ParentGuid = "show"}, "lib-1");
  for (const char* ep : {"e1", "e2"}) {
    AddItem({.Guid = ep, .Type = itemtype::Episode, .ParentGuid = "season"}, "lib-1");
    // Gives episode "e1" the media row "m-e1" with the path "e1.mkv". No such file is put on disk,
    // so the resets below come from stored paths.
    AddMedia(std::string("m-") + ep, ep, libDir_ + "/" + ep + ".mkv");
  }
  AddItem({.Guid = "film", .Type = itemtype::Movie, .Title = "Lattice"}, "lib-1");
  AddMedia("m-f1", "film", libDir_ + "/f1.mkv");
  AddMedia("m-f2", "film", libDir_ + "/f2.mkv");
  AddItem({.Guid = "other", .Type = itemtype::Movie}, "lib-1");
  AddMedia("m-o", "other", libDir_ + "/o.mkv");
  AddItem({.Guid = "dir", .Type = itemtype::Directory}, "lib-1");

  // The braces around "m-o" make a list with one entry, which decodes and then fails on ownership
  // with -6. The last case sends plain text instead of a list and fails to decode, with -1.
  struct Case {
    const char* guid;
    json body;
    std::int64_t code;
  } refused[] = {
      {"dir", json::object(), -6},
      {"missing", json::object(), -6},
      // Another item's file is not this item's to reset.
      {"film", {{"media_guids", {"m-o"}}}, -6},
      {"film", {{"media_guids", "m-f1"}}, -1},
  };
  for (const auto& k : refused) {
    EXPECT_EQ(Call("DELETE", std::string("/v/api/v1/scrap/") + k.guid, k.body, admin_)["code"], k.code) << k.guid;
  }
  // The file named in the refused request is still there.
  EXPECT_TRUE(storage::GetItemMediaByGuid("m-o"));
  EXPECT_EQ(Call("DELETE", "/v/api/v1/scrap/film", json::object(), alice_)["code"], -5);

  // One of two files: the film stays with the other.
  ASSERT_EQ(Call("DELETE", "/v/api/v1/scrap/film", {{"media_guids", {"m-f1"}}}, admin_)["code"], 0);
  EXPECT_TRUE(storage::GetItem("film"));
  EXPECT_FALSE(storage::GetItemMediaByGuid("m-f1"));
  EXPECT_TRUE(storage::GetItemMediaByGuid("m-f2"));
  EXPECT_EQ(Resets(), (std::vector<std::string>{"lib-1:" + libDir_ + "/f1.mkv"}));

  // A show: every episode file goes back, and the show is gone.
  ASSERT_EQ(Call("DELETE", "/v/api/v1/scrap/show", json::object(), admin_)["code"], 0);
  // The season and the episodes go together with the show, though only the show was named.
  for (const char* guid : {"show", "season", "e1", "e2"}) EXPECT_FALSE(storage::GetItem(guid)) << guid;
  auto resets = Resets();
  // The order in which the episode files are handed back is not part of the check, hence the
  // sorting. The list holds three entries because f1.mkv from the earlier reset is still in it.
  std::sort(resets.begin(), resets.end());
  EXPECT_EQ(resets, (std::vector<std::string>{"lib-1:" + libDir_ + "/e1.mkv", "lib-1:" + libDir_ + "/e2.mkv",
                                              "lib-1:" + libDir_ + "/f1.mkv"}));
}

// Covers the title search, its dependence on the library, a lost answer from the metadata service,
// and the lock that keeps a library to one rescrape at a time.
TEST_F(ManualIdentificationTest, SearchAndRescrape) {
  AddItem({.Guid = "film", .Type = itemtype::Movie, .Title = "Lattice"}, "lib-1");
  json movie = Call("POST", "/v/api/v1/scrap/search",
                    {{"source", "title"}, {"source_keyword", "lattice"}, {"lan", "en"}, {"item_guid", "film"}}, admin_);
  EXPECT_EQ(movie.dump(), json::parse(R"({"msg":"","code":0,"data":[{"source":"zelk_id","source_id":"m-603",)"
                                      R"("title":"The Lattice","type":"Movie","poster_link":"/p603.jpg",)"
                                      R"("first_air_date":"1999-03-31","number_of_seasons":0,"genres":[28,878],)"
                                      R"("production_countries":["US"]}]})")
                              .dump());
  json show = Call("POST", "/v/api/v1/scrap/search", {{"source", "title"}, {"source_keyword", "harbour"}}, admin_);
  ASSERT_EQ(show["data"].size(), 1u) << show.dump();
  EXPECT_EQ(show["data"][0]["type"], "TV");
  EXPECT_EQ(show["data"][0]["first_air_date"], "2011-04-17");
  EXPECT_EQ(show["data"][0]["last_air_date"], "2019-05-19");
  // The library decides about adult titles.
  auto adult = [&](const char* itemGuid) {
    // Returns how many titles the search finds. Without an item there is no library to ask, and
    // the adult title is left out: 1 hit for "film", 0 for "".
    json body = {{"source", "title"}, {"source_keyword", "orchard"}};
    if (*itemGuid) body["item_guid"] = itemGuid;
    return Call("POST", "/v/api/v1/scrap/search", body, admin_)["data"].size();
  };
  EXPECT_EQ(adult("film"), 1u);
  EXPECT_EQ(adult(""), 0u);

  // When the metadata service drops the connection, the search still answers with code 0, but with
  // null in place of a list.
  Services().SetFaults({{"metadata:/search/multi", {{"drop", true}}}});
  EXPECT_EQ(Call("POST", "/v/api/v1/scrap/search", {{"source_keyword", "lattice"}}, admin_),
            json::parse(R"({"msg":"","code":0,"data":null})"));
  Services().SetFaults(json::object());

  json req = {{"item_guid", "missing"}, {"source", "zelk_id"}, {"source_id", "m-603"}, {"type", "Movie"}};
  EXPECT_EQ(Call("POST", "/v/api/v1/scrap/rescrap", req, admin_)["code"], -6);
  // The item is still the missing one, yet the answer changes from -6 to -1: the body is decoded
  // before the item is looked up.
  req["season_number"] = "one";
  EXPECT_EQ(Call("POST", "/v/api/v1/scrap/rescrap", req, admin_)["code"], -1);

  // While the library's rescrape waits on the metadata service, a second
  // one is refused.
  rescrap::BoundManager rescrapes(&server_->Tasks());
  // The delay keeps the first rescrape busy long enough for the second request to meet it.
  Services().SetFaults({{"metadata:/detail/movie", {{"delay_s", 1.5}}}});
  req["item_guid"] = "film";
  // The text value would have the request refused with -1 before any rescrape began.
  req.erase("season_number");
  // The answer is nested: the data of the outer answer is itself a whole answer with msg, code and
  // data.
  EXPECT_EQ(Raw("POST", "/v/api/v1/scrap/rescrap", req.dump(), admin_).body,
            R"({"msg":"","code":0,"data":{"msg":"","code":0,"data":true}})");
  EXPECT_EQ(Call("POST", "/v/api/v1/scrap/rescrap", req, admin_)["code"], -14);
  // The rescrape runs on after its request was answered. It has to end before the fault is lifted
  // and before the manager goes out of scope.
  EXPECT_TRUE(testsupport::Eventually([&] { return !rescrapes.Get().IsRunning("lib-1"); }, 30s));
  Services().SetFaults(json::object());
}

// Walks one deletion list through three outcomes: a path that no longer exists, a file that comes
// back as an event, and a folder that is scanned again.
TEST_F(ManualIdentificationTest, DeletedPathsComeBack) {
  // Only a.mkv and the folder exist on disk, made by SetUp; gone.mkv never does.
  ASSERT_TRUE(storage::CreateMediaDelete("lib-1", libDir_ + "/a.mkv"));
  ASSERT_TRUE(storage::CreateMediaDelete("lib-1", libDir_ + "/gone.mkv"));
  ASSERT_TRUE(storage::CreateFolderDelete("lib-1", libDir_ + "/sub"));
  auto call = [&](const std::string& path, const char* library = "lib-1") {
    return Call("POST", "/v/api/v1/scrap/removeFromBlackByPath", {{"mdb_guid", library}, {"path", path}}, admin_);
  };
  // In the second case films/../x resolves to a neighbour of the library folder, although its text
  // begins with the library's path.
  struct Case {
    const char* name;
    std::string path;
    const char* library;
    std::int64_t code;
  } refused[] = {
      {"outside the library", "/tmp", "lib-1", -1},
      {"climbing out of the library", libDir_ + "/../x", "lib-1", -1},
      {"unknown library", libDir_ + "/a.mkv", "nope", -1},
      {"no path", "", "lib-1", -1},
  };
  for (const auto& k : refused) EXPECT_EQ(call(k.path, k.library)["code"], k.code) << k.name;
  // All three entries are still listed, so no refusal took anything off.
  EXPECT_EQ(storage::ListAllDeleteByMdbGuid("lib-1").size(), 3u);

  // A path that is gone is taken off the list all the same.
  EXPECT_EQ(call(libDir_ + "/gone.mkv")["code"], -6);
  EXPECT_FALSE(storage::FindMediaDelete("lib-1", libDir_ + "/gone.mkv"));

  // A file comes back as a new file at once.
  EXPECT_EQ(call(libDir_ + "/a.mkv"), json::parse(R"({"msg":"","code":0,"data":true})"));
  // Checked before the pop, so a second event for the same file would not go unnoticed.
  ASSERT_EQ(events_.Size(), 1u);
  auto event = events_.TryPop();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Path, libDir_ + "/a.mkv");
  EXPECT_EQ(event->Event, model::fileevent::Created);
  // Of the three entries gone.mkv and a.mkv are off the list; the folder remains.
  EXPECT_EQ(storage::ListAllDeleteByMdbGuid("lib-1").size(), 1u);

  // A folder is scanned again, only it.
  std::ofstream(libDir_ + "/sub/b.mkv") << "x";
  // Declared before tasks, like its mutex, so both are still alive while tasks is being destroyed
  // and the sink might yet use them.
  std::vector<std::string> scanned;
  std::mutex scannedMu;
  library_task::BoundLibraryTasks tasks(
      library_task::Options{.sink =
                                [&](model::FNotifyMsg msg, bool) {
                                  // The sink is called from the scan's task, while the test reads
                                  // the list on its own thread.
                                  std::lock_guard lock(scannedMu);
                                  scanned.push_back(msg.Path);
                                  return false;  // taken by nobody: the scan does not wait for it
                                },
                            .blackList = {},
                            .timings = {.afterWalk = 10ms, .beforeCheckEnds = 10ms, .beforeDeleteEnds = 10ms}},
      &server_->Tasks());
  EXPECT_EQ(call(libDir_ + "/sub")["code"], 0);
  EXPECT_TRUE(storage::ListAllDeleteByMdbGuid("lib-1").empty());
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        // Both managers must be idle: the data check is a task of its own beside the scan.
        return !library_task::ScanTaskManager()->IsRunning("lib-1") &&
               !library_task::DataCheckManager()->IsRunning("lib-1");
      },
      30s));
  std::lock_guard lock(scannedMu);
  // a.mkv lies in the library folder above and is absent here, which shows that the walk stayed
  // within "sub".
  EXPECT_EQ(scanned, (std::vector<std::string>{libDir_ + "/sub/b.mkv"}));
}

}  // namespace
}  // namespace zelk::web
