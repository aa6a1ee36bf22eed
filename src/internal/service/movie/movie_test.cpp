/*
 * Checks film building, id lookup and re-identification end to end: films are fetched from a
 * metadata service under test control, passed to the builder, and the result is read back with SQL
 * and from the recorded jobs and requests. The first fixture supplies films, file messages,
 * read-back queries and triggers that make chosen writes fail. The second derives from it and adds
 * a wrongly identified episode with a file, play progress and a stream tag, which the
 * re-identification tests turn into a film or fold into one. Failure tests install their trigger
 * before the call they examine, then compare the tables with the earlier state.
 */
#include "internal/service/movie/movie.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/movie/builder_fixture.h"
#include "internal/storage/item.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"
#include "internal/util/storepath.h"

namespace zelk::movie {
namespace {

using db::Value;
using Strings = std::vector<std::string>;

// A country's release entry with one release per certification given.
clouditem::ReleaseDatesResult Release(const std::string& country, const Strings& certifications) {
  // An empty certification list still gives an entry for the country, just without releases; the
  // rating cases rely on that difference from having no entry.
  clouditem::ReleaseDatesResult r;
  r.iso_3166_1 = country;
  // emplace_back returns the new element, so each certification is set in place and the releases
  // keep the order of the argument.
  for (const auto& c : certifications) r.release_dates.emplace_back().certification = c;
  return r;
}

// Data runs from Film (the service's record) through File (the message for one path) into
// BuildFile, which calls Build; Tags, TagSet and MoviesOf then read what was stored. The trigger
// constants do nothing until a test passes one to Exec.
class MovieBuilderTest : public testing::BuilderTest {
 protected:
  // The service's record of a film, as the scrape hands it over.
  cloud::ScrapResult Film(const std::string& zelkId) {
    // The library guid can stay empty because the remote lookup does not use it.
    auto [result, adult] = ScrapMovieBySourceIdByRemote(zelkId, "en", "zelk_id", "");
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. On a miss the caller gets an empty result, whose absent Movie makes Build store
    // nothing.
    EXPECT_TRUE(result.has_value()) << zelkId;
    return result.value_or(cloud::ScrapResult{});
  }

  // The hash is derived from the path, so two paths stand for two different files even though
  // their sizes are equal. The library guid has to be set in both MdbGuid and MediaDB to describe
  // one library consistently.
  static common::MediaFileMessage File(const std::string& path, const std::string& library = "lib1") {
    common::MediaFileMessage msg;
    msg.Path = path;
    msg.Size = 1000;
    msg.FileHash = "hash-" + path;
    msg.MdbGuid = library;
    msg.Lan = "en";
    msg.MediaDB = {.Guid = library, .Lan = "en"};
    return msg;
  }

  std::optional<storage::ItemMedia> BuildFile(const cloud::ScrapResult& film, const std::string& path,
                                              const std::string& library = "lib1") {
    // RecognitionService is the status that shows up as 2 in the media record and as the tag
    // MatchType:2.
    return Build(mlog::Context{}, film.Movie, film.CleanData, File(path, library), tagtype::RecognitionService);
  }

