/*
 * Checks the play-state code against real rows of a test library. The fixture builds two
 * libraries, three users and files of known and zero length; each test then sends reports and
 * reads the stored record back. The position rule and the body decoding are tested without the
 * fixture, because they need no stored data. The concurrency test holds the row lock itself and
 * watches reports wait for it.
 */
#include "internal/jellyfin/svc/playstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/handler/play.h"
#include "internal/jellyfin/svc/svc_fixture.h"

namespace zelk::svc {
namespace {

using sessions::PositionSeconds;

constexpr std::int64_t kTick = 10'000'000;  // one second

// A film of 3600 s, an episode of 1200 s in a season of a show, a film whose
// length is not known, all in library libA; libB holds another film.
class PlayStateTest : public testing::SvcTest {
 protected:
  // The base setup runs first because every helper below builds on it. Alice and bob share libA,
  // so one user's writes can be checked against the other's record, while carol has only libB and
  // serves as the user without access.
  void SetUp() override {
    SvcTest::SetUp();
    AddUser("alice", 0, 1);
    AddUser("bob", 0, 1);
    AddUser("carol", 0, 1);
    GrantLibrary("alice", "libA");
    GrantLibrary("bob", "libA");
    GrantLibrary("carol", "libB");
    AddItem(Row("libA", "MediaDB", "Films"));
    AddItem(Row("libB", "MediaDB", "Home"));
    AddItem(Row("film", "Movie", "Film"), "libA");
    AddMedia("ffilm", "film", "/vol1/A/film.mkv");
    Video("v-film", "ffilm", 3600);
    Stream({.Guid = "a-film", .MediaGuid = "ffilm", .CodecType = "audio"});
    auto show = Row("tv", "TV", "Show");
    AddItem(show, "libA");
    auto season = Row("s1", "Season", "Season 1");
    // The chain tv, s1, ep1 is what the roll-up climbs, so a mark on the episode can be checked on
    // both parents.
    season.ParentGuid = "tv";
    AddItem(season, "libA");
    auto episode = Row("ep1", "Episode", "Pilot");
    episode.ParentGuid = "s1";
    AddItem(episode, "libA");
    AddMedia("fep1", "ep1", "/vol1/A/ep1.mkv");
    Video("v-ep1", "fep1", 1200);
    AddItem(Row("nolen", "Movie", "Unknown length"), "libA");
    AddMedia("fnolen", "nolen", "/vol1/A/nolen.mkv");
    // A duration of 0 stands for a length that is not known.
    Video("v-nolen", "fnolen", 0);
    AddItem(Row("other", "Movie", "Other"), "libB");
    AddMedia("fother", "other", "/vol1/B/other.mkv");
    Video("v-other", "fother", 600);
    // Default streams are cached by media guid for ten minutes and the tests reuse the same guids,
    // so an entry left by an earlier test would hide the rows of this one. The last guid,
    // fdefaults, gets its streams only in the test of default streams.
    for (const char* m : {"ffilm", "fep1", "fnolen", "fother", "fdefaults"})
      zelkcache::Delete(std::string("infuse_play_record_") + m);
  }

