// Catalogue browsing as clients meet it: filter panels, genres and tag tables,
// the search index routes and the library overviews, over HTTP against the
// engine, with the metadata service played by the stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "internal/service/setting/setting.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/favorite.h"
#include "internal/storage/library.h"
#include "internal/storage/person.h"
#include "internal/storage/server_row.h"
#include "internal/storage/tag.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/web/api_call_test.h"
#include "internal/web/route.h"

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
  void SetUp() override {
    MetadataServiceTest::SetUp();
    config::ConfigData cfg = config::Get();
    cfg.CacheMinutes = 5;
    cfg.ListLimit = 500;
    cfg.User.TokenExpire = 2592000;
    config::SetForTesting(cfg);
    middleware::SetSignSettings({.enabled = false, .frontendKey = {}, .frontendSalt = {}});
    zelkcache::Delete(manager::kInitializedKey);
    setting::testing::Reset();
    static std::atomic<int> n{0};
    p_ = "t" + std::to_string(::getpid()) + "x" + std::to_string(++n) + "-";

    OpenCatalogue(root_->Path());
    activity::Options o;
    o.DsnText = root_->Path() / "database/activity.db";
    ASSERT_TRUE(activity::InitWith(o).has_value());
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = p_ + "server", .Name = "nas", .Region = Region()}).has_value());

    AddItem({.Guid = G("M"), .Type = itemtype::MediaDB, .Title = "Films", .Path = "/films"});
    AddItem({.Guid = G("O"), .Type = itemtype::MediaDB, .Title = "Home", .Path = "/o"});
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
    Tags(G("m1"), {{"7", "Genre"},
                   {"2", "Genre"},
                   {"1080p", "Resolution"},
                   {"4k", "Resolution"},
                   {"Others", "ColorRange"},
                   {"DTS", "AudioType"},
                   {"US", "Locate"},
                   {"1990s", "Decade"},
                   {"2", "MatchType"}});
    Tags(G("m2"), {{"US", "Locate"}, {"CA", "Locate"}});
    Tags(G("v1"), {{"13", "Genre"}, {"1080i", "Resolution"}, {"CN", "Locate"}, {"MD", "Locate"}});
    Tags(G("v2"), {{"CN", "Locate"}});

    admin_ = AddUser("admin", 1, storage::MediaPermissionAll);
    alice_ = AddUser("alice", 0, storage::MediaPermissionListed, {G("M")});
    bob_ = AddUser("bob", 0, storage::MediaPermissionListed, {G("M"), G("O")});
    nobody_ = AddUser("nobody", 0, storage::MediaPermissionNone);

    server_.Start(root_->Path().string());
  }

  void TearDown() override {
    server_.Stop();
    activity::Close();
    storage::Close();
    setting::testing::Reset();
    MetadataServiceTest::TearDown();
  }

  virtual std::string Region() const { return "US"; }

  std::string G(const std::string& name) const { return p_ + name; }

  void Tags(const std::string& item, std::vector<std::pair<std::string, std::string>> tags) {
    std::vector<storage::ItemTag> rows;
    for (auto& [tag, type] : tags) rows.push_back({.ItemGuid = item, .Tag = tag, .Type = tagtype::TagType(type)});
    Put(storage::ItemTagMapping(), rows);
  }

  // The user's login token.
  std::string AddUser(const std::string& name, std::int64_t isAdmin, std::int64_t permission,
                      const std::vector<std::string>& libraries = {}) {
    const std::string guid = G("user-" + name);
    static const std::string hashed = encrypt::HashPassword("unused").value_or("");
    auto s = storage::CreateUser({.Guid = guid,
                                  .Username = p_ + name,
                                  .Passwd = hashed,
                                  .IsAdmin = isAdmin,
                                  .MediaPermission = permission,
                                  .Status = storage::UserStatusActive});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    for (const auto& lib : libraries) EXPECT_TRUE(storage::CreateItemUser({.UserGuid = guid, .ItemGuid = lib}));
    return handler::GetLoginToken(guid, {});
  }

  json Call(const std::string& method, const std::string& target, const std::string& token,
            const json& body = nullptr) {
    Raw_ = apitest::CallApiRaw(server_.Port(), method, target, body, token);
    json j = json::parse(Raw_, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // The answer's "data" as compact text, or the envelope when the code is not 0.
  std::string Data(const std::string& target, const std::string& token) {
    json r = Call("GET", target, token);
    if (!r.is_object() || r.value("code", -999) != 0) return r.dump();
    // Member order is part of the answer.
    return nlohmann::ordered_json::parse(Raw_)["data"].dump();
  }

  std::string Raw_;  // the last answer's body
  std::string p_;
  std::string admin_, alice_, bob_, nobody_;
  apitest::ApiServer server_;
};

constexpr char kEmptyFilter[] =
    R"({"genres":[],"resolutions":[],"color_range":[],"audio_type":[],"locate":[],"decades":[],"recognition_status":[1,2,3]})";

TEST_F(BrowseRoutesTest, FilterOptionsFollowTheSelectionAndTheUsersLibraries) {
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
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Data("/v/api/v1/tag/list?" + k.query, k.token), k.want);
  }
  // Without a token nothing is answered.
  EXPECT_EQ(Call("GET", "/v/api/v1/tag/list", "")["code"], -2);
}