  // Rows come in rowid order and duplicates are kept, so comparing with a list checks the order of
  // insertion for a new item, and a size check notices a tag written twice.
  Strings Tags(const std::string& item) {
    return Column("SELECT type || ':' || tag FROM item_tag WHERE item_guid = ? ORDER BY rowid", {Value(item)});
  }
  // Drops order and duplicates, for items whose tags come partly from the earlier scan and partly
  // from the film.
  std::set<std::string> TagSet(const std::string& item) {
    auto tags = Tags(item);
    return {tags.begin(), tags.end()};
  }
  // Goes through the library link, so a movie stored without its link is missing here and one
  // linked twice to the library appears twice.
  Strings MoviesOf(const std::string& library) {
    return Column(
        "SELECT i.guid FROM item i JOIN item_ancestor a ON a.item_guid = i.guid "
        "WHERE i.type = 'Movie' AND a.ancestor_guid = ? ORDER BY i.rowid",
        {Value(library)});
  }
  // Writes that fail as on a full disk or a broken database file.
  static constexpr db::Sql kTagInsertsFail =
      "CREATE TRIGGER fail_tag BEFORE INSERT ON item_tag BEGIN SELECT RAISE(ABORT, 'disk full'); END";
  // RAISE(ABORT) undoes the failing statement but leaves the surrounding transaction open with its
  // earlier writes. The tables therefore look untouched afterwards only if the code under test
  // rolls back.
  static constexpr db::Sql kCreditInsertsFail =
      "CREATE TRIGGER fail_credit BEFORE INSERT ON item_person BEGIN SELECT RAISE(ABORT, 'disk full'); END";
  // Blocks the removal of an item while inserts and updates still work, which hits the fold at the
  // point where the old item has to go.
  static constexpr db::Sql kItemDeletesFail =
      "CREATE TRIGGER fail_item BEFORE DELETE ON item BEGIN SELECT RAISE(ABORT, 'disk full'); END";
};

// Follows one file through every table a build writes: item, link, media, stream, tags and
// credits, then the search index.
TEST_F(MovieBuilderTest, BuildStoresTheWholeFilm) {
  auto film = Film("m-603");
  auto media = BuildFile(film, "/lib/The.Lattice.1999.1080p.mkv");
  ASSERT_TRUE(media.has_value());
  const std::string guid = media->ItemGuid;
  // Comparing with a one-element list demands both that the movie is linked and that it is the
  // library's sole movie.
  EXPECT_EQ(MoviesOf("lib1"), Strings{guid});

  auto row = Query(
      "SELECT zelk_id, imdb_id, tmdb_id, lan, title, release_date, air_date, content_ratings, fetch_status, "
      "posters, backdrops, sort_title, path FROM item WHERE guid = ?",
      {Value(guid)});
  ASSERT_EQ(row.rows.size(), 1u);
  Strings got;
  for (const auto& v : row.rows.front()) got.push_back(db::AsText(v));
  // Values stand in the order of the SELECT. Images are stored under the hashed form of the
  // service's path, the release date fills both date columns, and the item's own path stays empty
  // because the location belongs to the media record.
  EXPECT_EQ(got, (Strings{"m-603", "tt0133093", "603", "en", "The Lattice", "1999-03-31", "1999-03-31", "R", "1",
                          util::GetHashFilePathTheSame("/p603.jpg"), util::GetHashFilePathTheSame("/b603.jpg"),
                          "the lattice", ""}));
  // A substring is enough here, as the column may hold more than this one reading.
  EXPECT_NE(Text("SELECT pinyin FROM item WHERE guid = ?", {Value(guid)}).find("wang ge"), std::string::npos);
  EXPECT_NE(Text("SELECT logos FROM item WHERE guid = ?", {Value(guid)}), "");

  // The file: one media record with its placeholder stream.
  EXPECT_EQ(Column("SELECT item_guid || ' ' || recognition_status || ' ' || path FROM item_media"),
            Strings{guid + " 2 /lib/The.Lattice.1999.1080p.mkv"});
  // The placeholder is a video stream with ext1 set to -1.
  EXPECT_EQ(Column("SELECT codec_type || ' ' || ext1 FROM media_stream WHERE media_guid = ?", {Value(media->Guid)}),
            Strings{"video -1"});
  // Order matters in this comparison. The release date 1999-03-31 gives Decade:1990s, and the
  // recognition status 2 gives MatchType:2.
  EXPECT_EQ(Tags(guid), (Strings{"Genre:28", "Genre:878", "Decade:1990s", "Locate:US", "MatchType:2"}));
  // Sorting by name makes the result independent of the order in which the credits were inserted.
  EXPECT_EQ(Column("SELECT p.name || ' ' || ip.job FROM item_person ip JOIN person p ON p.guid = ip.person_guid "
                   "WHERE ip.item_guid = ? ORDER BY p.name",
                   {Value(guid)}),
            (Strings{"Ida Brandt Director", "Rowan Vale Actor"}));

  EXPECT_EQ(Search("Lattice"), Strings{guid});
  EXPECT_EQ(jobs_.SubtitleCalls().size(), 0u);  // a build leaves subtitles to the probe
}

// Same film, three files: the second path in lib1 joins the first movie, while the same film in
// lib2 starts a new one, since a movie is matched within its library.
TEST_F(MovieBuilderTest, FurtherCopiesBecomeVersionsOfTheLibrarysMovie) {
  auto film = Film("m-603");
  auto first = BuildFile(film, "/lib/The.Lattice.1999.1080p.mkv");
  auto second = BuildFile(film, "/lib/The Lattice (1999).mkv");
  auto other = BuildFile(film, "/other/The.Lattice.1999.1080p.mkv", "lib2");
  ASSERT_TRUE(first && second && other);

  EXPECT_EQ(MoviesOf("lib1"), Strings{first->ItemGuid});
  EXPECT_EQ(second->ItemGuid, first->ItemGuid);
  // The movie is shared but each file keeps a media record of its own, with its own placeholder
  // stream.
  EXPECT_NE(second->Guid, first->Guid);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_media WHERE item_guid = ?", {Value(first->ItemGuid)}), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media_stream WHERE media_guid = ?", {Value(second->Guid)}), 1);
  // The merge adds no second link, tag or credit.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_ancestor WHERE item_guid = ?", {Value(first->ItemGuid)}), 1);
  // Five is the count after a single build (two genres, decade, country, match type); tags written
  // again by the merge would raise it.
  EXPECT_EQ(Tags(first->ItemGuid).size(), 5u);

