// The search list over an index that answers fixed hits: the per-type cap,
// the one-character rule, the order of films, other titles and people, and
// every field of an answer's entries.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "internal/handler/search_list.h"

#include <map>

#include "internal/handler/item_browse_fixture_test.h"
#include "internal/handler/list_item.h"
#include "internal/service/search/answering_index_test.h"
#include "internal/service/search/index_service.h"
#include "internal/storage/person.h"

namespace zelk::handler {
namespace {

// Answers every search with the hits it was given, best first.
class FixedHitsIndex : public search::testing::AnsweringIndex {
 public:
  explicit FixedHitsIndex(std::vector<search::FacadeHit> hits) : hits_(std::move(hits)) {}
  search::FacadeSearchResult SearchMedia(const std::string&, std::int64_t, std::int64_t,
                                         const search::SearchMatches&) override {
    return {.Hits = hits_, .Total = hits_.size()};
  }

 private:
  std::vector<search::FacadeHit> hits_;
};

class SearchListTest : public testing::BrowseTest {
 protected:
  void TearDown() override {
    indexService_.reset();
    BrowseTest::TearDown();
  }
  void Hits(std::vector<search::FacadeHit> hits) {
    indexService_.reset();
    indexService_.emplace(search::ServiceOptions{.facade = std::make_shared<FixedHitsIndex>(std::move(hits))});
  }
  void Title(const std::string& guid, const itemtype::ItemType& type, const std::string& title) {
    AddItem({.Guid = G(guid), .Type = type, .Title = title}, lib_);
  }
  // "guid" of each entry (suffix removed), in answer order.
  std::vector<std::string> Found(const std::string& text) {
    model::ItemListReq req;
    req.UserGuid = listed_;
    std::vector<std::string> out;
    const model::Result r = GetSearchList(text, req);
    EXPECT_EQ(r.Code, 0) << r.Msg;
    // The answer comes as text.
    const auto doc = nlohmann::ordered_json::parse(r.ToText());
    for (const auto& e : doc["data"]) {
      std::string guid = e["guid"];
      out.push_back(guid.substr(0, guid.rfind('-')));
    }
    return out;
  }

  std::optional<search::BoundIndexService> indexService_;
};

TEST_F(SearchListTest, AtMostTwentyTitlesOfOneTypeWhateverTheirRank) {
  std::vector<search::FacadeHit> hits;
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    const std::string g = "ep" + std::to_string(i);
    Title(g, itemtype::Episode, "Episode " + std::to_string(i));
    hits.push_back({.ID = G(g), .Score = 10.0 - i * 0.01});
    if (i < 20) want.push_back(g);
  }
  Title("film1", itemtype::Movie, "Film one");
  Title("film2", itemtype::Movie, "Film two");
  hits.push_back({.ID = G("film1"), .Score = 9.5});
  hits.push_back({.ID = G("film2"), .Score = 9.4});
  Hits(hits);
  // Films within a fifth of an episode's score go before it.
  want.insert(want.begin(), {"film1", "film2"});
  EXPECT_EQ(Found("episode"), want);
}

// Titles whose hits the index types are read only as far as their type can
// still take them; one found unanswerable (of no readable library, failing
// the one-character rule, or a hit repeated) leaves room for the next of its
// type, however far down.
TEST_F(SearchListTest, AnUnansweredTitleLeavesRoomForTheNextOfItsType) {
  std::vector<search::FacadeHit> hits;
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    const std::string g = "f" + std::to_string(i);
    // Every fourth film is in the closed library, every fifth has no "x".
    if (i % 4 == 1) {
      AddItem({.Guid = G(g), .Type = itemtype::Movie, .Title = "x " + g}, closed_);
    } else {
      Title(g, itemtype::Movie, i % 5 == 2 ? g : "x " + g);
    }
    hits.push_back({.ID = G(g), .Score = 10.0 - i * 0.01, .Type = "Movie"});
    if (i == 3) hits.push_back({.ID = G("f0"), .Score = 9, .Type = "Movie"});
    if (i % 4 != 1 && i % 5 != 2 && want.size() < 20) want.push_back(g);
  }
  Hits(hits);
  // The twentieth answerable film is the 35th hit; those after it are not
  // answered.
  ASSERT_EQ(want.back(), "f34");
  EXPECT_EQ(Found("x"), want);
}

