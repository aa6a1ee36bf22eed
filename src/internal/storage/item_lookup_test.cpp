/*
 * Runs the catalogue lookups against real tables filled with a small set of linked rows and
 * compares the guids, paths and columns they answer. Google Test calls SetUp before each TEST_F
 * body, so every test starts from the same two libraries and may add rows or drop tables of its
 * own. The rows are chosen to collide: shared ids, shared hashes and near-identical paths make a
 * lookup that skips a filter answer a different guid. Expected values below therefore depend on
 * the exact guids, times and insertion order in SetUp.
 */
#include "internal/storage/item_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage {
namespace {

using itemtype::ItemType;

// Library L: two movies sharing a zelk id, a series with a season and two
// episodes, a loose video, a movie in French; library M: a movie with L's
// imdb id. Media files carry hashes and paths for the folder lookups.
class ItemLookupTest : public testing::CatalogueTest {
 protected:
  // A new row here can change answers in several tests, because guid order breaks ties, update
  // times pick the last change and creation times order the folder lists.
  void SetUp() override {
    CatalogueTest::SetUp();
    // The library is itself a row of item, which is how the title lookup for "MOVIES" with type
    // "MediaDB" can answer "L".
    AddItem(Item{.Guid = "L", .Type = itemtype::MediaDB, .Title = "Movies"});
    // Goes in before m1 with the same ids, type and language. A lookup that took the first stored
    // row would answer m9, while the smallest guid is m1.
    AddItem(Item{.Guid = "m9",
                 .ZelkId = "z1",
                 .ImdbId = "tt1",
                 .TmdbId = 11,
                 .Type = itemtype::Movie,
                 .Lan = "en",
                 .Path = "/v/m9",
                 .UpdateTime = 5},
            "L");
    // Its update time of 9 is the highest set in L (tv has 7, m9 has 5, fr has 1), which makes it
    // the library's last change.
    AddItem(Item{.Guid = "m1",
                 .ZelkId = "z1",
                 .ImdbId = "tt1",
                 .TmdbId = 11,
                 .Type = itemtype::Movie,
                 .Lan = "en",
                 .Title = "Alpha",
                 .Path = "/v/m1",
                 .UpdateTime = 9},
            "L");
    // The sole row with TMDB id 33, and in French: asking for it in English still has to find it,
    // since that lookup does not compare the language.
    AddItem(Item{.Guid = "fr", .TmdbId = 33, .Type = itemtype::Movie, .Lan = "fr", .UpdateTime = 1}, "L");
    // Shares its IMDb and TMDB ids with episode e1. By guid "e1" sorts before "tv", so a lookup
    // that ignores the type answers the episode and one that compares it answers the series.
    AddItem(Item{.Guid = "tv",
                 .ZelkId = "z2",
                 .ImdbId = "tt2",
                 .TmdbId = 22,
                 .Type = itemtype::TV,
                 .Lan = "en",
                 .UpdateTime = 7},
            "L");
    AddItem(
        Item{
            .Guid = "s1", .ZelkId = "z2", .Type = itemtype::Season, .Lan = "en", .ParentGuid = "tv", .SeasonNumber = 1},
        "L");
    AddItem(Item{.Guid = "e1",
                 .ZelkId = "z2",
                 .ImdbId = "tt2",
                 .TmdbId = 22,
                 .Type = itemtype::Episode,
                 .Lan = "en",
                 .ParentGuid = "s1",
                 .SeasonNumber = 1,
                 .EpisodeNumber = 1,
                 .CreateTime = 1},
            "L");
    // Carries no IMDb or TMDB id, so the lookups by those ids can reach e1 but not this episode.
    // The later creation time puts it ahead of e1 in the newest-first lists.
    AddItem(Item{.Guid = "e2",
                 .ZelkId = "z2",
                 .Type = itemtype::Episode,
                 .Lan = "en",
                 .ParentGuid = "s1",
                 .SeasonNumber = 1,
                 .EpisodeNumber = 2,
                 .CreateTime = 2},
            "L");
    AddItem(Item{.Guid = "v1", .Type = itemtype::Video, .Lan = "en", .Path = "/v/clips/a.mkv"}, "L");
    AddItem(Item{.Guid = "mm", .ImdbId = "tt1", .Type = itemtype::Movie, .Lan = "en"}, "M");
    AddMedia("im-m1", "m1", "/v/m1/m1.mkv");
    AddMedia("im-v1", "v1", "/v/clips/a.mkv");
    // Has no WHERE clause, so it marks the rows present at this moment: the media of m1 and v1.
    // Media added above this line would also get "h1" and change the file hash tests, so the
    // episode files have to come after it.
    Exec("UPDATE item_media SET file_hash = 'h1'");
    AddMedia("im-e1", "e1", "/tv/Show/S1/e1.mkv");
    AddMedia("im-e2", "e2", "/tv/Show/S1/e2.mkv");
    // A second file for e2, one folder higher. The folder lists answer one row per media file, so
    // e2 appears twice there.
    AddMedia("im-e2b", "e2", "/tv/Show/e2.mkv");
    // The path of x1 begins with the bytes "/tv/Show" but lies in another folder, and that of x2
    // differs only in letter case. Both have later creation times than e1 and e2, so a wrong match
    // would come first in a newest-first list.
    AddItem(Item{.Guid = "x1", .Type = itemtype::Episode, .CreateTime = 3}, "L");
    AddMedia("im-x1", "x1", "/tv/Show 2/e.mkv");
    AddItem(Item{.Guid = "x2", .Type = itemtype::Episode, .CreateTime = 4}, "L");
    AddMedia("im-x2", "x2", "/tv/show/S1/e.mkv");
  }
};

// Turns a missing row into a text no fixture guid uses, so hits and misses can share one expected
// column.
std::string GuidOf(const std::optional<Item>& item) {
  return item ? item->Guid : "<none>";
}

using testing::Sorted;

using testing::GuidsOf;

TEST_F(ItemLookupTest, SingleRowLookups) {
  const ItemType movie = itemtype::Movie, episode = itemtype::Episode;
  struct Case {
    const char* what;
    std::function<std::optional<Item>()> lookup;
    std::string want;
  };
  // The lambdas run in the loop below, not while the table is built. Two rows worth tracing: "tt2"
  // asked for as a movie answers e1, because e1 and tv both match once the type is ignored and
  // "e1" is smaller. Hash "h1" belongs to m1 and v1: without a folder the video is left out and m1
  // remains, with "/v/clips" only v1 fits, and "/v" finds nothing because it is merely the parent
  // of the video's own folder.
  const std::vector<Case> cases = {
      {"by guid", [] { return GetItem("tv"); }, "tv"},
      {"missing guid", [] { return GetItem("nope"); }, "<none>"},
      {"zelk id: smallest guid wins", [&] { return GetItemByZelkId("z1", movie, "en", "L"); }, "m1"},
      {"zelk id: language compared", [&] { return GetItemByZelkId("z1", movie, "fr", "L"); }, "<none>"},
      {"zelk id: library compared", [&] { return GetItemByZelkId("z1", movie, "en", "M"); }, "<none>"},
      {"imdb id: type not compared", [&] { return GetItemByImdbId("tt2", movie, "en", "L"); }, "e1"},
      {"imdb id: other library", [&] { return GetItemByImdbId("tt1", movie, "en", "M"); }, "mm"},
      {"tmdb id: language not compared", [&] { return GetItemByTmdbId("33", movie, "en", "L"); }, "fr"},
      {"tmdb id: type compared", [&] { return GetItemByTmdbId("22", itemtype::TV, "en", "L"); }, "tv"},
      {"tmdb id: not a number", [&] { return GetItemByTmdbId("x22", itemtype::TV, "en", "L"); }, "<none>"},
      {"source imdb", [&] { return GetItemBySourceId("tt1", "imdb_id", "en", "L", movie); }, "m1"},
      {"source tmdb", [&] { return GetItemBySourceId("11", "tmdb_id", "en", "L", movie); }, "m1"},
      {"source zelk", [&] { return GetItemBySourceId("z2", "zelk_id", "en", "L", itemtype::TV); }, "tv"},
      {"unknown source", [&] { return GetItemBySourceId("tt1", "imdb", "en", "L", movie); }, "<none>"},
      {"season: language not compared",
       [] { return GetItemByZelkIdAndSeasonNumber("z2", 1, itemtype::Season, "de", "L"); }, "s1"},
      {"episode by zelk id", [&] { return GetItemByZelkIdAndSeasonEpisodeNumber("z2", 1, 2, episode, "en", "L"); },
       "e2"},
      {"episode by zelk id, other language",
       [&] { return GetItemByZelkIdAndSeasonEpisodeNumber("z2", 1, 2, episode, "fr", "L"); }, "<none>"},
      {"episode by imdb id", [&] { return GetItemByImdbIdAndSeasonEpisodeNumber("tt2", 1, 1, episode, "en", "L"); },
       "e1"},
      {"episode by tmdb id", [&] { return GetItemByTmdbIdAndSeasonEpisodeNumber("22", 1, 1, episode, "en", "L"); },
       "e1"},
      {"episode number compared", [&] { return GetItemByTmdbIdAndSeasonEpisodeNumber("22", 1, 3, episode, "en", "L"); },
       "<none>"},
      {"path and type", [&] { return GetItemByPathAndType("/v/m1", movie, "L"); }, "m1"},
      {"path: library compared", [] { return GetItemByPathAndType("/v/clips/a.mkv", itemtype::Video, "M"); }, "<none>"},
      {"title ignores case", [] { return GetItemByTitle("MOVIES", "MediaDB"); }, "L"},
      {"title with another type", [] { return GetItemByTitle("movies", "Movie"); }, "<none>"},
      {"title without type", [] { return GetItemByTitle("alpha"); }, "m1"},
      {"file hash without folder: never a video", [] { return GetItemByFileHash("h1", "en", "L", ""); }, "m1"},
      {"file hash with folder: the video there", [] { return GetItemByFileHash("h1", "en", "L", "/v/clips"); }, "v1"},
      {"file hash with another folder", [] { return GetItemByFileHash("h1", "en", "L", "/v"); }, "<none>"},
      {"file hash: language compared", [] { return GetItemByFileHash("h1", "fr", "L", ""); }, "<none>"},
      {"last change of a library", [] { return GetLastItemByAncestor("L"); }, "m1"},
      {"last change of an empty library", [] { return GetLastItemByAncestor("none"); }, "<none>"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the label tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(GuidOf(c.lookup()), c.want) << c.what;
}

// The rows of a content (m1's film and v1's plain video carry "h1"), with
// what the pairing and the merge by hash compare: path, size, time, hash.
TEST_F(ItemLookupTest, MediaByFileHash) {
  // Joins path, item guid and hash into one text, so a single comparison checks the row order and
  // all three columns.
  const auto paths = [](const std::vector<ItemMedia>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Path + " " + r.ItemGuid + " " + r.FileHash);
    return out;
  };
  using Paths = std::vector<std::string>;
  // An empty language compares no language, so both files come back, ordered by path: "/v/clips"
  // before "/v/m1".
  EXPECT_EQ(paths(ListMediaByFileHash("h1", "L", "", true)), (Paths{"/v/clips/a.mkv v1 h1", "/v/m1/m1.mkv m1 h1"}));
  // v1 is English too, so it is the false for plain videos that drops its row here, not the
  // language.
  EXPECT_EQ(paths(ListMediaByFileHash("h1", "L", "en", false)), (Paths{"/v/m1/m1.mkv m1 h1"}));
  EXPECT_EQ(paths(ListMediaByFileHash("h1", "L", "fr", false)), Paths{});
  EXPECT_EQ(paths(ListMediaByFileHash("h1", "M", "", true)), Paths{});
  // An empty hash matches nothing, even though the library has media.
  EXPECT_EQ(paths(ListMediaByFileHash("", "L", "", true)), Paths{});
}

TEST_F(ItemLookupTest, LookupsReadOnlyTheirColumns) {
  auto ids = GetItemByZelkId("z1", itemtype::Movie, "en", "L");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ImdbId, "tt1");
  EXPECT_EQ(ids->TmdbId, 11);
  EXPECT_TRUE(ids->Title.empty()) << "only the id columns are read";
  // The language was compared in the query, yet it stays empty in the result: filtering on a
  // column does not mean reading it. The same holds for ZelkId below.
  EXPECT_TRUE(ids->Lan.empty());

  auto ep = GetItemByZelkIdAndSeasonEpisodeNumber("z2", 1, 1, itemtype::Episode, "en", "L");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ParentGuid, "s1");
  EXPECT_TRUE(ep->ZelkId.empty());

