#include "internal/service/cloud/cloud.h"

#include <gtest/gtest.h>

#include "internal/pkg/clouditem/standin_fixture.h"

namespace zelk::cloud {
namespace {

using clouditem::CloudScrapData;

// A movie counts once its zelk id is set, and then wins over an episode; an episode counts from
// season 0 up. With movie m-1 (not adult) and an adult episode of season 1 the flag must come out
// false, which shows it is taken from the chosen record.
TEST(IdentifyTest, Decisions) {
  auto movie = [](std::string id, bool adult) {
    clouditem::Movie m;
    m.zelk_id = std::move(id);
    m.adult = adult;
    return m;
  };
  auto episode = [](std::int64_t season, bool adult) {
    clouditem::TvEpisode e;
    e.season_number = season;
    e.adult = adult;
    return e;
  };
  struct Case {
    const char* name;
    CloudScrapData data;
    const char* type;  // nullptr: not identified
    bool adult;
  } cases[] = {
      {"movie", {.movie = movie("m-1", false)}, "Movie", false},
      {"adult movie", {.movie = movie("m-1", true)}, "Movie", true},
      {"movie beats episode", {.movie = movie("m-1", false), .episode = episode(1, true)}, "Movie", false},
      {"empty zelk id, episode in season 0", {.movie = movie("", true), .episode = episode(0, true)}, "Episode", true},
      {"episode season -1", {.episode = episode(-1, false)}, nullptr, false},
      {"empty zelk id alone", {.movie = movie("", false)}, nullptr, false},
      {"nothing", {}, nullptr, false},
  };
  for (auto& c : cases) {
    auto [result, adult] = Identify(c.data);
    ASSERT_EQ(result.has_value(), c.type != nullptr) << c.name;
    // Checked for unidentified answers too: they must come with false.
    EXPECT_EQ(adult, c.adult) << c.name;
    if (result) {
      EXPECT_EQ(result->ItemType, c.type) << c.name;
      EXPECT_EQ(result->ItemGuid, "") << c.name;
      EXPECT_FALSE(result->CleanData.has_value()) << c.name;  // null cleanData stays absent
    }
  }
}

using CloudServiceTest = clouditem::testing::MetadataServiceTest;

TEST_F(CloudServiceTest, EntryPointsAgainstTheService) {
  auto [movie, adult] = ScrapByFileHashAndPathV2({.FileName = "/lib/The.Lattice.1999.1080p.mkv", .Language = "en"});
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->ItemType, "Movie");
  EXPECT_EQ(movie->Movie->zelk_id, "m-603");
  EXPECT_EQ(movie->CleanData->zelkId, "m-603");
  EXPECT_FALSE(adult);

  auto [ep, epAdult] = ScrapByFileHashAndPathV2({.FileName = "/tv/Harbour.Lights.S01E01.mkv", .Language = "en"});
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ItemType, "Episode");
  // The episode has an id of its own, while CleanData holds that of the show, t-100.
  EXPECT_EQ(ep->Episode->zelk_id, "e-1");
  EXPECT_EQ(ep->CleanData->zelkId, "t-100");

  auto [night, nightAdult] = ScrapByFileHashAndPathV2({.FileName = "/x/Night.Orchard.2001.mkv", .Language = "en"});
  ASSERT_TRUE(night);
  EXPECT_TRUE(nightAdult);

  EXPECT_FALSE(ScrapByFileHashAndPathV2({.FileName = "/x/clip1.mkv", .Language = "en"}).first);
  auto [third, thirdAdult] = ScrapByThirdHash({.Language = "en", .ThirdPartyHash = "cloudhash-lattice"});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Movie->title, "The Lattice");

  // The connection is dropped for one request, so the hash that found a title above now has to
  // give none.
  standin_->SetFaults({{"metadata:/search/byThirdPartyHash", {{"drop", true}, {"times", 1}}}});
  EXPECT_FALSE(ScrapByThirdHash({.ThirdPartyHash = "cloudhash-lattice"}).first);
}

}  // namespace
}  // namespace zelk::cloud
