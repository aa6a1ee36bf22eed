// The pages behind a list entry as clients meet them over HTTP: a user
// granted one library opens nothing of another by any of these routes, and
// favourites belong to the user who set them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "internal/config/config.h"
#include "internal/manager/manager.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/web/api_test_server.h"
#include "support/tempdir.h"

namespace zelk::web {
namespace {

using nlohmann::json;

// Each test gets its own server, temporary folder, fake clock and three logged-in users. Ann and
// bob hold the same kind of permission and differ only in the library each is granted, so a
// different answer to the two comes from the grant; admin has no grant row. Tests call the routes
// through Call, which picks the token by user name, and name rows through G.
class ItemPagesTest : public ::testing::Test {
 protected:
  // The signature check's settings, bound while the fixture's server serves.
  std::optional<middleware::BoundSignSettings> sign_;
  void SetUp() override {
    static std::atomic<int> next{0};
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart. In process 4711 the first test has "4711-0", so G("open-show") is
    // "open-show-4711-0".
    n_ = fmt::format("{}-{}", ::getpid(), next++);
    clock_.Set(std::chrono::system_clock::now());
    clockBinding_.emplace(clock::BindClock(clock_));
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    cfg.ListLimit = 500;
    // Call sends only an Authorization header and no signature, so the check has to be off before
    // the server starts.
    sign_.emplace(middleware::SignSettings{.enabled = false, .frontendKey = {}, .frontendSalt = {}});
    // The cache outlives a test, so a value an earlier test left under this key must go before the
    // new server is built.
    zelkcache::Delete(manager::kInitializedKey);
    server_ = std::make_unique<zelk::testing::ApiServer>(dir_.Path(), cfg);
    ASSERT_TRUE(server_->Ready());
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "server-1", .Name = "nas"}).has_value());
    // Users come before Catalogue, which looks up their guids in users_ for the grants; a missing
    // name would silently yield an empty guid there.
    AddUser("admin", 1, storage::MediaPermissionNone);
    AddUser("ann", 0, storage::MediaPermissionListed);
    AddUser("bob", 0, storage::MediaPermissionListed);
    Catalogue();
    // Logging in needs both the running server and the stored users, so it comes last.
    for (const char* name : {"admin", "ann", "bob"}) tokens_[name] = Login(name);
  }

  void TearDown() override {
    // The server goes first, while the clock binding it reads time through still exists.
    server_.reset();
    clockBinding_.reset();
  }

  // Guids carry the test's own suffix: the item and library caches outlive a test.
  std::string G(const std::string& name) const { return name + "-" + n_; }

  // The password is the name plus "-pw", which Login builds again the same way. The guid is kept
  // in users_ for the grants.
  void AddUser(const std::string& name, std::int64_t isAdmin, std::int64_t permission) {
    auto hashed = encrypt::HashPassword(name + "-pw");
    ASSERT_TRUE(hashed.has_value());
    users_[name] = G("user-" + name);
    auto s = storage::CreateUser({.Guid = users_[name],
                                  .Username = name,
                                  .Passwd = *hashed,
                                  .IsAdmin = isAdmin,
                                  .MediaPermission = permission,
                                  .Status = storage::UserStatusActive});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }

  void Exec(db::Sql sql, const db::Args& args) {
    auto lease = storage::LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    auto r = (*lease)->Exec(sql, args);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Every row gets episode number 1, a 2 by 3 poster and a vote of 7.5, whatever its type;
  // DetailAnswerAsClientsReadIt expects exactly these values, so a change here must be made there
  // too.
  void Item(const std::string& guid, const char* type, const std::string& title, const std::string& parent,
            const std::string& library, std::int64_t season = 0) {
    Exec(
        "INSERT INTO item (guid, type, title, parent_guid, season_number, episode_number, posters, poster_width, "
        "poster_height, vote_average, overview) VALUES (?, ?, ?, ?, ?, 1, '/p/1.jpg', 2, 3, 7.5, 'ov©豆瓣')",
        {db::Value(guid), db::Value(type), db::Value(title), db::Value(parent), db::Value(season)});
    // The ancestor row is what ties an item to its library. The library's own row is passed an
    // empty name and gets none.
    if (!library.empty()) {
      Exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES (?, ?)", {db::Value(guid), db::Value(library)});
    }
  }
  // Library "Open" granted to ann, library "Closed" granted to bob, each with
  // a show, a season, an episode and its file, and a credited person.
  void Catalogue() {
    for (const char* lib : {"open", "closed"}) {
      Item(G(lib), "MediaDB", lib, "", "");
      // Show, season and episode are chained by parent guid, yet each also names the library
      // directly as its ancestor.
      Item(G(std::string(lib) + "-show"), "TV", "Show", "", G(lib));
      Item(G(std::string(lib) + "-season"), "Season", "Season 1", G(std::string(lib) + "-show"), G(lib), 1);
      Item(G(std::string(lib) + "-ep"), "Episode", "Ep", G(std::string(lib) + "-season"), G(lib), 1);
      Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES (?, ?, ?, 1)",
           {db::Value(G(std::string(lib) + "-file")), db::Value(G(std::string(lib) + "-ep")),
            db::Value("/" + std::string(lib) + "/ep.mkv")});
      Exec("INSERT INTO person (guid, zelk_id, name, lan) VALUES (?, ?, ?, 'en')",
           {db::Value(G(std::string(lib) + "-person")), db::Value(G(std::string(lib) + "-zid")), db::Value("P")});
      // The person is tied to a library only through this credit on its show; the person row
      // itself names no library.
      Exec("INSERT INTO item_person (item_guid, person_guid, job, \"order\") VALUES (?, ?, 'Actor', 1)",
           {db::Value(G(std::string(lib) + "-show")), db::Value(G(std::string(lib) + "-person"))});
    }
    ASSERT_TRUE(storage::CreateItemUser({.UserGuid = users_["ann"], .ItemGuid = G("open")}).has_value());
    ASSERT_TRUE(storage::CreateItemUser({.UserGuid = users_["bob"], .ItemGuid = G("closed")}).has_value());
  }

  // A null body is sent as empty text, and a method other than GET, PUT or DELETE is sent as POST.
  // Refusals also arrive with HTTP status 200, so callers tell them by "code" in the returned
  // JSON.
  json Call(const std::string& method, const std::string& path, const json& body, const std::string& user) {
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(30);
    httplib::Headers h{{"Authorization", tokens_[user]}};
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result r = method == "GET"      ? client.Get(path, h)
                        : method == "PUT"    ? client.Put(path, h, text, "application/json")
                        : method == "DELETE" ? client.Delete(path, h, text, "application/json")
                                             : client.Post(path, h, text, "application/json");
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return json::object();
    }
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    // With exceptions turned off, a malformed body gives a discarded value instead of throwing out
    // of the test.
    return json::parse(r->body, nullptr, false);
  }

  std::string Login(const std::string& name) {
    httplib::Client client("127.0.0.1", server_->Port());
    auto r =
        client.Post("/v/api/v1/login", json{{"username", name}, {"password", name + "-pw"}}.dump(), "application/json");
    EXPECT_TRUE(r);
    // EXPECT_TRUE records the failure but does not return, so the missing response must be caught
    // before it is dereferenced.
    if (!r) return {};
    json j = json::parse(r->body, nullptr, false);
    EXPECT_EQ(j["code"], 0) << r->body;
    return j["data"].value("token", "");
  }

  // Members are destroyed in reverse order, so the folder outlives the server that works in it,
  // and the clock outlives its binding.
  testsupport::TempDir dir_;
  clock::FakeClock clock_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  std::string n_;
  std::map<std::string, std::string> users_, tokens_;
  std::unique_ptr<zelk::testing::ApiServer> server_;
};

