// Library administration as an administrator and a plain user meet it over
// HTTP: libraries created, scanned, changed, ordered and removed, and items
// deleted with or without their files.
#include <chrono>
#include <filesystem>

#include "infra/jsonx/jsonx.h"
#include "infra/workerpool/pool.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/file/file.h"
#include "internal/service/scan_4_queue.h"
#include "internal/storage/deleted_path.h"
#include "internal/web/admin_fixture_test.h"
#include "internal/web/platform_env_test.h"
#include "support/link_swap.h"

namespace zelk::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MdbAdminTest : public AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    lib_ = root_ / "lib";
    fs::create_directories(lib_);
  }
  void TearDown() override {
    zelkcache::Delete("app_auth_path");
    AdminApiTest::TearDown();
  }
  std::int64_t MediaCount(const std::string& library) {
    return Scalar(
        "SELECT COUNT(*) FROM item_media m JOIN item_ancestor a ON a.item_guid = m.item_guid WHERE a.ancestor_guid = ?",
        {db::Value(library)});
  }
  json Detail(const std::string& guid) { return Admin("GET", "/v/api/v1/mdb/" + guid); }

  fs::path lib_;
};

TEST_F(MdbAdminTest, AnAdministratorRunsALibraryFromCreationToRemoval) {
  const std::string one = MakeFile(lib_, "a/one.mkv");
  MakeFile(lib_, "b/two.mkv");
  Hold();
  const std::string guid = CreateLibrary("Films", {lib_.string()});
  ASSERT_FALSE(guid.empty());

  // The scan is listed as running while its files are in the scrape bus.
  ASSERT_TRUE(testsupport::Eventually([&] { return HeldCount() == 2; }, std::chrono::seconds(10)));
  json running = Running();
  ASSERT_EQ(running.size(), 1u) << running.dump();
  EXPECT_EQ(running[0]["type"], "TaskItemScrap");
  EXPECT_EQ(running[0]["ancestor"], guid);
  EXPECT_EQ(running[0]["ancestor_name"], "Films");
  EXPECT_EQ(running[0]["status"], 2);
  ReleaseHeld();
  ASSERT_TRUE(ScanEnds(guid));
  EXPECT_EQ(MediaCount(guid), 2);

  // Settings change; a second library is ordered before it.
  json r = Admin("POST", "/v/api/v1/mdb/" + guid,
                 {{"name", "Movies"}, {"dir_list", {lib_.string()}}, {"lan", "en"}, {"skip_filesize", 7}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Detail(guid)["data"]["name"], "Movies");
  EXPECT_EQ(Detail(guid)["data"]["skip_filesize"], 7);
  fs::create_directories(root_ / "other");
  const std::string other = CreateLibrary("Other", {(root_ / "other").string()});
  ASSERT_TRUE(ScanEnds(other));
  r = Admin("POST", "/v/api/v1/mdb/setSort",
            {{"list_sort", {{{"guid", other}, {"sort_num", 1}}, {{"guid", guid}, {"sort_num", 2}}}}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  json list = Admin("GET", "/v/api/v1/mdb/list")["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["guid"], other);
  EXPECT_EQ(list[1]["guid"], guid);
  EXPECT_EQ(list[1]["dir_list"], json::array({lib_.string() + "/"}));

  // One item goes with its record on the removed list; the other stays.
  const std::string item = Text("SELECT item_guid FROM item_media WHERE path = ?", {db::Value(one)});
  r = Admin("DELETE", "/v/api/v1/item/" + item, {{"delete_file", 0}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(MediaCount(guid), 1);
  EXPECT_TRUE(storage::FindMediaDelete(guid, one).has_value());
  EXPECT_TRUE(fs::exists(one));

  // Rows a stopped scan kept, one of the item left and one of the item
  // deleted, go with the library and with everything hung on them.
  const std::string two = Text("SELECT item_guid FROM item_media WHERE path != ?", {db::Value(one)});
  const fs::path thumbs = root_ / "meta" / "progress_thumb";
  for (const auto& [kept, of] : {std::pair{std::string("kept-two"), two}, std::pair{std::string("kept-gone"), item}}) {
    Exec(
        "INSERT INTO kept_media (guid, item_guid, path, dir, type, progress_thumb_hash_dir, library_guid) "
        "VALUES (?, ?, ?, ?, 1, ?, ?)",
        {db::Value(kept), db::Value(of), db::Value(lib_.string() + "/" + kept + ".mkv"), db::Value(lib_.string() + "/"),
         db::Value(kept), db::Value(guid)});
    Exec("INSERT INTO media_stream (guid, media_guid, codec_type) VALUES (?, ?, 'video')",
         {db::Value("s-" + kept), db::Value(kept)});
    Exec("INSERT INTO media_property (media_guid, category) VALUES (?, 'probe')", {db::Value(kept)});
    MakeFile(thumbs / kept, ".done", 0);
  }

  // Removal answers at once and finishes in the background.
  r = Admin("DELETE", "/v/api/v1/mdb/" + guid);
  EXPECT_EQ(r["code"], 0) << r.dump();
  server_->State().LibraryJobs().WaitIdle();
  EXPECT_EQ(Detail(guid)["code"], -6);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_media"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM kept_media"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media_stream WHERE media_guid LIKE 'kept-%'"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media_property WHERE media_guid LIKE 'kept-%'"), 0);
  EXPECT_FALSE(fs::exists(thumbs / "kept-two"));
  EXPECT_FALSE(fs::exists(thumbs / "kept-gone"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media_delete"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_user WHERE item_guid = ?", {db::Value(guid)}), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM mediadb_config WHERE item_guid = ?", {db::Value(guid)}), 0);
}

TEST_F(MdbAdminTest, EveryChangingRouteRefusesAPlainUser) {
  const std::string guid = CreateLibrary("Films", {lib_.string()});
  ASSERT_TRUE(ScanEnds(guid));
  struct Case {
    const char* method;
    std::string path;
    json body;
  } cases[] = {
      {"PUT", "/v/api/v1/mdb/create", {{"name", "Mine"}, {"dir_list", {lib_.string()}}}},
      {"POST", "/v/api/v1/mdb/scan/" + guid, json::object()},
      {"POST", "/v/api/v1/mdb/scanall", nullptr},
      {"POST", "/v/api/v1/mdb/" + guid, {{"name", "Mine"}, {"dir_list", {lib_.string()}}}},
      {"DELETE", "/v/api/v1/mdb/" + guid, nullptr},
      {"POST", "/v/api/v1/mdb/setSort", {{"list_sort", json::array()}}},
      {"DELETE", "/v/api/v1/item/" + guid, {{"delete_file", 0}}},
      {"GET", "/v/api/v1/task/running", nullptr},
      {"POST", "/v/api/v1/task/stop", {{"guid", guid}, {"type", "TaskItemScrap"}}},
      {"POST", "/v/api/v1/task/removeUseless", {{"mdb_guid", guid}, {"remove_type", 2}}},
      {"GET", "/v/api/v1/task/schedule/list", nullptr},
      {"POST", "/v/api/v1/task/schedule/set", {{"task_switch", "2"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(Call(k.method, k.path, k.body, aliceToken_)["code"], -5);
  }
  EXPECT_EQ(Detail(guid)["data"]["name"], "Films");
  // Reading the list needs only a login.
  EXPECT_EQ(Call("GET", "/v/api/v1/mdb/list", nullptr, aliceToken_)["data"].size(), 1u);
}

// Administrators see every library with its folders; anybody else only the
// libraries they may open, and never where they lie on the NAS.
TEST_F(MdbAdminTest, ListAndRecordShowOnlyTheLibrariesAUserMayOpen) {
  fs::create_directories(root_ / "shows");
  const std::string films = CreateLibrary("Films", {lib_.string()});
  const std::string shows = CreateLibrary("Shows", {(root_ / "shows").string()});
  ASSERT_TRUE(ScanEnds(films));
  ASSERT_TRUE(ScanEnds(shows));
  const std::string bob = testing::AddApiUser("bob", "bob-pw", 0, storage::MediaPermissionListed);
  Exec("INSERT INTO item_user (user_guid, item_guid, is_admin) VALUES (?, ?, 0)", {db::Value(bob), db::Value(shows)});
  const std::string bobToken = Login("bob");
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> listed;
    bool folders;
  } cases[] = {
      {"an administrator", adminToken_, {films, shows}, true},
      {"a user of every library", aliceToken_, {films, shows}, false},
      {"a user of one library", bobToken, {shows}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json list = Call("GET", "/v/api/v1/mdb/list", nullptr, k.token);
    ASSERT_EQ(list["code"], 0) << list.dump();
    std::vector<std::string> guids;
    for (const auto& lib : list["data"]) {
      guids.push_back(lib["guid"]);
      EXPECT_EQ(lib["dir_list"].empty(), !k.folders) << lib.dump();
    }
    EXPECT_EQ(guids, k.listed);
    for (const std::string& guid : {films, shows}) {
      json record = Call("GET", "/v/api/v1/mdb/" + guid, nullptr, k.token);
      const bool open = std::find(k.listed.begin(), k.listed.end(), guid) != k.listed.end();
      ASSERT_EQ(record["code"], open ? 0 : -6) << record.dump();
      if (open) {
        EXPECT_EQ(record["data"]["name"], guid == films ? "Films" : "Shows");
        EXPECT_EQ(record["data"]["dir_list"].empty(), !k.folders) << record.dump();
      }
    }
  }
}

// A request the server still answers while the process stops its worker
// pool fills the list itself rather than waiting for jobs never run.
TEST_F(MdbAdminTest, TheListIsFilledWhileTheWorkerPoolStops) {
  const std::string films = CreateLibrary("Films", {lib_.string()});
  ASSERT_TRUE(ScanEnds(films));
  workerpool::BoundWorkerPool stopped(workerpool::WorkerPoolOptions());
  ASSERT_TRUE(stopped.Get().Stop(std::chrono::milliseconds(0)));
  json list = Admin("GET", "/v/api/v1/mdb/list");
  ASSERT_EQ(list["code"], 0) << list.dump();
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["guid"], films);
  EXPECT_EQ(list["data"][0]["name"], "Films");
}

// The server's own files must never become a library's: a library folder may
// neither lie in the metadata folder nor hold it, by name or through a link.
TEST_F(MdbAdminTest, LibrariesAndTheMetadataFolderNeverHoldEachOther) {
  zelkcache::Set("app_auth_path", std::vector<file::AppAuthPathResultItem>{{.Path = root_.string(), .Perm = 7}},
                 zelkcache::kNoExpiry);
  fs::create_symlink(root_ / "meta", lib_ / "to-meta");
  fs::create_directories(root_ / "up");
  fs::create_symlink(root_, root_ / "up/to-root");
  struct Case {
    const char* name;
    std::string folder;
    std::int64_t code;
  } cases[] = {
      {"the folder holding the metadata folder", root_.string(), -1},
      {"a link to the metadata folder", (lib_ / "to-meta").string(), -1},
      {"a link to the folder holding it", (root_ / "up/to-root").string(), -1},
      {"a folder beside it", lib_.string(), 0},
  };
  const std::string guid = CreateLibrary("Films", {lib_.string()});
  ASSERT_TRUE(ScanEnds(guid));
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json created =
        Admin("PUT", "/v/api/v1/mdb/create", {{"name", "C" + std::to_string(++n)}, {"dir_list", {k.folder}}});
    EXPECT_EQ(created["code"], k.code) << created.dump();
    if (created["code"] == 0) {
      ASSERT_TRUE(ScanEnds(created["data"]["guid"].get<std::string>()));
    }
    json changed = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "Films"}, {"dir_list", {k.folder}}});
    EXPECT_EQ(changed["code"], k.code) << changed.dump();
    server_->State().LibraryJobs().WaitIdle();
    ASSERT_TRUE(ScanEnds(guid));
  }
  EXPECT_EQ(Detail(guid)["data"]["dir_list"], json::array({lib_.string() + "/"}));
}

TEST_F(MdbAdminTest, CreationChecksItsRequest) {
  fs::create_directories(root_ / "films");
  CreateLibrary("Films", {(root_ / "films").string()});
  const std::string dir = lib_.string();
  struct Case {
    const char* name;
    json body;
    std::int64_t code;
  } cases[] = {
      {"no name", {{"name", ""}, {"dir_list", {dir}}}, -1},
      {"no folder", {{"name", "X"}, {"dir_list", json::array()}}, -1},
      {"missing folder", {{"name", "X"}, {"dir_list", {dir + "/nowhere"}}}, -11},
      {"relative folder", {{"name", "X"}, {"dir_list", {"lib"}}}, -1},
      {"folder with ..", {{"name", "X"}, {"dir_list", {dir + "/../lib"}}}, -1},
      {"metadata folder", {{"name", "X"}, {"dir_list", {(root_ / "meta").string()}}}, -1},
      {"name in another case", {{"name", "FILMS"}, {"dir_list", {dir}}}, -9},
      {"skip size 1025", {{"name", "X"}, {"dir_list", {dir}}, {"skip_filesize", 1025}}, -1},
      {"negative skip size", {{"name", "X"}, {"dir_list", {dir}}, {"skip_filesize", -1}}, -1},
      {"folder list of numbers", {{"name", "X"}, {"dir_list", {1, 2}}}, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Admin("PUT", "/v/api/v1/mdb/create", k.body)["code"], k.code);
  }
  // A body the route cannot read is a bad request, however it is bad.
  EXPECT_EQ(Call("PUT", "/v/api/v1/mdb/create", nullptr, adminToken_, "not json")["code"], -1);
  const std::string deep = std::string(jsonx::kMaxClientDepth + 1, '[') + std::string(jsonx::kMaxClientDepth + 1, ']');
  EXPECT_EQ(Call("PUT", "/v/api/v1/mdb/create", nullptr, adminToken_, deep.c_str())["code"], -1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item WHERE type = 'MediaDB'"), 1);

  // Accepted: 1024, and an absent size stored as 3; folders end in "/", and
  // a folder another library holds is no obstacle.
  json r = Admin("PUT", "/v/api/v1/mdb/create", {{"name", "Big"}, {"dir_list", {dir}}, {"skip_filesize", 1024}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Detail(r["data"]["guid"])["data"]["skip_filesize"], 1024);
  r = Admin("PUT", "/v/api/v1/mdb/create", {{"name", "Small"}, {"dir_list", {dir, (root_ / "films").string()}}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  json detail = Detail(r["data"]["guid"])["data"];
  EXPECT_EQ(detail["skip_filesize"], 3);
  EXPECT_EQ(detail["dir_list"], json::array({dir + "/", (root_ / "films").string() + "/"}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_user WHERE item_guid = ? AND user_guid = ? AND is_admin = 1",
                   {db::Value(r["data"]["guid"].get<std::string>()), db::Value(admin_)}),
            1);
}

// The folders are stored joined with ",": a folder whose name holds one is
// refused on creation and on a save, and nothing is created or changed.
TEST_F(MdbAdminTest, AFolderNameWithACommaIsRefused) {
  const fs::path films = lib_ / "films,", ab = lib_ / "a,b";
  MakeFile(films, "one.mkv");
  MakeFile(ab, "two.mkv");
  const std::string guid = CreateLibrary("Films", {lib_.string()});
  ASSERT_TRUE(ScanEnds(guid));
  const auto state = [&] {
    return std::vector<std::string>{
        Text("SELECT group_concat(guid || ' ' || title || ' ' || path, ';') FROM item WHERE type = 'MediaDB'"),
        Text("SELECT group_concat(key || ' ' || value, ';') FROM sys_metadata"),
        std::to_string(Scalar("SELECT COUNT(*) FROM item_media")),
        std::to_string(Scalar("SELECT COUNT(*) FROM mediadb_config"))};
  };
  const auto before = state();
  const struct Case {
    const char* name;
    std::vector<std::string> folders;
  } cases[] = {
      {"a name ending in a comma", {films.string()}},
      {"the same with a trailing slash", {films.string() + "/"}},
      {"a comma inside a name", {ab.string()}},
      {"a comma inside a path below", {(ab / "x").string()}},
      {"a comma before the folder", {"," + lib_.string()}},
      {"one of two folders", {lib_.string(), ab.string()}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json r = Admin("PUT", "/v/api/v1/mdb/create", {{"name", "C" + std::to_string(++n)}, {"dir_list", k.folders}});
    EXPECT_EQ(r["code"], -1) << r.dump();
    EXPECT_EQ(r["msg"], "Invalid Params") << r.dump();
    r = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "Renamed"}, {"dir_list", k.folders}});
    EXPECT_EQ(r["code"], -1) << r.dump();
    EXPECT_EQ(r["msg"], "Invalid Params") << r.dump();
  }
  server_->State().LibraryJobs().WaitIdle();
  EXPECT_TRUE(Running().empty());
  EXPECT_EQ(state(), before);
  EXPECT_EQ(Detail(guid)["data"]["dir_list"], json::array({lib_.string() + "/"}));
}

// A library stored before such names were refused: "<lib>/films,/" was read
// as "<lib>/films" and the root, and the old scan catalogued the whole disk
// through the root. Now the root is no folder of it: not shown, not scanned,
// and a save with the folder that remains removes nothing.
TEST_F(MdbAdminTest, ALibraryStoredWithACommaInAFolderNameReadsNoRoot) {
  const std::string one = MakeFile(lib_ / "films,", "one.mkv");
  const std::string two = MakeFile(root_ / "elsewhere", "two.mkv");
  fs::create_directories(root_ / "placeholder");
  const std::string guid = CreateLibrary("Films", {(root_ / "placeholder").string()});
  ASSERT_TRUE(ScanEnds(guid));
  const std::string stored = (lib_ / "films,").string() + "/";
  const auto storeBeforeTheRule = [&] {
    Exec("UPDATE item SET path = ? WHERE guid = ?", {db::Value(stored), db::Value(guid)});
    mdbcache::Single::ClearCache(guid);
    mdbcache::MdbInfoList::ClearCache();
  };
  storeBeforeTheRule();
  // What the old scan of the root catalogued.
  for (const std::string& path : {one, two}) {
    model::FNotifyMsg found = model::NewFNotifyMsg(model::fileevent::Created, path);
    found.AncestorGuid = guid;
    Catalogue(found);
  }
  ASSERT_EQ(MediaCount(guid), 2);

  const json remaining = json::array({(lib_ / "films").string()});
  EXPECT_EQ(Detail(guid)["data"]["dir_list"], remaining);
  EXPECT_EQ(Admin("GET", "/v/api/v1/mdb/list")["data"][0]["dir_list"], remaining);
  const auto library = mdbcache::Single::GetByGuid(guid);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->DirList, remaining.get<std::vector<std::string>>());

  json r = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "Films"}, {"dir_list", remaining}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  server_->State().LibraryJobs().WaitIdle();
  ASSERT_TRUE(ScanEnds(guid));
  EXPECT_EQ(MediaCount(guid), 2) << "nothing removed below the root that was never a folder";
  EXPECT_EQ(Text("SELECT path FROM item WHERE guid = ?", {db::Value(guid)}), (lib_ / "films").string() + "/")
      << "the save stores the list as given";

  // Its scan walks no root.
  storeBeforeTheRule();
  ASSERT_EQ(Admin("POST", "/v/api/v1/mdb/scan/" + guid, json::object())["code"], 0);
  ASSERT_TRUE(ScanEnds(guid));
  EXPECT_EQ(WalkedOutside(), std::vector<std::string>{});
}

TEST_F(MdbAdminTest, ChangesOfFoldersScanOnlyWhatWasAdded) {
  const fs::path a = lib_ / "a", b = lib_ / "b";
  MakeFile(a, "x/one.mkv");
  const std::string inB = MakeFile(b, "inner/two.mkv");
  const std::string guid = CreateLibrary("Films", {a.string(), (b / "inner").string()});
  ASSERT_TRUE(ScanEnds(guid));
  ASSERT_EQ(MediaCount(guid), 2);

  // Name and case only: no scan, new case stored.
  json r =
      Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "FILMS"}, {"dir_list", {a.string(), (b / "inner").string()}}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Detail(guid)["data"]["name"], "FILMS");
  EXPECT_TRUE(Running().empty());

  // While the scan runs, folders cannot change.
  Hold();
  MakeFile(b, "three.mkv");
  r = Admin("POST", "/v/api/v1/mdb/scan/" + guid, json::object());
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Admin("POST", "/v/api/v1/mdb/scan/" + guid, json::object())["code"], -14);
  r = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "FILMS"}, {"dir_list", {a.string()}}});
  EXPECT_EQ(r["code"], -14);
  EXPECT_EQ(Detail(guid)["data"]["dir_list"].size(), 2u);
  ReleaseHeld();
  ASSERT_TRUE(ScanEnds(guid));

  // "b" replaces "b/inner", which lies inside it: its items stay, and only
  // "b" is scanned.
  r = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "FILMS"}, {"dir_list", {a.string(), b.string()}}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  server_->State().LibraryJobs().WaitIdle();
  ASSERT_TRUE(ScanEnds(guid));
  EXPECT_TRUE(storage::GetItemMediaByPath(inB, guid).has_value());
  EXPECT_TRUE(storage::GetItemMediaByPath((b / "three.mkv").string(), guid).has_value());

  // Dropping "a" drops its items.
  r = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "FILMS"}, {"dir_list", {b.string()}}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  server_->State().LibraryJobs().WaitIdle();
  ASSERT_TRUE(ScanEnds(guid));
  EXPECT_EQ(MediaCount(guid), 2);
}

