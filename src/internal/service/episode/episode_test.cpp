#include "internal/service/episode/episode.h"

#include <gtest/gtest.h>

#include "internal/service/episode/episode_fixture_test.h"
#include "internal/service/episode/tv.h"
#include "internal/util/storepath.h"

namespace zelk::episode {
namespace {

class BuildTest : public testing::EpisodeTest {
 protected:
  // Build takes pointers and returns none when one is null; id and msg are locals that live until
  // it returns. The id is the fixture's show, so only episode, path, library and status vary.
  std::optional<storage::ItemMedia> BuildFile(const clouditem::TvEpisode& e, const std::string& path,
                                              const std::string& library = "lib",
                                              tagtype::RecognitionStatus status = tagtype::RecognitionService) {
    const auto id = Id();
    const auto msg = Msg(path, library);
    return Build(mlog::Context(), &e, &id, &msg, status);
  }
};

TEST_F(BuildTest, AnEpisodeHangsUnderItsSeasonWithItsMediaStreamLinkAndMatchType) {
  auto media = BuildFile(Episode(1), "/tv/Harbour Lights/S01E01.mkv");
  ASSERT_TRUE(media);
  auto ep = storage::GetItem(media->ItemGuid);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->Type, itemtype::Episode);
  EXPECT_EQ(ep->Title, "Episode 1");
  EXPECT_EQ(ep->ZelkId, testing::kShow);
  EXPECT_EQ(ep->TmdbId, 1399);
  EXPECT_EQ(ep->EpisodeImdbId, "tt-e1");
  EXPECT_EQ(ep->Filename, "S01E01.mkv");
  EXPECT_EQ(ep->FetchStatus, 1);
  EXPECT_EQ(ep->Posters, util::GetHashFilePathTheSame("/s1e1.jpg"));
  EXPECT_EQ(ep->StillPath, ep->Posters);
  auto season = storage::GetItem(ep->ParentGuid);
  ASSERT_TRUE(season);
  EXPECT_EQ(season->Type, itemtype::Season);
  // 2 is the RecognitionService status passed by default; the tag checked below holds the same
  // number as text.
  EXPECT_EQ(Count("SELECT recognition_status FROM item_media WHERE item_guid = ?", ep->Guid), 2);
  EXPECT_EQ(Count("SELECT ext1 FROM media_stream WHERE media_guid = ?", media->Guid), -1);
  // The library link alone: the season hangs on ParentGuid, not on an ancestor row.
  EXPECT_EQ(Count("SELECT count(*) FROM item_ancestor WHERE item_guid = ?", ep->Guid), 1);
  EXPECT_EQ(Column("SELECT tag FROM item_tag WHERE item_guid = ?", db::Args{db::Value(ep->Guid)}),
            std::vector<std::string>{"2"});
  // The episode itself is not indexed; its show is.
  EXPECT_EQ(Search("Harbour Lights"), std::vector<std::string>{season->ParentGuid});
}

// Both files carry the same show, season 1 and episode 2, so the second call takes the merge road
// in Build: a new media record and stream, but the item of the first.
TEST_F(BuildTest, ASecondFileOfAnEpisodeIsAnotherVersionOfIt) {
  auto first = BuildFile(Episode(2), "/tv/Harbour Lights/S01E02.mkv");
  auto second = BuildFile(Episode(2), "/tv/Harbour Lights/S01E02.1080p.mkv", "lib", tagtype::RecognitionNfo);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->Guid, second->Guid);
  EXPECT_EQ(first->ItemGuid, second->ItemGuid);
  EXPECT_EQ(second->Path, "/tv/Harbour Lights/S01E02.1080p.mkv");
  EXPECT_EQ(CountType("Episode"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM item_media WHERE item_guid = ?", first->ItemGuid), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM media_stream WHERE media_guid = ?", second->Guid), 1);
}

TEST_F(BuildTest, EpisodesNumberedZeroAreNeverMergedAndLibrariesKeepApart) {
  auto a = BuildFile(Episode(0), "/tv/Harbour Lights/extra-a.mkv");
  auto b = BuildFile(Episode(0), "/tv/Harbour Lights/extra-b.mkv");
  auto other = BuildFile(Episode(1), "/tv2/Harbour Lights/S01E01.mkv", "lib2");
  auto same = BuildFile(Episode(1), "/tv/Harbour Lights/S01E01.mkv");
  ASSERT_TRUE(a && b && other && same);
  EXPECT_NE(a->ItemGuid, b->ItemGuid);
  EXPECT_NE(other->ItemGuid, same->ItemGuid);
  // Two episodes numbered 0 and one numbered 1.
  EXPECT_EQ(CountType("Episode", "lib"), 3);
  EXPECT_EQ(CountType("Episode", "lib2"), 1);
  EXPECT_EQ(CountType("TV", "lib"), 1);
  EXPECT_EQ(CountType("TV", "lib2"), 1);
  EXPECT_NE(storage::GetItem(other->ItemGuid)->ParentGuid, storage::GetItem(same->ItemGuid)->ParentGuid);
}