// Each route opens the granted library's pages and refuses the other's.
TEST_F(ItemPagesTest, EveryRouteThatTakesAGuidKeepsToGrantedLibraries) {
  // A guid is built from library, suffix and test number: "open" with "-show" gives
  // "open-show-4711-0", and an empty suffix gives the library's own guid.
  struct Route {
    const char* method;
    const char* path;  // followed by the guid of `item` unless a body names it
    const char* item;  // "" for the library itself
    bool inBody;
  } routes[] = {
      {"GET", "/v/api/v1/item/", "-show", false},           {"GET", "/v/api/v1/item/", "", false},
      {"GET", "/v/api/v1/season/list/", "-show", false},    {"GET", "/v/api/v1/episode/list/", "-season", false},
      {"GET", "/v/api/v1/media/itemfile/", "-show", false}, {"POST", "/v/api/v1/person/list/", "-show", false},
      {"POST", "/v/api/v1/credit/list/", "-show", false},   {"PUT", "/v/api/v1/item/favorite", "-ep", true},
  };
  for (const Route& r : routes) {
    // Ann is granted only "open", so each route must answer 0 there and -5 for the same kind of
    // item in "closed".
    for (const auto& [lib, code] : {std::pair{"open", 0}, std::pair{"closed", -5}}) {
      const std::string guid = G(std::string(lib) + r.item);
      const std::string path = r.inBody ? r.path : r.path + guid;
      const json body = r.inBody ? json{{"item_guid", guid}} : json::object();
      // Wrapping "GET" in a string compares the text; two plain char pointers would compare
      // addresses.
      const json answer = Call(r.method, path, r.method == std::string("GET") ? json(nullptr) : body, "ann");
      EXPECT_EQ(answer["code"], code) << r.method << " " << path << " " << answer.dump();
    }
  }
}

