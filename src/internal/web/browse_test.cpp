// Catalogue browsing as clients meet it: filter panels, genres and tag tables,
// the search index routes and the library overviews, over HTTP against the
// engine, with the metadata service played by the stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/handler/users.h"
#include "internal/manager/manager.h"
#include "internal/pkg/clouditem/standin_fixture.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/search/answering_index_test.h"
#include "internal/service/search/index_service.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/favorite.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/library.h"
#include "internal/storage/person.h"
#include "internal/storage/play_record.h"
#include "internal/storage/server_row.h"
#include "internal/storage/tag.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/web/api_call_test.h"
#include "internal/web/api_test_server.h"
#include "internal/web/route.h"
#include "support/eventually.h"

namespace zelk::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Libraries: M ("Movie", movies m1 and m2) and O ("Others", folder view,
// videos v1 and v2 under /o). Users: the administrator, alice (granted M),
// bob (granted M and O) and nobody (no media permission). Guids carry a
// per-test prefix so that the process-wide caches never answer one test
// with another's rows.
class BrowseRoutesTest : public clouditem::testing::MetadataServiceTest, public storage::testing::CatalogueRows {
 protected:
  // The signature check's settings, bound while the fixture's server serves.
  std::optional<middleware::BoundSignSettings> sign_;
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  // The base set-up runs before anything here uses root_. After it the order matters: the
  // signature settings are bound before the server starts, the prefix exists before the first guid
  // is built, and libraries are added before the items and users that refer to them by guid.
  void SetUp() override {
    MetadataServiceTest::SetUp();
    config::ConfigData cfg;
    cfg.CacheMinutes = 5;
    cfg.ListLimit = 500;
    cfg.User.TokenExpire = 2592000;
    // With the check disabled, the calls of these tests need no signature to reach the handlers.
    // The binding outlives the server, because TearDown stops the server while sign_ lasts until
    // the fixture is destroyed.
    sign_.emplace(middleware::SignSettings{.enabled = false, .frontendKey = {}, .frontendSalt = {}});
    // This key carries no per-test prefix, so a value cached by an earlier test of the same
    // process would still be found here. Dropping it makes the new server start without that
    // answer.
    zelkcache::Delete(manager::kInitializedKey);
    static std::atomic<int> n{0};
    // The process id separates test processes running side by side, the counter the tests within
    // one. For process 4711 the first test gets "t4711x1-", so G("M") is "t4711x1-M". The closing
    // dash keeps the prefix of test 1 from also being a prefix of test 10's guids.
    p_ = "t" + std::to_string(::getpid()) + "x" + std::to_string(++n) + "-";

    // Ready() is asserted before any row is written, so a server that did not come up ends the
    // set-up here and not as a row of failed inserts.
    server_ = std::make_unique<zelk::testing::ApiServer>(root_->Path(), cfg);
    ASSERT_TRUE(server_->Ready());
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = p_ + "server", .Name = "nas", .Region = Region()}).has_value());

    AddItem({.Guid = G("M"), .Type = itemtype::MediaDB, .Title = "Films", .Path = "/films"});
    AddItem({.Guid = G("O"), .Type = itemtype::MediaDB, .Title = "Home", .Path = "/o"});
    // The category tells the two libraries apart in the tests: M offers recognition states and
    // counts its films, O is browsed by folder and counts what lies at its root.
    Put(storage::MediadbConfigMapping(),
        {{.ItemGuid = G("M"), .Category = "Movie"}, {.ItemGuid = G("O"), .Category = "Others"}});
    AddItem({.Guid = G("m1"), .Type = itemtype::Movie, .Title = "复仇者联盟", .Path = "/films/a.mkv"}, G("M"));
    AddItem({.Guid = G("m2"), .Type = itemtype::Movie, .Title = "The Lattice", .Path = "/films/b.mkv"}, G("M"));
    AddItem({.Guid = G("v1"), .Type = itemtype::Video, .Title = "v1.mkv", .Path = "/o/x/v1.mkv", .LogicType = 1},
            G("O"));
    AddItem({.Guid = G("v2"), .Type = itemtype::Video, .Title = "v2.mkv", .Path = "/o/y/v2.mkv", .LogicType = 1},
            G("O"));
    AddMedia(G("mv1"), G("v1"), "/o/x/v1.mkv");
    AddMedia(G("mv2"), G("v2"), "/o/y/v2.mkv");
    // One film fills all the filter groups. The genres and resolutions are stored in another order
    // than the answers give them: "7","2" comes back as 2,7 and "1080p","4k" as 4k,1080p. The tag
    // "2" is stored twice, as a genre and as a match type, so code that ignores the type would mix
    // them up.
    Tags(G("m1"), {{"7", "Genre"},
                   {"2", "Genre"},
                   {"1080p", "Resolution"},
                   {"4k", "Resolution"},
                   {"Others", "ColorRange"},
                   {"DTS", "AudioType"},
                   {"US", "Locate"},
                   {"1990s", "Decade"},
                   {"2", "MatchType"}});
    // "US" repeats a region of m1, so the merged list must show it once: US, CA.
    Tags(G("m2"), {{"US", "Locate"}, {"CA", "Locate"}});
    // "1080i" is not offered under its own name: the filter panel shows it as "Others", and the
    // item list finds v1 by that word.
    Tags(G("v1"), {{"13", "Genre"}, {"1080i", "Resolution"}, {"CN", "Locate"}, {"MD", "Locate"}});
    Tags(G("v2"), {{"CN", "Locate"}});

    // The administrator reads both libraries without a grant. Alice and bob read what is listed
    // for them, and nobody has neither the permission nor a grant.
    admin_ = AddUser("admin", 1, storage::MediaPermissionAll);
    alice_ = AddUser("alice", 0, storage::MediaPermissionListed, {G("M")});
    bob_ = AddUser("bob", 0, storage::MediaPermissionListed, {G("M"), G("O")});
    nobody_ = AddUser("nobody", 0, storage::MediaPermissionNone);
  }

  // The server goes first because it was started on the folder held by root_, which belongs to the
  // base part of the fixture.
  void TearDown() override {
    server_.reset();
    MetadataServiceTest::TearDown();
  }

  // Called from SetUp and not from a constructor, so an override in a derived fixture takes
  // effect. SetUp stores the value in the media server's row before any request is made.
  virtual std::string Region() const { return "US"; }

  // Rows, query strings and expected values have to go through this, or they miss the per-test
  // prefix and match nothing. Folder ids starting with "fv_" are the exception: the code under
  // test makes them, so the tests read them from an answer.
  std::string G(const std::string& name) const { return p_ + name; }

  // Adds rows for the item. Tests call it again later to give an item further tags beside those
  // from SetUp.
  void Tags(const std::string& item, std::vector<std::pair<std::string, std::string>> tags) {
    std::vector<storage::ItemTag> rows;
    for (auto& [tag, type] : tags) rows.push_back({.ItemGuid = item, .Tag = tag, .Type = tagtype::TagType(type)});
    Put(storage::ItemTagMapping(), rows);
  }

  // The user's login token.
  std::string AddUser(const std::string& name, std::int64_t isAdmin, std::int64_t permission,
                      const std::vector<std::string>& libraries = {}) {
    // The guid is built from "user-" and the short name, and other helpers rebuild it that way:
    // Play("bob", ...) writes to G("user-bob"). Changing the pattern here means changing it there.
    const std::string guid = G("user-" + name);
    // Hashed once per process and shared by the users of all tests. The password is never typed,
    // since the token is taken from the handler directly.
    static const std::string hashed = encrypt::HashPassword("unused").value_or("");
    auto s = storage::CreateUser({.Guid = guid,
                                  .Username = p_ + name,
                                  .Passwd = hashed,
                                  .IsAdmin = isAdmin,
                                  .MediaPermission = permission,
                                  .Status = storage::UserStatusActive});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    // Grants are written before the token is made, so the user's libraries are in place when the
    // first request arrives.
    for (const auto& lib : libraries) EXPECT_TRUE(storage::CreateItemUser({.UserGuid = guid, .ItemGuid = lib}));
    return handler::GetLoginToken(guid, {});
  }

  // Sends one request, with an empty token meaning that no user is logged in, and keeps the body
  // in Raw_ for checks on the exact text. The next call overwrites Raw_, so such a check must come
  // right after the call it is about.
  json Call(const std::string& method, const std::string& target, const std::string& token,
            const json& body = nullptr) {
    Raw_ = apitest::CallApiRaw(server_->Port(), method, target, body, token);
    // Parsing is told not to throw. A body that is not JSON becomes an empty object, in which
    // "code" is absent, so a comparison with an expected code fails as an ordinary check instead
    // of ending the test with an exception.
    json j = json::parse(Raw_, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // The answer's "data" as compact text, or the envelope when the code is not 0.
  std::string Data(const std::string& target, const std::string& token) {
    json r = Call("GET", target, token);
    // The default -999 makes an answer without a code count as an error. The envelope is printed
    // from a json object, which sorts its members, so expected errors read code, data, msg
    // whatever order the server wrote. The success path below parses Raw_ again with the ordered
    // type to keep the server's order.
    if (!r.is_object() || r.value("code", -999) != 0) return r.dump();
    // Member order is part of the answer.
    return nlohmann::ordered_json::parse(Raw_)["data"].dump();
  }

  std::string Raw_;  // the last answer's body
  std::string p_;
  std::string admin_, alice_, bob_, nobody_;
  std::unique_ptr<zelk::testing::ApiServer> server_;
};

// An empty selection gives empty arrays and still offers the recognition states. A selection that
// has items but no tag in some group gives null for that group instead, as the folder library does
// for color_range. The comparisons are on text, so the two are not interchangeable.
constexpr char kEmptyFilter[] =
    R"({"genres":[],"resolutions":[],"color_range":[],"audio_type":[],"locate":[],"decades":[],"recognition_status":[1,2,3]})";

TEST_F(BrowseRoutesTest, FilterOptionsFollowTheSelectionAndTheUsersLibraries) {
  // Here want is the compact text of the answer's data, or the whole envelope when the code is not
  // 0, as Data() returns it.
  struct Case {
    const char* name;
    std::string token;
    std::string query;
    std::string want;
  } cases[] = {
      {"no library at all", nobody_, "", kEmptyFilter},
      {"alice sees only the films", alice_, "",
       R"({"genres":[2,7],"resolutions":["4k","1080p"],"color_range":["Others"],"audio_type":["DTS"],"locate":["US","CA"],"decades":["1990s"],"recognition_status":[1,2,3]})"},
      {"a library not granted is an empty selection", alice_, "ancestor_guid=" + G("O"), kEmptyFilter},
      {"interlaced only gives Others; a folder library offers no recognition states", admin_, "ancestor_guid=" + G("O"),
       R"({"genres":[13],"resolutions":["Others"],"color_range":null,"audio_type":null,"locate":["CN","MD"],"decades":null})"},
      {"a film library offers them", bob_, "ancestor_guid=" + G("M"),
       R"({"genres":[2,7],"resolutions":["4k","1080p"],"color_range":["Others"],"audio_type":["DTS"],"locate":["US","CA"],"decades":["1990s"],"recognition_status":[1,2,3]})"},
      {"two types are not exactly one", admin_, "type=TV,Movie",
       R"({"genres":[2,7],"resolutions":["4k","1080p"],"color_range":["Others"],"audio_type":["DTS"],"locate":["US","CA"],"decades":["1990s"]})"},
      {"videos only", bob_, "type=Video",
       R"({"genres":[13],"resolutions":["Others"],"color_range":null,"audio_type":null,"locate":["CN","MD"],"decades":null})"},
      {"favourites of nobody's", alice_, "is_favorite=1", kEmptyFilter},
      {"an unknown folder id", admin_, "parent_guid=fv_nosuchfolder",
       R"({"code":-1,"data":null,"msg":"Invalid Params"})"},
  };
  // The cases run in order against one server and one catalogue, and none of them changes a row,
  // so they can be reordered or extended freely. The trace names the case in a failure.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Data("/v/api/v1/tag/list?" + k.query, k.token), k.want);
  }
  // Without a token nothing is answered.
  EXPECT_EQ(Call("GET", "/v/api/v1/tag/list", "")["code"], -2);
}

