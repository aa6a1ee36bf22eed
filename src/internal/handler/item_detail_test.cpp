/*
 * Runs the item, favourite, person and credit handlers against a small stored catalogue and checks
 * the envelope codes and JSON they answer. SetUp fills a library that listed_ may read and a
 * closed one that it may not. The tests then add plays, streams, people or favourites as they need
 * and call the handlers directly. Data unwraps an answer, and Field reduces one key of a list to
 * texts, so that content and order are compared together.
 */
#include "internal/handler/item_detail.h"

#include <gtest/gtest.h>

#include "internal/handler/item_browse_fixture_test.h"
#include "internal/storage/person.h"

namespace zelk::handler {
namespace {

using Texts = std::vector<std::string>;

// A show "Show" with seasons numbered 2, -1 and 1 (stored in that order),
// episodes 3, -1 and 1 in season 1 and a file for each episode.
class DetailTest : public testing::BrowseTest {
 protected:
  // The base fixture is set up first, since AddItem, Tag, AddMedia and the library guids used here
  // come from it.
  void SetUp() override {
    BrowseTest::SetUp();
    AddItem({.Guid = G("show"), .Type = itemtype::TV, .Title = "Show", .ContentRatings = "TV-14"}, lib_);
    Tag(G("show"), "18", "Genre");
    Tag(G("show"), "x", "Genre");  // not a number: left out
    Tag(G("show"), "35", "Genre");
    // Three of the five are placeholders, so US and CN must remain, in this order.
    for (const char* region : {"US", "EA", "MD", "Others", "CN"}) Tag(G("show"), region, "Locate");
    // Neither this order nor a plain ascending one is the expected 1, 2, -1, so a list that is
    // unsorted or sorts -1 first fails.
    for (int n : {2, -1, 1}) {
      AddItem({.Guid = G("s" + std::to_string(n)),
               .Type = itemtype::Season,
               .Title = "S" + std::to_string(n),
               .ParentGuid = G("show"),
               .SeasonNumber = n},
              lib_);
    }
    // All three episodes hang below season 1, which leaves seasons 2 and -1 empty for the episode
    // counts.
    for (int n : {3, -1, 1}) {
      const std::string guid = G("e" + std::to_string(n));
      AddItem({.Guid = guid,
               .Type = itemtype::Episode,
               .Title = "E" + std::to_string(n),
               .ParentGuid = G("s1"),
               .SeasonNumber = 1,
               .EpisodeNumber = n},
              lib_);
      // The media guid is "m-" plus the episode's guid; the file tests build it the same way to
      // find these rows.
      AddMedia("m-" + guid, guid, "/m/Show/ep " + std::to_string(n) + ".mkv");
    }
    AddItem({.Guid = G("shut"), .Type = itemtype::TV, .Title = "Shut"}, closed_);
    AddItem({.Guid = G("shut-s"), .Type = itemtype::Season, .ParentGuid = G("shut")}, closed_);
  }

  // A page of 50 is larger than any list these tests build, so paging does not cut a result short.
  static model::ItemListReq Req(const std::string& user) {
    model::ItemListReq req;
    req.UserGuid = user;
    req.PageSize = 50;
    req.Page = 1;
    return req;
  }

