// The Jellyfin item queries as a client meets them: over HTTP against the
// engine with the Jellyfin routes, on a copy of the shared catalogue, logged
// in through the Jellyfin login. "admin" sees both libraries; "guest" only
// the small one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "infra/httpserver/server.h"
#include "internal/config/config.h"
#include "internal/jellyfin/route.h"
#include "internal/jellyfin/svc/caches.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/commit.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/item_delete.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "scan/scan_catalogue.h"
#include "support/tempdir.h"

namespace zelk::jellyfin {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Sent with the login and with every Get; the user is told apart by the token header alone, so one
// constant serves both users.
constexpr const char* kAuth = R"(MediaBrowser Client="probe", Device="test", DeviceId="dev-1", Version="1.0")";

// The fixture is built once for the suite, so its tests share one server, one copy of the library
// and two logins. What a test writes to the tables stays for the tests after it unless it deletes
// the rows itself.
class JellyfinItemsTest : public ::testing::Test {
 protected:
  // The order matters: the library is opened before users and grants are written to it, the routes
  // are registered before the listener takes the router, and the logins come last because they go
  // over HTTP to the running server.
  static void SetUpTestSuite() {
    catalogue_ = &scantest::SharedCatalogue();
    dir_ = new testsupport::TempDir;
    // The raw pointer takes over ownership from the returned holder; TearDownTestSuite deletes it.
    // The activity store and the listener are handed over in the same way.
    library_ = scantest::OpenCopy(*catalogue_, dir_->Path()).release();
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    processCache_ = new zelkcache::BoundProcessCache({.cacheMinutes = cfg.CacheMinutes});
    activity::Options o;
    // The activity database lies inside the temporary directory, beside the copy of the library,
    // so no state is carried over from one run to the next.
    o.DsnText = dir_->Path() / "database/activity.db";
    auto store = activity::Open(o);
    ASSERT_TRUE(store.has_value());
    activity_ = store->release();
    AddUser("admin", 1, 2);
    AddUser("guest", 0, 1);
    // This row ties guest to lib-small; nothing here ties guest to lib-main, which
    // LibrariesNotGrantedStayOutOfReach depends on. The literal 'guest' works as user_guid because
    // AddUser stores the name as the guid too.
    Exec("INSERT INTO item_user (user_guid, item_guid, is_admin) VALUES ('guest', 'lib-small', 1)");
    // The read check of the platform is passed for the library files.
    for (const auto& p : Column("SELECT path FROM item_media")) zelkcache::SetPathCanRead(p);

    state_ = new handler::HandlerState;
    caches_ = new svc::Caches;
    // The binding refers to the caches object, so it is made after it and deleted before it.
    cachesBound_ = new svc::CachesBinding(*caches_);
    router_ = new httpserver::Router;
    RegisterRoutes(*router_, *state_);
    // Port 0 lets the system choose a free port, so runs side by side do not collide. Login and
    // Get ask the listener for the real number.
    auto tcp = httpserver::HttpListener::BindTcp(*router_, "127.0.0.1", 0);
    ASSERT_TRUE(tcp.has_value());
    tcp_ = tcp->release();
    // Serve occupies its thread until Stop is called. The lambda needs no capture because tcp_ is
    // a static member.
    thread_ = new std::thread([] { (void)tcp_->Serve(); });
    adminToken_ = Login("admin");
    guestToken_ = Login("guest");
  }
  // Stop has to come before join, or join would wait for a Serve that does not end. After that the
  // objects go before the things they were given: listener before router, router before handler
  // state, binding before caches, and the directory last because the databases lie in it.
  static void TearDownTestSuite() {
    tcp_->Stop();
    thread_->join();
    delete thread_;
    delete tcp_;
    delete router_;
    delete state_;
    delete cachesBound_;
    delete caches_;
    delete activity_;
    activity_ = nullptr;
    delete library_;
    library_ = nullptr;
    delete processCache_;
    delete dir_;
  }