// The answer is kept per selection. The first request stores it for type=Movie, the same request
// after new tags must return the same text, and adding is_favorite=0 makes another selection,
// which is worked out from the rows.
TEST_F(BrowseRoutesTest, FilterOptionsAreKeptUntilTheyExpire) {
  const std::string first = Data("/v/api/v1/tag/list?type=Movie", alice_);
  // m2 had no resolution before. With "8k" added, a fresh answer is 8k, 4k, 1080p, the last two
  // coming from m1, so a kept answer and a fresh one cannot be confused.
  Tags(G("m2"), {{"HDR10", "ColorRange"}, {"8k", "Resolution"}});
  EXPECT_EQ(Data("/v/api/v1/tag/list?type=Movie", alice_), first);
  // Another selection is computed afresh and sees the new tags.
  EXPECT_EQ(json::parse(Data("/v/api/v1/tag/list?type=Movie&is_favorite=0", alice_))["resolutions"],
            json::parse(R"(["8k","4k","1080p"])"));
}

// The same catalogue on a media server whose region is "CN". The override is enough, as the base
// SetUp asks for the region when it creates the server's row.
class BrowseRoutesInChinaTest : public BrowseRoutesTest {
 protected:
  std::string Region() const override { return "CN"; }
};

// Alice's films carry US and CA. Under region "US" both are offered, as the first filter test
// shows, while here CA drops out.
TEST_F(BrowseRoutesInChinaTest, RegionsAreLimitedToTheRegionGroups) {
  // "CA" is a country, not one of the groups the apps filter by.
  EXPECT_EQ(json::parse(Data("/v/api/v1/tag/list", alice_))["locate"], json::parse(R"(["US"])"));
}

