/*
 * Checks the conversions and patches against expected values and against each other. The plain
 * tests cover text trimming, request parsing, page sizes and ForEachEntry without a database. The
 * BrowseTest cases first store items, links, media files and marks, then build or patch entries
 * and compare fields. Where two ways must give the same entry, such as the batched and the single
 * conversion or the one-read page and the separate patches, the whole JSON is compared, so a
 * difference in any written field shows.
 */
#include "internal/handler/item_convert.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/cache/mdb/mdb.h"
#include "internal/handler/item_browse_fixture_test.h"
#include "internal/handler/state.h"
#include "internal/service/file_view/file_view.h"
#include "internal/storage/item_lookup.h"

namespace zelk::handler {
namespace {

using testing::BrowseTest;
using Texts = std::vector<std::string>;

// The cases cover a full mark, a part of one, a mark at the start that stays, and a text made of
// marks alone. "瓣豆©©" shows that neither order nor repetition matters: the first pass takes one
// "©", the second the other "©", then "豆" and "瓣".
TEST(EntryText, OverviewLosesTheSourceMarkOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"好片©豆瓣", "好片"}, {"好片豆", "好片"}, {"好片", "好片"},        {"豆瓣好片", "豆瓣好片"},
      {"©豆瓣", ""},         {"", ""},           {"A film.©", "A film."}, {"瓣豆©©", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSourceMark(in), want) << in;
}

// The filters are set in another order than the expected one, so the result shows the order
// getTagsFromReq gives and not the order of assignment.
TEST(EntryText, TagFiltersInTheirOrder) {
  model::ItemListReq req;
  req.Tags.Genres = 18;
  req.Tags.Resolution = "4k";
  req.Tags.Decade = "1990s";
  req.Tags.RecognitionStatus = "3";
  req.Tags.Watched = "1";  // passed on apart
  std::vector<std::pair<std::string, std::string>> got;
  for (const storage::ItemTag& t : getTagsFromReq(req)) got.emplace_back(t.Tag, t.Type.Name());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"18", "Genre"}, {"1990s", "Decade"}, {"4k", "Resolution"}, {"3", "MatchType"}};
  EXPECT_EQ(got, want);
  // A request with no filter set must give no pairs at all, not pairs with empty values.
  EXPECT_TRUE(getTagsFromReq(model::ItemListReq{}).empty());
}

// A page without a size takes the configured one from the handler state that
// is built now (the newest, when a test builds one inside another's life),
// and 500 without a configured one or once no state is left.
TEST(EntryText, APageWithoutASizeTakesTheConfiguredOne) {
  model::ItemListReq req;
  req.PageSize = 0;
  // No handler state has been built in this test yet, so the fallback answers.
  EXPECT_EQ(getSqlLimitReq(req).PageSize, 500);
  {
    HandlerOptions outer;
    outer.settings.listLimit = 40;
    HandlerState outerState(std::move(outer));
    EXPECT_EQ(getSqlLimitReq(req).PageSize, 40);
    {
      // The inner state has no limit of its own. The expected 500 shows that the outer 40 is not
      // inherited.
      HandlerState unconfigured;
      EXPECT_EQ(getSqlLimitReq(req).PageSize, 500);
    }
    // The inner state is gone at this point, and the outer one must be in force again.
    EXPECT_EQ(getSqlLimitReq(req).PageSize, 40);
    req.PageSize = 7;
    // A size the client asks for wins over the configured 40.
    EXPECT_EQ(getSqlLimitReq(req).PageSize, 7);
    req.PageSize = 0;
  }
  EXPECT_EQ(getSqlLimitReq(req).PageSize, 500);
}