  // The unknown name is left out instead of failing the whole read; the two valid columns still
  // arrive. Guid is not named, so it stays empty as well.
  SqlLimitReq cols{.Columns = {"title", "lan", "no_such_column"}};
  auto some = GetItemColumns("m1", &cols);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->Title, "Alpha");
  EXPECT_EQ(some->Lan, "en");
  EXPECT_TRUE(some->Guid.empty());
  // Without a record every column is read, which is why the path is filled in.
  EXPECT_EQ(GetItemColumns("m1")->Path, "/v/m1");

  auto last = GetLastItemByAncestor("L");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->UpdateTime, 9);
}

TEST_F(ItemLookupTest, ParentAndGrandParent) {
  auto episode = GetItem("e1");
  auto [season, series] = GetParentAndGrandParentItemByItem(&*episode);
  EXPECT_EQ(GuidOf(season), "s1");
  EXPECT_EQ(GuidOf(series), "tv");

  // The series above the season has no parent of its own, so the second half of the pair is none
  // while the first is found.
  auto seasonItem = GetItem("s1");
  auto [parent, none] = GetParentAndGrandParentItemByItem(&*seasonItem);
  EXPECT_EQ(GuidOf(parent), "tv");
  EXPECT_FALSE(none);

  auto movie = GetItem("m1");
  auto [p1, p2] = GetParentAndGrandParentItemByItem(&*movie);
  EXPECT_FALSE(p1);
  EXPECT_FALSE(p2);
  EXPECT_FALSE(GetParentAndGrandParentItemByItem(nullptr).first);
  // Built in memory and not stored: the lookup goes by the ParentGuid of the item passed in, and a
  // parent that names no row gives none.
  Item orphan{.Guid = "o", .ParentGuid = "gone"};
  EXPECT_FALSE(GetParentAndGrandParentItemByItem(&orphan).first);
}

