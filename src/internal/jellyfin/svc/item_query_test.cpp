/*
 * Runs the user-facing catalogue queries against a small seeded catalogue, and checks separately
 * how query strings are turned into request structs. The fixture seeds libraries, users and grants
 * before each database test; the tests then add play records or change rows and compare what comes
 * back, order included. A library's list may be served from an order that a background reader
 * keeps, so the tests of that state wait for the reader between a write and the answers expected
 * from the new order. The last test pages through one library from several threads while commits
 * keep making its order stale.
 */
#include "internal/jellyfin/svc/item_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "internal/cache/mdb/mdb.h"
#include "internal/jellyfin/svc/svc_fixture.h"
#include "internal/service/mdb/mdb.h"
#include "internal/storage/item_media_list.h"
#include "internal/storage/library.h"

namespace zelk::svc {
namespace {

using Names = std::vector<std::string>;

// Two libraries: "libA" (films, a series, a loose video, a folder) and
// "libB" (one film). alice may see libA only, bob libB only; admin both.
class ItemQueryTest : public testing::SvcTest {
 protected:
  // The seed values are chosen so that a wrong sort shows. Changing a date, vote or title here
  // shifts the expected lists of several tests at once.
  void SetUp() override {
    SvcTest::SetUp();
    AddUser("admin", 1, 2);
    AddUser("alice", 0, 1);
    AddUser("bob", 0, 1);
    GrantLibrary("alice", "libA");
    GrantLibrary("bob", "libB");
    AddItem(Row("libA", "MediaDB", "Films"));
    AddItem(Row("libB", "MediaDB", "Home"));
    Put(storage::MediadbConfigMapping(), {{.ItemGuid = "libA", .Category = "Movie", .ViewType = 1},
                                          {.ItemGuid = "libB", .Category = "Others", .ViewType = 1}});
    // The three films of libA come in a different order for each sort: Apple, banana, cherry by
    // title; Apple, cherry, banana by falling vote; cherry, banana, Apple by falling release date;
    // cherry, Apple, banana by falling creation time.
    Film("m1", "banana", 1000, 5.0, "2001-01-01", "libA");
    Film("m2", "Apple", 2000, 9.0, "1999-01-01", "libA");
    Film("m3", "cherry", 3000, 7.0, "2010-01-01", "libA");
    // Creation time 3500 lies between cherry (3000) and Show (4000), so a newest-first list over
    // both libraries has to interleave them rather than append one to the other.
    Film("mb1", "Other", 3500, 1.0, "2000-01-01", "libB");
    auto tv = Row("tv1", "TV", "Show");
    tv.CreateTime = 4000;
    AddItem(tv, "libA");
    // Inserted as 1, -1, 2, which is neither numeric order nor the expected one (1, 2, -1), so a
    // seasons list that merely follows insertion or number fails.
    SeasonOf("sA", "tv1", 1, "libA");
    SeasonOf("sB", "tv1", -1, "libA");
    SeasonOf("sC", "tv1", 2, "libA");
    // Episode 2 goes in before episode 1. Lists by episode number must reorder them, while the
    // library-wide episode list is expected as inserted: Ep 2, Ep 1, Ep 3.
    EpisodeOf("e2", "sA", 2, "libA");
    EpisodeOf("e1", "sA", 1, "libA");
    EpisodeOf("e3", "sA", 3, "libA");
    auto loose = Row("v1", "Video", "Loose");
    loose.CreateTime = 5000;
    AddItem(loose, "libA");
    AddMedia("vf1", "v1", "/vol1/A/loose.mp4");
    auto dir = Row("d1", "Directory", "Dir");
    dir.CreateTime = 6000;
    AddItem(dir, "libA");
    auto inDir = Row("v2", "Video", "Inside");
    // The folder as parent keeps this video out of the library's top level, which therefore counts
    // six titles. It still appears under d1 and in lists of type Video.
    inDir.ParentGuid = "d1";
    AddItem(inDir, "libA");
    AddMedia("vf2", "v2", "/vol1/A/Dir/inside.mp4");
    Credit("m1", "p1", "Ann", 1);
    // The credit is on a season, not on the series, so the person's list has to lift it to "Show".
    // The column name is quoted because ORDER is an SQL keyword.
    Exec("INSERT INTO item_person (item_guid, person_guid, role, job, \"order\") VALUES ('sA', 'p1', 'r', 'Actor', 1)");
    Exec(
        "INSERT INTO item_person (item_guid, person_guid, role, job, \"order\") VALUES ('mb1', 'p1', 'r', 'Actor', 1)");
  }
  void TearDown() override {
    // These caches are addressed by user and library name, not through the fixture, so entries
    // left behind could answer for the next test. "nobody" is never added as a user, but tests
    // query by that name too.
    for (const char* u : {"admin", "alice", "bob", "nobody"}) mdb::DelUserAccessCache(u);
    for (const char* lib : {"libA", "libB"}) mdbcache::Single::ClearCache(lib);
    SvcTest::TearDown();
  }