// Stores a show, its season and an episode, so the episode's entry has to climb two levels: the
// season gives ParentTitle, the show gives TvTitle and the 4 seasons.
TEST_F(BrowseTest, EntriesFromRows) {
  AddItem({.Guid = G("show"), .Type = itemtype::TV, .Title = "Show", .NumberOfSeasons = 4}, lib_);
  AddItem({.Guid = G("s1"), .Type = itemtype::Season, .Title = "Season 1", .ParentGuid = G("show")}, lib_);
  AddItem({.Guid = G("e1"),
           .ImdbId = "tt-show",
           .Type = itemtype::Episode,
           .Title = "某剧 第 12 集",
           .Overview = "剧情©豆瓣",
           .ParentGuid = G("s1"),
           .VoteAverage = 8.0,
           .EpisodeImdbId = "tt-e1"},
          lib_);
  AddItem({.Guid = G("v1"), .Type = itemtype::Video, .Title = "某剧 第 12 集", .VoteAverage = 6.25}, lib_);

  // Reports a missing row with its guid and goes on with an empty item, where dereferencing the
  // empty optional would be undefined.
  auto row = [](const std::string& guid) {
    auto r = storage::GetItem(guid);
    EXPECT_TRUE(r) << guid;
    return r.value_or(storage::Item{});
  };
  const model::ItemInfo episode = getItemInfoFromItem(row(G("e1")));
  EXPECT_EQ(episode.Title, "某剧");
  EXPECT_EQ(episode.Overview, "剧情");
  // The vote is text in its shortest form: 8.0 becomes "8", while 6.25 below keeps both decimals.
  EXPECT_EQ(episode.VoteAverage, "8");
  EXPECT_EQ(episode.ParentTitle, "Season 1");
  EXPECT_EQ(episode.TvTitle, "Show");
  EXPECT_EQ(episode.NumberOfSeasons, 4);
  EXPECT_EQ(episode.ImdbId, "tt-e1");  // the episode's own id, not the show's
  EXPECT_EQ(episode.AncestorGuid, lib_);
  EXPECT_EQ(episode.AncestorName, "Movies");
  EXPECT_EQ(episode.AncestorCategory, "Movie");

  const model::ItemInfo video = getItemInfoFromItem(row(G("v1")));
  // The title is the same as the episode's, so the type alone explains why the marker stays here
  // and goes there.
  EXPECT_EQ(video.Title, "某剧 第 12 集");  // a loose video keeps its title
  EXPECT_EQ(video.VoteAverage, "6.25");

  const model::ItemDetail detail = getItemDetailFromItem(row(G("e1")));
  EXPECT_EQ(detail.Title, "某剧");
  EXPECT_EQ(detail.TvTitle, "Show");
  EXPECT_EQ(detail.ImdbId, "tt-e1");
  EXPECT_EQ(detail.CanPlay, 1);
  // Without a row even CanPlay must keep its default.
  EXPECT_EQ(getItemDetailFromItem(std::nullopt).ToJson(), model::ItemDetail{}.ToJson());
}

// Entries made for many rows at once carry what each row's own entry does,
// whatever stands above the row: a season under a show, a parent without a
// parent, a parent gone, no parent, a type that takes no titles from above,
// and a parentless folder-view title.
TEST_F(BrowseTest, EntriesOfManyRowsAreEachRowsOwnEntry) {
  // Only the items above the rows are stored. The rows themselves exist in memory alone, which is
  // enough because the conversion reads nothing but their parents.
  AddItem({.Guid = G("show"), .Type = itemtype::TV, .Title = "Show", .NumberOfSeasons = 4}, lib_);
  AddItem({.Guid = G("s1"), .Type = itemtype::Season, .Title = "Season 1", .ParentGuid = G("show")}, lib_);
  AddItem({.Guid = G("dir"), .Type = itemtype::Directory, .Title = "Folder"}, lib_);
  // Its parent is never stored, so "d1" below finds a parent title but no show.
  AddItem({.Guid = G("lost"), .Type = itemtype::Season, .Title = "Lost", .ParentGuid = G("no-show")}, lib_);
  const storage::Item rows[] = {
      {.Guid = G("e1"), .Type = itemtype::Episode, .Title = "One", .ParentGuid = G("s1"), .EpisodeImdbId = "tt1"},
      {.Guid = G("e2"), .Type = itemtype::Episode, .Title = "Two", .ParentGuid = G("s1"), .NumberOfSeasons = 9},
      {.Guid = G("v1"), .Type = itemtype::Video, .Title = "Clip", .ParentGuid = G("dir")},
      {.Guid = G("d1"), .Type = itemtype::Directory, .Title = "Sub", .ParentGuid = G("lost")},
      {.Guid = G("e3"), .ImdbId = "tt-show", .Type = itemtype::Episode, .Title = "Gone", .ParentGuid = G("gone")},
      {.Guid = G("m1"), .Type = itemtype::Movie, .Title = "Film", .NumberOfSeasons = 2},
      {.Guid = G("s2"), .Type = itemtype::Season, .Title = "Season 2", .ParentGuid = G("show")},
      {.Guid = G("fv"), .Type = itemtype::Video, .Title = "Loose", .LogicType = 1},
  };
  // Pointers into `rows`, which outlives them.
  std::vector<const storage::Item*> all;
  for (const auto& r : rows) all.push_back(&r);
  const std::vector<model::ItemInfo> many = getItemInfosFromItemRows(all);
  ASSERT_EQ(many.size(), std::size(rows));
  for (std::size_t i = 0; i < many.size(); ++i) {
    // The single conversion serves as the reference, so a rule changed in ApplyParent but not in
    // the batched code fails here.
    EXPECT_EQ(many[i].ToJson(), getItemInfoFromItemRow(rows[i]).ToJson()) << rows[i].Guid;
  }
  // The titles do come from above.
  EXPECT_EQ(many[1].TvTitle, "Show");
  // The row itself says 9 seasons; the show's 4 must replace it. Without these two checks the
  // comparison above would also pass if both ways found no titles.
  EXPECT_EQ(many[1].NumberOfSeasons, 4);
  EXPECT_TRUE(getItemInfosFromItemRows({}).empty());
}