TEST_F(ItemLookupTest, ListsByGuidAndParent) {
  // Sorted before comparing because this list promises no order. The unknown guid is dropped
  // without affecting the others.
  EXPECT_EQ(Sorted(GuidsOf(GetItemListByGuidList({"m1", "tv", "nope"}))), (std::vector<std::string>{"m1", "tv"}));
  EXPECT_TRUE(GetItemListByGuidList({}).empty());

  // mm is in the guid list but linked to M, so the library filter removes it.
  auto inL = GetItemListByGuidsListAndAncestor({"L"}, {"m1", "mm"}, SqlLimitReq{.Columns = {"guid", "update_time"}});
  ASSERT_EQ(GuidsOf(inL), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(inL.front().UpdateTime, 9) << "update_time is the item's, not the link's";
  EXPECT_TRUE(inL.front().Lan.empty());
  EXPECT_TRUE(GetItemListByGuidsListAndAncestor({}, {"m1"}, {}).empty());

  // Children, ordered by a checked client sort or left unordered.
  EXPECT_EQ(GuidsOf(GetItemListByParentAndType("s1", itemtype::Episode,
                                               SqlLimitReq{.SortColumn = "episode_number", .SortType = "DESC"})),
            (std::vector<std::string>{"e2", "e1"}));
  EXPECT_EQ(GuidsOf(GetItemListByParent("s1", SqlLimitReq{.SortColumn = "episode_number", .SortType = "asc"})),
            (std::vector<std::string>{"e1", "e2"}));
  // The text is not a usable column name, so the sort is ignored and both children are still
  // answered. The reads that follow also show that table item still exists.
  EXPECT_EQ(Sorted(GuidsOf(GetItemListByParent("s1", SqlLimitReq{.SortColumn = "episode_number; DROP TABLE item"}))),
            (std::vector<std::string>{"e1", "e2"}))
      << "an unusable sort column falls back to the default order";
  EXPECT_EQ(Sorted(GetItemGuidByParentGuid("s1")), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(CountItemListByParentAndType("s1", itemtype::Episode), 2);
  // The parent has children, but none of this type, so the count has to compare both.
  EXPECT_EQ(CountItemListByParentAndType("s1", itemtype::Season), 0);
}

TEST_F(ItemLookupTest, ListsCappedAtTen) {
  // Makes twelve videos in one folder and twelve poster items with update times 100 to 111,
  // alternating series and movies. Twelve exceeds the cap of ten by two, so a missing cap shows in
  // the sizes below.
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    AddItem(Item{.Guid = "d" + n, .Type = itemtype::Video, .Path = "/v/many/" + n + ".mkv"}, "P");
    AddMedia("md" + n, "d" + n, "/v/many/" + n + ".mkv");
    AddItem(Item{.Guid = "p" + n,
                 .Type = i % 2 ? itemtype::Movie : itemtype::TV,
                 .Posters = "/p" + n,
                 .UpdateTime = 100 + i},
            "P");
  }
  // With update time 1000 this item and the season after it would lead the poster list if the
  // poster or type filter were missing.
  AddItem(Item{.Guid = "nopost", .Type = itemtype::Movie, .UpdateTime = 1000}, "P");
  AddItem(Item{.Guid = "season", .Type = itemtype::Season, .Posters = "/s", .UpdateTime = 1000}, "P");

  EXPECT_EQ(GetItemListByDirAndType("/v/many", itemtype::Video, "P").size(), 10u);
  auto few = GetItemListByDirAndType("/v/clips", itemtype::Video, "L");
  ASSERT_EQ(GuidsOf(few), (std::vector<std::string>{"v1"}));
  EXPECT_EQ(few.front().Path, "/v/clips/a.mkv");
  // v1 is the one match in that folder, so leaving it out empties the list.
  EXPECT_TRUE(GetItemListByDirAndType("/v/clips", itemtype::Video, "L", "v1").empty());
  // A video whose file's content was just replaced keeps its item, without
  // a media file, until the new content is stored: it is no sibling.
  AddItem(Item{.Guid = "old", .Type = itemtype::Video, .Path = "/v/clips/b.mkv"}, "L");
  EXPECT_EQ(GuidsOf(GetItemListByDirAndType("/v/clips", itemtype::Video, "L")), (std::vector<std::string>{"v1"}));

  auto posters = GetItemPostersByAncestor("P");
  ASSERT_EQ(posters.size(), 10u);
  EXPECT_EQ(posters.front().Guid, "p11") << "newest first; no empty poster, no season";
  EXPECT_EQ(posters.front().Posters, "/p11");
  // Ten items from p11 (111) down to p2 (102) fit, and p0 and p1 fall off. Ordering by guid text
  // would end elsewhere, since "p10" sorts before "p2".
  EXPECT_EQ(posters.back().Guid, "p2");
}

TEST_F(ItemLookupTest, EpisodesUnderAFolderMatchWholeComponentsExactly) {
  // Rows 0 and 1 are the two files of e2, which share one creation time. Their order between
  // themselves is not checked; only the guid of the first is.
  auto rows = GetEpisodeOrVideoByPathPrefix("/tv/Show", "L", {itemtype::Episode, itemtype::Video});
  // One row per media file, newest item first; not "/tv/Show 2" nor "/tv/show".
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Guid, "e2");
  EXPECT_EQ(rows[2].Guid, "e1");
  EXPECT_EQ(rows[2].MediaPath, "/tv/Show/S1/e1.mkv");
  EXPECT_EQ(rows[2].ParentGuid, "s1");
  EXPECT_EQ(rows[2].EpisodeNumber, 1);
  EXPECT_EQ(rows[2].ZelkId, "z2");
  EXPECT_EQ(rows[2].Type, itemtype::Episode);

  // A trailing slash on the folder makes no difference: the same three files match.
  EXPECT_EQ(GetEpisodeOrVideoByPathPrefix("/tv/Show/", "L", {itemtype::Episode}).size(), 3u);
  EXPECT_TRUE(GetEpisodeOrVideoByPathPrefix("/tv/Show", "L", {itemtype::Video}).empty());
  EXPECT_TRUE(GetEpisodeOrVideoByPathPrefix("/tv/Show", "M", {itemtype::Episode}).empty());
  // Read as a wildcard, the percent sign would make this match "/tv/Show" and its files.
  EXPECT_TRUE(GetEpisodeOrVideoByPathPrefix("/tv/Sh%", "L", {itemtype::Episode}).empty()) << "% is literal";
}