TEST_F(BuildTest, WithoutAStillNoImageAndWithoutAShowNothingIsStored) {
  auto bare = Episode(3);
  bare.still_path = "";
  auto media = BuildFile(bare, "/tv/Harbour Lights/S01E03.mkv");
  ASSERT_TRUE(media);
  EXPECT_EQ(storage::GetItem(media->ItemGuid)->Posters, "");

  // Counted after the first build, so that the show and season it made are included; neither of
  // the failed calls may add an item.
  const auto before = Scalar("SELECT count(*) FROM item");
  auto unknown = Id();
  unknown.zelkId = "t-404";
  const auto msg = Msg("/tv/Other/S01E01.mkv");
  const auto e = Episode(1);
  EXPECT_FALSE(Build(mlog::Context(), &e, &unknown, &msg, tagtype::RecognitionService));
  EXPECT_FALSE(Build(mlog::Context(), nullptr, &unknown, &msg, tagtype::RecognitionService));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item"), before);
  EXPECT_EQ(Count("SELECT count(*) FROM item_media WHERE path = ?", msg.Path), 0);
}

TEST_F(BuildTest, AFailedCommitLeavesNoEpisodeMediaOrTag) {
  // Show and season are built before the trigger exists, since they get MatchType tags of their
  // own and would be refused. That way the failure hits the commit of the episode itself, whose
  // item, media and stream must vanish together with the refused tag.
  ASSERT_FALSE(GetOrBuildTvSeason("lib", testing::kLan, testing::kShow, 1, tagtype::RecognitionService).first.empty());
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON item_tag BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(BuildFile(Episode(1), "/tv/Harbour Lights/S01E01.mkv"));
  EXPECT_EQ(CountType("Episode"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM media_stream"), 0);
}

struct SourceCase {
  const char* name;
  nlohmann::json faults;
  std::string source, sourceId;
  std::string wantType;  // empty: none
  bool wantAdult = false;
};

class SourceIdTest : public testing::EpisodeTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourceIdTest, AnswersTheRecordTheServiceNames) {
  const auto& c = GetParam();
  standin_->SetFaults(c.faults);
  auto [result, adult] = ScrapEpisodeBySourceId(c.sourceId, testing::kLan, c.source, 1, 2, "lib");
  if (c.wantType.empty()) {
    EXPECT_FALSE(result);
  } else {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ItemType, c.wantType);
    EXPECT_TRUE(result->CleanData);
    // Exactly the record named by the type is set; the other stays absent.
    EXPECT_EQ(result->Episode.has_value(), c.wantType == "Episode");
    EXPECT_EQ(result->Movie.has_value(), c.wantType == "Movie");
  }
  EXPECT_EQ(adult, c.wantAdult);
}

// Makes the episode route answer with a movie: it has a zelk id, so it must come back as a Movie,
// with its adult flag true.
const auto kMovieAnswer = nlohmann::json{
    {"metadata:/detail/tv/season/episode",
     {{"answer",
       {{"code", 0},
        {"data", {{"cleanData", {{"zelkId", "m-603"}}}, {"movie", {{"zelk_id", "m-603"}, {"adult", true}}}}}}}}}};

// t-100 and the tmdb id 1399 name the same show in the fixture, t-404 none. A status of 500 makes
// the request fail, which gives none just as an unknown id does. Case names become part of the
// test names, where gtest allows only letters, digits and underscores, hence by_tmdb.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceIdTest,
    ::testing::Values(
        SourceCase{"episode", nlohmann::json::object(), "zelk_id", testing::kShow, "Episode"},
        SourceCase{"by_tmdb", nlohmann::json::object(), "tmdb_id", "1399", "Episode"},
        SourceCase{"unknown", nlohmann::json::object(), "zelk_id", "t-404", ""},
        SourceCase{"movie", kMovieAnswer, "imdb_id", "tt0133093", "Movie", true},
        SourceCase{
            "failure", {{"metadata:/detail/tv/season/episode", {{"status", 500}}}}, "zelk_id", testing::kShow, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::episode