// The item has no parent and a LogicType of 1, which sends ApplyParent to the folder of the newest
// file.
TEST_F(BrowseTest, AParentlessFolderVideoTakesItsFileFolder) {
  const std::string home = G("home");
  Library(home, "Home", "Others", "/h");
  AddItem({.Guid = G("vid"), .Type = itemtype::Video, .Title = "clip", .LogicType = 1}, home);
  // This file gets create_time 1 and the next one 2, so "/h/new" has to win although it is
  // inserted last and not first.
  Exec("INSERT INTO item_media (guid, item_guid, path, dir, type, create_time) VALUES (?, ?, ?, ?, 1, 1)",
       {db::Value(G("old")), db::Value(G("vid")), db::Value("/h/old/a.mkv"), db::Value("/h/old")});
  Exec("INSERT INTO item_media (guid, item_guid, path, dir, type, create_time) VALUES (?, ?, ?, ?, 1, 2)",
       {db::Value(G("new")), db::Value(G("vid")), db::Value("/h/new/b.mkv"), db::Value("/h/new")});
  const model::ItemInfo e = getItemInfoFromItem(*storage::GetItem(G("vid")));
  EXPECT_TRUE(e.ParentGuid.starts_with("fv_")) << e.ParentGuid;
  EXPECT_EQ(e.ParentTitle, "new");
  // Resolving the folder id back to a path shows that it names the folder itself and not merely
  // something with the right prefix.
  auto folder = file_view::GetMdbGuidAndPathByFileViewGuid(e.ParentGuid);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->second, "/h/new");
}

TEST_F(BrowseTest, ResolutionTagsShownInTheirFixedOrder) {
  // Stored out of order and mixed with "1080i" and "weird", which are not in the shown table. The
  // other four set bits 8, 32, 1 and 4, and those come out in table order.
  for (const char* tag : {"720p", "1080i", "Others", "8k", "1080p", "weird"}) Tag(G("a"), tag, "Resolution");
  // Would appear between 8k and 1080p if the query did not keep to the resolution type.
  Tag(G("a"), "4k", "Decade");  // another type is no resolution
  std::vector<model::ItemInfo> list{{.Guid = G("a")}, {.Guid = G("b")}};
  // Left over from an earlier step. The patch has to clear the whole stream record, even for an
  // entry without tags.
  list[1].MediaStream.AudioType = {"stale"};
  patchResolutionTag(list);
  EXPECT_EQ(list[0].MediaStream.Resolutions, (Texts{"8k", "1080p", "720p", "Others"}));
  EXPECT_EQ(list[1].MediaStream, model::MediaStreamInfo{});
}