// The cases pass an empty token. They also fix how different kinds of nothing are written: a
// language without genres gives null, an unknown table gives an empty array, and a malformed name
// is refused with code -1. In the iso3166 answers the language changes the last three entries, MD,
// EA and Others.
TEST_F(BrowseRoutesTest, GenresAndTagTablesNeedNoLogin) {
  struct Case {
    const char* target;
    std::string want;
  } cases[] = {
      {"/v/api/v1/tag/genres",
       R"([{"id":28,"value":"Action"},{"id":878,"value":"Science Fiction"},{"id":18,"value":"Drama"}])"},
      {"/v/api/v1/tag/genres?lan=zh", R"([{"id":28,"value":"动作"},{"id":18,"value":"剧情"}])"},
      {"/v/api/v1/tag/genres?lan=fr", "null"},
      {"/v/api/v1/tag/iso3166?lan=zh-CN",
       R"([{"key":"CN","value":"China"},{"key":"US","value":"United States"},{"key":"MD","value":"华语"},{"key":"EA","value":"欧美"},{"key":"Others","value":"其他"}])"},
      {"/v/api/v1/tag/iso3166",
       R"([{"key":"CN","value":"China"},{"key":"US","value":"United States"},{"key":"MD","value":"Mandarin"},{"key":"EA","value":"Europe and America"},{"key":"Others","value":"Others"}])"},
      {"/v/api/v1/tag/iso6391?lan=en", R"([{"key":"zh","value":"Chinese"},{"key":"en","value":"English"}])"},
      {"/v/api/v1/tag/nosuchtable", "[]"},
      // A name that would reach a file name or a cache key unchecked.
      {"/v/api/v1/tag/iso3166?lan=..%2F..%2Fx", R"({"code":-1,"data":null,"msg":"Invalid Params"})"},
      {"/v/api/v1/tag/iso.3166", R"({"code":-1,"data":null,"msg":"Invalid Params"})"},
  };
  // The targets go out as written, with no encoding added here. "..%2F..%2Fx" therefore arrives
  // percent-encoded and stands for "../../x" once decoded.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    EXPECT_EQ(Data(k.target, ""), k.want);
  }
}

TEST_F(BrowseRoutesTest, LibraryListAndSummaryCountWhatTheUserMayRead) {
  // Both favourites are bob's. Alice reads m1 as well, yet her count must stay 0, which shows that
  // favourites are counted per user and not per item.
  Put(storage::ItemUserFavoriteMapping(), {{.UserGuid = G("user-bob"), .ItemGuid = G("m1"), .ItemType = "Movie"},
                                           {.UserGuid = G("user-bob"), .ItemGuid = G("v1"), .ItemType = "Video"}});
  json list = Call("GET", "/v/api/v1/mediadb/list", alice_);
  ASSERT_EQ(list["code"], 0) << list.dump();
  ASSERT_EQ(list["data"].size(), 1u);
  // Both sides are printed from json objects with sorted members, so this checks names and values
  // but not the order in which the server wrote them.
  EXPECT_EQ(
      list["data"][0].dump(),
      json({{"guid", G("M")}, {"title", "Films"}, {"posters", json::array()}, {"category", "Movie"}, {"view_type", 0}})
          .dump());
  // A user without libraries gets an empty array, not null.
  EXPECT_EQ(Data("/v/api/v1/mediadb/list", nobody_), "[]");

  // The folder-view library counts the entries at its root (its one
  // folder); listing the root makes that folder's item, which the top-level
  // counts then take in with the videos.
  json bob = json::parse(Data("/v/api/v1/mediadb/sum", bob_));
  // The library guids are themselves keys of the answer. The total is the sum of the kinds, 2
  // films + 0 shows + 3 videos = 5, and not of the library counts, which are 2 for M and 1 for O.
  EXPECT_EQ(bob, json({{"favorite", 2}, {"total", 5}, {"movie", 2}, {"tv", 0}, {"video", 3}, {G("M"), 2}, {G("O"), 1}}))
      << bob.dump();
  // The library alice may not read is missing altogether: there is no key for O with a zero, and
  // its videos are not in her total.
  json alice = json::parse(Data("/v/api/v1/mediadb/sum", alice_));
  EXPECT_EQ(alice, json({{"favorite", 0}, {"total", 2}, {"movie", 2}, {"tv", 0}, {"video", 0}, {G("M"), 2}}))
      << alice.dump();
  // Compared as ordered text, so the order of the members matters here, and without a readable
  // library there are no guid keys.
  EXPECT_EQ(Data("/v/api/v1/mediadb/sum", nobody_), R"({"favorite":0,"movie":0,"total":0,"tv":0,"video":0})");
}

// Code -5 refuses a user without the right. The status route stays open to the same user, and its
// false shows that the refused request started nothing.
TEST_F(BrowseRoutesTest, OnlyTaskAdministratorsRebuildTheIndex) {
  EXPECT_EQ(Call("POST", "/v/api/v1/search/rebuild", alice_)["code"], -5);
  EXPECT_EQ(Data("/v/api/v1/search/indexStatus", alice_), R"({"rebuilding":false})");
}

// The search index of the test's own folder, rebuilt through the route from
// a catalogue with titles in Chinese and English and one person in two
// languages.
class SearchRoutesTest : public BrowseRoutesTest {
 protected:
  // The index folder lies under root_, so the base set-up has to come first. The rows follow, and
  // the rebuild is last because it indexes what the catalogue holds at that moment.
  void SetUp() override {
    BrowseRoutesTest::SetUp();
    indexmgr::Init((root_->Path() / "index").string());
    // The column holds a JSON object from a title to its readings, with the syllables separated by
    // spaces. From "fu chou zhe lian meng" the first letters give "fczlm", which the tests type as
    // a query.
    Exec("UPDATE item SET pinyin = ?, original_title = 'The Avengers' WHERE guid = ?",
         {db::Value(R"({"复仇者联盟": ["fu chou zhe lian meng"]})"), db::Value(G("m1"))});
    // The same title in the folder library, which alice may not read.
    AddItem(
        {.Guid = G("v3"), .Type = itemtype::Video, .Title = "复仇者联盟 花絮", .Path = "/o/z/v3.mkv", .LogicType = 1},
        G("O"));
    // The rows p-zh and p-en share the ZelkId p9 and so are one person in two languages. The row
    // p-o is someone else whose name merely begins with the same characters, so that a loose match
    // on the name finds both.
    Put(storage::PersonMapping(),
        std::vector<storage::Person>{{.Guid = G("p-zh"), .ZelkId = G("p9"), .Lan = "zh", .Name = "吴京"},
                                     {.Guid = G("p-en"), .ZelkId = G("p9"), .Lan = "en", .Name = "Wu Jing"},
                                     {.Guid = G("p-o"), .ZelkId = G("p7"), .Lan = "zh", .Name = "吴京京"}});
    // The English row credits the film; the folder video credits another
    // person, whom only readers of the folder library see.
    Put(storage::ItemPersonMapping(),
        std::vector<storage::ItemPerson>{{.ItemGuid = G("m1"), .PersonGuid = G("p-en"), .Job = "Actor"},
                                         {.ItemGuid = G("v3"), .PersonGuid = G("p-o"), .Job = "Actor"}});
    // A test that adds or changes titles afterwards has to rebuild again before it searches for
    // them.
    Rebuild();
  }
  // The reverse of SetUp: the index manager is initialised anew before the base fixture is taken
  // down, since its folder lies under root_.
  void TearDown() override {
    indexmgr::Init("");
    BrowseRoutesTest::TearDown();
  }