  // Adds a film with one media file whose guid is "f" plus the item guid, so m1 is played through
  // fm1. Tests rely on this naming when they address an item by its file.
  void Film(const std::string& guid, const std::string& title, std::int64_t created, double vote, const char* release,
            const std::string& lib) {
    auto m = Row(guid, "Movie", title);
    m.CreateTime = created;
    m.VoteAverage = vote;
    m.ReleaseDate = release;
    AddItem(m, lib);
    AddMedia("f" + guid, guid, "/vol1/" + guid + ".mkv");
  }
  // The title is built from the number, so season -1 is named "Season -1". No media row is added
  // for a season.
  void SeasonOf(const std::string& guid, const std::string& series, std::int64_t number, const std::string& lib) {
    auto s = Row(guid, "Season", "Season " + std::to_string(number));
    s.ParentGuid = series;
    s.SeasonNumber = number;
    AddItem(s, lib);
  }
  // SeasonNumber is 1 whichever season the episode is put under. The season an episode belongs to
  // is thus told by its parent alone, which the whole-series order in a later test depends on.
  void EpisodeOf(const std::string& guid, const std::string& season, std::int64_t number, const std::string& lib) {
    auto e = Row(guid, "Episode", "Ep " + std::to_string(number));
    e.ParentGuid = season;
    e.SeasonNumber = 1;
    e.EpisodeNumber = number;
    AddItem(e, lib);
    AddMedia("f" + guid, guid, "/vol1/" + guid + ".mkv");
  }