  // Another library gets a movie of its own.
  EXPECT_EQ(MoviesOf("lib2"), Strings{other->ItemGuid});
  EXPECT_NE(other->ItemGuid, first->ItemGuid);
}

// Without the lock held across lookup and insert, several threads could each find no movie and
// store one.
TEST_F(MovieBuilderTest, ConcurrencyCopiesBuiltAtOnceGiveOneMovie) {
  // Fetched once before the threads start, so that they compete in Build alone.
  auto film = Film("m-603");
  constexpr int kFiles = 12;
  // Sized in advance so that each thread writes just its own slot; growing the vector from the
  // threads would be a data race.
  std::vector<std::optional<storage::ItemMedia>> built(kFiles);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the results are
    // complete before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kFiles; ++i) {
      // The index is captured by value because the loop changes it while threads run; film and
      // built outlive the threads and can be captured by reference.
      threads.emplace_back([&, i] { built[i] = BuildFile(film, "/lib/copy" + std::to_string(i) + ".mkv"); });
    }
  }
  const Strings movies = MoviesOf("lib1");
  ASSERT_EQ(movies.size(), 1u);
  for (const auto& media : built) {
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->ItemGuid, movies.front());
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_media WHERE item_guid = ?", {Value(movies.front())}), kFiles);
  // Counts the whole table, so a link left by a surplus movie would show as well.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_ancestor"), 1);
}