  // Rebuilds the index through the route and waits until it has ended.
  void Rebuild() {
    // Asked as the administrator, because the route refuses ordinary users. Code 0 means that the
    // rebuild was accepted, not that it has finished, hence the polling below.
    json r = Call("POST", "/v/api/v1/search/rebuild", admin_);
    ASSERT_EQ(r["code"], 0) << r.dump();
    // Up to 500 waits of 20 ms, about 10 seconds besides the time of the requests. The status is
    // asked once more after the loop, so a rebuild that takes too long fails there and not later
    // as a missing search result.
    for (int i = 0; i < 500 && Data("/v/api/v1/search/indexStatus", admin_) != R"({"rebuilding":false})"; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(Data("/v/api/v1/search/indexStatus", admin_), R"({"rebuilding":false})");
  }

  // "guid:type" of each entry (the per-test prefix removed), in answer order;
  // a person's entry adds its number of titles.
  std::string Found(const std::string& query, const std::string& token) {
    // Encoding the query keeps a character such as "&" inside q. Sent raw, "Salt & Pepper" would
    // end the parameter after "Salt ".
    json r = Call("GET", "/v/api/v1/search/list?q=" + httplib::detail::encode_query_param(query), token);
    // An error comes back as the whole envelope. It can never equal an expected list, and an
    // expected empty string therefore also proves that the code was 0.
    if (r.value("code", -999) != 0) return r.dump();
    std::string out;
    for (const auto& e : r["data"]) {
      std::string guid = e["guid"];
      if (guid.starts_with(p_)) guid = guid.substr(p_.size());
      // Entries are joined by single spaces. A person with one title reads "p-zh:Person/1", a film
      // "m1:Movie".
      out += (out.empty() ? "" : " ") + guid + ":" + e["type"].get<std::string>();
      if (e.contains("number_of_item")) out += "/" + std::to_string(e["number_of_item"].get<int>());
    }
    return out;
  }
  // Members are destroyed in reverse order, so the index service goes before the media index
  // declared ahead of it. Both exist before SetUp runs and last until after TearDown.
  indexmgr::BoundMediaIndex mediaIndex_;
  search::BoundIndexService indexService_;
};

// Rights apply to people as well as to titles: a person shows up through the titles the user may
// read, and the number counts those. The longer name still finds p-zh, while p-o stays hidden from
// alice because its one credit is v3. Bob also gets v3 for that name, through the credit, as its
// title does not contain it.
TEST_F(SearchRoutesTest, FindsTitlesAndPeopleInTheLibrariesTheUserMayRead) {
  struct Case {
    const char* query;
    std::string token;
    std::string want;
  } cases[] = {
      {"复仇者联盟", alice_, "m1:Movie"},
      {"復仇者聯盟", alice_, "m1:Movie"},  // traditional characters
      {"fczlm", alice_, "m1:Movie"},       // pinyin initials
      {"avengers", alice_, "m1:Movie"},    // the original title
      {"复", alice_, "m1:Movie"},          // one character: in the stored title
      {"lattice", alice_, "m2:Movie"},
      // Both languages of the person are one entry counting the film.
      {"吴京", alice_, "p-zh:Person/1"},
      {"Wu Jing", alice_, "p-en:Person/1"},
      // Titles and people of the folder library reach only its readers.
      {"复仇者联盟", bob_, "m1:Movie v3:Video"},
      // The other person's only title is in the folder library.
      {"吴京京", alice_, "p-zh:Person/1"},
      {"吴京京", bob_, "p-o:Person/1 p-zh:Person/1 v3:Video"},
      {"复仇者联盟", nobody_, ""},
      {"", alice_, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    EXPECT_EQ(Found(k.query, k.token), k.want);
  }
  // Leaving q out is an error with code -1, whereas an empty q in the table above is a valid
  // search that finds nothing.
  EXPECT_EQ(Call("GET", "/v/api/v1/search/list", alice_)["code"], -1);
}

// Titles kept as downloaded file names, accented titles, a two-character
// title by its pinyin initials and a title with "&" are found by what users
// type, through the route and its decoding.
TEST_F(SearchRoutesTest, TypedTextFindsFileNamesAccentsInitialsAndAmpersands) {
  // The title is one run of characters joined by dots. The queries "Orchard", "night orchard" and
  // "2001" require it to be split into words and compared without regard to case.
  AddItem({.Guid = G("f1"), .Type = itemtype::Movie, .Title = "Night.Orchard.2001.mkv", .Path = "/films/c.mkv"},
          G("M"));
  // Looked up once without the accent and once in capitals with it, so both the accent and the
  // case have to be levelled.
  AddItem({.Guid = G("f2"), .Type = itemtype::Movie, .Title = "Amélie", .Path = "/films/d.mkv"}, G("M"));
  AddItem({.Guid = G("f3"), .Type = itemtype::Movie, .Title = "Salt & Pepper", .Path = "/films/e.mkv"}, G("M"));
  AddItem({.Guid = G("f4"), .Type = itemtype::Movie, .Title = "网格", .Path = "/films/f.mkv"}, G("M"));
  // The reading "wang ge" gives the initials "wg", a query of just two letters.
  Exec("UPDATE item SET pinyin = ? WHERE guid = ?", {db::Value(R"({"网格": ["wang ge"]})"), db::Value(G("f4"))});
  // SetUp built the index before these titles existed. The table also repeats "lattice" and
  // "fczlm" from the first catalogue, so the second rebuild must bring the older titles along.
  Rebuild();
  struct Case {
    const char* query;
    std::string want;
  } cases[] = {
      {"Orchard", "f1:Movie"}, {"night orchard", "f1:Movie"}, {"2001", "f1:Movie"},        {"Amelie", "f2:Movie"},
      {"AMÉLIE", "f2:Movie"},  {"Salt & Pepper", "f3:Movie"}, {"salt&pepper", "f3:Movie"}, {"wg", "f4:Movie"},
      {"网格", "f4:Movie"},    {"lattice", "m2:Movie"},       {"fczlm", "m1:Movie"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    EXPECT_EQ(Found(k.query, alice_), k.want);
  }
}

// An index whose rebuild waits at its start until the test lets it go.
class HeldRebuildIndex final : public search::testing::AnsweringIndex {
 public:
  // The wait tests the flag, so a Release() that comes before the rebuild gets here is not lost
  // and a spurious wake-up does not let it through. Nothing sets the flag back, so rebuilds after
  // the release pass without waiting.
  search::FacadeResult BeginRebuild() override {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return open_; });
    return {};
  }
  // Sets the flag under the mutex that the waiting thread uses to read it. Calling it again
  // changes nothing, which the test relies on: it releases once by hand and once at the end of its
  // scope.
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    released_.notify_all();
  }