  // The name serves as guid, user name and, with "-pw" added, as password. Login builds the same
  // password, and the tests rely on the guid in paths such as /Users/admin and in their SQL.
  static void AddUser(const std::string& name, std::int64_t isAdmin, std::int64_t permission) {
    auto hashed = encrypt::HashPassword(name + "-pw");
    ASSERT_TRUE(hashed.has_value());
    ASSERT_TRUE(storage::CreateUser({.Guid = name,
                                     .Username = name,
                                     .Passwd = *hashed,
                                     .IsAdmin = isAdmin,
                                     .MediaPermission = permission,
                                     .Status = storage::UserStatusActive})
                    .has_value());
  }
  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes on
  // with its next line.
  static void Exec(db::Sql sql) {
    auto lease = storage::LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec(sql, {}).has_value());
  }
  // Gives the first column of each row as text. A failed lease or query yields an empty list, just
  // like a query without rows, so callers that take front() count on at least one row.
  static Strings Column(db::Sql sql, const db::Args& args = {}) {
    Strings out;
    auto lease = storage::LibraryDB().Acquire();
    if (!lease) return out;
    auto rows = (*lease)->Query(sql, args);
    if (!rows) return out;
    for (const auto& row : rows->rows) out.push_back(db::AsText(row.front()));
    return out;
  }
  // Meant for queries that must match exactly one row. Otherwise the result is a text such as "<0
  // rows>" or "<2 rows>", which no guid equals, so the cause shows up in the failure message of a
  // later check.
  static std::string One(db::Sql sql, const std::string& arg) {
    auto c = Column(sql, {db::Value(arg)});
    return c.size() == 1 ? c.front() : "<" + std::to_string(c.size()) + " rows>";
  }

  // Returns the access token, or an empty string after recording a failure. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  static std::string Login(const std::string& name) {
    httplib::Client client("127.0.0.1", tcp_->Port());
    auto r = client.Post("/Users/AuthenticateByName", {{"X-Emby-Authorization", kAuth}},
                         json{{"Username", name}, {"Pw", name + "-pw"}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << name;
    if (!r || r->status != 200) return "";
    return json::parse(r->body).value("AccessToken", "");
  }

  // Status 0 means that no HTTP answer came. The body stays null for every status but 200.
  struct Answer {
    int status = 0;
    json body;
  };
  // A GET as the user; JSON answers are checked to be JSON (not the front end's page).
  static Answer Get(const std::string& token, const std::string& path) {
    // A new client for each request, so no connection or cookie carries over and the headers alone
    // say who is asking.
    httplib::Client client("127.0.0.1", tcp_->Port());
    client.set_read_timeout(60);
    auto r = client.Get(path, {{"X-Emby-Authorization", kAuth}, {"X-Emby-Token", token}});
    if (!r) {
      ADD_FAILURE() << path << ": no answer";
      return {};
    }
    Answer a{r->status, nullptr};
    if (r->status == 200) {
      // rfind with position 0 tests for a prefix, so "application/json; charset=utf-8" passes as
      // well.
      EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u) << path;
      // With exceptions off, broken JSON gives a discarded value instead of a throw; it is neither
      // array nor object, so the checks on its content fail.
      a.body = json::parse(r->body, nullptr, false);
    } else {
      // Holds for every status other than 200: a refusal carries no text, not even an error
      // message.
      EXPECT_EQ(r->body, "") << path;
    }
    return a;
  }
  // Records a wrong status but still returns, with a null body. Reading a member of a const null
  // json throws, which ends the test there instead of letting it compare nothing.
  static json Ok(const std::string& token, const std::string& path) {
    auto a = Get(token, path);
    EXPECT_EQ(a.status, 200) << path;
    return a.body;
  }
  // An item without the key contributes an empty string, so positions still line up with the
  // items. Anything but an array gives an empty list, which means a loop over the result checks
  // nothing unless the size is tested elsewhere.
  static Strings Field(const json& items, const char* key) {
    Strings out;
    if (items.is_array())
      for (const auto& it : items) out.push_back(it.value(key, ""));
    return out;
  }

  static bool Has(const Strings& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  }