TEST_F(SearchListTest, OrderAndTheOneCharacterRule) {
  Title("tv", itemtype::TV, "Avenue");
  Title("film", itemtype::Movie, "Avenue Q");
  Title("far", itemtype::Movie, "B-side");
  Title("shut", itemtype::Movie, "Avenue shut");
  Exec("DELETE FROM item_ancestor WHERE item_guid = ?", {db::Value(G("shut"))});
  Link(G("shut"), closed_);
  Put(storage::PersonMapping(), std::vector<storage::Person>{{.Guid = G("ann"), .ZelkId = G("z"), .Name = "Ann A"}});
  Put(storage::ItemPersonMapping(),
      std::vector<storage::ItemPerson>{{.ItemGuid = G("tv"), .PersonGuid = G("ann"), .Job = "Actor"}});
  Hits({{.ID = G("ann"), .Score = 10},
        {.ID = G("tv"), .Score = 9},
        {.ID = G("shut"), .Score = 8.5},
        {.ID = G("film"), .Score = 8.9},
        {.ID = G("far"), .Score = 1}});
  // A person ranks after titles of close score; a film scored far below
  // stays behind; a title of an unreadable library is never answered.
  EXPECT_EQ(Found("av"), (std::vector<std::string>{"film", "tv", "ann", "far"}));
  // One character: only titles and names that hold it.
  EXPECT_EQ(Found("Q"), (std::vector<std::string>{"film"}));
  EXPECT_EQ(Found("n"), (std::vector<std::string>{"film", "tv", "ann"}));
}

// A title answers the duration of its newest video stream in the search as
// in the item list: the same record, one meaning.
TEST_F(SearchListTest, TitlesAnswerTheDurationOfTheItemList) {
  Title("film", itemtype::Movie, "Lattice");
  AddItem({.Guid = G("tv"), .Type = itemtype::TV, .Title = "Lattice show"}, lib_);
  AddItem({.Guid = G("s1"), .Type = itemtype::Season, .ParentGuid = G("tv")}, lib_);
  AddItem({.Guid = G("e1"), .Type = itemtype::Episode, .Title = "Lattice night", .ParentGuid = G("s1")}, lib_);
  AddMedia(G("m1"), G("film"), "/m/film.mkv");
  Stream(G("v1"), G("m1"), "video", 5400, "1080p", 1);
  AddMedia(G("m2"), G("e1"), "/m/e1.mkv");
  Stream(G("v2"), G("m2"), "video", 1200, "720p", 1);
  Hits({{.ID = G("film"), .Score = 10, .Type = "Movie"},
        {.ID = G("tv"), .Score = 9, .Type = "TV"},
        {.ID = G("e1"), .Score = 8, .Type = "Episode"}});

  std::map<std::string, std::int64_t> listed;
  for (const std::string& parent : {std::string(), G("s1")}) {
    model::ItemListReq req;
    req.UserGuid = listed_;
    req.AncestorGuid = lib_;
    req.ParentGuid = parent;
    // Both answers come as text.
    const auto page = nlohmann::ordered_json::parse(GetItemList(req).ToText());
    for (const auto& e : page["data"]["list"]) listed[e["guid"]] = e["duration"];
  }
  ASSERT_EQ(listed[G("film")], 5400);
  ASSERT_EQ(listed[G("e1")], 1200);

  model::ItemListReq req;
  req.UserGuid = listed_;
  const auto found = nlohmann::ordered_json::parse(GetSearchList("lattice", req).ToText())["data"];
  ASSERT_EQ(found.size(), 3u);
  for (const auto& e : found) EXPECT_EQ(e["duration"], listed[e["guid"]]) << e["guid"];
}