 private:
  // Guards open_, which the test's thread writes and the rebuild's thread reads.
  std::mutex mu_;
  std::condition_variable released_;
  bool open_ = false;
};

// Accepting a rebuild does not wait for it: the first request is answered although BeginRebuild is
// still blocked. That is what lets one thread send both requests here.
TEST_F(SearchRoutesTest, ARebuildUnderWayRefusesAnother) {
  // The first is accepted; one asked before it has ended is refused. The
  // first is held at its start, so the second finds it under way however
  // late it comes.
  auto index = std::make_shared<HeldRebuildIndex>();
  // Takes the place of the fixture's own index service for the length of this test, so the routes
  // reach the held index. The index is shared with the test, which needs it to call Release().
  search::BoundIndexService held(search::ServiceOptions{.facade = index});
  // Let go before the service is stopped, which waits for the rebuild, even
  // when a check below fails.
  struct ReleaseAtEnd {
    // Locals are destroyed in reverse order: this guard first, which releases the rebuild, then
    // the service, which waits for it. Declared before the service, the guard would act too late
    // and the test would hang.
    HeldRebuildIndex& index;
    ~ReleaseAtEnd() { index.Release(); }
  } releaseAtEnd{*index};
  json first = Call("POST", "/v/api/v1/search/rebuild", admin_);
  json second = Call("POST", "/v/api/v1/search/rebuild", admin_);
  // These checks are EXPECT and not ASSERT, so a failure still goes on to the release and the wait
  // below.
  EXPECT_EQ(first["code"], 0);
  EXPECT_EQ(second.dump(), R"({"code":-3580,"data":null,"msg":"index is rebuilding"})");
  EXPECT_EQ(Data("/v/api/v1/search/indexStatus", admin_), R"({"rebuilding":true})");
  // The rebuild reads the catalogue on a worker: it must end before the
  // fixture closes the catalogue.
  index->Release();
  // The release merely lets the rebuild go on. The status has to turn false before the test
  // returns, with up to a minute allowed for it.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return Call("GET", "/v/api/v1/search/indexStatus", admin_)["data"]["rebuilding"] == false; },
      std::chrono::seconds(60)));
}

// The films library also holds a show (two seasons, three episodes) and a
// folder item with two videos and a sub-folder; the folder library a third
// video beside v1. Updates are spaced so that "newest first" is defined.
class ItemListRoutesTest : public BrowseRoutesTest {
 protected:
  // Builds on the catalogue of the base fixture. The seasons, episodes and contents of d1 hang
  // below a parent, and the catalogue-wide lists leave them out: alice's counts 4 entries, namely
  // d1, m2, m1 and t1.
  void SetUp() override {
    BrowseRoutesTest::SetUp();
    AddItem({.Guid = G("t1"), .Type = itemtype::TV, .Title = "Show"}, G("M"));
    AddItem({.Guid = G("s1"), .Type = itemtype::Season, .Title = "S1", .ParentGuid = G("t1"), .SeasonNumber = 1},
            G("M"));
    AddItem({.Guid = G("s2"), .Type = itemtype::Season, .Title = "S2", .ParentGuid = G("t1"), .SeasonNumber = 2},
            G("M"));
    // The first pair fixes the element type, and the plain braces after it are read as the same
    // pair. Season s1 gets two episodes and s2 one, so the test of continued watching can tell one
    // entry per season from one per show.
    for (const auto& [ep, season] : {std::pair{"e1", "s1"}, {"e2", "s1"}, {"e3", "s2"}}) {
      AddItem({.Guid = G(ep), .Type = itemtype::Episode, .Title = ep, .ParentGuid = G(season)}, G("M"));
      File(ep, "/films/show/" + std::string(ep) + ".mkv");
    }
    AddItem({.Guid = G("d1"), .Type = itemtype::Directory, .Title = "Extras", .Path = "/films/extras"}, G("M"));
    // The names make the order telling. "zz sub" would come last by name, so finding it first
    // shows that folders lead. Plain text order puts "Ep 10" before "Ep 2", natural order the
    // other way round.
    AddItem({.Guid = G("d1-sub"), .Type = itemtype::Directory, .Title = "zz sub", .ParentGuid = G("d1")}, G("M"));
    AddItem({.Guid = G("d1-10"), .Type = itemtype::Video, .Title = "Ep 10.mkv", .ParentGuid = G("d1")}, G("M"));
    AddItem({.Guid = G("d1-2"), .Type = itemtype::Video, .Title = "Ep 2.mkv", .ParentGuid = G("d1")}, G("M"));
    // In the same folder as v1, /o/x, while v2 is alone in /o/y.
    AddItem({.Guid = G("v4"), .Type = itemtype::Video, .Title = "v4.mkv", .Path = "/o/x/v4.mkv", .LogicType = 1},
            G("O"));
    File("v4", "/o/x/v4.mkv");
    // The media rows from the base fixture are renamed to the pattern File() uses, "mf-" and the
    // item's name, because Play() refers to media by that pattern. Their directory is filled in as
    // well. After this the guids "mv1" and "mv2" no longer exist.
    Exec("UPDATE item_media SET dir = '/o/x', guid = ? WHERE guid = ?", {db::Value(G("mf-v1")), db::Value(G("mv1"))});
    Exec("UPDATE item_media SET dir = '/o/y', guid = ? WHERE guid = ?", {db::Value(G("mf-v2")), db::Value(G("mv2"))});
    // The zelk_id makes m1 the one item that the filter for recognition status 2 finds. The sort
    // title is copied from the title so that sorting by it has values to compare.
    Exec("UPDATE item SET sort_title = title, zelk_id = ? WHERE guid = ?", {db::Value(G("zm1")), db::Value(G("m1"))});
    Exec("UPDATE item SET sort_title = title WHERE guid = ?", {db::Value(G("m2"))});
    int t = 0;
    // Each step is 10 lower: m2 1000, m1 990, t1 980, d1 970, v2 960, v1 950, v4 940. Newest first
    // is thus the order of this list, and where d1 leads an answer it is because folders are put
    // first, not because of its time.
    for (const char* g : {"m2", "m1", "t1", "d1", "v2", "v1", "v4"}) {
      Exec("UPDATE item SET update_time = ? WHERE guid = ?",
           {db::Value(std::int64_t{1000 - 10 * t++}), db::Value(G(g))});
    }
  }