// One show has a single season and the other has three, the two sides of the size test in
// PatchShows.
TEST_F(BrowseTest, ShowSeasonFieldsDependOnTheSeasonCount) {
  for (const char* show : {"one", "three"}) AddItem({.Guid = G(show), .Type = itemtype::TV}, lib_);
  // Season number 2 differs from the season count 1, so mixing up the two fields would show.
  AddItem({.Guid = G("only"),
           .Type = itemtype::Season,
           .ParentGuid = G("one"),
           .FirstAirDate = "2001",
           .LastAirDate = "2002",
           .AirDate = "2001-05",
           .SeasonNumber = 2},
          lib_);
  // None of these has episodes at first; one is added to "s1" further down.
  for (int i = 1; i <= 3; ++i) {
    AddItem({.Guid = G("s" + std::to_string(i)), .Type = itemtype::Season, .ParentGuid = G("three"), .SeasonNumber = i},
            lib_);
  }
  for (const char* ep : {"e1", "e2"})
    AddItem({.Guid = G(ep), .Type = itemtype::Episode, .ParentGuid = G("only")}, lib_);

  model::ItemInfo one{.Guid = G("one"), .Type = "TV"};
  patchTVShowInfo(one);
  EXPECT_EQ(one.LocalNumberOfSeasons, 1);
  EXPECT_EQ(one.LocalNumberOfEpisodes, 2);
  EXPECT_EQ(one.SingleChildGuid, G("only"));
  EXPECT_EQ(one.SeasonNumber, 2);
  EXPECT_EQ(one.FirstAirDate, "2001");
  EXPECT_EQ(one.LastAirDate, "2002");
  EXPECT_EQ(one.AirDate, "2001-05");

  model::ItemInfo three{.Guid = G("three"), .Type = "TV"};
  patchTVShowInfo(three);
  EXPECT_EQ(three.LocalNumberOfSeasons, 3);
  // With three seasons no child may be singled out, so guid and number keep their defaults.
  EXPECT_EQ(three.SingleChildGuid, "");
  EXPECT_EQ(three.SeasonNumber, 0);

  // The list step does the same for every show at once and names the
  // library; the first season stored is the one whose episodes are counted.
  AddItem({.Guid = G("e3"), .Type = itemtype::Episode, .ParentGuid = G("s1")}, lib_);
  // The episode between the two shows checks that season fields go to shows alone while the
  // library goes to every linked entry.
  std::vector<model::ItemInfo> list{
      {.Guid = G("one"), .Type = "TV"}, {.Guid = G("e1"), .Type = "Episode"}, {.Guid = G("three"), .Type = "TV"}};
  patchTVAndMediaDBInfo(list, {lib_});
  EXPECT_EQ(list[0].SingleChildGuid, G("only"));
  EXPECT_EQ(list[0].LocalNumberOfEpisodes, 2);
  EXPECT_EQ(list[0].AncestorName, "Movies");
  EXPECT_EQ(list[1].AncestorGuid, lib_);
  // Not a show, so PatchShows leaves the default in place.
  EXPECT_EQ(list[1].LocalNumberOfSeasons, 0);
  EXPECT_EQ(list[2].LocalNumberOfSeasons, 3);
  // The one episode sits in "s1", the season expected to come first for this show.
  EXPECT_EQ(list[2].LocalNumberOfEpisodes, 1);
  EXPECT_EQ(list[2].SingleChildGuid, "");
  std::vector<model::ItemInfo> unread{{.Guid = G("e1"), .Type = "Episode"}};
  // The item is linked to `lib_` only. `listedThroughReadable` stays false, so the links are read
  // and none is found; with true the single library would be taken without looking.
  patchTVAndMediaDBInfo(unread, {closed_});
  EXPECT_EQ(unread[0].AncestorGuid, "");
}