// Runs one film record through small changes and checks the columns derived from it. A missing
// path and an empty path are separate cases: an empty poster path falls back to the image list,
// whereas an empty backdrop path stays empty and a missing one is not covered.
TEST_F(MovieBuilderTest, ImagesRatingAndSortTitleFollowTheRecord) {
  auto base = Film("m-603").Movie.value();
  const std::string poster = util::GetHashFilePathTheSame("/p603.jpg");  // the record's own and the list's
  const std::string listed = util::GetHashFilePathTheSame("/b603.jpg");  // the list's only backdrop
  struct Case {
    // Each case edits its own copy of the base record; identified decides whether Build receives
    // CleanData, and with it the pinyin map.
    const char* name;
    std::function<void(clouditem::Movie&)> change;
    bool identified;
    std::string posters, backdrops, rating, sortTitle;
  } cases[] = {
      {"as served", [](auto&) {}, true, poster, listed, "R", "lattice, the"},
      {"empty poster path: picked from the images", [](auto& m) { m.poster_path = ""; }, true, poster, listed, "R",
       "lattice, the"},
      {"no poster path, no images", [](auto& m) { m.poster_path.reset(), m.images.reset(); }, true, "", listed, "R",
       "lattice, the"},
      {"an empty backdrop path is taken as it is", [](auto& m) { m.backdrop_path = ""; }, true, poster, "", "R",
       "lattice, the"},
      {"a poster path leaving its folder", [](auto& m) { m.poster_path = "/../../etc/passwd"; }, true, "", listed, "R",
       "lattice, the"},
      {"US entry without dates: the next US entry",
       [](auto& m) {
         // The first US entry has no release and GB is another country, so the search goes on to
         // the third entry and yields PG-13.
         m.release_dates->results = {Release("US", {}), Release("GB", {"15"}), Release("US", {"PG-13"})};
       },
       true, poster, listed, "PG-13", "lattice, the"},
      {"no US release", [](auto& m) { m.release_dates->results = {Release("US", {})}; }, true, poster, listed, "",
       "lattice, the"},
      {"a title without a reading: the title itself", [](auto& m) { m.title = "Lattice Two"; }, true, poster, listed,
       "R", "Lattice Two"},
      {"no identification: no pinyin, no sort title", [](auto&) {}, false, poster, listed, "R", ""},
  };
  int n = 0;
  for (auto& c : cases) {
    clouditem::Movie m = base;
    // Every case needs its own id (case-0 to case-8). With a shared id Build would merge the later
    // files into the first case's movie, and the checks would read that movie's row.
    m.zelk_id = "case-" + std::to_string(n++);
    // None of the checked columns comes from the credits.
    m.credits.reset();
    c.change(m);
    std::optional<clouditem::CleanData> clean;
    if (c.identified) {
      clean.emplace();
      // The map is keyed by title: "The Lattice" finds "lattice, the" as its sort title, while the
      // changed title "Lattice Two" finds no entry and is used as it stands.
      clean->pinYin = {{"The Lattice", {"lattice, the"}}};
    }
    auto media = Build(mlog::Context{}, m, clean, File("/lib/" + m.zelk_id + ".mkv"), tagtype::RecognitionNfo);
    ASSERT_TRUE(media.has_value()) << c.name;
    auto row = Query("SELECT posters, backdrops, content_ratings, sort_title, pinyin FROM item WHERE guid = ?",
                     {Value(media->ItemGuid)});
    ASSERT_EQ(row.rows.size(), 1u) << c.name;
    const auto& r = row.rows.front();
    EXPECT_EQ(db::AsText(r[0]), c.posters) << c.name;
    EXPECT_EQ(db::AsText(r[1]), c.backdrops) << c.name;
    EXPECT_EQ(db::AsText(r[2]), c.rating) << c.name;
    EXPECT_EQ(db::AsText(r[3]), c.sortTitle) << c.name;
    // Pinyin is expected to be filled exactly when CleanData was given, including the title that
    // has no reading in the map.
    EXPECT_EQ(db::AsText(r[4]).empty(), !c.identified) << c.name;
  }
}

// The tag insert fails inside the transaction, so the item, file, stream, link and credits must
// all be absent afterwards.
TEST_F(MovieBuilderTest, AFailedCommitStoresNothing) {
  Exec(kTagInsertsFail);
  EXPECT_FALSE(BuildFile(Film("m-603"), "/lib/The.Lattice.1999.1080p.mkv").has_value());
  for (db::Sql count : std::initializer_list<db::Sql>{
           "SELECT COUNT(*) FROM item", "SELECT COUNT(*) FROM item_media", "SELECT COUNT(*) FROM media_stream",
           "SELECT COUNT(*) FROM item_ancestor", "SELECT COUNT(*) FROM item_person"}) {
    EXPECT_EQ(Scalar(count), 0) << count.Text();
  }
  // Without a film there is nothing to build.
  EXPECT_FALSE(Build(mlog::Context{}, std::nullopt, std::nullopt, File("/lib/x.mkv"), 2).has_value());
}