  // Strings are taken as they are and other values as JSON text, so the number 3 becomes "3". A
  // null list gives no texts. The key must exist in each entry, because operator[] on a const json
  // object does not handle a missing one.
  static Texts Field(const nlohmann::ordered_json& list, const char* key) {
    Texts out;
    if (list.is_array()) {
      for (const auto& e : list) out.push_back(e[key].is_string() ? e[key].get<std::string>() : e[key].dump());
    }
    return out;
  }
};

TEST_F(DetailTest, ASeasonShowsItsShowsFacts) {
  // The play record is on the season itself: watched 1 at time 12, which the detail must return.
  Play(listed_, G("s1"), 1, 12);
  const auto d = Data(GetItemDetail(G("s1"), listed_));
  // The tags sit on the show, not on the season, so these values prove the lookup through the
  // parent.
  EXPECT_EQ(d["genres"], nlohmann::ordered_json({18, 35}));
  EXPECT_EQ(d["production_countries"], nlohmann::ordered_json({"US", "CN"}));
  EXPECT_EQ(d["tv_title"], "Show");
  EXPECT_EQ(d["content_ratings"], "TV-14");
  EXPECT_EQ(d["local_number_of_seasons"], 3);
  EXPECT_EQ(d["local_number_of_episodes"], 3);
  EXPECT_EQ(d["is_watched"], 1);
  EXPECT_EQ(d["watched_ts"], 12);
  EXPECT_EQ(d["ancestor_name"], "Movies");

  const auto show = Data(GetItemDetail(G("show"), listed_));
  EXPECT_EQ(show["local_number_of_seasons"], 3);
  // A show's own detail does not count episodes, although season 1 has three.
  EXPECT_EQ(show["local_number_of_episodes"], 0);
}

// A user never opens what lies in a library not granted to it.
TEST_F(DetailTest, ClosedLibrariesAreRefusedOnEveryPage) {
  // The handlers run while the array is being built; the loop only compares codes. -5 is a
  // refusal, -6 an unknown item and 0 a success. The case with none_ uses an item that listed_ can
  // open, which shows that the answer depends on the user and not just on the item.
  struct Case {
    const char* name;
    model::Result got;
    std::int64_t code;
  } cases[] = {
      {"detail", GetItemDetail(G("shut"), listed_), -5},
      {"detail of the library", GetItemDetail(closed_, listed_), -5},
      {"detail without permission", GetItemDetail(G("show"), none_), -5},
      {"unknown detail", GetItemDetail(G("nothing"), listed_), -6},
      {"seasons", GetSeasonList(G("shut"), listed_), -5},
      {"episodes", GetEpisodeList(G("shut-s"), listed_), -5},
      {"files", GetItemMediaFileList(G("shut"), listed_), -5},
      {"favourite", AddFavoriteItem(listed_, G("shut")), -5},
      {"administrator", GetItemDetail(G("shut"), admin_), 0},
      {"granted library", GetItemDetail(lib_, listed_), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.Code, c.code) << c.name << ": " << c.got.Msg;
  model::ItemListReq credits = Req(listed_);
  credits.ItemGuid = G("shut");
  EXPECT_EQ(GetCreditList(credits).Code, -5);
}

TEST_F(DetailTest, SeasonsAndEpisodesByNumberUnknownLast) {
  EXPECT_EQ(Field(Data(GetSeasonList(G("show"), listed_)), "season_number"), (Texts{"1", "2", "-1"}));
  const auto episodes = Data(GetEpisodeList(G("s1"), listed_));
  EXPECT_EQ(Field(episodes, "episode_number"), (Texts{"1", "3", "-1"}));
  // An unnumbered episode is known by its file name.
  EXPECT_EQ(Field(episodes, "title"), (Texts{"E1", "E3", "ep -1.mkv"}));
  const auto seasons = Data(GetSeasonList(G("show"), listed_));
  // Season 1 comes first after sorting and is the only one with episodes, hence 3, 0, 0.
  EXPECT_EQ(Field(seasons, "local_number_of_episodes"), (Texts{"3", "0", "0"}));
  EXPECT_TRUE(Data(GetSeasonList(G("s2"), listed_)).is_null());  // a season has no seasons
}

TEST_F(DetailTest, FilesOfAShowNewestFirstWithQualities) {
  // The episodes 1, 3 and -1 get the times 3, 2 and 1, which fixes the newest-first order. The
  // values bind to the question marks from left to right.
  Exec("UPDATE item_media SET create_time = CASE item_guid WHEN ? THEN 3 WHEN ? THEN 2 ELSE 1 END",
       {db::Value(G("e1")), db::Value(G("e3"))});
  // The last argument decides the reading order of the streams. v2 is read first and v1 after it,
  // so the 1500 of v1 replaces the 1400 of v2, while both resolutions are kept.
  Stream(G("v1"), "m-" + G("e1"), "video", 1500, "1080p", 1);
  Stream(G("v2"), "m-" + G("e1"), "video", 1400, "4k", 2);
  Stream(G("a1"), "m-" + G("e1"), "audio", 0, "Dolby", 3);
  const auto files = Data(GetItemMediaFileList(G("show"), listed_));
  EXPECT_EQ(Field(files, "media_guid"), (Texts{"m-" + G("e1"), "m-" + G("e3"), "m-" + G("e-1")}));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["filename"], "ep 1.mkv");
  EXPECT_EQ(files[0]["media_stream"]["resolutions"], nlohmann::ordered_json({"1080p", "4k"}));
  EXPECT_EQ(files[0]["media_stream"]["audio_type"], nlohmann::ordered_json({"Dolby"}));
  EXPECT_EQ(files[0]["duration"], 1500);  // the last video stream read, oldest update last
  // The file of episode 3 has no streams; its empty list is written as null.
  EXPECT_TRUE(files[1]["media_stream"]["resolutions"].is_null());
  EXPECT_TRUE(Data(GetItemMediaFileList(G("nothing"), listed_)).is_null());
  // Here the id has the folder prefix but resolves to no folder, which is an error, unlike the
  // unknown item above.
  EXPECT_EQ(GetItemMediaFileList("fv_" + G("nofolder"), listed_).Code, -1);
}

TEST_F(DetailTest, FavouritesPerUser) {
  // The steps run in the order written, because a braced list is evaluated from left to right.
  // That matters: "add again" is false only because "add" came before it. At the end listed_ has
  // marked season 1 and admin_ the show.
  struct Step {
    const char* name;
    model::Result got;
    nlohmann::ordered_json want;
  } steps[] = {
      {"add", AddFavoriteItem(listed_, G("show")), true},
      {"add again", AddFavoriteItem(listed_, G("show")), false},
      {"another user adds", AddFavoriteItem(admin_, G("show")), true},
      {"remove", DelFavoriteItem(listed_, G("show")), true},
      {"remove again", DelFavoriteItem(listed_, G("show")), true},
      {"add after removal", AddFavoriteItem(listed_, G("s1")), true},
  };
  for (const Step& s : steps) EXPECT_EQ(Data(s.got), s.want) << s.name;
  // The removal by listed_ must leave the administrator's mark in place.
  EXPECT_EQ(Data(GetItemDetail(G("show"), admin_))["is_favorite"], 1);
  EXPECT_EQ(Data(GetItemDetail(G("show"), listed_))["is_favorite"], 0);
  EXPECT_EQ(AddFavoriteItem(listed_, G("nothing")).Code, -6);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_favorite WHERE item_guid = ?", {db::Value(G("show"))}), 1);
}

TEST_F(DetailTest, APersonMarkFollowsItsZelkId) {
  // Two person rows share one zelk id, as two language versions of the same person.
  for (const char* p : {"p-zh", "p-en"}) {
    ASSERT_TRUE(storage::CreatePerson({.Guid = G(p), .ZelkId = G("zid"), .Name = p, .Biography = "bio©豆瓣"}));
  }
  EXPECT_EQ(Data(AddFavoriteItem(listed_, G("p-zh"))), true);
  // The mark was set through the other row and must show here, while the guid stays the one asked
  // for.
  const auto other = Data(GetPersonDetail(G("p-en"), "", listed_));
  EXPECT_EQ(other["is_favorite"], 1);
  // The stored text ends in a © credit, which the answer leaves out.
  EXPECT_EQ(other["biography"], "bio");
  EXPECT_EQ(other["guid"], G("p-en"));
  EXPECT_EQ(Data(GetPersonDetail(G("p-en"), "", admin_))["is_favorite"], 0);
  // Two rows with one zelk id count as a single person.
  EXPECT_EQ(Data(FavoriteSum(listed_)),
            nlohmann::ordered_json::parse(R"({"movieCount":0,"tvCount":0,"epiCount":0,"personCount":1})"));
  // Removing it by another row of the same person clears the mark.
  EXPECT_EQ(Data(DelFavoriteItem(listed_, G("p-en"))), true);
  EXPECT_EQ(Data(GetPersonDetail(G("p-zh"), "", listed_))["is_favorite"], 0);
  EXPECT_EQ(GetPersonDetail(G("nobody"), "", listed_).Code, -6);
}

TEST_F(DetailTest, FavouriteListKeepsPeopleOutOfWatchedFilters) {
  ASSERT_TRUE(storage::CreatePerson({.Guid = G("p"), .ZelkId = G("zid"), .Name = "Ann"}));
  ASSERT_TRUE(storage::CreateItemPersons({{.ItemGuid = G("show"), .PersonGuid = G("p"), .Job = "Actor"}}));
  for (const char* guid : {"show", "e1", "p"}) ASSERT_EQ(Data(AddFavoriteItem(listed_, G(guid))), true);
  // The show gets time 1, the episode and the person 2. The person still comes after the show in
  // the list, so people are placed by kind and not by time.
  Exec("UPDATE item_user_favorite SET update_time = CASE item_guid WHEN ? THEN 1 ELSE 2 END", {db::Value(G("show"))});
  Play(listed_, G("e1"), 1, 0);
  AddFavoriteItem(admin_, G("shut"));

  // An empty watched text means no filter; "1" asks for watched items and "0" for unwatched ones.
  auto list = [&](const std::string& watched, const std::string& user) {
    model::ItemListReq req = Req(user);
    req.Tags.Watched = watched;
    return Data(GetFavoriteList(req));
  };
  const auto all = list("", listed_);
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(Field(all["list"], "type"), (Texts{"Episode", "TV", "Person"}));  // newest first, people last
  EXPECT_EQ(all["list"][2]["number_of_item"], 1);
  EXPECT_EQ(all["list"][2]["is_favorite"], 1);
  EXPECT_EQ(all["list"][0]["tv_title"], "Show");
  EXPECT_EQ(all["list"][1]["ancestor_name"], "Movies");
  EXPECT_EQ(Field(list("1", listed_)["list"], "guid"), Texts{G("e1")});
  // The show has no play record and counts as unwatched. The person appears under neither filter.
  EXPECT_EQ(Field(list("0", listed_)["list"], "guid"), Texts{G("show")});
  // The administrator's favourite in a closed library shows only to users who read it.
  EXPECT_EQ(Field(list("", admin_)["list"], "guid"), Texts{G("shut")});
  // An empty favourites page has an empty array, unlike the season and episode lists, which answer
  // null.
  EXPECT_EQ(list("", none_), nlohmann::ordered_json::parse(R"({"total":0,"list":[]})"));
  model::ItemListReq bad = Req(listed_);
  // A sort column with a direction in it is not accepted and gives -1.
  bad.SortColum = model::SortColumn("title desc");
  EXPECT_EQ(GetFavoriteList(bad).Code, -1);
}

TEST_F(DetailTest, CreditsAndTitlesOfAPerson) {
  ASSERT_TRUE(storage::CreatePersons({{.Guid = G("ann"), .Name = "Ann"}, {.Guid = G("bob"), .Name = "Bob"}}));
  AddItem({.Guid = G("movie"), .Type = itemtype::Movie, .Title = "Film", .UpdateTime = 5}, lib_);
  // Bob is stored first but has order 2, so a credit list in stored order would fail. Ann has five
  // credits: film, show, season, episode and a title in the closed library.
  ASSERT_TRUE(storage::CreateItemPersons({
      {.ItemGuid = G("movie"), .PersonGuid = G("bob"), .Job = "Director", .Order = 2},
      {.ItemGuid = G("movie"), .PersonGuid = G("ann"), .Job = "Screenplay", .Order = 1},
      {.ItemGuid = G("show"), .PersonGuid = G("ann"), .Job = "Writer", .Order = 1},
      {.ItemGuid = G("s1"), .PersonGuid = G("ann"), .Job = "Writer", .Order = 1},
      {.ItemGuid = G("e3"), .PersonGuid = G("ann"), .Job = "Writer", .Order = 1},
      {.ItemGuid = G("shut"), .PersonGuid = G("ann"), .Job = "Writer", .Order = 1},
  }));
  model::ItemListReq credits = Req(listed_);
  credits.ItemGuid = G("movie");
  const auto c = Data(GetCreditList(credits));
  EXPECT_EQ(c["total"], 2);
  EXPECT_EQ(Field(c["list"], "name"), (Texts{"Ann", "Bob"}));
  EXPECT_EQ(c["list"][0]["job"], "Screenplay");

  model::ItemListReq titles = Req(listed_);
  titles.PersonGuid = G("ann");
  // The film is expected below although Ann's credit there is "Screenplay", so the job "Writer"
  // must match that credit too.
  titles.Job = jobtype::JobType("Writer");
  titles.SortColum = model::SortColumn("title");
  titles.SortType = model::SortType("asc");
  const auto t = Data(GetPersonItemList(titles));
  // The season's and the show's credits list the show once; the episode's
  // nothing; the closed library's title is not listed.
  EXPECT_EQ(t["total"], 2);
  EXPECT_EQ(Field(t["list"], "title"), (Texts{"Film", "Show"}));
  // Turning the direction round must reverse the list, which rules out a fixed order that happened
  // to match the first check.
  titles.SortType = model::SortType("desc");
  EXPECT_EQ(Field(Data(GetPersonItemList(titles))["list"], "title"), (Texts{"Show", "Film"}));
}

}  // namespace
}  // namespace zelk::handler