  // A media file with one video stream ("sv-" + item).
  void File(const std::string& item, const std::string& path) {
    // The directory is the path up to its last slash, so "/o/x/v4.mkv" gives "/o/x".
    Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES (?, ?, ?, ?, 1)",
         {db::Value(G("mf-" + item)), db::Value(G(item)), db::Value(path), db::Value(path.substr(0, path.rfind('/')))});
    // The 60 is the duration expected again in the folder view and in the list of continued items.
    ExecStreams("INSERT INTO media_stream (guid, media_guid, codec_type, duration) VALUES (?, ?, 'video', 60)",
                {G("mf-" + item)}, {db::Value(G("sv-" + item)), db::Value(G("mf-" + item))});
  }

  // Records that the user played the item. The item must already be in the catalogue, as its type
  // is read from there. A videoGuid can be passed to store a stream that does not exist, otherwise
  // the "sv-" guid of the item is used.
  void Play(const std::string& user, const std::string& item, std::int64_t updated, std::int8_t watched = 0,
            const std::string& videoGuid = {}) {
    storage::ItemUserPlay r{.ItemGuid = G(item),
                            .UserGuid = G("user-" + user),
                            .Ts = 30,
                            .Watched = watched,
                            .MediaGuid = G("mf-" + item),
                            .VideoGuid = videoGuid.empty() ? G("sv-" + item) : videoGuid,
                            .Type = storage::GetItem(G(item))->Type.Name(),
                            .Visible = 1,
                            .UpdateTime = updated};
    ASSERT_TRUE(storage::CreateItemUserPlay(r).has_value());
    // The time is written once more by SQL after the row is created, so the order of the plays
    // depends on the number passed in and not on when the test ran.
    Exec("UPDATE item_user_play SET update_time = ? WHERE item_guid = ? AND user_guid = ?",
         {db::Value(updated), db::Value(G(item)), db::Value(G("user-" + user))});
  }

  // "total: guid guid ..." of an item list (prefix removed), or the envelope.
  std::string Listed(const std::string& token, json body, const char* field = nullptr) {
    // Example: "4: m1 t1" is the second page of two out of four entries, the total counting the
    // whole selection and not the page. With a field named, its value follows the guid, as in
    // "m1=-1".
    json r = Call("POST", "/v/api/v1/item/list", token, body);
    if (r.value("code", -999) != 0) return r.dump();
    std::string out = std::to_string(r["data"].value("total", -1)) + ":";
    for (const auto& e : r["data"]["list"]) {
      std::string guid = e.value("guid", "");
      if (guid.starts_with(p_)) guid = guid.substr(p_.size());
      out += " " + guid;
      if (field) out += "=" + e[field].dump();
    }
    return out;
  }
  // Like Listed() but without the total, for answers whose list the caller has already taken out.
  // Guids without the test's prefix stay as they are.
  std::string Guids(const json& list) {
    std::string out;
    for (const auto& e : list) {
      std::string guid = e.value("guid", "");
      out += (out.empty() ? "" : " ") + (guid.starts_with(p_) ? guid.substr(p_.size()) : guid);
    }
    return out;
  }
};

