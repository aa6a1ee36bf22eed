// The play decision on tiny catalogues: the wrong episode, file, track or
// position is what these tests guard against.
#include <gtest/gtest.h>

#include "internal/handler/play.h"
#include "internal/handler/play_test_fixture.h"

namespace zelk::handler {
namespace {

using testing::kAdmin;
using testing::kOutsider;

// Builds the small catalogues the play decision runs on. Guids carry meaning here: the tests
// expect an item added with AddPlayable as "s2e2" to answer with media "m-s2e2" and video
// "v-s2e2", so records must use the same prefixes.
class PlayInfoTest : public testing::PlayCatalogueTest {
 protected:
  // A show with seasons 1 and 2; season 1 has episodes 1-2, season 2 episodes 1-3.
  void AddShow() {
    AddPlayItem("tv", "TV");
    AddPlayItem("s1", "Season", "tv", 1);
    AddPlayItem("s2", "Season", "tv", 2);
    // The guid "s1e2" is episode 2 of season "s1". The show test reads the parent from the first
    // two characters, so season guids must stay two characters long.
    for (int e = 1; e <= 2; ++e) AddPlayable("s1e" + std::to_string(e), "Episode", "s1", 1, e);
    for (int e = 1; e <= 3; ++e) AddPlayable("s2e" + std::to_string(e), "Episode", "s2", 2, e);
  }