  // Borrowed from SharedCatalogue and therefore not deleted in TearDownTestSuite, unlike the
  // pointers below, which the suite owns.
  static inline const scantest::ScannedCatalogue* catalogue_ = nullptr;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline storage::BoundLibrary* library_ = nullptr;
  static inline activity::BoundStore* activity_ = nullptr;
  static inline zelkcache::BoundProcessCache* processCache_ = nullptr;
  static inline handler::HandlerState* state_ = nullptr;
  static inline svc::Caches* caches_ = nullptr;
  static inline svc::CachesBinding* cachesBound_ = nullptr;
  static inline httpserver::Router* router_ = nullptr;
  static inline httpserver::HttpListener* tcp_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline std::string adminToken_, guestToken_;
};

// Paging through a library gives every title once, in the order of the
// unpaged list, with a total that agrees; filters keep to their type.
TEST_F(JellyfinItemsTest, LibraryListsPageSortAndFilter) {
  const std::string base = "/Items?parentId=lib-main&sortBy=SortName&sortOrder=Ascending";
  const json all = Ok(adminToken_, base + "&limit=100");
  const auto total = all["TotalRecordCount"].get<std::int64_t>();
  // Five titles force at least three pages of two, starting at 0, 2 and 4, the last of them
  // holding a single title.
  ASSERT_GE(total, 5);
  // Shows that the limit of 100 cut nothing off, so this answer can serve as the full list the
  // pages are compared with.
  ASSERT_EQ(std::ssize(all["Items"]), total);
  EXPECT_EQ(all["StartIndex"], 0);
  Strings paged;
  for (int start = 0; start < total; start += 2) {
    const json page = Ok(adminToken_, base + "&limit=2&startIndex=" + std::to_string(start));
    EXPECT_EQ(page["TotalRecordCount"], total);
    EXPECT_LE(page["Items"].size(), 2u);
    for (const auto& id : Field(page["Items"], "Name")) paged.push_back(id);
  }
  // Comparing whole lists catches a title lost or repeated at a page boundary as well as a changed
  // order.
  EXPECT_EQ(paged, Field(all["Items"], "Name"));
  Strings sortNames = Field(all["Items"], "SortName");
  // Case is ignored, so "alpha" and "Alpha" count as equal and may stand in either order.
  EXPECT_TRUE(std::is_sorted(sortNames.begin(), sortNames.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  })) << all.dump();
  // Every title of the first layer carries its library as parent.
  for (const auto& p : Field(all["Items"], "ParentId")) EXPECT_EQ(p, "lib-main");

  // The PascalCase route reads the same list, with or without Fields, and
  // keys in any case.
  for (const char* path :
       {"/Users/admin/Items?Fields=x&ParentId=lib-main&SortBy=SortName&SortOrder=Ascending&Limit=100",
        "/Users/admin/Items?PARENTID=lib-main&sortby=SortName,ProductionYear&SortOrder=Ascending"}) {
    // The second path gives no limit and adds a second sort key, yet must name the same titles in
    // the same order.
    const json user = Ok(adminToken_, path);
    EXPECT_EQ(Field(user["Items"], "Name"), Field(all["Items"], "Name")) << path;
  }

  const struct {
    const char* types;
    const char* type;
  } filters[] = {{"Movie", "Movie"}, {"Series", "Series"}, {"Episode", "Episode"}};
  std::map<std::string, int> totals;
  for (const auto& f : filters) {
    const json got = Ok(adminToken_, std::string("/Items?parentId=lib-main&limit=50&includeItemTypes=") + f.types);
    totals[f.type] = got["TotalRecordCount"].get<int>();
    // Without at least one hit the loop over the types below would pass without checking anything.
    EXPECT_GE(totals[f.type], 1) << f.types;
    EXPECT_EQ(std::ssize(got["Items"]), totals[f.type]) << f.types;
    for (const auto& t : Field(got["Items"], "Type")) EXPECT_EQ(t, f.type) << f.types;
  }
  // Films and series together, asked either way; without a limit, all of them.
  for (const char* types : {"includeItemTypes=Movie,Series", "includeItemTypes=Movie&IncludeItemTypes=Series"}) {
    // The second form repeats the key in two spellings; both values must be joined rather than one
    // replacing the other. With three films and two series, for instance, the total has to be
    // five.
    const json both = Ok(adminToken_, std::string("/Items?parentId=lib-main&") + types);
    EXPECT_EQ(both["TotalRecordCount"], totals["Movie"] + totals["Series"]) << types;
    EXPECT_EQ(std::ssize(both["Items"]), totals["Movie"] + totals["Series"]) << types;
    for (const auto& t : Field(both["Items"], "Type")) EXPECT_TRUE(t == "Movie" || t == "Series") << t;
  }

  // Newest first for Latest, parent id the library.
  const json latest = Ok(adminToken_, "/Items/Latest?parentId=lib-main&fields=x&limit=3");
  // Latest answers with a bare array, not with an object holding Items and TotalRecordCount.
  ASSERT_TRUE(latest.is_array());
  EXPECT_EQ(latest.size(), 3u);
  for (const auto& p : Field(latest, "ParentId")) EXPECT_EQ(p, "lib-main");
  // Without a library or fields: the latest of every library.
  const json everywhere = Ok(adminToken_, "/Items/Latest?limit=100");
  const json small = Ok(adminToken_, "/Items/Latest?parentId=lib-small&limit=100");
  const json main = Ok(adminToken_, "/Items/Latest?parentId=lib-main&limit=100");
  // The sum works out only while no title belongs to both libraries and no list reaches the limit
  // of 100; catalogue changes have to keep to that.
  EXPECT_EQ(everywhere.size(), small.size() + main.size());

  // A value that does not parse is refused with the status alone; keys a
  // player leaves out are not.
  EXPECT_EQ(Get(adminToken_, "/Items?parentId=lib-main&limit=ten").status, 400);
  EXPECT_EQ(Get(adminToken_, "/Items?parentId=lib-main&Recursive=perhaps").status, 400);
  EXPECT_EQ(Get(adminToken_, "/Users/admin/Items?ParentId=lib-main").status, 200);
  EXPECT_EQ(Get(adminToken_, "/UserItems/Resume").status, 200);
  EXPECT_EQ(Get(adminToken_, "/UserItems/Resume?limit=5&mediaTypes=Video&recursive=false&fields=x").status, 200);
}