// Guards the column list: the same row is read with ListEntryColumns and in full, and both entries
// must be equal.
TEST_F(BrowseTest, ListEntryColumnsGiveTheEntryOfTheWholeRow) {
  // Every field an entry shows set, so that a column left out of the page's
  // read shows as a difference.
  AddItem({.Guid = G("show"), .Type = itemtype::TV, .Title = "Show", .NumberOfSeasons = 4}, lib_);
  AddItem({.Guid = G("s1"), .Type = itemtype::Season, .Title = "Season 1", .ParentGuid = G("show")}, lib_);
  const storage::Item full{.Guid = "",
                           .ZelkId = "z",
                           .ImdbId = "tt-1",
                           .Lan = "zh",
                           .Title = "某剧 第 3 集",
                           .Overview = "剧情©豆瓣",
                           .Runtime = 42,
                           .ReleaseDate = "2001-01-01",
                           .Backdrops = "/b.jpg",
                           .Posters = "/p.jpg",
                           .PosterHeight = 300,
                           .PosterWidth = 200,
                           .FirstAirDate = "2001-01-02",
                           .LastAirDate = "2001-01-03",
                           .AirDate = "2001-01-04",
                           .VoteAverage = 7.5,
                           .NumberOfSeasons = 2,
                           .NumberOfEpisodes = 9,
                           .Status = "Ended",
                           .SeasonNumber = 1,
                           .EpisodeNumber = 3,
                           .Path = "/m/a.mkv",
                           .EpisodeImdbId = "tt-e3"};
  struct Case {
    std::string name;
    itemtype::ItemType type;
    std::string parent;
    std::int64_t logicType;
  };
  // The episode takes its IMDb id and season count from EpisodeImdbId and the show, the movie from
  // its own row, so both sources are covered.
  const Case cases[] = {{"episode", itemtype::Episode, G("s1"), 0}, {"movie", itemtype::Movie, "", 0}};
  for (const Case& c : cases) {
    storage::Item row = full;
    row.Guid = G(c.name);
    row.Type = c.type;
    row.ParentGuid = c.parent;
    row.LogicType = c.logicType;
    AddItem(row, lib_);
    AddMedia(G("m-" + c.name), row.Guid, "/m/" + c.name + ".mkv");
    Stream(G("v-" + c.name), G("m-" + c.name), "video", 1234, "4k", 1);
    // "1080i" is not shown and the other two are stored in reverse, so filter and order are tested
    // along with the value.
    Tag(row.Guid, "Others", "Resolution");
    Tag(row.Guid, "4k", "Resolution");
    Tag(row.Guid, "1080i", "Resolution");
    auto limited = storage::GetItemListByGuidList({row.Guid}, &ListEntryColumns());
    ASSERT_EQ(limited.size(), 1u) << c.name;
    std::vector<model::ItemInfo> whole{getItemInfoFromItemRow(*storage::GetItem(row.Guid))};
    // Compared before the patches below, while neither entry has a duration or resolutions.
    EXPECT_EQ(getItemInfoFromItemRow(limited.front()).ToJson(), whole.front().ToJson()) << c.name;
    // The page's one read gives the entry the separate patches give it.
    patchResolutionTag(whole);
    // The entry has no video guid, so this takes the newest stream's 1234.
    patchItemDuration(whole);
    EXPECT_EQ(whole.front().Duration, 1234) << c.name;
    const auto page = storage::GetListPageRows({row.Guid}, ListEntryColumns());
    ASSERT_EQ(page.size(), 1u) << c.name;
    // Duration and resolutions come from the page read here and from two patches there, and must
    // match to the last field.
    EXPECT_EQ(getItemInfoFromListPageRow(page.front()).ToJson(), whole.front().ToJson()) << c.name;
  }
}

TEST_F(BrowseTest, ListEntryTakesAllItsLibraryFieldsFromTheReadableLibrary) {
  // The item's first library is one the user cannot read; the entry names
  // the readable one, its category included.
  const std::string shows = G("shows");
  Library(shows, "Shows", "TV", "/s");
  // Linked to the closed library first and to "shows" afterwards, so taking the first link without
  // regard to `readable` would name the wrong one.
  AddItem({.Guid = G("both"), .Type = itemtype::Movie, .Title = "Both"}, closed_);
  Link(G("both"), shows);
  std::vector<model::ItemInfo> list{getItemInfoFromItemRow(*storage::GetItem(G("both")))};
  // The row conversion leaves the library empty, so what is found afterwards comes from the patch.
  EXPECT_EQ(list[0].AncestorGuid, "");
  patchTVAndMediaDBInfo(list, {shows});
  EXPECT_EQ(list[0].AncestorGuid, shows);
  EXPECT_EQ(list[0].AncestorName, "Shows");
  EXPECT_EQ(list[0].AncestorCategory, "TV");
}