  // The media guid goes into ItemId and the item guid into MediaSourceId. Swapping the two
  // arguments would make the access check look up the wrong kind of guid.
  static req::Playing Report(const std::string& media, const std::string& item, std::int64_t ticks) {
    return {.ItemId = media, .MediaSourceId = item, .PositionTicks = ticks, .EventName = "TimeUpdate"};
  }
  // ts and watched of the user's record, or {-1, -1} without one.
  std::pair<std::int64_t, int> Record(const std::string& user, const std::string& item) {
    auto r = storage::GetStoredUserPlay(user, item);
    // The pair {-1, -1} cannot be mistaken for a stored result: PositionSeconds never returns a
    // negative number, and the mark is written as 0 or 1.
    return r ? std::pair{r->Ts, int(r->Watched)} : std::pair{std::int64_t{-1}, -1};
  }
};

// The table covers both sides of the one-second boundary. The case with a duration of 2^60 would
// overflow if duration and ticks were multiplied directly; split, it comes back unchanged. One
// tick of 3600 s is 3600 / 10,000,000, which truncates to 0.
TEST(PositionRuleTest, SmallPositionsAreFractionsOfTheFile) {
  struct Case {
    std::int64_t ticks, duration, seconds;
  } cases[] = {
      {0, 3600, 0},
      {5'000'000, 3600, 1800},  // the middle
      {kTick, 3600, 3600},      // one second or less is a fraction: this is the end
      {kTick + 1, 3600, 1},     // above it, ticks
      {600'000'000, 3600, 60},
      {-5, 3600, 0},  // a negative position is the start
      {-600'000'000, 3600, 0},
      {5'000'000, 0, 0},  // a fraction of an unknown length is nothing
      {5'000'000, -3, 0},
      {1, 3600, 0},                                           // truncated toward zero
      {kTick, std::int64_t{1} << 60, std::int64_t{1} << 60},  // no overflow on a long duration
      {INT64_MAX, 3600, INT64_MAX / kTick},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PositionSeconds(c.ticks, c.duration), c.seconds) << c.ticks << " of " << c.duration;
  }
}

TEST_F(PlayStateTest, ProgressIsStoredByThePositionRuleOnAOneHourFile) {
  struct Case {
    std::int64_t ticks, ts;
  } cases[] = {{600'000'000, 60}, {kTick, 3600}, {5'000'000, 1800}, {0, 0}, {-kTick * 90, 0}, {kTick * 3599, 3599}};
  // All cases write to the same record: the first report creates it and the later ones update it,
  // so both branches of PlayingProgress run. The second case stores 3600, the full length, and the
  // mark must still be 0.
  for (const auto& c : cases) {
    ASSERT_TRUE(sessions::PlayingProgress("alice", Report("ffilm", "film", c.ticks)).has_value());
    auto [ts, watched] = Record("alice", "film");
    EXPECT_EQ(ts, c.ts) << c.ticks;
    EXPECT_EQ(watched, 0);
  }
  // The first report made the record with the file's default streams and the item's type.
  auto r = storage::GetStoredUserPlay("alice", "film");
  // Fatal on purpose, since the lines below dereference the record.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MediaGuid, "ffilm");
  EXPECT_EQ(r->VideoGuid, "v-film");
  EXPECT_EQ(r->AudioGuid, "a-film");
  EXPECT_EQ(r->Resolution, "1080P");
  EXPECT_EQ(r->Bitrate, 8000000);
  EXPECT_EQ(r->Type, "Movie");
  EXPECT_EQ(r->Visible, 1);
}

TEST_F(PlayStateTest, TwoUsersProgressStaysApartAndProgressClearsAWatchedMark) {
  ASSERT_TRUE(sessions::PlayingProgress("alice", Report("ffilm", "film", 600 * kTick)).has_value());
  ASSERT_TRUE(sessions::PlayingProgress("bob", Report("ffilm", "film", 1200 * kTick)).has_value());
  EXPECT_EQ(Record("alice", "film"), std::pair(std::int64_t{600}, 0));
  EXPECT_EQ(Record("bob", "film"), std::pair(std::int64_t{1200}, 0));

  // The played mark takes the media guid, not the item guid, and resets alice's position from 600
  // to 0. Bob's 1200 must survive it, and alice's next report at 30 s must bring the mark back to
  // 0.
  item::PlayedItems("alice", "ffilm");
  EXPECT_EQ(Record("alice", "film"), std::pair(std::int64_t{0}, 1));
  EXPECT_EQ(Record("bob", "film"), std::pair(std::int64_t{1200}, 0));
  ASSERT_TRUE(sessions::PlayingProgress("alice", Report("ffilm", "film", 30 * kTick)).has_value());
  EXPECT_EQ(Record("alice", "film"), std::pair(std::int64_t{30}, 0));
}

// Each case starts with no record, creates one through progress at 10 s and then stops at the
// position under test. On the 3600 s film a stop at 10,000,000 ticks reads as 3600 s and so counts
// as the end. On the file of length 0 the same ticks give 0 s, and 9000 s is stored as it is, both
// without a mark.
TEST_F(PlayStateTest, StopDecidesTheWatchedMarkAndRollsItUp) {
  struct Case {
    const char* name;
    const char* media;
    const char* item;
    std::int64_t ticks;
    std::pair<std::int64_t, int> record;
    int seasonWatched;  // -1: no season record
  } cases[] = {
      {"a second before the end", "fep1", "ep1", 1199 * kTick, {1199, 0}, -1},
      {"at the end", "fep1", "ep1", 1200 * kTick, {0, 1}, 1},
      {"past the end", "fep1", "ep1", 5000 * kTick, {0, 1}, 1},
      {"one second read as the whole file", "ffilm", "film", kTick, {0, 1}, -1},
      {"unknown length: the fraction", "fnolen", "nolen", kTick, {0, 0}, -1},
      {"unknown length: far in", "fnolen", "nolen", 9000 * kTick, {9000, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* user : {"alice", "bob"}) Exec("DELETE FROM item_user_play WHERE user_guid = ?", {db::Value(user)});
    // A stop only updates, so without this report there would be no record to judge.
    ASSERT_TRUE(sessions::PlayingProgress("alice", Report(c.media, c.item, 10 * kTick)).has_value());
    sessions::PlayingStopped("alice", Report(c.media, c.item, c.ticks));
    EXPECT_EQ(Record("alice", c.item), c.record);
    // Only the episode has parents to roll up to. When it stops a second early, -1 expects that
    // neither the season nor the show has gained a record.
    if (std::string(c.item) == "ep1") {
      EXPECT_EQ(Record("alice", "s1").second, c.seasonWatched);
      EXPECT_EQ(Record("alice", "tv").second, c.seasonWatched);
    }
  }
  // A stop without a record never makes one.
  sessions::PlayingStopped("bob", Report("ffilm", "film", 3600 * kTick));
  EXPECT_EQ(Record("bob", "film").second, -1);
}

// The streams are read by falling UpdateTime. v-new (30) sets the duration of 100, then v-def (20)
// replaces guid, bitrate and resolution because it is the default. a-plain is not a default, so
// a-first stays; s-def is, so it replaces s-first. The attachment is the newest row of all and
// must still be passed over.
TEST_F(PlayStateTest, DefaultStreamsPreferTheDefaultsButKeepTheFirstDuration) {
  AddItem(Row("multi", "Movie", "Multi"), "libA");
  // Newest first: v-new is read first and gives the duration.
  Stream({.Guid = "v-new",
          .MediaGuid = "fdefaults",
          .CodecType = "video",
          .Duration = 100,
          .Bps = 1,
          .UpdateTime = 30,
          .ResolutionType = "480p"});
  Stream({.Guid = "v-def",
          .MediaGuid = "fdefaults",
          .CodecType = "video",
          .Duration = 999,
          .IsDefault = 1,
          .Bps = 2,
          .UpdateTime = 20,
          .ResolutionType = "2160p"});
  Stream({.Guid = "a-first", .MediaGuid = "fdefaults", .CodecType = "audio", .UpdateTime = 30});
  Stream({.Guid = "a-plain", .MediaGuid = "fdefaults", .CodecType = "audio", .UpdateTime = 20});
  Stream({.Guid = "s-first", .MediaGuid = "fdefaults", .CodecType = "subtitle", .UpdateTime = 30});
  Stream({.Guid = "s-def", .MediaGuid = "fdefaults", .CodecType = "subtitle", .IsDefault = 1, .UpdateTime = 10});
  Stream({.Guid = "x", .MediaGuid = "fdefaults", .CodecType = "attachment", .UpdateTime = 40});
  auto d = getDefaultStreamForPlayRecord("multi", "fdefaults");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->VideoGuid, "v-def");
  EXPECT_EQ(d->Bitrate, 2);
  EXPECT_EQ(d->Resolution, "2160p");
  EXPECT_EQ(d->Duration, 100);
  EXPECT_EQ(d->AudioGuid, "a-first");
  EXPECT_EQ(d->SubtitleGuid, "s-def");
  EXPECT_EQ(d->ItemType, "Movie");
  // Kept: a change to the rows shows only after the entry expires.
  Exec("DELETE FROM media_stream WHERE media_guid = 'fdefaults'");
  // The rows are gone by now, so v-def can only come from the cache.
  EXPECT_EQ(getDefaultStreamForPlayRecord("multi", "fdefaults")->VideoGuid, "v-def");
  // The unknown item is paired with a media guid that has no entry. With fdefaults the cache would
  // answer before the item was ever looked up.
  EXPECT_FALSE(getDefaultStreamForPlayRecord("nosuch", "fnosuch"));
}

// The cases cover an item and file both outside the user's library, and the two mixed pairs where
// just one of them is permitted. A check of only one guid would let one of the mixed pairs
// through.
TEST_F(PlayStateTest, NothingIsWrittenOutsideTheUsersLibraries) {
  // carol sees libB only; alice's reports name libB's film or mix a file of
  // one library with an item of another.
  struct Case {
    const char* user;
    const char* media;
    const char* item;
  } cases[] = {
      {"carol", "ffilm", "film"},
      {"alice", "fother", "other"},
      {"alice", "ffilm", "other"},
      {"alice", "fother", "film"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.media + " " + c.item);
    // Progress must report success although it wrote nothing, because a refused report is ignored
    // and not treated as a failure.
    ASSERT_TRUE(sessions::PlayingProgress(c.user, Report(c.media, c.item, 60 * kTick)).has_value());
    sessions::PlayingStopped(c.user, Report(c.media, c.item, 60 * kTick));
    EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE user_guid = ?", {db::Value(c.user)}), 0);
  }
  EXPECT_EQ(item::PlayedItems("carol", "ffilm"), item::MarkOutcome::NotFound);
  EXPECT_EQ(item::PlayedItems("alice", "fother"), item::MarkOutcome::NotFound);
  // Counts the whole table, so a record written under another user or item would be noticed too.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play"), 0);
  // carol's own film is hers to play.
  ASSERT_TRUE(sessions::PlayingProgress("carol", Report("fother", "other", 60 * kTick)).has_value());
  // The same film that was refused to alice is stored for carol, which shows that the refusals
  // came from the library grants and not from the film's rows.
  EXPECT_EQ(Record("carol", "other"), std::pair(std::int64_t{60}, 0));
}

TEST_F(PlayStateTest, PlayedMarksFollowTheMediaFilesItem) {
  EXPECT_EQ(item::PlayedItems("alice", "fep1"), item::MarkOutcome::Done);
  EXPECT_EQ(Record("alice", "ep1").second, 1);
  EXPECT_EQ(Record("alice", "s1").second, 1);
  EXPECT_EQ(Record("alice", "tv").second, 1);
  EXPECT_EQ(item::DeletePlayedItems("alice", "fep1"), item::MarkOutcome::Done);
  // Expecting 0 and not -1 means the record stays and only its mark is cleared; the season follows
  // it back to 0.
  EXPECT_EQ(Record("alice", "ep1").second, 0);
  EXPECT_EQ(Record("alice", "s1").second, 0);
  // An unknown media file ends at the lookup of its item, before any handler is called.
  EXPECT_EQ(item::PlayedItems("alice", "nosuch"), item::MarkOutcome::NotFound);
  EXPECT_EQ(item::DeletePlayedItems("alice", "nosuch"), item::MarkOutcome::NotFound);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'nosuch'"), 0);
}

// Runs the same check twice, once for a progress report that creates the record and once for a
// stop that marks it watched.
TEST_F(PlayStateTest, ConcurrencyReportsWaitForTheRowLockOfTheWatchedMarks) {
  // A mark being written holds the row lock; a report that came meanwhile
  // writes after it, never in between.
  auto lock = handler::getUserItemRowLock("alice", "film");
  std::atomic<int> done{0};
  // Declared outside the locked blocks so that they can be joined after the lock is released.
  // Joining while it is held would deadlock, as the report waits for that lock.
  std::thread progress, stop;
  {
    std::lock_guard hold(*lock);
    progress = std::thread([&] {
      (void)sessions::PlayingProgress("alice", Report("ffilm", "film", 60 * kTick));
      ++done;
    });
    // Gives the thread time to reach the lock. A thread that starts late still passes, so a slow
    // machine cannot make the test fail; only a report that did not wait can.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The checks under the lock are not fatal: leaving the test here would destroy a thread that
    // was never joined, which ends the process.
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(Record("alice", "film").second, -1);
  }
  progress.join();
  EXPECT_EQ(Record("alice", "film"), std::pair(std::int64_t{60}, 0));
  {
    std::lock_guard hold(*lock);
    stop = std::thread([&] {
      sessions::PlayingStopped("alice", Report("ffilm", "film", 3600 * kTick));
      ++done;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The count of 1 comes from the finished progress report; a stop that did not wait would make
    // it 2.
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(Record("alice", "film"), std::pair(std::int64_t{60}, 0));
  }
  stop.join();
  // 3600 s is the film's full length, so the stop that was held back ends as a watched mark with
  // ts 0.
  EXPECT_EQ(Record("alice", "film"), std::pair(std::int64_t{0}, 1));
}

TEST(PlayingBodyTest, ObjectsWithMembersOfTheirTypesOnly) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"ItemId":"m","MediaSourceId":"i","PositionTicks":5,"EventName":"Pause","Unknown":[1]})", true},
      {R"({"NowPlayingQueue":[{"Id":"x","PlaylistItemId":"y"}],"IsPaused":true,"PlaylistIndex":2})", true},
      {R"({"positionticks":7})", true},  // member names in any case, as players vary
      {R"([])", false},
      {R"("text")", false},
      {R"({"PositionTicks":"5"})", false},
      {R"({"IsPaused":"yes"})", false},
  };
  for (const auto& c : cases) {
    // Every body is valid JSON, so parse() succeeds and a refusal can only come from
    // DecodePlaying. Missing and unknown members are accepted, while a text in place of a number
    // or a boolean is not.
    auto p = req::DecodePlaying(nlohmann::json::parse(c.body));
    EXPECT_EQ(p.has_value(), c.ok) << c.body;
  }
  // The loop only checks that decoding succeeds, which it would even if the lower-case name had
  // been skipped as unknown. This proves the value reached its field.
  EXPECT_EQ(req::DecodePlaying(nlohmann::json::parse(R"({"positionticks":7})"))->PositionTicks, 7);
}

}  // namespace
}  // namespace zelk::svc