// Two rules are easy to miss in the table. A page past the end reports a total of 0, not 4. A tag
// filter also switches off the folders-first order, even when its value sets no condition: status
// 5 lists the same four entries with d1 last, where its time puts it.
TEST_F(ItemListRoutesTest, ListsArePagedFilteredAndSortedWithinTheReadableLibraries) {
  // "Others" occurs here as a colour range too, as it does on m1. The filter for the resolution
  // "Others" must still give v1 alone, through its 1080i tag, so it may not match on the tag's
  // text without its type.
  Tags(G("v1"), {{"Others", "ColorRange"}});
  // The plays belong to different users. The "watched" checks at the end are made as alice and
  // must see her play of m1 alone, as m2 has no play and counts as unwatched.
  Play("alice", "m1", 5, 1);
  Play("bob", "v1", 5, 1);
  struct Case {
    const char* name;
    std::string token;
    json body;
    std::string want;
  } cases[] = {
      {"no library", nobody_, json::object(), "0:"},
      {"whole catalogue: folders first, then newest", alice_, json::object(), "4: d1 m2 m1 t1"},
      {"the folder library's videos too", bob_, json::object(), "7: d1 m2 m1 t1 v2 v1 v4"},
      {"a page", alice_, {{"page", 2}, {"page_size", 2}}, "4: m1 t1"},
      {"past the last page", alice_, {{"page", 3}, {"page_size", 2}}, "0:"},
      {"a library not granted", alice_, {{"ancestor_guid", G("O")}}, "0:"},
      {"by title",
       alice_,
       {{"sort_column", "sort_title"}, {"sort_type", "ASC"}, {"tags", {{"type", {"Movie"}}}}},
       "2: m2 m1"},
      {"a sort column that is none",
       alice_,
       {{"sort_column", "title; drop table item"}},
       R"({"code":-1,"data":null,"msg":"Invalid Params"})"},
      {"a column kept for the list pages alone",
       alice_,
       {{"sort_column", "newest_video_duration"}},
       R"({"code":-1,"data":null,"msg":"Invalid Params"})"},
      {"the other one",
       alice_,
       {{"sort_column", "resolution_tags"}},
       R"({"code":-1,"data":null,"msg":"Invalid Params"})"},
      {"genre", bob_, {{"tags", {{"genres", 13}}}}, "1: v1"},
      {"interlaced counts as other resolutions", bob_, {{"tags", {{"resolution", "Others"}}}}, "1: v1"},
      {"identified by the service", bob_, {{"tags", {{"recognition_status", "2"}}}}, "1: m1"},
      // With a tag filter folders are not put first.
      {"any other status sets no condition", alice_, {{"tags", {{"recognition_status", "5"}}}}, "4: m2 m1 t1 d1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Listed(k.token, k.body), k.want);
  }
  // The empty answer exactly.
  EXPECT_EQ(Listed(nobody_, json::object()), "0:");
  // Raw_ still holds the answer to the call just above, so no other request may come in between.
  // The text is checked in the order the server wrote it: msg, code, data, and total before list.
  EXPECT_EQ(Raw_, R"({"msg":"","code":0,"data":{"total":0,"list":[]}})");
  // A "watched" filter that is no number lists the watched items and marks
  // every entry -1.
  EXPECT_EQ(Listed(alice_, {{"tags", {{"watched", "abc"}}}}, "watched"), "1: m1=-1");
  EXPECT_EQ(Listed(alice_, {{"tags", {{"watched", "0"}, {"type", {"Movie"}}}}}, "watched"), "1: m2=0");
}

// Inside a folder item paging has no effect: a page size of 1 still returns all three entries. The
// direction turns the files round, 2 then 10 or 10 then 2, but the sub-folder stays in front. It
// is accepted in lower and upper case.
TEST_F(ItemListRoutesTest, AFolderItemIsListedWholeFoldersFirstInNaturalOrder) {
  EXPECT_EQ(Listed(alice_, {{"parent_guid", G("d1")}, {"sort_type", "asc"}, {"page_size", 1}}), "3: d1-sub d1-2 d1-10");
  EXPECT_EQ(Listed(alice_, {{"parent_guid", G("d1")}, {"sort_type", "DESC"}, {"page_size", 1}}),
            "3: d1-sub d1-10 d1-2");
}

TEST_F(ItemListRoutesTest, FolderViewListsOnlyForReadersOfTheLibrary) {
  // The library root through the item list of its library.
  json root = Call("POST", "/v/api/v1/item/list", bob_, {{"ancestor_guid", G("O")}});
  // ASSERT, because the folder's id is read from this answer and the rest of the test depends on
  // it.
  ASSERT_EQ(root["code"], 0) << root.dump();
  EXPECT_EQ(root["data"]["mdb_name"], "Home");
  EXPECT_EQ(root["data"]["mdb_category"], "Others");
  ASSERT_EQ(root["data"]["list"].size(), 1u) << root.dump();
  const std::string top = root["data"]["list"][0]["guid"];
  ASSERT_TRUE(top.starts_with("fv_"));
  EXPECT_EQ(Guids(Call("POST", "/v/api/v1/item/list", bob_, {{"parent_guid", top}})["data"]["list"]).size() > 0, true);
  // Alice may not read the library: neither its folders nor its listing.
  EXPECT_EQ(Call("POST", "/v/api/v1/item/list", alice_, {{"parent_guid", top}}).dump(),
            R"({"code":0,"data":{"list":[],"total":0},"msg":""})");
  // A library that is not a folder library and one that does not exist share code -6. A user's
  // right is told apart from a wrong request: -5 for an ordinary user on the administrators'
  // route, -1 for a folder id that is malformed.
  struct Case {
    const char* name;
    std::string target;
    std::string token;
    std::int64_t code;
  } cases[] = {
      {"reader", "/v/api/v1/fileView/list?mdbGuid=" + G("O") + "&fv_guid=" + top, bob_, 0},
      {"not granted", "/v/api/v1/fileView/list?mdbGuid=" + G("O"), alice_, -16},
      {"not a folder library", "/v/api/v1/fileView/list?mdbGuid=" + G("M"), alice_, -6},
      {"unknown library", "/v/api/v1/fileView/list?mdbGuid=nosuch", admin_, -6},
      {"administrators' view", "/v/api/v1/fileViewAdmin/list?mdb_guid=" + G("O"), admin_, 0},
      {"administrators' view for a user", "/v/api/v1/fileViewAdmin/list?mdb_guid=" + G("O"), bob_, -5},
      {"administrators' view of a malformed folder id",
       "/v/api/v1/fileViewAdmin/list?mdb_guid=" + G("O") + "&fv_guid=x", admin_, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json r = Call("GET", k.target, k.token);
    EXPECT_EQ(r["code"], k.code) << r.dump();
    // Refused requests carry no data to look into, so the library's name is checked for the
    // successful ones alone.
    if (k.code == 0) {
      EXPECT_EQ(r["data"]["mdb_name"], "Home");
    }
  }
}

// The folder view's answers as printed, member by member: the per-test
// prefix reads "P-" and the folder ids "fv#1", "fv#2" in order of appearance.
TEST_F(ItemListRoutesTest, FolderViewAnswersArePrintedInFull) {
  // Listing the root yields the id of its one folder, "/o", which the targets below are built
  // from.
  json root = Call("POST", "/v/api/v1/item/list", bob_, {{"ancestor_guid", G("O")}});
  ASSERT_EQ(root["data"]["list"].size(), 1u) << root.dump();
  const std::string top = root["data"]["list"][0]["guid"];
  // Records a removed path for which the catalogue has no item. The administrators' view shows it
  // with an empty guid and "blacked":1, making its total 2, while the users' view of the same
  // folder counts 1.
  ASSERT_TRUE(storage::CreateMediaDelete(G("O"), "/o/x/gone.mkv"));
  // Turns an answer into text that is the same on every run. It works on the raw body, because the
  // parsed form would lose the order of the members.
  const auto printed = [&](const std::string& target, const std::string& token) {
    Call("GET", target, token);
    std::string out = Raw_;
    // The search resumes where the replacement was made. "P-" cannot contain the prefix it
    // replaces, so the loop ends.
    for (std::size_t at = out.find(p_); at != std::string::npos; at = out.find(p_, at))
      out.replace(at, p_.size(), "P-");
    std::vector<std::string> ids;
    // The colon and quote in the pattern pick out values: the member name "fv_guid" also starts
    // with "fv_" but has no colon before it.
    for (std::size_t at = out.find(":\"fv_"); at != std::string::npos; at = out.find(":\"fv_", at)) {
      // Skips the colon and the opening quote, so the id runs from "fv_" to the closing quote.
      const std::size_t from = at + 2, end = out.find('"', from);
      const std::string id = out.substr(from, end - from);
      // An id seen before keeps its number and a new one gets the next. Numbering starts afresh
      // for each answer, so the folder "/o" is "fv#1" in the library's list but "fv#2" in its own,
      // where its child x appears first.
      auto known = std::find(ids.begin(), ids.end(), id);
      if (known == ids.end()) known = ids.insert(ids.end(), id);
      const std::string name = "fv#" + std::to_string(known - ids.begin() + 1);
      out.replace(from, id.size(), name);
      // Goes on after the new name, which may be shorter than the id it replaced.
      at = from + name.size();
    }
    return out;
  };
  const std::string inTop = "/v/api/v1/fileView/list?mdbGuid=" + G("O") + "&fv_guid=" + top;
  // The first entry of the top folder is /o/x, which comes before /o/y. Its id opens the two cases
  // that list the files of that folder.
  const std::string x = Call("GET", inTop, bob_)["data"]["list"][0]["guid"];
  struct Case {
    const char* name;
    std::string target;
    std::string token;
    std::string want;
  } cases[] = {
      {"the library's top folders", "/v/api/v1/fileView/list?mdbGuid=" + G("O"), bob_,
       R"({"msg":"","code":0,"data":{"mdb_name":"Home","mdb_category":"","top_dir":"","dir":"","total":1,"list)"
       R"(":[{"guid":"fv#1","lan":"","imdb_id":"","tv_title":"","parent_guid":"","parent_title":"","title":"o")"
       R"(,"type":"Directory","is_favorite":0,"watched":0,"watched_ts":0,"media_stream":{"resolutions":null,"a)"
       R"(udio_type":null,"color_range_type":null},"season_number":0,"episode_number":0,"number_of_seasons":0,)"
       R"("number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":"","ancesto)"
       R"(r_name":"","ancestor_category":"","ts":0,"duration":0,"single_child_guid":"","file_name":"o","path":)"
       R"("/o"}],"jump_list":null}})"},
      {"a folder's sub-folders", inTop, bob_,
       R"({"msg":"","code":0,"data":{"mdb_name":"Home","mdb_category":"","top_dir":"","dir":"/o","total":2,"li)"
       R"(st":[{"guid":"fv#1","lan":"","imdb_id":"","tv_title":"","parent_guid":"fv#2","parent_title":"o","tit)"
       R"(le":"x","type":"Directory","is_favorite":0,"watched":0,"watched_ts":0,"media_stream":{"resolutions":)"
       R"(null,"audio_type":null,"color_range_type":null},"season_number":0,"episode_number":0,"number_of_seas)"
       R"(ons":0,"number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":"",")"
       R"(ancestor_guid":"P-O","ancestor_name":"Home","ancestor_category":"Others","ts":0,"duration":0,"single)"
       R"(_child_guid":"","file_name":"x","path":"/o/x","blacked":2},{"guid":"fv#3","lan":"","imdb_id":"","tv_)"
       R"(title":"","parent_guid":"fv#2","parent_title":"o","title":"y","type":"Directory","is_favorite":0,"wa)"
       R"(tched":0,"watched_ts":0,"media_stream":{"resolutions":null,"audio_type":null,"color_range_type":null)"
       R"(},"season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,"local_number_of)"
       R"(_seasons":0,"local_number_of_episodes":0,"status":"","ancestor_guid":"P-O","ancestor_name":"Home","a)"
       R"(ncestor_category":"Others","ts":0,"duration":0,"single_child_guid":"","file_name":"y","path":"/o/y",)"
       R"("blacked":2}],"jump_list":[{"fv_guid":"","base_name":"Home"},{"fv_guid":"fv#2","base_name":"o"}]}})"},
      {"a folder's files", "/v/api/v1/fileView/list?mdbGuid=" + G("O") + "&fv_guid=" + x, bob_,
       R"({"msg":"","code":0,"data":{"mdb_name":"Home","mdb_category":"","top_dir":"","dir":"/o/x","total":1,")"
       R"(list":[{"guid":"P-v4","lan":"","imdb_id":"","tv_title":"","parent_guid":"fv#1","parent_title":"x","t)"
       R"(itle":"v4.mkv","type":"Video","is_favorite":0,"watched":0,"watched_ts":0,"media_stream":{"resolution)"
       R"(s":[""],"audio_type":null,"color_range_type":[""]},"season_number":0,"episode_number":0,"number_of_s)"
       R"(easons":0,"number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":")"
       R"(","ancestor_guid":"P-O","ancestor_name":"Home","ancestor_category":"Others","ts":0,"duration":60,"si)"
       R"(ngle_child_guid":"","media_guid":"P-mf-v4","file_name":"v4.mkv","path":"/o/x/v4.mkv"}],"jump_list":[)"
       R"({"fv_guid":"","base_name":"Home"},{"fv_guid":"fv#2","base_name":"o"},{"fv_guid":"fv#1","base_name":")"
       R"(x"}]}})"},
      {"the administrators' view with a removed file",
       "/v/api/v1/fileViewAdmin/list?mdb_guid=" + G("O") + "&fv_guid=" + x, admin_,
       R"({"msg":"","code":0,"data":{"mdb_name":"Home","mdb_category":"","top_dir":"","dir":"/o/x","total":2,")"
       R"(list":[{"guid":"","lan":"","imdb_id":"","tv_title":"","parent_guid":"fv#1","parent_title":"x","title)"
       R"(":"gone.mkv","type":"","is_favorite":0,"watched":0,"watched_ts":0,"media_stream":{"resolutions":null)"
       R"(,"audio_type":null,"color_range_type":null},"season_number":0,"episode_number":0,"number_of_seasons")"
       R"(:0,"number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":"","ance)"
       R"(stor_guid":"P-O","ancestor_name":"Home","ancestor_category":"Others","ts":0,"duration":0,"single_chi)"
       R"(ld_guid":"","file_name":"gone.mkv","path":"/o/x/gone.mkv","blacked":1},{"guid":"P-v4","lan":"","imdb)"
       R"(_id":"","tv_title":"","parent_guid":"fv#1","parent_title":"x","title":"v4.mkv","type":"Video","is_fa)"
       R"(vorite":0,"watched":0,"watched_ts":0,"media_stream":{"resolutions":[""],"audio_type":null,"color_ran)"
       R"(ge_type":[""]},"season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,"lo)"
       R"(cal_number_of_seasons":0,"local_number_of_episodes":0,"status":"","ancestor_guid":"P-O","ancestor_na)"
       R"(me":"Home","ancestor_category":"Others","ts":0,"duration":60,"single_child_guid":"","media_guid":"P-)"
       R"(mf-v4","file_name":"v4.mkv","path":"/o/x/v4.mkv"}],"jump_list":[{"fv_guid":"","base_name":"Home"},{")"
       R"(fv_guid":"fv#2","base_name":"o"},{"fv_guid":"fv#1","base_name":"x"}]}})"},
      {"an error", "/v/api/v1/fileViewAdmin/list?mdb_guid=" + G("O") + "&fv_guid=x", admin_,
       R"({"msg":"Invalid Params","code":-1,"data":null})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The call also leaves the untouched body in Raw_, which the check after it reads. The two
    // belong in this order.
    EXPECT_EQ(printed(k.target, k.token), k.want);
    // Written as the document it stands for prints.
    EXPECT_EQ(httpserver::JsonText(nlohmann::ordered_json::parse(Raw_)), Raw_);
  }
}