TEST_F(BrowseRoutesTest, FilterOptionsAreKeptUntilTheyExpire) {
  const std::string first = Data("/v/api/v1/tag/list?type=Movie", alice_);
  Tags(G("m2"), {{"HDR10", "ColorRange"}, {"8k", "Resolution"}});
  EXPECT_EQ(Data("/v/api/v1/tag/list?type=Movie", alice_), first);
  // Another selection is computed afresh and sees the new tags.
  EXPECT_EQ(json::parse(Data("/v/api/v1/tag/list?type=Movie&is_favorite=0", alice_))["resolutions"],
            json::parse(R"(["8k","4k","1080p"])"));
}

class BrowseRoutesInChinaTest : public BrowseRoutesTest {
 protected:
  std::string Region() const override { return "CN"; }
};

TEST_F(BrowseRoutesInChinaTest, RegionsAreLimitedToTheRegionGroups) {
  // "CA" is a country, not one of the groups the apps filter by.
  EXPECT_EQ(json::parse(Data("/v/api/v1/tag/list", alice_))["locate"], json::parse(R"(["US"])"));
}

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
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    EXPECT_EQ(Data(k.target, ""), k.want);
  }
}

TEST_F(BrowseRoutesTest, LibraryListAndSummaryCountWhatTheUserMayRead) {
  Put(storage::ItemUserFavoriteMapping(), {{.UserGuid = G("user-bob"), .ItemGuid = G("m1"), .ItemType = "Movie"},
                                           {.UserGuid = G("user-bob"), .ItemGuid = G("v1"), .ItemType = "Video"}});
  json list = Call("GET", "/v/api/v1/mediadb/list", alice_);
  ASSERT_EQ(list["code"], 0) << list.dump();
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(
      list["data"][0].dump(),
      json({{"guid", G("M")}, {"title", "Films"}, {"posters", json::array()}, {"category", "Movie"}, {"view_type", 0}})
          .dump());
  EXPECT_EQ(Data("/v/api/v1/mediadb/list", nobody_), "[]");

  // The folder-view library counts the entries at its root (its one
  // folder); listing the root makes that folder's item, which the top-level
  // counts then take in with the videos.
  json bob = json::parse(Data("/v/api/v1/mediadb/sum", bob_));
  EXPECT_EQ(bob, json({{"favorite", 2}, {"total", 5}, {"movie", 2}, {"tv", 0}, {"video", 3}, {G("M"), 2}, {G("O"), 1}}))
      << bob.dump();
  json alice = json::parse(Data("/v/api/v1/mediadb/sum", alice_));
  EXPECT_EQ(alice, json({{"favorite", 0}, {"total", 2}, {"movie", 2}, {"tv", 0}, {"video", 0}, {G("M"), 2}}))
      << alice.dump();
  EXPECT_EQ(Data("/v/api/v1/mediadb/sum", nobody_), R"({"favorite":0,"movie":0,"total":0,"tv":0,"video":0})");
}