// A title added to a library and then deleted shows, and then is gone, on
// the first list request after each commit, in the page and in its total,
// though the library's order was kept before each write.
TEST_F(JellyfinItemsTest, ALibraryListShowsATitleAddedOrDeletedOnTheFirstRequest) {
  const std::string byName = "/Items?parentId=lib-main&sortBy=SortName&sortOrder=Ascending&limit=100";
  // Only two titles fit on this page, so the total has to come from the whole order and not from
  // the page.
  const std::string newest = "/Items?parentId=lib-main&sortBy=DateCreated&sortOrder=Descending&limit=2";
  // Both orders read and kept.
  auto keep = [&] {
    Ok(adminToken_, byName);
    Ok(adminToken_, newest);
    // The order may be stored after the answer has gone out, so the test waits until that work is
    // done. The count of kept keys then proves that something is held; without it the test could
    // pass with an empty cache.
    caches_->Orders().WaitIdle();
    ASSERT_GT(caches_->Orders().KeptKeys(), 0u);
  };
  keep();
  const json before = Ok(adminToken_, byName);
  const auto total = before["TotalRecordCount"].get<std::int64_t>();
  const Strings names = Field(before["Items"], "Name");
  ASSERT_EQ(std::ssize(names), total);

  // An existing film serves as the template, so only the fields that matter here need to be set.
  auto added = storage::GetItem(One("SELECT guid FROM item WHERE type = 'Movie' AND title = ?", "The Lattice"));
  ASSERT_TRUE(added.has_value());
  added->Guid = "film-added";
  // The title sorts before all others, so the expected list is simply the old one with this name
  // put in front.
  added->Title = added->SortTitle = "Aardvark Added";
  // One more than the highest create time makes the film the newest, so it must lead the list
  // sorted by DateCreated descending.
  added->CreateTime = std::stoll(Column("SELECT max(create_time) + 1 FROM item").front());
  ASSERT_TRUE(storage::CreateItem(*added).has_value());
  // Puts the film under lib-main, the parent both lists ask for; the item's own row exists by
  // then.
  ASSERT_TRUE(storage::CreateItemAncestors({{.ItemGuid = "film-added", .AncestorGuid = "lib-main"}}).has_value());
  {
    // No request may be put between the write and this one: it could refresh the kept order and
    // hide a stale answer.
    const json list = Ok(adminToken_, byName);
    EXPECT_EQ(list["TotalRecordCount"], total + 1);
    Strings want = names;
    want.insert(want.begin(), "Aardvark Added");
    EXPECT_EQ(Field(list["Items"], "Name"), want);
    const json latest = Ok(adminToken_, newest);
    EXPECT_EQ(latest["TotalRecordCount"], total + 1);
    EXPECT_EQ(Field(latest["Items"], "Name").front(), "Aardvark Added") << latest.dump();
  }

  // Keeps both orders again, now with the added film in them, so that the deletion meets orders
  // that still name it.
  keep();
  ASSERT_TRUE(storage::DeleteItemRows("film-added").has_value());
  const json list = Ok(adminToken_, byName);
  EXPECT_EQ(list["TotalRecordCount"], total);
  EXPECT_EQ(Field(list["Items"], "Name"), names);
  const json latest = Ok(adminToken_, newest);
  EXPECT_EQ(latest["TotalRecordCount"], total);
  EXPECT_FALSE(Has(Field(latest["Items"], "Name"), "Aardvark Added")) << latest.dump();
}