  // Keeps the order of the items, so comparing two name lists checks the sort as well as the
  // content.
  static Names NamesOf(const std::vector<itemsResp::Item>& items) {
    Names out;
    for (const auto& it : items) out.push_back(it.Name);
    return out;
  }
};

// Each row is one query by admin, who sees both libraries. For example, by name the top level of
// libA is Apple, banana, cherry, Dir, Loose, Show; StartIndex 1 with Limit 2 gives banana and
// cherry, with a total of 6. For person p1 the newest-first list is Show (4000), Other (3500),
// banana (1000), so StartIndex 2 leaves banana.
TEST_F(ItemQueryTest, ItemListBranchesFiltersSortsAndPages) {
  const struct {
    const char* what;
    req::Items q;
    Names want;
    // Counts the matches before paging, so it can exceed the number of names in want.
    std::int64_t total;
  } cases[] = {
      {"library first layer, newest update first (all inserted alike: by insert)",
       {.Limit = 100, .ParentId = "libA", .SortBy = "DateCreated"},
       {"Dir", "Loose", "Show", "cherry", "Apple", "banana"},
       6},
      {"sort name ascending ignores case, paged",
       {.Limit = 2, .ParentId = "libA", .SortBy = "SortName", .SortOrder = "Ascending", .StartIndex = 1},
       {"banana", "cherry"},
       6},
      {"rating descending",
       {.Limit = 3, .ParentId = "libA", .SortBy = "CommunityRating", .SortOrder = "Descending"},
       {"Apple", "cherry", "banana"},
       6},
      {"a list naming premiere date sorts by it",
       {.Limit = 3, .ParentId = "libA", .SortBy = "SortName,PremiereDate", .SortOrder = "Descending"},
       {"cherry", "banana", "Apple"},
       6},
      {"an unknown sort is newest first whatever the order",
       {.Limit = 2, .ParentId = "libA", .SortBy = "Random", .SortOrder = "Ascending"},
       {"Dir", "Loose"},
       6},
      {"movies only", {.Limit = 10, .ParentId = "libA", .IncludeItemTypes = "Movie"}, {"cherry", "Apple", "banana"}, 3},
      {"series only", {.Limit = 10, .ParentId = "libA", .IncludeItemTypes = "Series"}, {"Show"}, 1},
      {"episodes of the library",
       {.Limit = 2, .ParentId = "libA", .StartIndex = 1, .IncludeItemTypes = "Episode"},
       {"Ep 1", "Ep 3"},
       3},
      {"two types list both",
       {.Limit = 10, .ParentId = "libA", .IncludeItemTypes = "Movie,Series"},
       {"Show", "cherry", "Apple", "banana"},
       4},
      {"series without a limit: all of them", {.ParentId = "libA", .IncludeItemTypes = "Series"}, {"Show"}, 1},
      {"a type the catalogue has not lists nothing",
       {.Limit = 10, .ParentId = "libA", .IncludeItemTypes = "BoxSet"},
       {},
       0},
      {"videos only, those in folders too",
       {.Limit = 10, .ParentId = "libA", .IncludeItemTypes = "Video"},
       {"Inside", "Loose"},
       2},
      {"films and videos",
       {.Limit = 10, .ParentId = "libA", .IncludeItemTypes = "Movie,Video"},
       {"Inside", "Loose", "cherry", "Apple", "banana"},
       5},
      {"no limit: the whole library",
       {.ParentId = "libA", .SortBy = "DateCreated"},
       {"Dir", "Loose", "Show", "cherry", "Apple", "banana"},
       6},
      {"further sort keys after the first",
       {.Limit = 2, .ParentId = "libA", .SortBy = "SortName,ProductionYear", .SortOrder = "Ascending,Descending"},
       {"Apple", "banana"},
       6},
      {"plain folder: its children", {.Limit = 10, .ParentId = "d1"}, {"Inside"}, 1},
      {"a season as parent lists nothing", {.Limit = 10, .ParentId = "sA"}, {}, 0},
      {"an unknown parent lists nothing", {.Limit = 10, .ParentId = "nope"}, {}, 0},
      {"a person wins over a parent; a season counts as its series",
       {.Limit = 10, .ParentId = "libB", .PersonIds = "p1"},
       {"Show", "Other", "banana"},
       3},
      {"person paged", {.Limit = 1, .PersonIds = "p1", .StartIndex = 2}, {"banana"}, 3},
      {"person without a limit: all", {.PersonIds = "p1"}, {"Show", "Other", "banana"}, 3},
      {"two person ids are one unknown id", {.Limit = 10, .PersonIds = "p1,p2"}, {}, 0},
      {"a person's titles of the types named",
       {.PersonIds = "p1", .IncludeItemTypes = "Movie"},
       {"Other", "banana"},
       2},
      {"a person's titles of no type the catalogue has", {.PersonIds = "p1", .IncludeItemTypes = "BoxSet"}, {}, 0},
      {"nothing asked", {.Limit = 10}, {}, 0},
  };
  // Equal update times: the default order falls back to insertion, so make it explicit.
  Exec("UPDATE item SET update_time = create_time");
  for (const auto& c : cases) {
    auto got = GetByUid("admin", c.q);
    EXPECT_EQ(NamesOf(got.Items), c.want) << c.what;
    EXPECT_EQ(got.TotalRecordCount, c.total) << c.what;
    // The answer reports StartIndex 0 even for the rows that ask for a later page.
    EXPECT_EQ(got.ToJson()["StartIndex"], 0) << c.what;
  }
}

// A library's list shows a film added, removed or renamed on the first
// request after the commit, in each sort, whether or not its order was kept
// before it; the page agrees with its total. The order read again after the
// commit is kept in turn and answers the same.
TEST_F(ItemQueryTest, AListShowsAWriteOnTheFirstRequestAfterIt) {
  // One list holds the whole library and the other only its first two titles. A write must show
  // both in a full list and in a page whose total covers more than it holds.
  const req::Items byName{.Limit = 100, .ParentId = "libA", .SortBy = "SortName", .SortOrder = "Ascending"};
  const req::Items newest{.Limit = 2, .ParentId = "libA", .SortBy = "DateCreated", .SortOrder = "Descending"};
  const struct {
    const char* what;
    // Runs between filling the kept orders and reading again. The steps build on each other: each
    // starts from the catalogue the previous one left.
    std::function<void()> write;
    Names byName;
    Names newest;
    std::int64_t total;
  } steps[] = {
      {"before any write", [] {}, {"Apple", "banana", "cherry", "Dir", "Loose", "Show"}, {"Dir", "Loose"}, 6},
      {"a film added",
       [&] { Film("m4", "date", 7000, 6.0, "2005-01-01", "libA"); },
       {"Apple", "banana", "cherry", "date", "Dir", "Loose", "Show"},
       {"date", "Dir"},
       7},
      {"that film removed",
       [&] {
         // Undoes what the step before added, the media and ancestor rows as well as the item, so
         // the expected lists return to those of the first step.
         Exec("DELETE FROM item_media WHERE item_guid = 'm4'");
         Exec("DELETE FROM item_ancestor WHERE item_guid = 'm4'");
         Exec("DELETE FROM item WHERE guid = 'm4'");
       },
       {"Apple", "banana", "cherry", "Dir", "Loose", "Show"},
       {"Dir", "Loose"},
       6},
      {"a film renamed",
       [&] { Exec("UPDATE item SET title = 'zebra', sort_title = 'zebra' WHERE guid = 'm2'"); },
       {"banana", "cherry", "Dir", "Loose", "Show", "zebra"},
       {"Dir", "Loose"},
       6},
      {"the newest title removed",
       [&] { Exec("DELETE FROM item WHERE guid = 'd1'"); },
       {"banana", "cherry", "Loose", "Show", "zebra"},
       {"Loose", "Show"},
       5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Both orders kept before the write (the first request after a step
    // reads afresh and starts the read of its order).
    GetByUid("admin", byName);
    GetByUid("admin", newest);
    // The requests above only start the background reads; without this wait the write could come
    // before any order was kept.
    WaitListOrderRefreshes();
    // Makes sure there is a kept order for the write to make stale. With nothing kept, the step
    // would pass without testing that case.
    ASSERT_GT(caches_.Orders().KeptKeys(), 0u);
    s.write();
    // The first round asks straight after the commit, when the kept orders are stale. The wait at
    // its end lets the new orders arrive, so the second round checks those.
    for (const char* when : {"first request", "from the order read again"}) {
      auto names = GetByUid("admin", byName);
      EXPECT_EQ(NamesOf(names.Items), s.byName) << when;
      EXPECT_EQ(names.TotalRecordCount, s.total) << when;
      auto latest = GetByUid("admin", newest);
      EXPECT_EQ(NamesOf(latest.Items), s.newest) << when;
      EXPECT_EQ(latest.TotalRecordCount, s.total) << when;
      WaitListOrderRefreshes();
    }
  }
}

// The kept orders hold at most their bound of keys together, the least
// recently used going first; an order larger than the bound is still kept
// alone.
TEST_F(ItemQueryTest, KeptOrdersStayWithinTheirBound) {
  // The cache is keyed by library and by this pair of column and direction, so the two sorts of
  // libA take up room as separate orders.
  const JfSortChoice byName{"sort_title", "asc"}, byDate{"create_time", "desc"};
  const std::uint64_t version = storage::itemDao::FirstLayerVersion("libA", {});
  // The test passes one version number for both libraries, which only works while their versions
  // are equal.
  ASSERT_EQ(version, storage::itemDao::FirstLayerVersion("libB", {}));
  // Asked twice: the first ask starts the read.
  auto kept = [&](JfLayerOrderCache& orders, const std::string& library, const JfSortChoice& sort) {
    if (orders.Current(library, sort, version)) return true;
    orders.WaitIdle();
    return orders.Current(library, sort, version) != nullptr;
  };
  // Worked through with a bound of 8: 6 keys and 1 key make 7, which fits. Six more would make 13,
  // so the least recently used order, libA by name, is dropped and 7 remain.
  JfLayerOrderCache orders(8);
  EXPECT_TRUE(kept(orders, "libA", byName));  // 6 keys
  EXPECT_TRUE(kept(orders, "libB", byName));  // 1 key
  EXPECT_EQ(orders.KeptKeys(), 7u);
  EXPECT_TRUE(kept(orders, "libA", byDate));  // 6 more: libA by name, used longest ago, goes
  EXPECT_EQ(orders.KeptKeys(), 7u);
  // The two orders expected to be present are asked for before the missing one. A miss starts a
  // read, and keeping its 6 keys could push one of these out again.
  EXPECT_TRUE(orders.Current("libB", byName, version));
  EXPECT_TRUE(orders.Current("libA", byDate, version));
  EXPECT_FALSE(orders.Current("libA", byName, version));
  // Stale at another version: not served.
  EXPECT_FALSE(orders.Current("libB", byName, version + 1));
  // The two misses above have started background reads; this lets them end before the test goes
  // on.
  orders.WaitIdle();

  // The order has 6 keys against a bound of 2. Refusing such an order would mean a large library
  // is never served from the cache.
  JfLayerOrderCache small(2);
  EXPECT_TRUE(kept(small, "libA", byName));
  EXPECT_EQ(small.KeptKeys(), 6u);
}

// A user reaches nothing of a library not granted, by list or by id.
TEST_F(ItemQueryTest, ItemsOfLibrariesNotGrantedStayOutOfReach) {
  // The numbers are the resume position and the watched flag, followed by the guid of the file
  // played. A position above 0 with the flag at 0 makes a title one to resume.
  Play("alice", "m1", 100, 0, "fm1");
  Play("bob", "mb1", 100, 0, "fmb1");
  Play("alice", "mb1", 100, 0, "fmb1");  // a stale record of a revoked library
  const struct {
    const char* user;
    bool seesA;
    bool seesB;
  } users[] = {{"admin", true, true}, {"alice", true, false}, {"bob", false, true}, {"nobody", false, false}};
  for (const auto& u : users) {
    SCOPED_TRACE(u.user);
    // Comparing with the flag checks both directions: a granted library must list something, and
    // one not granted must list nothing.
    EXPECT_EQ(GetByUid(u.user, {.Limit = 10, .ParentId = "libA"}).TotalRecordCount > 0, u.seesA);
    EXPECT_EQ(GetByUid(u.user, {.Limit = 10, .ParentId = "libB"}).TotalRecordCount > 0, u.seesB);
    // The folder's own guid is asked for, not the library's, so access has to be derived from the
    // library the folder lies in.
    EXPECT_EQ(GetByUid(u.user, {.Limit = 10, .ParentId = "d1"}).Items.size() == 1, u.seesA);
    EXPECT_EQ(GetByUidAndItemId(u.user, "m1").has_value(), u.seesA);
    EXPECT_EQ(GetByUidAndItemId(u.user, "fm1").has_value(), u.seesA);
    EXPECT_EQ(GetByUidAndItemId(u.user, "fmb1").has_value(), u.seesB);
    // A library's guid is itself an item id and must obey the same grants.
    EXPECT_EQ(GetByUidAndItemId(u.user, "libB").has_value(), u.seesB);
    const auto seasons = GetSeasons(u.user, "tv1");
    EXPECT_EQ(seasons.has_value(), u.seesA) << "a series the user may not see is none, not an empty list";
    if (seasons) {
      EXPECT_EQ(seasons->TotalRecordCount, 3);
    }
    EXPECT_EQ(GetEpisodes(u.user, "tv1", {.SeasonId = "sA"}).has_value(), u.seesA);
    auto latest = GetLatestItems(u.user, {.ParentId = "libB"});
    // A library the user may not see is still a successful answer with an empty list, not an
    // error.
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->size(), u.seesB ? 1u : 0u);
    auto info = GetPlaybackInfo(u.user, "fmb1");
    if (!u.seesB) {
      ASSERT_FALSE(info.has_value());
      // The code is the same as for an unknown file, so the refusal does not reveal that the file
      // exists.
      EXPECT_EQ(info.error().Code(), -6);
    }
    Names person;
    // Person p1 is credited in both libraries, so one query has to mix visible and hidden titles
    // and drop the hidden ones.
    for (const auto& it : GetByUid(u.user, {.Limit = 10, .PersonIds = "p1"}).Items) person.push_back(it.Name);
    EXPECT_EQ(std::count(person.begin(), person.end(), "Other") == 1, u.seesB);
    const auto resume = GetResumeItems(u.user, {.Limit = 10});
    Names resumed = resume.Items ? NamesOf(*resume.Items) : Names{};
    // Both conditions are needed: admin may see libB but has no play record for the film, and
    // alice has a record but no grant. Only bob has both.
    EXPECT_EQ(std::count(resumed.begin(), resumed.end(), "Other") == 1, u.seesB && std::string(u.user) == "bob");
  }
}

TEST_F(ItemQueryTest, SingleItemByItemOrMediaGuid) {
  const struct {
    const char* id;
    const char* json;  // null: the answer is null
  } cases[] = {
      {"fm1", R"("Id":"fm1")"},  // a film by its file: the playable form
      {"m1", R"("Id":"")"},      // by its item: no file, so no id
      {"libA", R"("Type":"CollectionFolder")"},
      {"tv1", R"("Type":"Series")"},
      {"fe1", R"("Type":"Episode")"},
      {"sA", R"("Type":"Season")"},  // a season the seasons list gave opens
      {"nope", nullptr},
  };
  for (const auto& c : cases) {
    auto got = GetByUidAndItemId("admin", c.id);
    ASSERT_EQ(got.has_value(), c.json != nullptr) << c.id;
    if (got) {
      // The text searched for includes the quote before the key, so "Id" does not match a longer
      // key such as "ParentId". It has no space after the colon because dump() without an indent
      // writes compact JSON.
      EXPECT_NE(got->ToJson().dump().find(c.json), std::string::npos) << c.id;
    }
  }
  // An item addressed by its own guid has no file chosen, so the key is left out altogether rather
  // than sent empty.
  EXPECT_FALSE(GetByUidAndItemId("admin", "m1")->ToJson().contains("MediaSources"));
}

TEST_F(ItemQueryTest, LatestResumeSeasonsAndEpisodes) {
  // With both times equal, newest first means the same order whichever of the two columns a query
  // sorts by.
  Exec("UPDATE item SET update_time = create_time");
  // Latest: newest created first; Limit 0 means 20; paged by StartIndex.
  auto latest = GetLatestItems("admin", {.ParentId = "libA"});
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(NamesOf(*latest), (Names{"Dir", "Loose", "Show", "cherry", "Apple", "banana"}));
  EXPECT_EQ((*latest)[0].ParentId, "libA");
  latest = GetLatestItems("admin", {.Limit = 2, .StartIndex = 1, .ParentId = "libA"});
  EXPECT_EQ(NamesOf(*latest), (Names{"Loose", "Show"}));
  // Without a library: the newest of every library the user may see, each
  // with its own library as parent.
  latest = GetLatestItems("admin", {});
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(NamesOf(*latest), (Names{"Dir", "Loose", "Show", "Other", "cherry", "Apple", "banana"}));
  EXPECT_EQ((*latest)[3].ParentId, "libB");
  EXPECT_EQ((*latest)[4].ParentId, "libA");
  // Paging applies to the merged list: skipping Dir and Loose leaves Show from libA and Other from
  // libB on one page.
  EXPECT_EQ(NamesOf(*GetLatestItems("admin", {.Limit = 2, .StartIndex = 2})), (Names{"Show", "Other"}));
  // The limit is filled from visible titles only. Other would come fourth by date, but alice gets
  // cherry in its place, not a list of three.
  EXPECT_EQ(NamesOf(*GetLatestItems("alice", {.Limit = 4})), (Names{"Dir", "Loose", "Show", "cherry"}));
  EXPECT_TRUE(GetLatestItems("nobody", {})->empty());

  // Resume: nothing to resume is null; records become their items.
  EXPECT_EQ(GetResumeItems("alice", {.Limit = 5}).ToJson().dump(),
            R"({"Items":null,"StartIndex":0,"TotalRecordCount":0})");
  Play("alice", "m1", 100, 0, "fm1");
  Play("alice", "m2", 0, 0, "fm2");    // no position
  Play("alice", "m3", 100, 1, "fm3");  // watched
  auto resume = GetResumeItems("alice", {.Limit = 5});
  ASSERT_TRUE(resume.Items.has_value());
  EXPECT_EQ(NamesOf(*resume.Items), (Names{"banana"}));
  EXPECT_EQ(resume.TotalRecordCount, 1);
  // The id is that of the file in the play record, not the item guid m1.
  EXPECT_EQ((*resume.Items)[0].Id, "fm1");
  // Without a limit: every title to resume.
  resume = GetResumeItems("alice", {});
  ASSERT_TRUE(resume.Items.has_value());
  EXPECT_EQ(NamesOf(*resume.Items), (Names{"banana"}));

  // Seasons by number with season -1 last; an unknown series is none, a
  // series without seasons an empty list.
  EXPECT_EQ(NamesOf(GetSeasons("admin", "tv1")->Items), (Names{"Season 1", "Season 2", "Season -1"}));
  EXPECT_FALSE(GetSeasons("admin", "no-series").has_value());
  AddItem(Row("tv2", "TV", "Bare Show"), "libA");
  const auto bare = GetSeasons("alice", "tv2");
  // The series exists and alice may see it, so the answer must have a value even though its list
  // is empty.
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->Items.empty());
  EXPECT_EQ(bare->TotalRecordCount, 0);

  // Episodes by number, paged; an unknown series or season is none.
  auto eps = GetEpisodes("admin", "tv1", {.Limit = 2, .StartIndex = 1, .SeasonId = "sA"});
  ASSERT_TRUE(eps.has_value());
  EXPECT_EQ(NamesOf(eps->Items), (Names{"Ep 2", "Ep 3"}));
  // The season has three episodes, but the total expected here is 2, unlike the item list, whose
  // total also counts matches outside the page.
  EXPECT_EQ(eps->TotalRecordCount, 2);
  EXPECT_EQ(eps->Items[0].SeriesName, "Show");
  // The season is real, yet an unknown series alone is enough for no answer.
  EXPECT_FALSE(GetEpisodes("admin", "no-series", {.SeasonId = "sA"}).has_value());
  EXPECT_FALSE(GetEpisodes("admin", "tv1", {.SeasonId = "no-season"}).has_value());
  EXPECT_FALSE(GetEpisodes("bob", "tv1", {}).has_value());

  // Without a season: every episode, season by season as the seasons list
  // orders them (season -1 last), each season's by number; paged alike.
  EpisodeOf("e5", "sB", 1, "libA");
  EpisodeOf("e4", "sC", 1, "libA");
  // Ids are compared instead of names because e1, e4 and e5 all have the title "Ep 1".
  auto ids = [](const std::vector<itemsResp::Item>& items) {
    Names out;
    for (const auto& it : items) out.push_back(it.Id);
    return out;
  };
  auto all = GetEpisodes("admin", "tv1", {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(ids(all->Items), (Names{"fe1", "fe2", "fe3", "fe4", "fe5"}));
  EXPECT_EQ(all->TotalRecordCount, 5);
  // The page starts at the last episode of season 1 and runs on into season 2, so paging must
  // count across seasons.
  EXPECT_EQ(ids(GetEpisodes("admin", "tv1", {.Limit = 2, .StartIndex = 2})->Items), (Names{"fe3", "fe4"}));
}

// A season is watched when every episode in it is, for that user; the
// count is of the episodes still to watch.
TEST_F(ItemQueryTest, SeasonsAreWatchedWhenEveryEpisodeIs) {
  // Season 2 gets two episodes and season -1 keeps none, which gives a partly watched season and
  // an empty one to compare.
  EpisodeOf("e4", "sC", 1, "libA");
  EpisodeOf("e5", "sC", 2, "libA");
  for (const char* e : {"e1", "e2", "e3"}) Play("alice", e, 0, 1, std::string("f") + e);
  Play("alice", "e4", 0, 1, "fe4");
  Play("alice", "e5", 300, 0, "fe5");  // begun, not finished
  Play("admin", "e4", 0, 1, "fe4");
  struct Want {
    const char* user;
    const char* season;
    // For alice, season 1 has 3 of 3 watched, so it is played with 0 left. Season 2 has e4 watched
    // and e5 only begun, so 1 is left. Season -1 has no episodes: nothing is left to watch, yet it
    // does not count as played. Admin has watched only e4, which leaves 3 and 1.
    bool played;
    std::int64_t unplayed;
  } wants[] = {
      {"alice", "Season 1", true, 0},  {"alice", "Season 2", false, 1}, {"alice", "Season -1", false, 0},
      {"admin", "Season 1", false, 3}, {"admin", "Season 2", false, 1},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(std::string(w.user) + " " + w.season);
    bool found = false;
    const auto seasons = GetSeasons(w.user, "tv1");
    ASSERT_TRUE(seasons.has_value());
    for (const auto& season : seasons->Items) {
      if (season.Name != w.season) continue;
      found = true;
      EXPECT_EQ(season.UserData.Played, w.played);
      EXPECT_EQ(season.UserData.UnplayedItemCount, w.unplayed);
    }
    // Without this check a season missing from the list would pass, as the loop would simply
    // compare nothing.
    EXPECT_TRUE(found);
  }
  // A season opened alone says the same.
  auto alone = GetByUidAndItemId("alice", "sA");
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->UserData.Played);
  EXPECT_EQ(alone->UserData.UnplayedItemCount, 0);
}

TEST_F(ItemQueryTest, VirtualFoldersAreTheUsersLibraries) {
  auto folders = GetVirtualFolders("alice");
  ASSERT_TRUE(folders.has_value());
  ASSERT_EQ(folders->size(), 1u);
  const auto j = (*folders)[0].ToJson();
  EXPECT_EQ(j["Name"], "Films");
  EXPECT_EQ(j["ItemId"], "libA");
  EXPECT_EQ(j["PrimaryImageItemId"], "libA");
  EXPECT_EQ(j["RefreshStatus"], "Idle");
  // This key and the next are left out entirely, which a client can tell apart from an empty
  // value.
  EXPECT_FALSE(j.contains("Locations"));
  EXPECT_FALSE(j.contains("CollectionType"));
  // Pins the number of option keys, so adding or dropping one fails here until the count is
  // changed too.
  EXPECT_EQ(j["LibraryOptions"].size(), 42u);
  EXPECT_EQ(j["LibraryOptions"]["LocalMetadataReaderOrder"], nlohmann::ordered_json::array({"Nfo"}));
  // An empty user id gives an error, not an empty list of folders.
  EXPECT_FALSE(GetVirtualFolders("").has_value());
}

// The query as players send it, read through the one lookup every route uses.
TEST(ItemReqTest, QueryKeysInAnyCaseListsRepeatedOrJoinedAndDefaults) {
  using Params = std::multimap<std::string, std::string>;
  struct Case {
    const char* what;
    Params query;
    // When false, binding must fail as a whole and the expected values after it are not compared.
    bool ok;
    std::string parentId;
    std::string types;  // IncludeItemTypes as read
    std::int64_t limit;
  };
  const Case items[] = {
      {"nothing sent", {}, true, "", "", 0},
      {"camel case", {{"parentId", "p"}, {"includeItemTypes", "Movie"}, {"limit", "5"}}, true, "p", "Movie", 5},
      {"Pascal case", {{"ParentId", "p"}, {"IncludeItemTypes", "Movie"}, {"Limit", "5"}}, true, "p", "Movie", 5},
      {"any case", {{"PARENTID", "p"}, {"includeitemtypes", "Movie"}, {"lImIt", "5"}}, true, "p", "Movie", 5},
      {"repeated list key",
       {{"includeItemTypes", "Movie"}, {"includeItemTypes", "Series"}},
       true,
       "",
       "Movie,Series",
       0},
      {"comma-separated list", {{"includeItemTypes", "Movie,Series"}}, true, "", "Movie,Series", 0},
      {"both forms and both spellings",
       {{"IncludeItemTypes", "Movie"}, {"includeItemTypes", "Series,Episode"}, {"includeItemTypes", ""}},
       true,
       "",
       "Movie,Series,Episode",
       0},
      {"a scalar key repeated: its first value", {{"parentId", "p"}, {"parentId", "q"}}, true, "p", "", 0},
      {"negative limit read as 0", {{"limit", "-5"}, {"startIndex", "+3"}}, true, "", "", 0},
      {"a limit that is no number", {{"limit", "ten"}}, false, "", "", 0},
      {"in any case", {{"LIMIT", "1.5"}}, false, "", "", 0},
      {"recursive must be a flag", {{"Recursive", "yes"}}, false, "", "", 0},
  };
  for (const auto& c : items) {
    SCOPED_TRACE(c.what);
    auto q = req::BindItems(req::LookupOf(c.query));
    ASSERT_EQ(q.has_value(), c.ok);
    if (!q) continue;
    EXPECT_EQ(q->ParentId, c.parentId);
    EXPECT_EQ(q->IncludeItemTypes, c.types);
    EXPECT_EQ(q->Limit, c.limit);
  }
  EXPECT_EQ(req::BindItems(req::LookupOf({{"startIndex", "+3"}}))->StartIndex, 3);
  // Blanks around a name are trimmed and empty entries dropped, so stray commas do not turn into
  // an empty type.
  EXPECT_EQ(req::ListOf(" Movie, ,Series,"), (std::vector<std::string>{"Movie", "Series"}));
  // The lookup is asked for one spelling and gathers both, joined by a comma; the sort order key
  // must not slip in.
  EXPECT_EQ(req::LookupOf({{"SortBy", "SortName"}, {"sortBy", "ProductionYear"}, {"SORTORDER", "Ascending"}})("sortBy"),
            "SortName,ProductionYear");

  // Keys a player leaves out take their defaults: every route accepts an
  // empty query, and a bad value is still refused.
  const Params none;
  EXPECT_TRUE(req::BindLatest(req::LookupOf(none)).has_value());
  EXPECT_TRUE(req::BindResume(req::LookupOf(none)).has_value());
  EXPECT_TRUE(req::BindNextUp(req::LookupOf(none)).has_value());
  EXPECT_TRUE(req::BindPersons(req::LookupOf(none)).has_value());
  EXPECT_FALSE(req::BindLatest(req::LookupOf({{"Limit", "x"}})).has_value());
  EXPECT_FALSE(req::BindResume(req::LookupOf({{"recursive", "maybe"}})).has_value());
  // The search term is valid, but one bad value refuses the whole request.
  EXPECT_FALSE(req::BindPersons(req::LookupOf({{"SearchTerm", "a"}, {"limit", "x"}})).has_value());
  auto resume = req::BindResume(
      req::LookupOf({{"Fields", "a"}, {"limit", "5"}, {"MEDIATYPES", "Video"}, {"mediaTypes", "Audio"}}));
  ASSERT_TRUE(resume.has_value());
  EXPECT_EQ(resume->Limit, 5);
  EXPECT_EQ(resume->MediaTypes, "Video,Audio");
  EXPECT_FALSE(resume->Recursive);
  auto v2 = req::BindNextUp(req::LookupOf({{"seasonId", "s"}, {"UserID", "u"}}));
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->SeasonId, "s");
  EXPECT_EQ(v2->UserID, "u");
  EXPECT_EQ(req::BindPersons(req::LookupOf({{"searchTerm", "ann"}}))->SearchTerm, "ann");
}

}  // namespace
}  // namespace zelk::svc