TEST_F(ItemLookupTest, EpisodesByPathStartMatchBytesLiterally) {
  struct Case {
    const char* start;
    std::vector<std::string> media;  // media paths found, newest item first
  };
  // Unlike the folder lookup, a start may end inside a name: "/tv/Show" also takes in "/tv/Show
  // 2", and adding a space narrows it to that folder alone. An empty start gives nothing rather
  // than the whole library.
  const std::vector<Case> cases = {
      {"/tv/Show/S1/e", {"/tv/Show/S1/e2.mkv", "/tv/Show/S1/e1.mkv"}},
      {"/tv/Show", {"/tv/Show/S1/e2.mkv", "/tv/Show/e2.mkv", "/tv/Show 2/e.mkv", "/tv/Show/S1/e1.mkv"}},
      {"/tv/Show ", {"/tv/Show 2/e.mkv"}},
      {"/tv/show", {"/tv/show/S1/e.mkv"}},  // letter case counts
      {"/tv/Sh_w", {}},                     // "_" and "%" are plain bytes
      {"/tv/Sh%", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<std::string> got;
    for (const auto& r : GetEpisodeOrVideoByPathStart(c.start, "L", {itemtype::Episode})) got.push_back(r.MediaPath);
    // This case includes both files of e2, which tie on creation time, so found and wanted paths
    // are sorted and compared as a set. The other cases check the order too.
    if (std::string(c.start) == "/tv/Show") std::sort(got.begin(), got.end());
    auto want = c.media;
    if (std::string(c.start) == "/tv/Show") std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(GetEpisodeOrVideoByPathStart("/tv/Show", "L", {itemtype::Video}).empty());
}

TEST_F(ItemLookupTest, IdOnlyListsHonourTheirLimit) {
  auto two = GetItemByZelkIdOnly("z1", 3);
  ASSERT_TRUE(two);
  EXPECT_EQ(Sorted(GuidsOf(*two)), (std::vector<std::string>{"m1", "m9"}));
  EXPECT_EQ(GetItemByZelkIdOnly("z1", 1)->size(), 1u);
  // The series, its season and both episodes all carry "z2", yet just the series is answered.
  EXPECT_EQ(GetItemByZelkIdOnly("z2", 3)->size(), 1u) << "only movies and series";
  EXPECT_EQ(GuidsOf(*GetItemByZelkIdSeasonEpisodeNumberOnly("z2", 1, 2, 3)), (std::vector<std::string>{"e2"}));
  // Both episodes have season number 1 and the same id as well, so this list must keep to season
  // items.
  EXPECT_EQ(GuidsOf(*GetItemByZelkIdSeasonOnly("z2", 1, 3)), (std::vector<std::string>{"s1"}));
  // No match gives a list that is present but empty. None is kept for a failed read, as the last
  // test shows, so callers can tell the two apart.
  EXPECT_TRUE(GetItemByZelkIdSeasonOnly("z2", 2, 3)->empty());
}

TEST_F(ItemLookupTest, FailuresGiveNoneOrEmpty) {
  // Tables are dropped one after another, and each drop makes further queries fail. The ids asked
  // for exist in the fixture, so the empty answers come from the failed reads and not from missing
  // rows.
  Exec("DROP TABLE item_ancestor");
  EXPECT_FALSE(GetItemByZelkId("z1", itemtype::Movie, "en", "L"));
  EXPECT_TRUE(GetItemPostersByAncestor("L").empty());
  Exec("DROP TABLE item_media");
  EXPECT_TRUE(GetEpisodeOrVideoByPathPrefix("/tv", "L", {itemtype::Episode}).empty());
  Exec("DROP TABLE item");
  EXPECT_FALSE(GetItem("m1"));
  // Here a failure is none, not an empty list, while the count below answers 0, which looks the
  // same as a parent without such children.
  EXPECT_FALSE(GetItemByZelkIdOnly("z1", 3));
  EXPECT_EQ(CountItemListByParentAndType("s1", itemtype::Episode), 0);
}

}  // namespace
}  // namespace zelk::storage