// Checks which lookups the library answers itself and which reach the service, by counting
// requests as well as comparing results.
TEST_F(MovieBuilderTest, IdsAreLookedUpInTheLibraryFirst) {
  auto media = BuildFile(Film("m-603"), "/lib/The.Lattice.1999.1080p.mkv");
  ASSERT_TRUE(media.has_value());
  ASSERT_TRUE(BuildFile(Film("m-604"), "/lib/Night.Orchard.2001.mkv").has_value());  // has no IMDb id
  // Taken after the builds, because fetching the two films has already sent requests.
  const std::size_t before = NewRequests().size();

  struct Case {
    const char* name;
    std::string id, source, library;
    std::string itemGuid;  // a library hit
    std::string zelkId;    // else the service's film, "" for none
    bool adult;
    bool asked;
  } cases[] = {
      {"zelk id in the library", "m-603", "zelk_id", "lib1", media->ItemGuid, "", false, false},
      {"tmdb id in the library", "603", "tmdb_id", "lib1", media->ItemGuid, "", false, false},
      {"imdb id in the library", "tt0133093", "imdb_id", "lib1", media->ItemGuid, "", false, false},
      {"another library asks the service", "m-603", "zelk_id", "lib2", "", "m-603", false, true},
      {"an adult film of another library", "604", "tmdb_id", "lib2", "", "m-604", true, true},
      {"unknown to the service", "m-999", "zelk_id", "lib1", "", "", false, true},
      // The library's film without an IMDb id must not answer for an empty one.
      {"empty id", "", "imdb_id", "lib1", "", "", false, false},
  };
  // Running total of expected requests. The three library hits leave it at before, the next three
  // cases raise it to before + 3, and the empty id adds nothing.
  std::size_t asked = before;
  for (const auto& c : cases) {
    auto [result, adult] = ScrapMovieBySourceId(c.id, "en", c.source, c.library);
    EXPECT_EQ(adult, c.adult) << c.name;
    if (!c.itemGuid.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->ItemGuid, c.itemGuid) << c.name;
      // A library hit carries just the item's guid, so callers must not expect a film record in
      // it.
      EXPECT_FALSE(result->Movie.has_value()) << c.name;
    } else if (!c.zelkId.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->ItemType, "Movie") << c.name;
      EXPECT_EQ(result->Movie->zelk_id, c.zelkId) << c.name;
    } else {
      EXPECT_FALSE(result.has_value()) << c.name;
    }
    asked += c.asked ? 1 : 0;
    // Compared after each case, so a superfluous or missing request is reported under the name of
    // the case that caused it.
    EXPECT_EQ(NewRequests().size(), asked) << c.name;
  }

  // A re-identification asks again, with the file's hash.
  auto [again, adult] = ReScrapMovieBySourceId("603", "en", "tmdb_id", "lib1", "h1");
  ASSERT_TRUE(again.has_value());
  // The last body belongs to the re-identification request just made.
  auto bodies = NewBodies();
  ASSERT_FALSE(bodies.empty());
  auto body = nlohmann::json::parse(bodies.back());
  // A missing field takes the default, which differs from the expected value, so its absence fails
  // the check.
  EXPECT_EQ(body.value("isRescrap", false), true);
  EXPECT_EQ(body.value("fileHash", ""), "h1");

  // Set at the very end, as the fault would also affect the lookups above. A status 500 must give
  // no result.
  standin_->SetFaults({{"metadata:/detail/movie", {{"status", 500}}}});
  EXPECT_FALSE(ScrapMovieBySourceIdByRemote("m-603", "en", "zelk_id", "").first.has_value());
}

// An item of the library, as the scan left it: its file, a user's progress
// and its stream tags.
class MovieReidentifyTest : public MovieBuilderTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because the inserts below need what it prepares.
    // The episode columns (parent, season 2, episode 5, still image) are filled so that a test can
    // tell a replaced row from an updated one.
    MovieBuilderTest::SetUp();
    AddItem(storage::Item{.Guid = "old",
                          .Type = itemtype::Episode,
                          .Title = "Wrong Show",
                          .ParentGuid = "season",
                          .SeasonNumber = 2,
                          .EpisodeNumber = 5,
                          .StillPath = "/s.jpg",
                          .CreateTime = 1000},
            "lib1");
    AddMedia("old-media", "old", "/lib/The.Lattice.1999.1080p.mkv");
    // Progress of 600 refers to both the item and the media record, so a fold has to carry it to
    // the surviving movie.
    Exec(
        "INSERT INTO item_user_play (item_guid, user_guid, ts, watched, media_guid) VALUES ('old', 'u1', 600, 0, "
        "'old-media')");
    Exec("INSERT INTO item_tag (item_guid, tag, type) VALUES ('old', '1080P', 'Resolution')");
    streams_ = {storage::MediaStream{.Guid = "s1", .MediaGuid = "old-media", .CodecType = "video", .Duration = 100}};
    // The same tag as the row inserted above, in the form in which the caller hands stream tags to
    // SaveItemToMovie.
    streamTags_ = {storage::ItemTag{.ItemGuid = "old", .Tag = "1080P", .Type = tagtype::Resolution}};
  }

  // The lists are passed as pointers to the fixture's members, which must stay alive and unmoved
  // while the parameters are in use.
  model::ItemScrapParams Params(std::int64_t autoSubtitles = 1) {
    return {.AncestorGuid = "lib1",
            .ItemGuid = "old",
            .MediaGuid = "old-media",
            .Dir = "/lib",
            .Filename = "The.Lattice.1999.1080p.mkv",
            .Lan = "en",
            .StreamList = &streams_,
            .StreamTagList = &streamTags_,
            .MediaDB = {.Guid = "lib1", .Lan = "en", .AutoScrapSubtitle = autoSubtitles, .SubtitleLan = "zh"}};
  }

  std::vector<storage::MediaStream> streams_;
  std::vector<storage::ItemTag> streamTags_;
};