TEST_F(BrowseRoutesTest, OnlyTaskAdministratorsRebuildTheIndex) {
  EXPECT_EQ(Call("POST", "/v/api/v1/search/rebuild", alice_)["code"], -5);
  EXPECT_EQ(Data("/v/api/v1/search/indexStatus", alice_), R"({"rebuilding":false})");
}

// The search index of the test's own folder, rebuilt through the route from
// a catalogue with titles in Chinese and English and one person in two
// languages.
class SearchRoutesTest : public BrowseRoutesTest {
 protected:
  void SetUp() override {
    BrowseRoutesTest::SetUp();
    indexmgr::DictInit = false;
    indexmgr::Init((root_->Path() / "index").string());
    Exec("UPDATE item SET pinyin = ?, original_title = 'The Avengers' WHERE guid = ?",
         {db::Value(R"({"复仇者联盟": ["fu chou zhe lian meng"]})"), db::Value(G("m1"))});
    // The same title in the folder library, which alice may not read.
    AddItem(
        {.Guid = G("v3"), .Type = itemtype::Video, .Title = "复仇者联盟 花絮", .Path = "/o/z/v3.mkv", .LogicType = 1},
        G("O"));
    Put(storage::PersonMapping(),
        std::vector<storage::Person>{{.Guid = G("p-zh"), .ZelkId = G("p9"), .Lan = "zh", .Name = "吴京"},
                                     {.Guid = G("p-en"), .ZelkId = G("p9"), .Lan = "en", .Name = "Wu Jing"},
                                     {.Guid = G("p-o"), .ZelkId = G("p7"), .Lan = "zh", .Name = "吴京京"}});
    // The English row credits the film; the folder video credits another
    // person, whom only readers of the folder library see.
    Put(storage::ItemPersonMapping(),
        std::vector<storage::ItemPerson>{{.ItemGuid = G("m1"), .PersonGuid = G("p-en"), .Job = "Actor"},
                                         {.ItemGuid = G("v3"), .PersonGuid = G("p-o"), .Job = "Actor"}});
    json r = Call("POST", "/v/api/v1/search/rebuild", admin_);
    ASSERT_EQ(r["code"], 0) << r.dump();
    for (int i = 0; i < 500 && Data("/v/api/v1/search/indexStatus", admin_) != R"({"rebuilding":false})"; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(Data("/v/api/v1/search/indexStatus", admin_), R"({"rebuilding":false})");
  }
  void TearDown() override {
    indexmgr::Init("");
    BrowseRoutesTest::TearDown();
  }

  // "guid:type" of each entry (the per-test prefix removed), in answer order;
  // a person's entry adds its number of titles.
  std::string Found(const std::string& query, const std::string& token) {
    json r = Call("GET", "/v/api/v1/search/list?q=" + httplib::detail::encode_query_param(query), token);
    if (r.value("code", -999) != 0) return r.dump();
    std::string out;
    for (const auto& e : r["data"]) {
      std::string guid = e["guid"];
      if (guid.starts_with(p_)) guid = guid.substr(p_.size());
      out += (out.empty() ? "" : " ") + guid + ":" + e["type"].get<std::string>();
      if (e.contains("number_of_item")) out += "/" + std::to_string(e["number_of_item"].get<int>());
    }
    return out;
  }
};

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
  EXPECT_EQ(Call("GET", "/v/api/v1/search/list", alice_)["code"], -1);
}

TEST_F(SearchRoutesTest, ARebuildUnderWayRefusesAnother) {
  // The first is accepted; one asked before it has ended is refused.
  json first = Call("POST", "/v/api/v1/search/rebuild", admin_);
  json second = Call("POST", "/v/api/v1/search/rebuild", admin_);
  EXPECT_EQ(first["code"], 0);
  EXPECT_EQ(second.dump(), R"({"code":-3580,"data":null,"msg":"index is rebuilding"})");
}

}  // namespace
}  // namespace zelk::web