TEST_F(MdbAdminTest, FoldersOfAScanRequestMustLieInTheLibrary) {
  const std::string guid = CreateLibrary("Films", {lib_.string()});
  ASSERT_TRUE(ScanEnds(guid));
  Hold();
  const std::string inside = MakeFile(lib_, "in/one.mkv");
  const std::string besideTheRequest = MakeFile(lib_, "two.mkv");
  const std::string outside = MakeFile(root_ / "elsewhere", "three.mkv");
  const std::string sibling = MakeFile(root_ / "lib2", "four.mkv");
  // Outside, escaping with "..", and a sibling with a longer name are
  // dropped; only the folder inside is scanned.
  json r = Admin("POST", "/v/api/v1/mdb/scan/" + guid,
                 {{"dir_list",
                   {(root_ / "elsewhere").string(), lib_.string() + "/../elsewhere", lib_.string() + "2",
                    (lib_ / "in").string()}}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  // The scan stays listed while its file waits in the scrape bus.
  ASSERT_TRUE(testsupport::Eventually([&] { return HeldCount() == 1; }, std::chrono::seconds(10)));
  json running = Running();
  ASSERT_EQ(running.size(), 1u) << running.dump();
  EXPECT_EQ(running[0]["description"], json({{"scan_type", 1}}));
  ReleaseHeld();
  ASSERT_TRUE(ScanEnds(guid));
  EXPECT_TRUE(storage::GetItemMediaByPath(inside, guid).has_value());
  for (const auto& path : {besideTheRequest, outside, sibling}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(storage::GetItemMediaByPath(path, guid).has_value());
  }
  EXPECT_EQ(Admin("POST", "/v/api/v1/mdb/scan/unknown", json::object())["code"], -1);
}

TEST_F(MdbAdminTest, LibraryRoutesRefuseOtherItems) {
  const std::string guid = CreateLibrary("Films", {lib_.string()});
  ASSERT_TRUE(ScanEnds(guid));
  AddItem({.Guid = "movie-1", .Type = itemtype::Movie, .Title = "M"}, guid);
  EXPECT_EQ(Detail("movie-1")["code"], -6);
  EXPECT_EQ(Admin("POST", "/v/api/v1/mdb/movie-1", {{"name", "M2"}, {"dir_list", {lib_.string()}}})["code"], -1);
  EXPECT_EQ(Admin("DELETE", "/v/api/v1/mdb/movie-1")["code"], -1);
  EXPECT_EQ(Admin("DELETE", "/v/api/v1/mdb/nothing")["code"], -6);
  EXPECT_EQ(Admin("DELETE", "/v/api/v1/item/" + guid, {{"delete_file", 0}})["code"], -1);
  EXPECT_EQ(Text("SELECT title FROM item WHERE guid = 'movie-1'"), "M");

  const std::int64_t sortNum = Scalar("SELECT sort_num FROM item WHERE guid = 'movie-1'");
  EXPECT_EQ(Admin("POST", "/v/api/v1/mdb/setSort", json::object())["code"], -1);
  EXPECT_EQ(Admin("POST", "/v/api/v1/mdb/setSort", {{"list_sort", json::array()}})["code"], 0);
  EXPECT_EQ(Admin("POST", "/v/api/v1/mdb/setSort", {{"list_sort", {{{"guid", "movie-1"}, {"sort_num", 5}}}}})["code"],
            0);
  EXPECT_EQ(Scalar("SELECT sort_num FROM item WHERE guid = 'movie-1'"), sortNum);
}

TEST_F(MdbAdminTest, ItemDeletionTouchesOnlyTheItemsOwnMediaFiles) {
  const std::string guid = CreateLibrary("Films", {lib_.string()});
  ASSERT_TRUE(ScanEnds(guid));
  const std::string a1 = MakeFile(lib_, "a1.mkv"), a2 = MakeFile(lib_, "a2.mkv"), a3 = MakeFile(lib_, "a3.mkv");
  const std::string b1 = MakeFile(lib_, "b1.mkv");
  const std::string outside = MakeFile(root_ / "elsewhere", "c.mkv");
  AddItem({.Guid = "movie-a", .Type = itemtype::Movie, .Title = "A"}, guid);
  AddItem({.Guid = "movie-b", .Type = itemtype::Movie, .Title = "B"}, guid);
  AddItem({.Guid = "movie-c", .Type = itemtype::Movie, .Title = "C"}, guid);
  AddMedia("ma1", "movie-a", a1);
  AddMedia("ma2", "movie-a", a2);
  AddMedia("ma3", "movie-a", a3);
  AddMedia("mb1", "movie-b", b1);
  AddMedia("mc", "movie-c", outside);

  // A media file of another item is no part of this item: nothing happens.
  json r = Admin("DELETE", "/v/api/v1/item/movie-a", {{"delete_file", 1}, {"media_guids", {"ma1", "mb1"}}});
  EXPECT_EQ(r["code"], -1);
  EXPECT_TRUE(fs::exists(b1));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_media"), 5);

  // Some of its files: only those rows go, the item stays.
  r = Admin("DELETE", "/v/api/v1/item/movie-a", {{"delete_file", 0}, {"media_guids", {"ma1", "ma2"}}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Text("SELECT guid FROM item_media WHERE item_guid = 'movie-a'"), "ma3");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item WHERE guid = 'movie-a'"), 1);
  EXPECT_TRUE(storage::FindMediaDelete(guid, a1).has_value());
  EXPECT_TRUE(fs::exists(a1));

  // A row whose file lies outside the library never costs that file.
  r = Admin("DELETE", "/v/api/v1/item/movie-c", {{"delete_file", 1}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item WHERE guid = 'movie-c'"), 0);
  EXPECT_TRUE(fs::exists(outside));

  EXPECT_EQ(Admin("DELETE", "/v/api/v1/item/none", {{"delete_file", 0}})["code"], -6);
  EXPECT_EQ(Call("DELETE", "/v/api/v1/item/movie-b", nullptr, adminToken_, "")["code"], -1);
}

// A library whose folder pins cannot be written is neither created nor
// changed, and the failure is answered: one created without pins would be
// pinned wherever its folders lead when first met, and one saved without
// its new pins refused until the next save.
TEST_F(MdbAdminTest, ALibraryWhosePinsCannotBeWrittenIsNeitherCreatedNorChanged) {
  MakeFile(lib_, "a.mkv");
  const std::string guid = CreateLibrary("Films", {lib_.string()});
  ASSERT_TRUE(ScanEnds(guid));
  const std::string pinKey = "library_real_path:" + guid;
  const std::string pins = Text("SELECT value FROM sys_metadata WHERE key = ?", {db::Value(pinKey)});
  ASSERT_NE(pins.find(lib_.string()), std::string::npos) << pins;
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  const auto rows = [&] {
    return std::vector<std::int64_t>{
        Scalar("SELECT COUNT(*) FROM item WHERE type = 'MediaDB'"), Scalar("SELECT COUNT(*) FROM mediadb_config"),
        Scalar("SELECT COUNT(*) FROM item_user"), Scalar("SELECT COUNT(*) FROM sys_metadata")};
  };
  const auto before = rows();
  // The disk refuses every write of pins from here on.
  Exec(
      "CREATE TRIGGER pins_refused_insert BEFORE INSERT ON sys_metadata WHEN NEW.key LIKE 'library_real_path:%' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Exec(
      "CREATE TRIGGER pins_refused_update BEFORE UPDATE ON sys_metadata WHEN NEW.key LIKE 'library_real_path:%' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  json r =
      Admin("PUT", "/v/api/v1/mdb/create", {{"name", "Other"}, {"dir_list", {other.string()}}, {"category", "Movies"}});
  EXPECT_EQ(r["code"], -4) << r.dump();
  EXPECT_EQ(rows(), before) << "nothing of the library is left";
  EXPECT_EQ(Admin("GET", "/v/api/v1/mdb/list")["data"].size(), 1u);

  r = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "Movies"}, {"dir_list", {lib_.string(), other.string()}}});
  EXPECT_EQ(r["code"], -4) << r.dump();
  EXPECT_EQ(Detail(guid)["data"]["name"], "Films");
  EXPECT_EQ(Detail(guid)["data"]["dir_list"], json::array({lib_.string() + "/"}));
  EXPECT_EQ(Text("SELECT value FROM sys_metadata WHERE key = ?", {db::Value(pinKey)}), pins);
  EXPECT_TRUE(Running().empty()) << "no scan of a folder that was not added";

  // Once the pins can be written, the same save is taken whole.
  Exec("DROP TRIGGER pins_refused_insert");
  Exec("DROP TRIGGER pins_refused_update");
  r = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "Movies"}, {"dir_list", {lib_.string(), other.string()}}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(ScanEnds(guid));
  EXPECT_EQ(Detail(guid)["data"]["name"], "Movies");
  EXPECT_NE(Text("SELECT value FROM sys_metadata WHERE key = ?", {db::Value(pinKey)}).find(other.string()),
            std::string::npos);
}

// A scan of a library whose every folder leads elsewhere than where the
// library was saved would catalogue and remove nothing: it is refused (-16),
// not answered done. One usable folder, or a folder that is merely not
// there (a volume not mounted), scans as before; a save accepts the new place.
TEST_F(MdbAdminTest, AScanOfALibraryWhoseEveryFolderLeadsElsewhereIsRefused) {
  const fs::path a = lib_ / "a", b = lib_ / "b", elsewhere = root_ / "elsewhere";
  MakeFile(a, "x/one.mkv");
  MakeFile(b, "two.mkv");
  MakeFile(elsewhere, "three.mkv");
  const std::string guid = CreateLibrary("Films", {a.string(), b.string()});
  ASSERT_TRUE(ScanEnds(guid));
  const auto scan = [&](const json& body) {
    json r = Admin("POST", "/v/api/v1/mdb/scan/" + guid, body);
    if (r["code"] == 0) {
      EXPECT_TRUE(ScanEnds(guid));
    }
    return r["code"].get<int>();
  };
  testsupport::LinkSwap swapA(a, elsewhere), swapB(b, elsewhere);
  swapA.Swap();
  EXPECT_EQ(scan(json::object()), 0) << "b is still where it was saved";
  EXPECT_EQ(scan({{"dir_list", {(a / "x").string()}}}), -16) << "the one folder asked for leads elsewhere";
  swapB.Swap();
  EXPECT_EQ(scan(json::object()), -16);
  EXPECT_TRUE(Running().empty());
  EXPECT_EQ(MediaCount(guid), 2) << "nothing removed meanwhile";

  swapB.PutBack();
  fs::rename(b, root_ / "unmounted");
  EXPECT_EQ(scan(json::object()), 0) << "a folder not there is no refusal of the library";
  fs::rename(root_ / "unmounted", b);

  // A save accepts where the folders lead now. None of the files catalogued
  // in `a` is found at the new place, so they are listed for the user rather
  // than deleted, and go once the user confirms.
  json r = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "Films"}, {"dir_list", {a.string(), b.string()}}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_EQ(Admin("POST", "/v/api/v1/mdb/scan/" + guid, {{"dir_list", {a.string()}}})["code"], 0);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const json listed = Admin("GET", "/v/api/v1/task/uselessList?mdb_guid=" + guid);
        return listed["code"] == 0 && listed["data"]["use_less_list"].size() == 1 &&
               listed["data"]["use_less_list"][0].value("path", "") == (a / "x/one.mkv").string();
      },
      std::chrono::seconds(20)))
      << "the old file is listed for the user";
  EXPECT_TRUE(storage::GetItemMediaByPath((a / "three.mkv").string(), guid).has_value());
  EXPECT_EQ(MediaCount(guid), 3) << "nothing removed before the user confirms";
  ASSERT_EQ(Admin("POST", "/v/api/v1/task/removeUseless", {{"mdb_guid", guid}, {"remove_type", 1}})["code"], 0);
  ASSERT_TRUE(ScanEnds(guid));
  EXPECT_EQ(MediaCount(guid), 2);
  EXPECT_TRUE(storage::GetItemMediaByPath((a / "three.mkv").string(), guid).has_value());
}

