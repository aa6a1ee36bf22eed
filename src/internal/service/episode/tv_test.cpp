#include "internal/service/episode/tv.h"

#include <gtest/gtest.h>

#include "internal/service/episode/episode_fixture_test.h"
#include "internal/service/episode/mapping.h"
#include "internal/storage/commit.h"
#include "internal/util/storepath.h"

namespace zelk::episode {
namespace {

class TvTest : public testing::EpisodeTest {};

// Builds one show and season from nothing and reads back each kind of row, then repeats the call
// to prove that the second one finds them.
TEST_F(TvTest, AShowAndItsSeasonAreBuiltOnceWithLinksTagsAndPeople) {
  auto [season, show] = GetOrBuildTvSeason("lib", testing::kLan, testing::kShow, 1, tagtype::RecognitionService);
  ASSERT_FALSE(season.empty());
  ASSERT_FALSE(show.empty());

  auto row = storage::GetItem(show);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Type, itemtype::TV);
  EXPECT_EQ(row->Title, "Harbour Lights");
  EXPECT_EQ(row->TmdbId, 1399);
  EXPECT_EQ(row->ImdbId, "tt0944947");
  EXPECT_EQ(row->OriginCountry, "US");
  EXPECT_EQ(row->ContentRatings, "TV-MA");
  EXPECT_EQ(row->FirstAirDate, "2011-04-17");
  EXPECT_EQ(row->ReleaseDate, "2011-04-17");
  EXPECT_EQ(row->FetchStatus, 1);
  // Image paths are stored in hashed form, so the expected value is put through the same function.
  EXPECT_EQ(row->Posters, util::GetHashFilePathTheSame("/ptv.png"));
  // No backdrop path of its own: the first of its images.
  EXPECT_EQ(row->Backdrops, util::GetHashFilePathTheSame("/btv.jpg"));
  auto seasonRow = storage::GetItem(season);
  ASSERT_TRUE(seasonRow);
  EXPECT_EQ(seasonRow->ParentGuid, show);
  EXPECT_EQ(seasonRow->SeasonNumber, 1);
  EXPECT_EQ(seasonRow->EpisodeNumber, 2);
  // A matched season has 0 here, unlike the unknown season, which is stored with 1 in the tests
  // below.
  EXPECT_EQ(seasonRow->FetchStatus, 0);
  EXPECT_EQ(seasonRow->Posters, util::GetHashFilePathTheSame("/ps1.png"));