// The play record and the longer duration written at the end stay in the shared copy; a new test
// that reads admin's resume list has to reckon with them.
TEST_F(JellyfinItemsTest, SearchShowsSeasonsEpisodesAndResume) {
  // The term matches inside the title: "Lattice" finds "The Lattice".
  const json found = Ok(adminToken_, "/Items?searchTerm=Lattice&limit=10");
  EXPECT_GE(found["TotalRecordCount"].get<int>(), 1) << found.dump();
  EXPECT_TRUE(Has(Field(found["Items"], "Name"), "The Lattice")) << found.dump();
  // The prefix key searches the same way.
  EXPECT_EQ(Ok(adminToken_, "/Items?nameStartsWith=Lattice&limit=10")["TotalRecordCount"], found["TotalRecordCount"]);
  // A search for some types finds only those (a search page asks type by type).
  const json films = Ok(adminToken_, "/Items?searchTerm=Lattice&limit=10&includeItemTypes=Movie");
  EXPECT_TRUE(Has(Field(films["Items"], "Name"), "The Lattice")) << films.dump();
  for (const auto& type : Field(films["Items"], "Type")) EXPECT_EQ(type, "Movie");
  EXPECT_EQ(Ok(adminToken_, "/Items?searchTerm=Lattice&limit=10&includeItemTypes=Series")["Items"].size(), 0u);

  const std::string series = One("SELECT guid FROM item WHERE type = 'TV' AND title = ?", "Harbour Lights");
  const json seasons = Ok(adminToken_, "/Shows/" + series + "/Seasons");
  ASSERT_EQ(seasons["Items"].size(), 1u) << seasons.dump();
  EXPECT_EQ(seasons["Items"][0]["SeriesId"], series);
  const std::string season = seasons["Items"][0]["Id"];
  const json episodes = Ok(adminToken_, "/Shows/" + series + "/Episodes?seasonId=" + season);
  ASSERT_EQ(episodes["Items"].size(), 2u) << episodes.dump();
  EXPECT_EQ(episodes["Items"][0]["IndexNumber"], 1);
  EXPECT_EQ(episodes["Items"][1]["IndexNumber"], 2);
  EXPECT_EQ(episodes["Items"][0]["SeriesName"], "Harbour Lights");
  // startIndex counts from zero, so 1 skips the first episode and the answer begins with number 2.
  EXPECT_EQ(Ok(adminToken_, "/Shows/" + series + "/Episodes?seasonId=" + season +
                                "&limit=1&startIndex=1")["Items"][0]["IndexNumber"],
            2);
  // A series opened without a season: all its episodes, in order.
  const json all = Ok(adminToken_, "/Shows/" + series + "/Episodes");
  // The series has a single season, so the list without a season must equal the list of that
  // season.
  EXPECT_EQ(Field(all["Items"], "Id"), Field(episodes["Items"], "Id")) << all.dump();
  EXPECT_EQ(Get(adminToken_, "/Shows/" + series + "/Episodes?seasonId=no-such-season").status, 404);
  // An unknown series has no seasons to list: not found, as for its
  // episodes; a series the user sees without any season is an empty list.
  EXPECT_EQ(Get(adminToken_, "/Shows/no-such-series/Seasons").status, 404);
  EXPECT_EQ(Get(adminToken_, "/Shows/no-such-series/Episodes").status, 404);
  // A series with an item row and a library row but no season, placed in lib-small so that guest
  // may see it.
  Exec("INSERT INTO item (guid, type, title) VALUES ('bare-series', 'TV', 'Bare')");
  Exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('bare-series', 'lib-small')");
  const json bare = Ok(guestToken_, "/Shows/bare-series/Seasons");
  // The rows are removed before the answer is checked, since a leftover title would change the
  // lists other tests count. The checks work on the copy in bare.
  Exec("DELETE FROM item_ancestor WHERE item_guid = 'bare-series'");
  Exec("DELETE FROM item WHERE guid = 'bare-series'");
  EXPECT_EQ(bare["Items"], json::array()) << bare.dump();
  EXPECT_EQ(bare["TotalRecordCount"], 0);
  EXPECT_EQ(Ok(adminToken_, "/Shows/NextUp"), json::parse(R"({"Items":[],"TotalRecordCount":0,"StartIndex":0})"));

  // A film stopped half-way shows under Resume, addressed by its file.
  const std::string film = One("SELECT guid FROM item WHERE type = 'Movie' AND title = ?", "The Lattice");
  const std::string file = Column("SELECT guid FROM item_media WHERE item_guid = ?", {db::Value(film)}).front();
  EXPECT_TRUE(Ok(adminToken_, "/UserItems/Resume?limit=5&mediaTypes=Video&recursive=true&fields=x")["Items"].is_null());
  // Inserted directly, since no playback takes place: position 1, not watched, visible, for the
  // user whose guid is 'admin'. The SELECT takes the guids of the film and of one of its files
  // from the library.
  Exec(
      "INSERT INTO item_user_play (item_guid, user_guid, ts, watched, media_guid, type, visible, create_time, "
      "update_time) SELECT guid, 'admin', 1, 0, (SELECT guid FROM item_media WHERE item_guid = item.guid LIMIT 1), "
      "'Movie', 1, 1, 1 FROM item WHERE type = 'Movie' AND title = 'The Lattice'");
  // The library's clips last a second: a position of one is at the end, not
  // offered. Taken as two seconds long, the film was stopped half-way.
  EXPECT_TRUE(Ok(adminToken_, "/UserItems/Resume?limit=5&mediaTypes=Video&recursive=true&fields=x")["Items"].is_null());
  // Finds the file through the play record just written, so the changed duration belongs to the
  // very file that was played, even if the film has several.
  Exec(
      "UPDATE media_stream SET duration = 2 WHERE codec_type = 'video' AND media_guid = (SELECT media_guid FROM "
      "item_user_play WHERE user_guid = 'admin' AND item_guid IN (SELECT guid FROM item WHERE type = 'Movie' AND "
      "title = 'The Lattice'))");
  const json resume = Ok(adminToken_, "/Users/admin/Items/Resume?Limit=5&MediaTypes=Video&Recursive=true&Fields=x");
  ASSERT_EQ(resume["Items"].size(), 1u) << resume.dump();
  EXPECT_EQ(resume["TotalRecordCount"], 1);
  // Ticks are units of 100 nanoseconds, so the stored position of 1 second becomes 1 x 10,000,000.
  EXPECT_EQ(resume["Items"][0]["UserData"]["PlaybackPositionTicks"], 10000000);
}