  // Returns the whole answer, code and data together, so a test can check refusals as well as
  // choices.
  nlohmann::ordered_json Decide(const model::ItemPlayReq& req) { return GetPlayInfo(req).ToJson(); }
};

TEST_F(PlayInfoTest, ShowPlaysTheEpisodeToContinueOrTheNextUnwatched) {
  // One set of play records and the episode it must lead to. The expected media, video and parent
  // guids are derived from wantGuid, so a case states only the guid and the position.
  struct Case {
    const char* name;
    std::vector<RecordRow> records;
    const char* wantGuid;
    std::int64_t wantTs;
  };
  // Between seasons with a position the latest updateTime decides, not the season number: 20 beats
  // 10 and gives s2e2, 30 beats 20 and gives s1e2. The tie at 10 goes to season 2. Cases with only
  // watched marks expect position 0.
  const Case cases[] = {
      {"season 2 played after season 1",
       {{.user = kAdmin, .item = "s1e1", .ts = 100, .updateTime = 10, .media = "m-s1e1", .video = "v-s1e1"},
        {.user = kAdmin, .item = "s2e2", .ts = 200, .updateTime = 20, .media = "m-s2e2", .video = "v-s2e2"}},
       "s2e2",
       200},
      {"season 1 played after season 2",
       {{.user = kAdmin, .item = "s1e2", .ts = 100, .updateTime = 30, .media = "m-s1e2", .video = "v-s1e2"},
        {.user = kAdmin, .item = "s2e2", .ts = 200, .updateTime = 20, .media = "m-s2e2", .video = "v-s2e2"}},
       "s1e2",
       100},
      {"equal times: the season earlier in season order (the higher number)",
       {{.user = kAdmin, .item = "s1e1", .ts = 100, .updateTime = 10, .media = "m-s1e1", .video = "v-s1e1"},
        {.user = kAdmin, .item = "s2e3", .ts = 300, .updateTime = 10, .media = "m-s2e3", .video = "v-s2e3"}},
       "s2e3",
       300},
      {"season 1 watched, season 2 partly: its lowest unwatched episode",
       {{.user = kAdmin, .item = "s1e1", .watched = 1},
        {.user = kAdmin, .item = "s1e2", .watched = 1},
        {.user = kAdmin, .item = "s2e1", .watched = 1}},
       "s2e2",
       0},
      {"nothing played: the first episode of the first season", {}, "s1e1", 0},
      {"every season watched: starts over at the first episode",
       {{.user = kAdmin, .item = "s1e1", .watched = 1},
        {.user = kAdmin, .item = "s1e2", .watched = 1},
        {.user = kAdmin, .item = "s2e1", .watched = 1},
        {.user = kAdmin, .item = "s2e2", .watched = 1},
        {.user = kAdmin, .item = "s2e3", .watched = 1}},
       "s1e1",
       0},
      {"another user's progress is not mine",
       {{.user = kOutsider, .item = "s2e3", .ts = 50, .updateTime = 10, .media = "m-s2e3", .video = "v-s2e3"}},
       "s1e1",
       0},
  };
  // The catalogue is added once and shared by the whole loop; only the play records change between
  // cases.
  AddShow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, records of earlier cases would take part: the s1e2 row at time 30 from the
    // second case would outrank both rows at time 10 in the third.
    Exec("DELETE FROM item_user_play");
    for (const auto& r : c.records) AddRecord(r);
    auto got = Decide(Req(kAdmin, "tv"));
    // A failed assertion leaves the whole test, not just this case, because the lines below read
    // fields out of data and the string conversion throws on a null guid.
    ASSERT_EQ(got["code"], 0) << got.dump();
    EXPECT_EQ(got["data"]["guid"], c.wantGuid);
    EXPECT_EQ(got["data"]["ts"], c.wantTs);
    EXPECT_EQ(got["data"]["type"], "Episode");
    // Checked also for cases without any record, such as "nothing played", where the media and
    // video can come only from the catalogue.
    EXPECT_EQ(got["data"]["media_guid"], std::string("m-") + c.wantGuid);
    EXPECT_EQ(got["data"]["video_guid"], std::string("v-") + c.wantGuid);
    // "s2e3" is cut to "s2", which ties the answered parent to the answered episode rather than to
    // the requested show.
    EXPECT_EQ(got["data"]["parent_guid"], got["data"]["guid"].get<std::string>().substr(0, 2));
  }
}

TEST_F(PlayInfoTest, SeasonPicksLowestUnwatchedEpisodeWithUnnumberedLast) {
  AddPlayItem("tv", "TV");
  AddPlayItem("s", "Season", "tv", 1);
  // The episode numbered -1 gets the guid "e-1". Sorted by plain number it would come first, which
  // is the mistake this test catches.
  for (int e : {-1, 1, 2, 3}) AddPlayable("e" + std::to_string(e), "Episode", "s", 1, e);

  Watched(kAdmin, {"e1"});
  // With e1 watched, e-1, e2 and e3 remain; the answer is e2, so -1 counts as later than 3.
  EXPECT_EQ(Decide(Req(kAdmin, "s"))["data"]["guid"], "e2");
  Watched(kAdmin, {"e-1", "e2", "e3"});
  // Starting over follows the same order: it begins at e1, not at the unnumbered episode.
  EXPECT_EQ(Decide(Req(kAdmin, "s"))["data"]["guid"], "e1") << "all watched starts over";
}

TEST_F(PlayInfoTest, EmptyContainersAndBadRequestsAreRefused) {
  AddPlayItem("tv", "TV");
  // Two kinds of empty show are covered: "tv" has a season without episodes, while "tv-bare" has
  // no season at all.
  AddPlayItem("s-empty", "Season", "tv", 1);
  AddPlayItem("tv-bare", "TV");
  AddPlayItem("dir", "Directory");
  AddPlayItem("person", "Person");
  // The movie has a file to play, so its refusals below can come only from the user.
  AddPlayable("movie", "Movie", "");
  struct Case {
    std::string user, item;
    std::int64_t code;
  };
  // An empty container and the guid "nothing", which was not added, share -6. A person, an item of
  // a kind that cannot be played, gives -1. A user without access and an empty user both give -5.
  const Case cases[] = {
      {kAdmin, "tv", -6},      {kAdmin, "tv-bare", -6}, {kAdmin, "s-empty", -6},  {kAdmin, "dir", -6},
      {kAdmin, "nothing", -6}, {kAdmin, "person", -1},  {kOutsider, "movie", -5}, {"", "movie", -5},
  };
  for (const auto& c : cases) {
    auto got = Decide(Req(c.user, c.item));
    EXPECT_EQ(got["code"], c.code) << c.user << " " << c.item << " " << got.dump();
    // This also holds when the key is absent, since reading a missing key of a non-const JSON
    // object inserts null.
    EXPECT_TRUE(got["data"].is_null());
  }
}

TEST_F(PlayInfoTest, MovieResumesFromItsRecordOrStartsWithDefaultTracks) {
  AddPlayItem("movie", "Movie");
  // The last argument orders the two files: m-new with 2 counts as newer than m-old with 1, and
  // the fresh start below picks it.
  AddMediaFile("m-old", "movie", "/lib/old.mkv", 1);
  AddMediaFile("m-new", "movie", "/lib/new.mkv", 2);
  // In both files the default audio track comes second, so taking the first track by index would
  // give English and fail the test.
  AddStreams({{"v-old", "m-old", "video", 0, "", 1, 0, "h264", 100},
              {"a-old-eng", "m-old", "audio", 1, "eng", 0},
              {"a-old-fre", "m-old", "audio", 2, "fre", 1},
              {"v-new", "m-new", "video", 0, "", 1, 0, "h264", 100},
              {"a-new-eng", "m-new", "audio", 1, "eng", 0},
              {"a-new-jpn", "m-new", "audio", 2, "jpn", 1}});

  // Decide returns a temporary, so data is copied out with auto; a reference to it would dangle
  // after this statement.
  auto fresh = Decide(Req(kAdmin, "movie"))["data"];
  EXPECT_EQ(fresh["ts"], 0);
  EXPECT_EQ(fresh["direct_link_audio_index"], -1);
  EXPECT_EQ(fresh["audio_guid"], "a-new-jpn") << "the default track";
  EXPECT_EQ(fresh["subtitle_guid"], "");
  EXPECT_EQ(fresh["grand_guid"], "");
  EXPECT_TRUE(fresh["play_config"].is_null()) << "a movie has no parent";

  // The record names the older file and a non-default track, and its audioIndex 3 matches no
  // stream in either file, so that value can be answered only from the record.
  AddRecord({.user = kAdmin,
             .item = "movie",
             .ts = 75,
             .media = "m-old",
             .video = "v-old",
             .audio = "a-old-eng",
             .audioIndex = 3});
  auto resumed = Decide(Req(kAdmin, "movie"))["data"];
  EXPECT_EQ(resumed["ts"], 75);
  EXPECT_EQ(resumed["media_guid"], "m-old");
  EXPECT_EQ(resumed["audio_guid"], "a-old-eng") << "the track the user chose, not the default";
  EXPECT_EQ(resumed["direct_link_audio_index"], 3);
  EXPECT_EQ(resumed["item"]["duration"], 100);

  // A position kept at the end of the file its record names is not offered:
  // the movie starts as if never played.
  ASSERT_TRUE(storage::UpdateUserPlayProps(kAdmin, "movie", {{"ts", db::Value(std::int64_t{100})}}));
  // The position 100 equals the duration 100 of v-old. The record's other choices go with the
  // position: the audio comes from m-new again, not from m-old.
  auto over = Decide(Req(kAdmin, "movie"))["data"];
  EXPECT_EQ(over["ts"], 0);
  EXPECT_EQ(over["audio_guid"], "a-new-jpn");
}

TEST_F(PlayInfoTest, NextEpisodeFollowsTheLastPlayedEpisodesFolderAndAudio) {
  AddPlayItem("tv", "TV");
  AddPlayItem("s", "Season", "tv", 1);
  // Both episodes are added without files, because the test needs its own copies with chosen
  // folders and tracks.
  AddPlayItem("e1", "Episode", "s", 1, 1);
  AddPlayItem("e2", "Episode", "s", 1, 2);
  // Episode 1 was played from the "hd" copy with French audio, then marked watched.
  AddMediaFile("m1-hd", "e1", TouchFile("hd/e1.mkv"));
  // The language "fre" and the codec "aac" of this track are what the choice for episode 2 is
  // compared with.
  AddStreams({{"v1-hd", "m1-hd", "video", 0}, {"a1-fre", "m1-hd", "audio", 2, "fre", 0, 0, "aac"}});
  AddRecord(
      {.user = kAdmin, .item = "e1", .ts = 0, .watched = 1, .media = "m1-hd", .video = "v1-hd", .audio = "a1-fre"});
  // Episode 2 has a newer "sd" copy and an "hd" copy beside episode 1's.
  AddMediaFile("m2-hd", "e2", TouchFile("hd/e2.mkv"), 1);
  // With 2 against 1 this copy would win if the newest file were simply taken, so only the folder
  // can explain the answer m2-hd.
  AddMediaFile("m2-sd", "e2", TouchFile("sd/e2.mkv"), 2);
  // Each wrong rule gives a different track: the default flag gives a2-eng, language alone could
  // stop at a2-fre-ac3, and only language and codec together lead to a2-fre.
  AddStreams({{"v2-hd", "m2-hd", "video", 0},
              {"a2-eng", "m2-hd", "audio", 1, "eng", 1, 0, "aac"},
              {"a2-fre-ac3", "m2-hd", "audio", 2, "fre", 0, 0, "ac3"},
              {"a2-fre", "m2-hd", "audio", 3, "fre", 0, 0, "aac"},
              {"v2-sd", "m2-sd", "video", 0}});

  auto got = Decide(Req(kAdmin, "e2"))["data"];
  EXPECT_EQ(got["guid"], "e2");
  EXPECT_EQ(got["media_guid"], "m2-hd") << "the copy in the folder the previous episode played from";
  EXPECT_EQ(got["video_guid"], "v2-hd");
  EXPECT_EQ(got["audio_guid"], "a2-fre") << "French, same codec";
  // Episode 2 has no record of its own; it takes folder and audio from episode 1 but starts at the
  // beginning.
  EXPECT_EQ(got["ts"], 0);
}

TEST_F(PlayInfoTest, SubtitleChoiceFollowsTheUserLanguageAndSkipsSubtitleFiles) {
  AddUser("reader", 1, "fre");
  AddPlayItem("a", "Movie");
  AddMediaFile("ma", "a", "/lib/a.mkv");
  // The English subtitle carries the default flag and the French one does not, so the reader's
  // language has to outweigh the flag.
  AddStreams({{"va", "ma", "video", 0},
              {"sub-eng", "ma", "subtitle", 2, "eng", 1},
              {"sub-fre", "ma", "subtitle", 3, "fre", 0}});
  AddPlayItem("b", "Movie");
  AddMediaFile("mb", "b", "/lib/b.mkv");
  // The final 1 marks the subtitle as a separate file. It is French and the default, so nothing
  // but that mark can rule it out.
  AddStreams({{"vb", "mb", "video", 0}, {"sub-file", "mb", "subtitle", 2, "fre", 1, 1}});

  EXPECT_EQ(Decide(Req("reader", "a"))["data"]["subtitle_guid"], "sub-fre");
  EXPECT_EQ(Decide(Req(kAdmin, "a"))["data"]["subtitle_guid"], "sub-eng") << "no language: the default";
  EXPECT_EQ(Decide(Req("reader", "b"))["data"]["subtitle_guid"], "") << "only a subtitle file";
}

TEST_F(PlayInfoTest, NextEpisodeAfterOneWithoutSubtitleGetsTheUserLanguage) {
  AddUser("reader", 1, "fre");
  AddPlayItem("s", "Season", "", 1);
  AddPlayable("e1", "Episode", "s", 1, 1);
  AddPlayItem("e2", "Episode", "s", 1, 2);
  AddMediaFile("m2", "e2", "/lib/e2.mkv");
  AddStreams(
      {{"v2", "m2", "video", 0}, {"s2-eng", "m2", "subtitle", 2, "eng", 1}, {"s2-fre", "m2", "subtitle", 3, "fre"}});
  // The record names no subtitle, so there is no earlier choice to carry over to episode 2.
  AddRecord({.user = "reader", .item = "e1", .ts = 0, .watched = 1, .media = "m-e1", .video = "v-e1"});
  // The missing subtitle of e1 is not taken as a wish for none, and French wins although s2-eng is
  // the default.
  EXPECT_EQ(Decide(Req("reader", "e2"))["data"]["subtitle_guid"], "s2-fre");
}

TEST_F(PlayInfoTest, StaleVideoGuidIsRepairedInAnswerAndRecord) {
  AddPlayable("movie", "Movie", "");
  // The media guid is valid and only the video guid matches no stream, so the file stays chosen
  // while its video is looked up again.
  AddRecord({.user = kAdmin, .item = "movie", .ts = 60, .media = "m-movie", .video = "v-gone"});
  auto got = Decide(Req(kAdmin, "movie"))["data"];
  EXPECT_EQ(got["video_guid"], "v-movie");
  // Reads the table itself: asking for play info also writes the corrected guid back, so the call
  // is not read-only.
  EXPECT_EQ(Text("SELECT video_guid FROM item_user_play WHERE item_guid = 'movie'"), "v-movie");
}

TEST_F(PlayInfoTest, ExplicitMediaOfAnotherItemFallsBackToTheItemsNewestMedia) {
  AddPlayable("movie", "Movie", "");
  AddPlayable("other", "Movie", "");
  auto req = Req(kAdmin, "movie", "m-other");
  // The asked audio belongs to the other movie too, so it has to be dropped together with the
  // media.
  req.AudioGuid = "a-other";
  auto got = Decide(req)["data"];
  EXPECT_EQ(got["media_guid"], "m-movie");
  EXPECT_EQ(got["video_guid"], "v-movie");
  EXPECT_EQ(got["audio_guid"], "a-movie");

  // An explicit media of the item keeps the asked tracks and the resume position.
  AddRecord({.user = kAdmin, .item = "movie", .ts = 42, .media = "m-movie", .audioIndex = 2});
  // The media asked for is now the movie's own, so the record added just above supplies position
  // 42 and audio index 2.
  auto own = Decide(Req(kAdmin, "movie", "m-movie"))["data"];
  EXPECT_EQ(own["media_guid"], "m-movie");
  EXPECT_EQ(own["ts"], 42);
  EXPECT_EQ(own["direct_link_audio_index"], 2);
  EXPECT_EQ(own["type"], "Movie");
}

TEST_F(PlayInfoTest, FolderPlaysItsOldestUnwatchedVideo) {
  AddPlayItem("dir", "Directory");
  // The last argument, 100, 200 and 300, gives the videos their age; season and episode are 0 for
  // all three and cannot order them.
  AddPlayable("v-first", "Video", "dir", 0, 0, 100);
  AddPlayable("v-second", "Video", "dir", 0, 0, 200);
  AddPlayable("v-third", "Video", "dir", 0, 0, 300);
  EXPECT_EQ(Decide(Req(kAdmin, "dir"))["data"]["guid"], "v-first");
  Watched(kAdmin, {"v-first"});
  EXPECT_EQ(Decide(Req(kAdmin, "dir"))["data"]["guid"], "v-second");
  // By age v-second would still be next; the started v-third wins because it has a position to
  // resume.
  AddRecord({.user = kAdmin, .item = "v-third", .ts = 9, .media = "m-v-third"});
  auto resumed = Decide(Req(kAdmin, "dir"))["data"];
  EXPECT_EQ(resumed["guid"], "v-third");
  EXPECT_EQ(resumed["ts"], 9);
  EXPECT_FALSE(resumed["play_config"].is_null()) << "skips of the folder, both null when unset";
  // The folder's play_config is an object with null fields, unlike the null play_config of a movie
  // without a parent.
  EXPECT_TRUE(resumed["play_config"]["skip_opening"].is_null());
}

TEST_F(PlayInfoTest, LooseVideoIgnoresOtherTopLevelItemsRecords) {
  // This video and the film below both have no parent. A search for a previous episode by equal
  // parent would match every top-level item.
  AddPlayable("loose", "Video", "");
  AddPlayItem("film", "Movie");
  AddMediaFile("m-film", "film", "/lib/film.mkv");
  AddStreams({{"v-film", "m-film", "video", 0}, {"a-film", "m-film", "audio", 1, "jpn", 0}});
  // A watched film with a Japanese track looks just like a finished previous episode, whose audio
  // would be followed if the two counted as siblings.
  AddRecord({.user = kAdmin, .item = "film", .ts = 0, .watched = 1, .media = "m-film", .audio = "a-film"});
  auto got = Decide(Req(kAdmin, "loose"))["data"];
  EXPECT_EQ(got["media_guid"], "m-loose");
  EXPECT_EQ(got["audio_guid"], "a-loose");
}

}  // namespace
}  // namespace zelk::handler