// Every field of the entries, as the apps receive them: the library among
// the readable ones (the first link of a title in two), a show's season
// fields, an episode's season and show titles, the shown resolutions and the
// numeric genres, a trimmed overview, and a person's titles counted over
// every row of the person's zelk id, narrowed to a library when asked.
TEST_F(SearchListTest, AnswersEveryFieldOfItsEntries) {
  AddItem({.Guid = G("tv"),
           .Type = itemtype::TV,
           .Title = "Harbor Show",
           .Posters = "/tv.jpg",
           .PosterHeight = 30,
           .PosterWidth = 20,
           .NumberOfSeasons = 3},
          lib_);
  AddItem({.Guid = G("s1"),
           .Type = itemtype::Season,
           .Title = "Season 1",
           .ParentGuid = G("tv"),
           .FirstAirDate = "2001-01-01",
           .LastAirDate = "2001-03-01",
           .AirDate = "2001-01-01",
           .SeasonNumber = 1},
          lib_);
  AddItem({.Guid = G("e1"),
           .Type = itemtype::Episode,
           .Title = "Harbor night",
           .Runtime = 44,
           .ParentGuid = G("s1"),
           .AirDate = "2001-01-08",
           .SeasonNumber = 1,
           .EpisodeNumber = 2,
           .EpisodeImdbId = "tt-e1"},
          lib_);
  AddItem({.Guid = G("tv2"), .Type = itemtype::TV, .Title = "Harbor Two", .Status = "Ended"}, lib_);
  for (const char* season : {"t2s1", "t2s2"}) {
    AddItem({.Guid = G(season), .Type = itemtype::Season, .Title = season, .ParentGuid = G("tv2")}, lib_);
  }
  AddItem({.Guid = G("film"),
           .ZelkId = "zf",
           .ImdbId = "tt-film",
           .Type = itemtype::Movie,
           .Lan = "en",
           .Title = "Harbor Film",
           .Overview = "A story at sea\xc2\xa9",
           .Runtime = 101,
           .ReleaseDate = "1999-05-01",
           .Posters = "/film.jpg",
           .PosterHeight = 300,
           .PosterWidth = 200,
           .VoteAverage = 7.25},
          closed_);
  Link(G("film"), lib_);
  AddItem({.Guid = G("far"), .Type = itemtype::Movie, .Title = "Far away"}, closed_);
  for (const char* tag : {"28", "x", "18"}) Tag(G("film"), tag, "Genre");
  for (const char* tag : {"1080p", "weird", "4k"}) Tag(G("film"), tag, "Resolution");
  Put(storage::PersonMapping(),
      std::vector<storage::Person>{{.Guid = G("ann"),
                                    .ZelkId = G("z"),
                                    .ImdbId = "nm1",
                                    .Lan = "en",
                                    .Name = "Ann Harbor",
                                    .Biography = "Born at sea\xc2\xa9",
                                    .ProfilePath = "/ann.jpg"},
                                   {.Guid = G("ann-zh"), .ZelkId = G("z"), .Lan = "zh", .Name = "Ann zh"},
                                   {.Guid = G("bob"), .Name = "Bob Harbor"},
                                   {.Guid = G("cid"), .Name = "Cid Harbor"}});
  Put(storage::ItemPersonMapping(),
      std::vector<storage::ItemPerson>{{.ItemGuid = G("film"), .PersonGuid = G("ann"), .Job = "Actor"},
                                       {.ItemGuid = G("tv"), .PersonGuid = G("ann-zh"), .Job = "Actor"},
                                       {.ItemGuid = G("e1"), .PersonGuid = G("bob"), .Job = "Actor"},
                                       {.ItemGuid = G("far"), .PersonGuid = G("bob"), .Job = "Actor"}});
  Hits({{.ID = G("film"), .Score = 10, .Type = "Movie"},
        {.ID = G("tv"), .Score = 9, .Type = "TV"},
        {.ID = G("e1"), .Score = 8.8, .Type = "Episode"},
        {.ID = G("tv2"), .Score = 8.7, .Type = "TV"},
        {.ID = G("ann"), .Score = 8, .Type = "Person"},
        {.ID = G("bob"), .Score = 7.9},
        {.ID = G("cid"), .Score = 7.8, .Type = "Person"}});
  // Each entry as printed, the guids' test suffix left out so that the
  // answer reads the same in every run.
  auto answer = [&](const std::string& ancestor) {
    model::ItemListReq req;
    req.UserGuid = admin_;
    req.AncestorGuid = ancestor;
    std::string text = GetSearchList("harbor", req).ToText();
    const std::string mark = "-" + suffix_ + "\"";
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) text.replace(at, mark.size(), "\"");
    std::vector<std::string> entries;
    const auto doc = nlohmann::ordered_json::parse(text);
    for (const auto& e : doc["data"]) entries.push_back(e.dump());
    return entries;
  };
  std::vector<std::string> want =
      {
          R"({"guid":"film","lan":"en","imdb_id":"tt-film","zelk_id":"zf","tv_title":"","parent_guid":"","parent_title":"","title":"Harbor Film","type":"Movie","genres":[28,0,18],"poster":"/film.jpg","poster_width":200,"poster_height":300,"runtime":101,"is_favorite":0,"watched":0,"watched_ts":0,"vote_average":"7.25","media_stream":{"resolutions":["4k","1080p"],"audio_type":null,"color_range_type":null},"release_date":"1999-05-01","season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":"1","overview":"A story at sea","ancestor_guid":"closed","ancestor_name":"Closed","ancestor_category":"Movie","ts":0,"duration":0,"single_child_guid":"","file_name":""})",
          R"({"guid":"tv","lan":"","imdb_id":"","tv_title":"","parent_guid":"","parent_title":"","title":"Harbor Show","type":"TV","poster":"/tv.jpg","poster_width":20,"poster_height":30,"is_favorite":0,"watched":0,"watched_ts":0,"vote_average":"0","media_stream":{"resolutions":null,"audio_type":null,"color_range_type":null},"first_air_date":"2001-01-01","last_air_date":"2001-03-01","season_number":1,"episode_number":0,"air_date":"2001-01-01","number_of_seasons":3,"number_of_episodes":0,"local_number_of_seasons":1,"local_number_of_episodes":1,"status":"1","ancestor_guid":"lib","ancestor_name":"Movies","ancestor_category":"Movie","ts":0,"duration":0,"single_child_guid":"s1","file_name":""})",
          R"({"guid":"e1","lan":"","imdb_id":"","tv_title":"Harbor Show","parent_guid":"s1","parent_title":"Season 1","title":"Harbor night","type":"Episode","runtime":44,"is_favorite":0,"watched":0,"watched_ts":0,"vote_average":"0","media_stream":{"resolutions":null,"audio_type":null,"color_range_type":null},"season_number":1,"episode_number":2,"air_date":"2001-01-08","number_of_seasons":3,"number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":"1","ancestor_guid":"lib","ancestor_name":"Movies","ancestor_category":"Movie","ts":0,"duration":0,"single_child_guid":"","file_name":""})",
          R"({"guid":"tv2","lan":"","imdb_id":"","tv_title":"","parent_guid":"","parent_title":"","title":"Harbor Two","type":"TV","is_favorite":0,"watched":0,"watched_ts":0,"vote_average":"0","media_stream":{"resolutions":null,"audio_type":null,"color_range_type":null},"season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,"local_number_of_seasons":2,"local_number_of_episodes":0,"status":"Ended","ancestor_guid":"lib","ancestor_name":"Movies","ancestor_category":"Movie","ts":0,"duration":0,"single_child_guid":"","file_name":""})",
          R"({"guid":"ann","lan":"","imdb_id":"nm1","zelk_id":"z","tv_title":"","parent_guid":"","parent_title":"","title":"Ann Harbor","type":"Person","poster":"/ann.jpg","is_favorite":0,"watched":0,"watched_ts":0,"number_of_item":2,"media_stream":{"resolutions":null,"audio_type":null,"color_range_type":null},"season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":"","overview":"Born at sea","ancestor_name":"","ancestor_category":"","ts":0,"duration":0,"single_child_guid":"","file_name":""})",
          R"({"guid":"bob","lan":"","imdb_id":"","tv_title":"","parent_guid":"","parent_title":"","title":"Bob Harbor","type":"Person","is_favorite":0,"watched":0,"watched_ts":0,"number_of_item":2,"media_stream":{"resolutions":null,"audio_type":null,"color_range_type":null},"season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":"","ancestor_name":"","ancestor_category":"","ts":0,"duration":0,"single_child_guid":"","file_name":""})"};
  EXPECT_EQ(answer(""), want);
  // Narrowed to one library: the film is answered from it, and a person's
  // titles elsewhere no longer count.
  want[0] =
      R"({"guid":"film","lan":"en","imdb_id":"tt-film","zelk_id":"zf","tv_title":"","parent_guid":"","parent_title":"","title":"Harbor Film","type":"Movie","genres":[28,0,18],"poster":"/film.jpg","poster_width":200,"poster_height":300,"runtime":101,"is_favorite":0,"watched":0,"watched_ts":0,"vote_average":"7.25","media_stream":{"resolutions":["4k","1080p"],"audio_type":null,"color_range_type":null},"release_date":"1999-05-01","season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":"1","overview":"A story at sea","ancestor_guid":"lib","ancestor_name":"Movies","ancestor_category":"Movie","ts":0,"duration":0,"single_child_guid":"","file_name":""})";
  want[5] =
      R"({"guid":"bob","lan":"","imdb_id":"","tv_title":"","parent_guid":"","parent_title":"","title":"Bob Harbor","type":"Person","is_favorite":0,"watched":0,"watched_ts":0,"number_of_item":1,"media_stream":{"resolutions":null,"audio_type":null,"color_range_type":null},"season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,"local_number_of_seasons":0,"local_number_of_episodes":0,"status":"","ancestor_name":"","ancestor_category":"","ts":0,"duration":0,"single_child_guid":"","file_name":""})";
  EXPECT_EQ(answer(lib_), want);
}

}  // namespace
}  // namespace zelk::handler