// A library's files become streamable and deletable, so its folders must lie
// inside the folders the platform lets the server read: on creation, and
// for a folder a change adds.
TEST_F(MdbAdminTest, FoldersLieInsideTheAuthorisedFolders) {
  const fs::path vol = root_ / "vol1";
  fs::create_directories(vol / "films");
  fs::create_directories(root_ / "vol10");
  fs::create_directories(root_ / "outside/sub");
  fs::create_directories(root_ / "weak");
  fs::create_symlink(root_ / "outside", vol / "escape");
  // The metadata folder is authorised too: it is refused for what it is.
  zelkcache::Set("app_auth_path",
                 std::vector<file::AppAuthPathResultItem>{{.Path = vol.string(), .Perm = 7},
                                                          {.Path = (root_ / "weak").string(), .Perm = 2},
                                                          {.Path = (root_ / "meta").string(), .Perm = 7}},
                 zelkcache::kNoExpiry);
  struct Case {
    const char* name;
    std::string folder;
    std::int64_t create, update;
  } cases[] = {
      {"inside a volume", (vol / "films").string(), 0, 0},
      {"the volume itself", vol.string(), 0, 0},
      {"the root", "/", -1, -1},
      {"/etc", "/etc", -1, -1},
      {"a link inside pointing outside", (vol / "escape").string(), -1, -1},
      {"below that link", (vol / "escape/sub").string(), -1, -1},
      {"a sibling that only begins like the volume", (root_ / "vol10").string(), -1, -1},
      {"a grant below reading", (root_ / "weak").string(), -1, -1},
      {"the metadata folder", (root_ / "meta").string(), -1, -1},
      {"missing, outside", (root_ / "nowhere").string(), -1, -1},
      {"missing, inside", (vol / "nowhere").string(), -11, 0},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json r = Admin("PUT", "/v/api/v1/mdb/create", {{"name", "C" + std::to_string(++n)}, {"dir_list", {k.folder}}});
    EXPECT_EQ(r["code"], k.create) << r.dump();
    if (r["code"] == 0) {
      ASSERT_TRUE(ScanEnds(r["data"]["guid"].get<std::string>()));
    }
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item WHERE type = 'MediaDB' AND (path LIKE '/%' AND path NOT LIKE ?)",
                   {db::Value(vol.string() + "/%")}),
            0);

  const std::string films = (vol / "films").string();
  const std::string guid = CreateLibrary("Films", {films});
  ASSERT_TRUE(ScanEnds(guid));
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("change: ") + k.name);
    const json before = Detail(guid)["data"]["dir_list"];
    json r = Admin("POST", "/v/api/v1/mdb/" + guid, {{"name", "Films"}, {"dir_list", {films, k.folder}}});
    EXPECT_EQ(r["code"], k.update) << r.dump();
    if (r["code"] == 0) {
      ASSERT_TRUE(ScanEnds(guid));
    } else {
      EXPECT_EQ(Detail(guid)["data"]["dir_list"], before);
    }
  }

  // When the platform cannot tell, its failure is the answer, not a library.
  zelkcache::Delete("app_auth_path");
  testenv::Platform().SetFaults({{"appcenter:/rpc/v1/sysconfig/app/auth-path", {{"status", 500}}}});
  json down = Admin("PUT", "/v/api/v1/mdb/create", {{"name", "Down"}, {"dir_list", {films}}});
  testenv::Platform().SetFaults(json::object());
  EXPECT_EQ(down["code"], -2000) << down.dump();
}

}  // namespace
}  // namespace zelk::web
