/*
 * Tests how an item already in the library is turned into an episode, through SaveItemToEpisode
 * and SaveItemToUnknownEpisode. Each test starts from the same item and parameters, runs one or
 * two saves, then reads the database, the search results or the recorded jobs. They cover folding
 * into an equal episode, building a show and season along with the episode, and falling back to a
 * bare episode. Two tests add a trigger that refuses tag inserts, to check that a failed commit
 * leaves the earlier rows as they were.
 */
#include <gtest/gtest.h>

#include "internal/service/episode/episode.h"
#include "internal/service/episode/episode_fixture_test.h"
#include "internal/storage/play_record.h"
#include "internal/storage/stream.h"

namespace zelk::episode {
namespace {

// An item "x" being re-identified: a bare row (as the rescrape leaves it)
// linked to the library, with one media file and two users' progress.
class ReidentifyTest : public testing::EpisodeTest {
 protected:
  void SetUp() override {
    EpisodeTest::SetUp();
    // Creation time 5 lies far before any time of now, so a fold can be seen not to push it onto
    // the show. The library "lib" matches AncestorGuid below, which scopes the lookups.
    AddItem(storage::Item{.Guid = "x", .Type = itemtype::Video, .FetchStatus = 3, .CreateTime = 5}, "lib");
    AddMedia("mx", "x", "/tv/Harbour Lights/e01.mkv");
    // The two users differ on purpose: in the fold test u1 also has progress on the target episode
    // and u2 has none, so one row must be settled and the other moved.
    Exec(
        "INSERT INTO item_user_play (item_guid, user_guid, ts, watched, update_time) VALUES "
        "('x','u1',120,0,50), ('x','u2',600,1,50)");
    params_ = model::ItemScrapParams{
        .AncestorGuid = "lib",
        .ItemGuid = "x",
        .MediaGuid = "mx",
        .Path = "/tv/Harbour Lights/e01.mkv",
        .Dir = "/tv/Harbour Lights",
        .Filename = "e01.mkv",
        .Lan = testing::kLan,
        .StreamList = &streams_,
        .StreamTagList = &streamTags_,
        .MediaDB = {.Guid = "lib", .Lan = testing::kLan, .AutoScrapSubtitle = 1, .SubtitleLan = "eng"}};
  }

  // Both CleanData and Episode are filled, since SaveItemToEpisode returns at once when either is
  // absent.
  static cloud::ScrapResult Result(std::int64_t episode) {
    return cloud::ScrapResult{.ItemType = "Episode", .CleanData = Id(), .Episode = Episode(episode)};
  }
  // The library's episode 1, built from another file.
  storage::ItemMedia Existing() {
    const auto e = Episode(1);
    const auto id = Id();
    const auto msg = Msg("/tv/Harbour Lights/S01E01.mkv");
    // EXPECT is used because ASSERT cannot return from a function that has a value to give;
    // value_or then avoids reading an empty result.
    auto media = Build(mlog::Context(), &e, &id, &msg, tagtype::RecognitionService);
    EXPECT_TRUE(media);
    return media.value_or(storage::ItemMedia{});
  }
  // A count rather than a yes or no, so a tag written twice shows up as 2.
  std::int64_t Tagged(const std::string& guid, const char* tag) {
    return Scalar("SELECT count(*) FROM item_tag WHERE item_guid = ? AND tag = ?", {db::Value(guid), db::Value(tag)});
  }

