#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/service/episode/episode.h"
#include "internal/service/episode/episode_fixture_test.h"

namespace zelk::episode {
namespace {

class BuildConcurrency : public testing::EpisodeTest {};

// Forty files of one new show, scraped at once: twenty episodes in two
// versions each. The show, its season and each episode exist once.
TEST_F(BuildConcurrency, FortyFilesOfOneShowMakeOneShowAndOneSeason) {
  constexpr int kFiles = 40;
  std::vector<std::optional<storage::ItemMedia>> built(kFiles);
  {
    std::vector<std::jthread> scrapes;
    for (int i = 0; i < kFiles; ++i) {
      scrapes.emplace_back([&, i] {
        const auto e = Episode(i / 2 + 1);
        const auto id = Id();
        const auto msg = Msg("/tv/Harbour Lights/E" + std::to_string(i / 2 + 1) + (i % 2 ? ".1080p" : "") + ".mkv");
        built[i] = Build(mlog::Context(), &e, &id, &msg, tagtype::RecognitionService);
      });
    }
  }
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(built[i]) << i;

  EXPECT_EQ(CountType("TV"), 1);
  EXPECT_EQ(CountType("Season"), 1);
  EXPECT_EQ(CountType("Episode"), kFiles / 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media"), kFiles);
  EXPECT_EQ(Scalar("SELECT count(DISTINCT item_guid) FROM item_media"), kFiles / 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor"), 2 + kFiles / 2);
  // One "MatchType" tag each for the show and the season.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag t JOIN item i ON i.guid = t.item_guid "
                   "WHERE t.type = 'MatchType' AND i.type IN ('TV', 'Season')"),
            2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE type = 'Episode' AND parent_guid NOT IN "
                   "(SELECT guid FROM item WHERE type = 'Season')"),
            0);
  // One request each for the show and the season.
  int tv = 0;
  int season = 0;
  for (const auto& r : NewRequests()) {
    tv += r.value("route", "") == "/detail/tv";
    season += r.value("route", "") == "/detail/tv/season";
  }
  EXPECT_EQ(tv, 1);
  EXPECT_EQ(season, 1);
}

}  // namespace
}  // namespace zelk::episode