namespace zelk::svc {
namespace {

// Many readers of one library's pages while commits make its kept order
// stale and it is read again: every page agrees with the unpaged list.
TEST_F(ItemQueryTest, ConcurrencyPagesWhileTheOrderIsRefreshed) {
  Exec("UPDATE item SET update_time = create_time");
  const req::Items all{.Limit = 100, .ParentId = "libA", .SortBy = "SortName", .SortOrder = "Ascending"};
  // Taken before the threads start and only read afterwards, so the readers can share it without a
  // lock. It stays valid because the commits below do not touch the names.
  const Names want = NamesOf(GetByUid("admin", all).Items);
  // The readers index this list with starts from 0 to 5, so it must hold six names before they
  // run.
  ASSERT_EQ(want.size(), 6u);
  // Readers count their mismatches here and the test asserts once after they have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it. The rest is captured by
    // reference and has to outlive the threads, which the joins below ensure.
    readers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Staggers the pages: thread 0 begins at title 0, thread 5 at title 5 and thread 6 at 0
        // again, so different pages are asked for at the same time.
        const std::int64_t start = (t + i) % 6;
        auto got = GetByUid(
            "admin",
            {.Limit = 1, .ParentId = "libA", .SortBy = "SortName", .SortOrder = "Ascending", .StartIndex = start});
        // The size is tested before the first item is read, so an empty page counts as wrong
        // instead of being indexed.
        if (got.TotalRecordCount != 6 || got.Items.size() != 1 || got.Items[0].Name != want[start]) ++wrong;
      }
    });
  }
  // Commits that change the layer's tables but not its order: every one
  // makes the kept order stale, to be read again while the pages go on.
  for (int i = 0; i < 20; ++i) {
    Exec("UPDATE item SET update_time = update_time + 1 WHERE guid = 'm1'");
    // Spreads the 20 commits over at least 40 ms, so that they fall among the readers' requests
    // instead of all at the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelk::svc