  // params_ keeps pointers to these two lists, so they are fixture members and last as long as the
  // test does.
  std::vector<storage::MediaStream> streams_{storage::MediaStream{.CodecType = "video"}};
  std::vector<storage::ItemTag> streamTags_{
      {.ItemGuid = "x", .Tag = "2160p", .Type = tagtype::Resolution},
      {.ItemGuid = "x", .Tag = "Others", .Type = tagtype::AudioType},
  };
  model::ItemScrapParams params_;
};

TEST_F(ReidentifyTest, IntoAnExistingEpisodeTheItemFoldsWithItsMediaAndEveryUsersProgress) {
  const storage::ItemMedia existing = Existing();
  const std::string ep = existing.ItemGuid;
  const std::string season = storage::GetItem(ep)->ParentGuid;
  const std::string show = storage::GetItem(season)->ParentGuid;
  // u1 played the existing episode more recently than the item; u2 did not.
  Exec("INSERT INTO item_user_play (item_guid, user_guid, ts, update_time) VALUES (?, 'u1', 30, 90)",
       db::Args{db::Value(ep)});

  // Episode 1 is already in the library, so the save ends in MergeEpisode and the rebuilding of
  // "x" as an episode is never reached.
  SaveItemToEpisode(Result(1), params_, true);

  // The caller's parameters now name the surviving episode, because "x" is gone.
  EXPECT_EQ(params_.ItemGuid, ep);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'x'"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = 'x'"), 0);
  EXPECT_EQ(Text("SELECT item_guid FROM item_media WHERE guid = 'mx'"), ep);
  EXPECT_EQ(CountType("Episode"), 1);
  // The later update time wins, not the greater position: u1 has 30 at time 90 on the episode
  // against 120 at time 50 on the item, so 30 stays. u2 has only the item's row, so 600 and its
  // watched mark move over.
  EXPECT_EQ(storage::GetStoredUserPlay("u1", ep)->Ts, 30);
  EXPECT_EQ(storage::GetStoredUserPlay("u2", ep)->Ts, 600);
  EXPECT_EQ(storage::GetStoredUserPlay("u2", ep)->Watched, 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'x'"), 0);
  for (const auto& guid : {ep, season, show}) {
    EXPECT_EQ(Tagged(guid, "2160p"), 1) << guid;
    EXPECT_EQ(Tagged(guid, "Others"), 1) << guid;
  }
  // The show keeps its own creation time: the removed item's is older.
  EXPECT_GT(Count("SELECT create_time FROM item WHERE guid = ?", show), 5);
}

TEST_F(ReidentifyTest, AFailedFoldChangesNothing) {
  const std::string ep = Existing().ItemGuid;
  // The trigger comes after Existing(), whose own build must be able to write its tags. From here
  // on, the fold fails at its tag inserts.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON item_tag BEGIN SELECT RAISE(ABORT, 'refused'); END");

  SaveItemToEpisode(Result(1), params_, true);

  // MergeEpisode changes the guid only after its commit. It returns true on failure as well, so
  // the save stops there instead of building "x" as a second copy of episode 1; the type below is
  // still Video for that reason.
  EXPECT_EQ(params_.ItemGuid, "x");
  EXPECT_EQ(Text("SELECT item_guid FROM item_media WHERE guid = 'mx'"), "x");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'x'"), 2);
  EXPECT_EQ(Text("SELECT type FROM item WHERE guid = 'x'"), "Video");
  EXPECT_EQ(Count("SELECT count(*) FROM item_media WHERE item_guid = ?", ep), 1);
}

TEST_F(ReidentifyTest, ANewEpisodeGetsItsShowAndSeasonInTheSameCommit) {
  // The library holds no episode 2 and no show yet, so nothing is folded and both parents are
  // built by this call.
  SaveItemToEpisode(Result(2), params_, false);

  auto x = storage::GetItem("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Type, itemtype::Episode);
  EXPECT_EQ(x->Title, "Episode 2");
  EXPECT_EQ(x->FetchStatus, 1);
  EXPECT_EQ(x->Filename, "e01.mkv");
  auto season = storage::GetItem(x->ParentGuid);
  ASSERT_TRUE(season);
  EXPECT_EQ(season->SeasonNumber, 1);
  const std::string show = season->ParentGuid;
  EXPECT_EQ(CountType("TV"), 1);
  EXPECT_EQ(CountType("Season"), 1);
  // The season's people arrive with its scrape result and are stored by the same commit as the
  // rows.
  EXPECT_EQ(Count("SELECT count(*) FROM item_person WHERE item_guid = ?", season->Guid), 1);
  // Without the rescrape flag the item gets a (second) library link.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = 'x'"), 2);
  for (const auto& guid : {std::string("x"), season->Guid, show}) EXPECT_EQ(Tagged(guid, "2160p"), 1) << guid;
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag WHERE item_guid = 'x' AND type = 'Decade'"), 1);
  // Only the show is found: its document is rebuilt after the commit because it was newly scraped.
  EXPECT_EQ(Search("Harbour Lights"), std::vector<std::string>{show});
  // It has a still, so no poster frame; the subtitle check of a new build.
  EXPECT_TRUE(jobs_.ThumbCalls().empty());
  ASSERT_EQ(jobs_.SubtitleCalls().size(), 1u);
  EXPECT_EQ(jobs_.SubtitleCalls()[0].Kind, "check");
}

TEST_F(ReidentifyTest, AFailedCommitLeavesNoShowOrSeasonBehind) {
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON item_tag BEGIN SELECT RAISE(ABORT, 'refused'); END");

  SaveItemToEpisode(Result(2), params_, true);

  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE type IN ('TV', 'Season')"), 0);
  // The one link left is that of "x" from SetUp; the links of the new show and season were undone
  // with their rows.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor"), 1);
  EXPECT_EQ(Text("SELECT type FROM item WHERE guid = 'x'"), "Video");
  // The save returns on a failed commit, before any subtitle job is requested.
  EXPECT_TRUE(jobs_.SubtitleCalls().empty());
  // A later attempt, once writes succeed, builds exactly one show.
  Exec("DROP TRIGGER refuse");
  // No fold took place, so params_ still names "x". The first call's Parents, which held the show
  // and season locks, ended with that call.
  SaveItemToEpisode(Result(2), params_, true);
  EXPECT_EQ(CountType("TV"), 1);
  EXPECT_EQ(Text("SELECT type FROM item WHERE guid = 'x'"), "Episode");
  ASSERT_EQ(jobs_.SubtitleCalls().size(), 1u);
  // The rescrape flag selects this job, and it also needs AutoScrapSubtitle 1 and a subtitle
  // language, both set in SetUp.
  EXPECT_EQ(jobs_.SubtitleCalls()[0].Kind, "rescrap");
}

TEST_F(ReidentifyTest, AnUnknownEpisodeOfAShowGivenByItsIdIsABareEpisodeUnderIt) {
  // "x" is still a Video, so the episode lookup finds nothing to fold into and the show is scraped
  // by its TMDB id.
  SaveItemToUnknownEpisode("1399", "tmdb_id", 1, 7, params_);

  auto x = storage::GetItem("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Type, itemtype::Episode);
  // The service gave no episode record, so the title stays empty; the ids checked below are copied
  // from the show.
  EXPECT_EQ(x->Title, "");
  EXPECT_EQ(x->EpisodeNumber, 7);
  EXPECT_EQ(x->ZelkId, testing::kShow);
  EXPECT_EQ(x->TmdbId, 1399);
  EXPECT_EQ(x->Path, "/tv/Harbour Lights/e01.mkv");
  auto season = storage::GetItem(x->ParentGuid);
  ASSERT_TRUE(season);
  EXPECT_EQ(season->SeasonNumber, 1);
  // This path asks for a thumbnail every time it commits, as a bare episode has no still.
  EXPECT_EQ(jobs_.ThumbCalls().size(), 1u);

  // The same show and numbers again, for another item: it folds into "x".
  AddItem(storage::Item{.Guid = "y", .Type = itemtype::Video}, "lib");
  AddMedia("my", "y", "/tv/Harbour Lights/e07-copy.mkv");
  // Only the guid changes. The path and media guid still belong to "x", but the fold uses neither:
  // media rows move by their item's guid.
  params_.ItemGuid = "y";
  SaveItemToUnknownEpisode("1399", "tmdb_id", 1, 7, params_);
  EXPECT_EQ(params_.ItemGuid, "x");
  EXPECT_EQ(Text("SELECT item_guid FROM item_media WHERE guid = 'my'"), "x");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'y'"), 0);
}

TEST_F(ReidentifyTest, AnUnknownSourceFindsNoShowAndLeavesABareEpisode) {
  // The source name is not one of the three the episode lookup handles, so there is no fold; no
  // show comes from it either, and the row is still stored with the numbers passed in.
  SaveItemToUnknownEpisode("1399", "other_id", 1, 7, params_);
  auto x = storage::GetItem("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Type, itemtype::Episode);
  EXPECT_EQ(x->ParentGuid, "");
  EXPECT_EQ(x->EpisodeNumber, 7);
  EXPECT_EQ(CountType("TV"), 0);
  EXPECT_EQ(jobs_.ThumbCalls().size(), 1u);
  // Without a show the save returns after the thumbnail request and before the subtitle one.
  EXPECT_TRUE(jobs_.SubtitleCalls().empty());
}

}  // namespace
}  // namespace zelk::episode