  EXPECT_EQ(Count("SELECT count(*) FROM item_ancestor WHERE item_guid = ?", show), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM item_ancestor WHERE item_guid = ?", season), 1);
  EXPECT_EQ(Column("SELECT tag FROM item_tag WHERE item_guid = ? AND type = 'MatchType'", db::Args{db::Value(show)}),
            std::vector<std::string>{"2"});
  // The season's commit carries no tags, so this one comes from the CreateTagIfNotExist call after
  // it.
  EXPECT_EQ(Column("SELECT tag FROM item_tag WHERE item_guid = ? AND type = 'MatchType'", db::Args{db::Value(season)}),
            std::vector<std::string>{"2"});
  EXPECT_EQ(Column("SELECT tag FROM item_tag WHERE item_guid = ? AND type = 'Genre'", db::Args{db::Value(show)}),
            std::vector<std::string>{"18"});
  // Derived from the release date 2011-04-17 checked above.
  EXPECT_EQ(Column("SELECT tag FROM item_tag WHERE item_guid = ? AND type = 'Decade'", db::Args{db::Value(show)}),
            std::vector<std::string>{"2010s"});
  EXPECT_GE(Count("SELECT count(*) FROM item_tag WHERE item_guid = ? AND type = 'Locate'", show), 1);
  EXPECT_EQ(Column("SELECT role FROM item_person WHERE item_guid = ?", db::Args{db::Value(season)}),
            std::vector<std::string>{"Keeper"});
  // The new season asked for the show's document.
  EXPECT_EQ(Search("Harbour Lights"), std::vector<std::string>{show});

  // Again, and with another recognition status: the same rows, one more
  // MatchType each, and no further request.
  const auto asked = NewRequests().size();
  // Both rows are found by lookup, so nothing is fetched. The different status adds a second
  // MatchType tag beside the first, which gives the count of 2 below.
  auto again = GetOrBuildTvSeason("lib", testing::kLan, testing::kShow, 1, tagtype::RecognitionNfo);
  EXPECT_EQ(again, std::make_pair(season, show));
  EXPECT_EQ(NewRequests().size(), asked);
  EXPECT_EQ(CountType("TV"), 1);
  EXPECT_EQ(CountType("Season"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM item_tag WHERE item_guid = ? AND type = 'MatchType'", show), 2);
}

// The library guid is part of each lookup and lock key, so the same zelk id must give separate
// rows in "lib" and "lib2".
TEST_F(TvTest, EachLibraryHasItsOwnShowAndSeason) {
  auto first = GetOrBuildTvSeason("lib", testing::kLan, testing::kShow, 1, tagtype::RecognitionService);
  auto second = GetOrBuildTvSeason("lib2", testing::kLan, testing::kShow, 1, tagtype::RecognitionService);
  ASSERT_FALSE(first.first.empty());
  ASSERT_FALSE(second.first.empty());
  EXPECT_NE(first.first, second.first);
  EXPECT_NE(first.second, second.second);
  EXPECT_EQ(CountType("TV", "lib"), 1);
  EXPECT_EQ(CountType("TV", "lib2"), 1);
}

// Asks for season 4, which the service lacks. The row must still be stored under 4, or a later
// file of that season would not find it.
TEST_F(TvTest, ASeasonTheServiceLacksIsTheUnknownSeasonWithTheAskedNumber) {
  auto [season, show] = GetOrBuildTvSeason("lib", testing::kLan, testing::kShow, 4, tagtype::RecognitionService);
  ASSERT_FALSE(season.empty());
  auto row = storage::GetItem(season);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SeasonNumber, 4);
  EXPECT_EQ(row->FetchStatus, 1);
  EXPECT_EQ(row->ParentGuid, show);
  // The unknown season borrows its ids and poster from the show, which is why the values below
  // equal the show's.
  EXPECT_EQ(row->ZelkId, testing::kShow);
  EXPECT_EQ(row->TmdbId, 1399);
  EXPECT_EQ(row->Posters, util::GetHashFilePathTheSame("/ptv.png"));
  // Without a season record there are no credits, so no people are linked.
  EXPECT_EQ(Count("SELECT count(*) FROM item_person WHERE item_guid = ?", season), 0);
}

// Covers the number comparison in GetOrderTVSeason: a well-formed answer for the wrong season must
// not be stored under the asked number.
TEST_F(TvTest, ASeasonAnswerOfAnotherNumberGivesTheUnknownSeason) {
  // The show is built beforehand, so the replaced season answer is the one thing that differs in
  // the call under test.
  auto show = GetOrBuildTv("lib", testing::kLan, testing::kShow, 2, tagtype::RecognitionService);
  ASSERT_TRUE(show);
  // The service answers season 1 when asked for season 2.
  standin_->SetFaults({{"metadata:/detail/tv/season",
                        {{"answer",
                          {{"code", 0},
                           {"msg", ""},
                           {"data",
                            {{"cleanData", {{"zelkId", testing::kShow}}},
                             {"season", {{"season_number", 1}, {"name", "Season 1"}}}}}}}}}});
  auto [season, showGuid] = GetOrBuildTvSeason("lib", testing::kLan, testing::kShow, 2, tagtype::RecognitionService);
  ASSERT_FALSE(season.empty());
  EXPECT_EQ(showGuid, show->Guid);
  auto row = storage::GetItem(season);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SeasonNumber, 2);
  // The answer's name "Season 1" must not leak into the row for season 2.
  EXPECT_EQ(row->Title, "");
  EXPECT_EQ(row->FetchStatus, 1);
}

TEST_F(TvTest, AShowTheServiceDoesNotKnowStoresNothing) {
  EXPECT_FALSE(GetOrBuildTv("lib", testing::kLan, "t-404", 1, tagtype::RecognitionService));
  // Without a show the season step is not reached, so both guids are empty.
  EXPECT_EQ(GetOrBuildTvSeason("lib", testing::kLan, "t-404", 1, tagtype::RecognitionService),
            std::make_pair(std::string(), std::string()));
  // A show answer whose identification has no zelk id could never be found
  // again, so every file would add a show: it counts as no show.
  standin_->SetFaults({{"metadata:/detail/tv",
                        {{"answer",
                          {{"code", 0},
                           {"msg", ""},
                           {"data", {{"cleanData", {{"tmdbId", 1399}}}, {"tv", {{"name", "Nameless"}}}}}}}}}});
  // The show is one the service normally knows; it is refused here because the replaced answer has
  // a tmdb id but no zelk id.
  EXPECT_FALSE(GetOrBuildTv("lib", testing::kLan, testing::kShow, 1, tagtype::RecognitionService));
  // The other road goes through the same check in RequestTv, so it must refuse the answer too.
  EXPECT_FALSE(ScrapTV("1399", "tmdb_id", testing::kLan, "lib").Item);
  // Counts the whole table, so a stray show or season from any call above would be noticed.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item"), 0);
}

TEST_F(TvTest, TheReidentificationRoadHandsBackUnstoredRowsUnderTheirLocks) {
  // Asks by tmdb id, while the lock key checked below holds the zelk id, which has to come from
  // the answer.
  TVScrapResult tv = ScrapTV("1399", "tmdb_id", testing::kLan, "lib");
  ASSERT_TRUE(tv.Item);
  ASSERT_EQ(tv.Items.size(), 1u);
  EXPECT_EQ(tv.ItemAncestors.size(), 1u);
  EXPECT_FALSE(tv.ItemTags.empty());
  ASSERT_TRUE(tv.Lock && tv.Lock->Holding());
  EXPECT_EQ(tv.Lock->Key(), TvLockKey("lib", testing::kShow));

  // Called while the show lock is still held, which follows the order show first, then season. The
  // show is not stored yet, so the season takes its parent guid from the row passed in.
  SeasonScrapResult season = ScrapTVSeason(testing::kShow, "zelk_id", *tv.Item, 1, testing::kLan, "lib");
  ASSERT_TRUE(season.Item);
  EXPECT_EQ(season.Item->ParentGuid, tv.Item->Guid);
  EXPECT_EQ(season.Items.size(), 1u);
  EXPECT_EQ(season.itemPersons.size(), 1u);
  ASSERT_TRUE(season.Lock && season.Lock->Holding());
  // Nothing but the season's person is stored until the caller commits.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor"), 0);

  // A stored show comes back as it is, with nothing to insert.
  tv.Lock.reset();
  // Plays the caller's part by committing the rows that ScrapTV handed back.
  ASSERT_TRUE(storage::CommitItem(tv.Items, {}, {}, tv.ItemAncestors, {}));
  // Needs the first show lock dropped above, because this call takes the same key. It also asks by
  // zelk id instead of tmdb id and must reach the same row.
  TVScrapResult stored = ScrapTV(testing::kShow, "zelk_id", testing::kLan, "lib");
  ASSERT_TRUE(stored.Item);
  EXPECT_EQ(stored.Item->Guid, tv.Item->Guid);
  EXPECT_EQ(stored.Item->Title, "Harbour Lights");
  EXPECT_TRUE(stored.Items.empty());
  EXPECT_TRUE(stored.ItemAncestors.empty());
}

TEST_F(TvTest, ParentAndGrandTitles) {
  // The stored number of seasons is 3 although two seasons are added below, so the test can tell
  // the stored figure from the counted one.
  AddItem(storage::Item{.Guid = "tv", .Type = itemtype::TV, .Title = "Show", .NumberOfSeasons = 3}, "lib");
  AddItem(storage::Item{.Guid = "s1", .Type = itemtype::Season, .Title = "One", .ParentGuid = "tv"}, "lib");
  AddItem(storage::Item{.Guid = "s2", .Type = itemtype::Season, .Title = "Two", .ParentGuid = "tv"}, "lib");
  // The parent "gone" does not exist, which covers the case where the second read finds nothing.
  AddItem(storage::Item{.Guid = "lost", .Type = itemtype::Season, .Title = "Lost", .ParentGuid = "gone"}, "lib");
  struct Case {
    std::string guid;
    ParentAndGrandTitle want;
  };
  const Case cases[] = {
      {"", {}},
      {"missing", {}},
      {"tv", {.Title = "Show"}},
      {"lost", {.Title = "Lost"}},
      {"s1", {.Title = "One", .ParentTitle = "Show", .ParentNumberOfSeasons = 3, .ParentSeasonCount = 2}},
  };
  // The guid is printed with each check, so a failure names its case.
  for (const auto& c : cases) {
    auto got = GetParentAndGrandTitle(c.guid);
    EXPECT_EQ(got.Title, c.want.Title) << c.guid;
    EXPECT_EQ(got.ParentTitle, c.want.ParentTitle) << c.guid;
    EXPECT_EQ(got.ParentNumberOfSeasons, c.want.ParentNumberOfSeasons) << c.guid;
    EXPECT_EQ(got.ParentSeasonCount, c.want.ParentSeasonCount) << c.guid;
  }
}

// The show's own images win; without them the pick by language; ratings of
// the first US entry; ids fall back to the identification.
TEST(ShowMapping, ImagesRatingsAndIdFallbacks) {
  // Builds an image entry from a path and a language code, the two fields the pick by language
  // needs.
  auto image = [](const char* path, const char* lan) {
    clouditem::AppendImagesInfo info;
    info.file_path = path;
    info.iso_639_1 = lan;
    return info;
  };
  auto rating = [](const char* country, const char* value) {
    clouditem::ContentRating r;
    r.iso_3166_1 = country;
    r.rating = value;
    return r;
  };
  clouditem::Tv tv;
  tv.name = "N";
  tv.origin_country = {"US", "GB"};
  // The German entry comes first to show that list order alone does not decide, and the two US
  // entries show that the first of them wins: "TV-14".
  tv.content_ratings.emplace().results = {rating("DE", "16"), rating("US", "TV-14"), rating("US", "TV-MA")};
  // English is listed first, so taking "/zh.jpg" for "zh-CN" proves a match by language and not by
  // position.
  tv.images.emplace().posters = {image("/en.jpg", "en"), image("/zh.jpg", "zh")};
  clouditem::CleanData id;
  id.zelkId = "z";
  id.tmdbId = 7;
  id.imdbId = "tt7";

  storage::Item picked = ShowItem(tv, id, "z", "zh-CN");
  EXPECT_EQ(picked.Posters, util::GetHashFilePathTheSame("/zh.jpg"));
  EXPECT_EQ(picked.ContentRatings, "TV-14");
  EXPECT_EQ(picked.OriginCountry, "US,GB");
  // The show record has no id yet, so 7 comes from the identification.
  EXPECT_EQ(picked.TmdbId, 7);
  EXPECT_EQ(picked.ImdbId, "tt7");
  EXPECT_EQ(picked.Backdrops, "");

  // The image list is still set, so this checks that the show's own path beats it.
  tv.poster_path = "/own.jpg";
  tv.id = 9;
  tv.imdb_id = "tt9";
  tv.content_ratings.reset();
  // Same identification as before: the record's own 9 and "tt9" must now win over 7 and "tt7".
  storage::Item own = ShowItem(tv, id, "z", "zh-CN");
  EXPECT_EQ(own.Posters, util::GetHashFilePathTheSame("/own.jpg"));
  EXPECT_EQ(own.TmdbId, 9);
  EXPECT_EQ(own.ImdbId, "tt9");
  EXPECT_EQ(own.ContentRatings, "");

  // A season without posters of its own shows its show's.
  clouditem::TvSeason season;
  season.name = "S";
  season.season_number = 2;
  // The poster is taken from the show passed in; with a null show, as in the next line, it stays
  // empty.
  EXPECT_EQ(SeasonItem(season, id, "zh-CN", &own).Posters, own.Posters);
  EXPECT_EQ(SeasonItem(season, id, "zh-CN", nullptr).Posters, "");
}

}  // namespace
}  // namespace zelk::episode