// With rescrap set, the row is replaced as a whole under the same guid, so the media, progress and
// link rows that refer to it stay valid.
TEST_F(MovieReidentifyTest, TheItemIsRewrittenAsTheFilmInPlace) {
  auto params = Params();
  SaveItemToMovie(Film("m-603"), params, true);

  EXPECT_EQ(params.ItemGuid, "old");
  auto row = Query(
      "SELECT type, zelk_id, title, parent_guid, season_number, episode_number, still_path, path, "
      "filename, fetch_status FROM item WHERE guid = 'old'");
  ASSERT_EQ(row.rows.size(), 1u);
  Strings got;
  for (const auto& v : row.rows.front()) got.push_back(db::AsText(v));
  // The whole row is replaced: nothing of the episode stays.
  EXPECT_EQ(got, (Strings{"Movie", "m-603", "The Lattice", "", "0", "0", "", "/lib/The.Lattice.1999.1080p.mkv",
                          "The.Lattice.1999.1080p.mkv", "1"}));
  // The file, the user's progress and the library link stay with the item.
  EXPECT_EQ(Column("SELECT item_guid FROM item_media"), Strings{"old"});
  EXPECT_EQ(Column("SELECT item_guid || ' ' || ts FROM item_user_play"), Strings{"old 600"});
  EXPECT_EQ(Column("SELECT ancestor_guid FROM item_ancestor WHERE item_guid = 'old'"), Strings{"lib1"});
  // The scan's resolution tag remains beside the film's four tags; unlike after a build, no
  // MatchType tag is expected.
  EXPECT_EQ(TagSet("old"),
            (std::set<std::string>{"Resolution:1080P", "Genre:28", "Genre:878", "Decade:1990s", "Locate:US"}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_person WHERE item_guid = 'old'"), 2);
  EXPECT_EQ(Search("Lattice"), Strings{"old"});

  auto subtitles = jobs_.SubtitleCalls();
  ASSERT_EQ(subtitles.size(), 1u);
  EXPECT_EQ(subtitles[0].Kind, "rescrap");
  EXPECT_EQ(subtitles[0].Guid, "old");
  // The language comes from the library's subtitle setting, not from the metadata language "en".
  EXPECT_EQ(subtitles[0].Lan, "zh");
}

// Without rescrap, columns the film leaves empty keep their old values, so the parent guid
// "season" survives. Here automatic subtitles are off too, and the expected request is a check of
// the media record instead of a rescrap of the item.
TEST_F(MovieReidentifyTest, WithoutTheRescrapeFlagTheRowIsUpdatedAndLinked) {
  // Removes the link made in SetUp, so the one found afterwards must come from the call itself.
  Exec("DELETE FROM item_ancestor");
  auto params = Params(0);
  SaveItemToMovie(Film("m-603"), params, false);

  EXPECT_EQ(Text("SELECT type || ' ' || title || ' ' || parent_guid FROM item WHERE guid = 'old'"),
            "Movie The Lattice season");  // only the film's columns are written
  EXPECT_EQ(Column("SELECT ancestor_guid FROM item_ancestor WHERE item_guid = 'old'"), Strings{"lib1"});
  auto subtitles = jobs_.SubtitleCalls();
  ASSERT_EQ(subtitles.size(), 1u);
  EXPECT_EQ(subtitles[0].Kind, "check");
  EXPECT_EQ(subtitles[0].Guid, "old-media");
  EXPECT_EQ(subtitles[0].AutoScrapSubtitle, 0);
}

// A credit that can't be stored must undo the rewritten row and the film's tags too, and no
// subtitles may be requested for a film that was not saved.
TEST_F(MovieReidentifyTest, AFailedRewriteLeavesTheItemAsItWas) {
  Exec(kCreditInsertsFail);
  auto params = Params();
  SaveItemToMovie(Film("m-603"), params, true);

  EXPECT_EQ(Text("SELECT type || ' ' || title || ' ' || parent_guid FROM item WHERE guid = 'old'"),
            "Episode Wrong Show season");
  EXPECT_EQ(Tags("old"), Strings{"Resolution:1080P"});
  EXPECT_EQ(Column("SELECT item_guid FROM item_media"), Strings{"old"});
  EXPECT_TRUE(jobs_.SubtitleCalls().empty());
}

// The library already has this film under another guid, so the old item is folded into it and
// disappears.
TEST_F(MovieReidentifyTest, AFilmTheLibraryHoldsTakesOverTheFileAndTheProgress) {
  auto film = Film("m-603");
  auto existing = BuildFile(film, "/lib/The Lattice (1999).mkv");
  ASSERT_TRUE(existing.has_value());
  const std::string movie = existing->ItemGuid;
  // Puts the movie's creation time below the old item's 1000, so the result shows which is kept:
  // of 500 and 1000, the later.
  Exec("UPDATE item SET create_time = 500 WHERE guid = ?", {Value(movie)});

  auto params = Params();
  SaveItemToMovie(film, params, true);

  // Callers must go on with the guid in params after the call, since the one they passed in no
  // longer exists.
  EXPECT_EQ(params.ItemGuid, movie);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item WHERE guid = 'old'"), 0);
  // One record from the movie's own build plus old-media from the removed item.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_media WHERE item_guid = ?", {Value(movie)}), 2);
  EXPECT_EQ(Column("SELECT item_guid || ' ' || ts FROM item_user_play"), Strings{movie + " 600"});
  EXPECT_TRUE(TagSet(movie).contains("Resolution:1080P"));
  EXPECT_EQ(Scalar("SELECT create_time FROM item WHERE guid = ?", {Value(movie)}), 1000);  // the later one
  // Nothing of the removed item stays behind.
  for (db::Sql count : std::initializer_list<db::Sql>{"SELECT COUNT(*) FROM item_ancestor WHERE item_guid = 'old'",
                                                      "SELECT COUNT(*) FROM item_tag WHERE item_guid = 'old'",
                                                      "SELECT COUNT(*) FROM item_person WHERE item_guid = 'old'"}) {
    EXPECT_EQ(Scalar(count), 0) << count.Text();
  }
}

// Deleting the old item fails, so media, progress and tags already moved in the same transaction
// must return to it.
TEST_F(MovieReidentifyTest, AFailedFoldMovesNothing) {
  auto existing = BuildFile(Film("m-603"), "/lib/The Lattice (1999).mkv");
  ASSERT_TRUE(existing.has_value());
  Exec(kItemDeletesFail);

  auto params = Params();
  SaveItemToMovie(Film("m-603"), params, true);

  // The caller's guid may change only when the fold succeeds; otherwise it would point away from
  // the item that still owns the file.
  EXPECT_EQ(params.ItemGuid, "old");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item WHERE guid = 'old'"), 1);
  // Selected by its guid because the existing movie has a media record too.
  EXPECT_EQ(Column("SELECT item_guid FROM item_media WHERE guid = 'old-media'"), Strings{"old"});
  EXPECT_EQ(Column("SELECT item_guid FROM item_user_play"), Strings{"old"});
  // Still the five tags of the build; a stream tag left over from the failed fold would make six.
  EXPECT_EQ(Tags(existing->ItemGuid).size(), 5u);
}

}  // namespace
}  // namespace zelk::movie