TEST_F(JellyfinItemsTest, PlaybackInformationOfAFilmAndAnEpisode) {
  for (const char* type : {"Movie", "Episode"}) {
    SCOPED_TRACE(type);
    // LIMIT 1 keeps One to a single row although the library holds several items of the type; the
    // order by title makes the choice repeatable.
    const std::string item = One("SELECT guid FROM item WHERE type = ? ORDER BY title LIMIT 1", type);
    const std::string file = One("SELECT guid FROM item_media WHERE item_guid = ? LIMIT 1", item);
    const json info = Ok(adminToken_, "/Items/" + file + "/PlaybackInfo?UserId=admin");
    ASSERT_EQ(info["MediaSources"].size(), 1u) << info.dump();
    const json& src = info["MediaSources"][0];
    EXPECT_EQ(src["Id"], item);  // the source is the catalogue item
    EXPECT_EQ(src["Protocol"], "File");
    EXPECT_EQ(src["Type"], type);
    EXPECT_GT(src["RunTimeTicks"].get<std::int64_t>(), 0);
    EXPECT_TRUE(Has(Field(src["MediaStreams"], "Type"), "Video")) << info.dump();
    EXPECT_EQ(info["PlaySessionId"], "1111sessionid");
    // The single item by its file is the playable form.
    const json one = Ok(adminToken_, "/Items/" + file);
    // Asked by file, the item answers with the file's id, whereas the media source above names the
    // catalogue item.
    EXPECT_EQ(one["Id"], file);
    EXPECT_EQ(one["Type"], type);
  }
  // Unknown ids are not found, not a null item.
  EXPECT_EQ(Get(adminToken_, "/Items/no-such-file/PlaybackInfo").status, 404);
  EXPECT_EQ(Get(adminToken_, "/Items/no-such-item").status, 404);
}