TEST_F(BrowseTest, UserMarksOnEntries) {
  // The second mark is on a guid that no entry in the first list has; it matches an entry there
  // only as a zelk id.
  Exec("INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES (?, ?, 'Movie'), (?, ?, 'Person')",
       {db::Value(listed_), db::Value(G("fav")), db::Value(listed_), db::Value(G("zid"))});
  Play(listed_, G("fav"), 1, 42);
  Play(admin_, G("plain"), 1, 7);  // another user's record
  std::vector<model::ItemInfo> list{
      {.Guid = G("fav")},
      {.Guid = G("plain"), .ZelkId = G("zid")},  // its zelk id is marked, but not among the listed guids
  };
  list[1].Watched = 1;  // stale marks are reset
  list[1].IsFavorite = 1;
  patchFavoriteInfo(listed_, list);
  patchItemWatched(listed_, list);
  EXPECT_EQ(list[0].IsFavorite, 1);
  // The marks are read for the guids "fav" and "plain", so the one on "zid" is never seen.
  EXPECT_EQ(list[1].IsFavorite, 0);
  EXPECT_EQ(list[0].Watched, 1);
  EXPECT_EQ(list[0].WatchedTs, 42);
  EXPECT_EQ(list[0].Ts, 42);
  EXPECT_EQ(list[0].VideoGuid, "v-" + G("fav"));
  // The other user's record for this item must not count, and the 1 set above must be gone.
  EXPECT_EQ(list[1].Watched, 0);

  // With the zelk id among the listed guids the mark shows on the entry that
  // carries it, but only when comparing zelk ids.
  std::vector<model::ItemInfo> both{{.Guid = G("plain"), .ZelkId = G("zid")}, {.Guid = G("zid")}};
  // Now "zid" is an entry of its own, its mark is read, and "plain" matches through its zelk id.
  patchFavoriteInfo(listed_, both);
  EXPECT_EQ(both[0].IsFavorite, 1);
  // Run on the same list, so the 0 below also shows that the earlier 1 is overwritten.
  patchPlayFavoriteInfo(listed_, both);
  EXPECT_EQ(both[0].IsFavorite, 0);
}

TEST_F(BrowseTest, DurationsAndShowTitles) {
  AddItem({.Guid = G("show"), .Type = itemtype::TV, .Title = "Show"}, lib_);
  AddItem({.Guid = G("s1"), .Type = itemtype::Season, .ParentGuid = G("show")}, lib_);
  AddItem({.Guid = G("e1"), .Type = itemtype::Episode, .ParentGuid = G("s1")}, lib_);
  AddMedia(G("m1"), G("e1"), "/m/e1.mkv");
  Stream(G("old"), G("m1"), "video", 100, "1080p", 1);
  // The times are set by hand, so which stream is newest does not depend on how fast the two
  // inserts ran.
  Exec("UPDATE media_stream SET create_time = 1 WHERE guid = ?", {db::Value(G("old"))});
  Stream(G("new"), G("m1"), "video", 200, "4k", 2);
  Exec("UPDATE media_stream SET create_time = 2 WHERE guid = ?", {db::Value(G("new"))});

  std::vector<model::ItemInfo> list{
      {.Guid = G("e1"), .Type = "Episode"},  // no parent given: the row's own
      {.Guid = G("s1"), .ParentGuid = G("show"), .Type = "Season"},
      {.Guid = G("e1"), .Type = "Episode", .VideoGuid = G("old")},
  };
  patchItemDuration(list);
  patchEpisodeAndSeasonInfo(list);
  EXPECT_EQ(list[0].Duration, 200);  // the newest video stream
  // The same item as the first entry, but its video guid chooses the older stream and so 100 in
  // place of 200.
  EXPECT_EQ(list[2].Duration, 100);  // the record's stream
  // Found over three reads: the episode's own row for its season, the season, then the show. The
  // season entry below already carries its parent and needs one.
  EXPECT_EQ(list[0].TvTitle, "Show");
  EXPECT_EQ(list[1].TvTitle, "Show");
}

TEST(EntryWork, EveryEntryRunsOnceAndAFailureStaysInItsEntry) {
  // These sizes cover no work, the caller alone, one helper, and the full number of helpers.
  for (std::size_t n : {0u, 1u, 2u, 50u}) {
    // Atomic because the calls may run on several threads at once.
    std::vector<std::atomic<int>> runs(n);
    ForEachEntry("test", n, [&](std::size_t i) {
      runs[i]++;
      // Thrown after the count, so index 1 counts as run too, and with 2 or 50 entries the others
      // must still be reached.
      if (i == 1) throw std::runtime_error("boom");
    });
    // Reading the counts right after the call also checks that it returns only when the work is
    // finished.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << n << " " << i;
  }
}

}  // namespace
}  // namespace zelk::handler