TEST_F(ItemPagesTest, DetailAnswerAsClientsReadIt) {
  const json d = Call("GET", "/v/api/v1/item/" + G("open-season"), nullptr, "ann");
  // Doubled braces are literal ones for fmt. The season has no file of its own, yet can_play is 1
  // and play_item_guid names its episode, which has one. The stored overview comes back cut to
  // "ov", and the vote is text, not a number.
  const std::string want = fmt::format(
      R"({{"msg":"","code":0,"data":{{"guid":"{0}","zelk_id":"","tv_title":"Show","parent_title":"",)"
      R"("title":"Season 1","posters":"/p/1.jpg","poster_width":2,"poster_height":3,"vote_average":"7.5",)"
      R"("overview":"ov","is_favorite":0,"is_watched":0,"watched_ts":0,"season_number":1,"episode_number":1,)"
      R"("number_of_episodes":0,"local_number_of_episodes":1,"local_number_of_seasons":1,"can_play":1,)"
      R"("type":"Season","play_error":"","parent_guid":"{1}","ancestor_name":"open","play_item_guid":"{2}",)"
      R"("duration":0,"logic_type":0}}}})",
      G("open-season"), G("open-show"), G("open-ep"));
  // Parsing and dumping the expected text sorts its keys and drops its spacing, so only content
  // counts. Comparing dumps also tells 2 from 2.0, which comparing JSON values would not.
  EXPECT_EQ(d.dump(), json::parse(want).dump());
}

TEST_F(ItemPagesTest, FavouritesBelongToTheirUser) {
  const json item{{"item_guid", G("open-show")}};
  EXPECT_EQ(Call("PUT", "/v/api/v1/item/favorite", item, "ann")["data"], true);
  // The second PUT answers false because nothing new was set; it does not toggle. The show is
  // still counted once in the sum below and still reads is_favorite 1.
  EXPECT_EQ(Call("PUT", "/v/api/v1/item/favorite", item, "ann")["data"], false);
  // A person's guid is taken under "item_guid" as well.
  EXPECT_EQ(Call("PUT", "/v/api/v1/item/favorite", json{{"item_guid", G("open-person")}}, "ann")["data"], true);
  EXPECT_EQ(Call("PUT", "/v/api/v1/item/favorite", item, "admin")["data"], true);

  const json annSum = Call("POST", "/v/api/v1/favorite/sum", json::object(), "ann")["data"];
  EXPECT_EQ(annSum, json::parse(R"({"movieCount":0,"tvCount":1,"epiCount":0,"personCount":1})"));
  const json bobList = Call("POST", "/v/api/v1/favorite/list", json::object(), "bob")["data"];
  // An empty list is answered as null, not as an empty array.
  EXPECT_EQ(bobList, json::parse(R"({"total":0,"list":null})"));
  const json annList = Call("POST", "/v/api/v1/favorite/list", json::object(), "ann")["data"];
  // The two are the show and the person, matching tvCount 1 and personCount 1 above.
  EXPECT_EQ(annList["total"], 2);
  EXPECT_EQ(Call("GET", "/v/api/v1/item/" + G("open-show"), nullptr, "ann")["data"]["is_favorite"], 1);
  EXPECT_EQ(Call("GET", "/v/api/v1/person/" + G("open-person"), nullptr, "ann")["data"]["is_favorite"], 1);
  EXPECT_EQ(Call("GET", "/v/api/v1/person/" + G("open-person"), nullptr, "bob")["data"]["is_favorite"], 0);

  EXPECT_EQ(Call("DELETE", "/v/api/v1/item/favorite", item, "ann")["data"], true);
  // Unlike PUT, removing a favourite that is already gone still answers true.
  EXPECT_EQ(Call("DELETE", "/v/api/v1/item/favorite", item, "ann")["data"], true);
  EXPECT_EQ(Call("GET", "/v/api/v1/item/" + G("open-show"), nullptr, "ann")["data"]["is_favorite"], 0);
  // Admin marked the same show, and ann's removal must leave that mark alone.
  EXPECT_EQ(Call("GET", "/v/api/v1/item/" + G("open-show"), nullptr, "admin")["data"]["is_favorite"], 1);
  // A guid that matches nothing answers -6, distinct from the -5 given for an item in a library
  // that is not granted.
  EXPECT_EQ(Call("PUT", "/v/api/v1/item/favorite", json{{"item_guid", "nothing"}}, "ann")["code"], -6);
}

}  // namespace
}  // namespace zelk::web