// A user reaches nothing of a library not granted: not by list, search, id,
// show, playback information or the library list.
TEST_F(JellyfinItemsTest, LibrariesNotGrantedStayOutOfReach) {
  // The ids are read from the database, so guest asks for things that do exist and a denial cannot
  // stem from an unknown id.
  const std::string film = One("SELECT guid FROM item WHERE type = 'Movie' AND title = ?", "The Lattice");
  const std::string file = Column("SELECT guid FROM item_media WHERE item_guid = ?", {db::Value(film)}).front();
  const std::string series = One("SELECT guid FROM item WHERE type = 'TV' AND title = ?", "Harbour Lights");
  const std::string season = One("SELECT guid FROM item WHERE type = 'Season' AND parent_guid = ?", series);

  EXPECT_EQ(Field(Ok(guestToken_, "/Library/VirtualFolders"), "ItemId"), Strings{"lib-small"});
  EXPECT_EQ(Field(Ok(adminToken_, "/Library/VirtualFolders"), "ItemId").size(), 2u);
  // Shows that guest's token works and finds titles, so the empty answers below come from the
  // missing grant.
  EXPECT_GT(Ok(guestToken_, "/Items?parentId=lib-small&limit=10")["TotalRecordCount"].get<int>(), 0);

  // Each path has its own form of denial: a total of zero, a null body, a 404 or an empty array.
  // Get also leaves the body null for any status but 200, so the null cases accept a refusal by
  // status too.
  const struct {
    const char* what;
    std::string path;
    std::function<bool(const Answer&)> denied;
  } cases[] = {
      {"library list", "/Items?parentId=lib-main&limit=10",
       [](const Answer& a) { return a.body["TotalRecordCount"] == 0; }},
      {"search", "/Items?searchTerm=Lattice&limit=10", [](const Answer& a) { return a.body["TotalRecordCount"] == 0; }},
      {"film by its file", "/Items/" + file, [](const Answer& a) { return a.body.is_null(); }},
      {"film by its item", "/Users/guest/Items/" + film, [](const Answer& a) { return a.body.is_null(); }},
      {"library by id", "/Items/lib-main", [](const Answer& a) { return a.body.is_null(); }},
      {"playback information", "/Items/" + file + "/PlaybackInfo", [](const Answer& a) { return a.status == 404; }},
      {"seasons", "/Shows/" + series + "/Seasons", [](const Answer& a) { return a.status == 404; }},
      {"episodes", "/Shows/" + series + "/Episodes?seasonId=" + season,
       [](const Answer& a) { return a.body.is_null(); }},
      {"latest", "/Items/Latest?parentId=lib-main&fields=x", [](const Answer& a) { return a.body == json::array(); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.denied(Get(guestToken_, c.path))) << c.what;
    // The same request as admin must not look denied, which proves that the path leads to
    // something and that the predicate can fail. It also shows that the token decides and not the
    // user in the path: /Users/guest/Items/ gives admin the film.
    EXPECT_FALSE(c.denied(Get(adminToken_, c.path))) << c.what;
  }
}

}  // namespace
}  // namespace zelk::jellyfin