// Within a season, and within a folder of videos, the latest play wins: e2 at 200 over e1 at 100,
// v4 at 60 over v1 at 50. The survivors are listed newest first, 200, 150, 120, 60, 40, which
// gives e2 e3 m2 v4 v2. Seasons count separately, so e3 stays beside e2 although both belong to
// one show.
TEST_F(ItemListRoutesTest, ContinueWatchingKeepsOneEntryPerSeasonAndFolder) {
  Play("bob", "e1", 100);
  Play("bob", "e2", 200, 0, G("sv-replaced"));  // its stream was replaced by a re-probe
  Play("bob", "e3", 150);
  Play("bob", "m2", 120);
  Play("bob", "m1", 300, 1);  // watched: not continued
  Play("bob", "v1", 50);
  Play("bob", "v4", 60);  // the same folder as v1
  Play("bob", "v2", 40);
  json r = Call("GET", "/v/api/v1/play/list", bob_);
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Guids(r["data"]), "e2 e3 m2 v4 v2");
  const json& e2 = r["data"][0];
  // The play was stored with "sv-replaced", for which there is no stream. The answer names the
  // file's present stream instead, and the check on the stored row below shows that the correction
  // is also written back.
  EXPECT_EQ(e2["video_guid"], G("sv-e2"));
  EXPECT_EQ(e2["tv_title"], "Show");
  EXPECT_EQ(e2["duration"], 60);
  EXPECT_EQ(storage::GetStoredUserPlay(G("user-bob"), G("e2"))->VideoGuid, G("sv-e2"));
  // Alice reads the films only; nobody reads nothing.
  Play("alice", "v1", 10);
  // Together with the play of v1 this gives alice two rows, but v1 lies in a library she may not
  // read, so having played an item does not bring it into her list.
  Play("alice", "m2", 20);
  EXPECT_EQ(Guids(Call("GET", "/v/api/v1/play/list", alice_)["data"]), "m2");
  EXPECT_EQ(Call("GET", "/v/api/v1/play/list", nobody_)["data"].dump(), "[]");
}

}  // namespace
}  // namespace zelk::web
