/*
 * Checks the catalogue reads that join items with their media files, against one small catalogue
 * rebuilt before each test. The insert order, the timestamps and the number of files per item are
 * picked so that a wrong sort, filter or join shows up as a different guid or count. Expected
 * totals are counts of joined rows, so they follow from the numbers in the setup: adding an item
 * or a file there shifts the totals, offsets and leading rows expected in several tests at once.
 * The last test breaks the schema to see what the reads answer when their statement fails.
 */
#include "internal/storage/item_media_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage::itemDao {
namespace {

// Pads to two digits, 7 becoming "07", so that guids up to 99 sort as text in the same order as
// their numbers.
std::string Num(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", i);
  return buf;
}

// Library L: 50 movies t00..t49 (update and create time = their number, one
// file each), a movie with two files, a plain directory, two folder-view
// folders, a video inside a folder, a loose video without a file, a season
// with three episodes. Library M: one movie.
class ItemMediaListTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    for (int i = 0; i < 50; ++i) {
      AddItem(Item{.Guid = "t" + Num(i), .Type = itemtype::Movie, .CreateTime = i, .UpdateTime = i}, "L");
      AddMedia("f" + Num(i), "t" + Num(i), "/v/t" + Num(i) + ".mkv");
    }
    // The time of 100 is above every other one set here, so both rows of this movie lead any
    // newest-first order.
    AddItem(Item{.Guid = "two", .Type = itemtype::Movie, .CreateTime = 100, .UpdateTime = 100}, "L");
    AddMedia("two-a", "two", "/v/two/a.mkv");
    AddMedia("two-b", "two", "/v/two/b.mkv");
    // File b is made newer than file a, so newest file first gives b, a, the reverse of their guid
    // order. A sort by guid alone would therefore be noticed.
    Exec("UPDATE item_media SET create_time = 2 WHERE guid = 'two-b'");
    Exec("UPDATE item_media SET create_time = 1 WHERE guid = 'two-a'");
    // Update times 60 to 65 put these items between t49 and "two". The ones that the first layer
    // must leave out sit next to those it keeps: if the season (65) leaked in, it would take third
    // place from "loose" (64).
    AddItem(Item{.Guid = "dir0", .Type = itemtype::Directory, .UpdateTime = 60}, "L");
    AddItem(Item{.Guid = "dir1", .Type = itemtype::Directory, .LogicType = 1, .UpdateTime = 61}, "L");
    AddItem(Item{.Guid = "dir2", .Type = itemtype::Directory, .LogicType = 2, .UpdateTime = 62}, "L");
    AddItem(Item{.Guid = "inner", .Type = itemtype::Video, .ParentGuid = "dir1", .UpdateTime = 63}, "L");
    AddItem(Item{.Guid = "loose", .Type = itemtype::Video, .UpdateTime = 64}, "L");
    AddItem(Item{.Guid = "s1", .Type = itemtype::Season, .UpdateTime = 65}, "L");
    // Added out of order, so that insertion order cannot pass for episode order.
    for (int e : {3, 1, 2}) {
      AddItem(Item{.Guid = "e" + std::to_string(e), .Type = itemtype::Episode, .ParentGuid = "s1", .EpisodeNumber = e},
              "L");
      AddMedia("fe" + std::to_string(e), "e" + std::to_string(e), "/tv/e" + std::to_string(e) + ".mkv");
    }
    AddItem(Item{.Guid = "other", .Type = itemtype::Movie}, "M");
  }
};

// Writes a row as "item/file", or as the item guid alone when it has no file, so that one
// comparison covers both the order of items and the order of files within an item.
std::vector<std::string> Keys(const std::vector<ItemItemMedia>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Guid + (r.MediaGuid.empty() ? "" : "/" + r.MediaGuid));
  return out;
}

TEST_F(ItemMediaListTest, FirstLayerPagesByRowOffset) {
  // 50 movies + 2 rows of "two" + dir0 + loose = 54 rows.
  struct Case {
    const char* what;
    SqlLimitReq limit;
    // May be shorter than the page, since only this prefix is compared; it must not be longer than
    // `size`, which bounds the index into the rows.
    std::vector<std::string> first;  // guids of the leading rows
    std::size_t size;
  };
  // In ascending update time, rows 0 to 49 are the movies by number, then come dir0, loose and
  // "two" twice. Offset 40 thus starts at t40 and leaves 54 - 40 = 14 rows, fewer than the 20
  // asked for. The bad column is an alias of the joined query and not an item column; "two" in
  // front shows that its "asc" is dropped along with it.
  const std::vector<Case> cases = {
      {"default order: newest update first", {.Page = 0, .PageSize = 3}, {"two", "two", "loose"}, 3},
      {"offset 40, 20 rows: rows 41 to 54",
       {.Page = 40, .PageSize = 20, .SortColumn = "update_time", .SortType = "ASC"},
       {"t40", "t41"},
       14},
      {"offset 10", {.Page = 10, .PageSize = 2, .SortColumn = "update_time", .SortType = "asc"}, {"t10", "t11"}, 2},
      {"page size 0: no rows", {.Page = 0, .PageSize = 0}, {}, 0},
      {"bad sort column: default order",
       {.Page = 0, .PageSize = 1, .SortColumn = "media_guid", .SortType = "asc"},
       {"two"},
       1},
  };
  for (const auto& c : cases) {
    auto page = GetFirstLayerGuidsByMdbGuid("L", c.limit);
    EXPECT_EQ(page.Total, 54) << c.what;
    // Stops the test on a wrong size, because the loop below indexes the rows.
    ASSERT_EQ(page.Rows.size(), c.size) << c.what;
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(page.Rows[i].Guid, c.first[i]) << c.what;
  }
  // Only the right kinds: no folder-view folder, no video in a folder, no season.
  auto all = GetFirstLayerGuidsByMdbGuid("L", {.PageSize = 100});
  for (const auto& r : all.Rows) {
    EXPECT_TRUE(r.Guid != "dir1" && r.Guid != "dir2" && r.Guid != "inner" && r.Guid != "s1" && r.Guid != "e1")
        << r.Guid;
  }
  EXPECT_EQ(all.Rows.size(), 54u);
  EXPECT_EQ(GetFirstLayerGuidsByMdbGuid("nothing", {.PageSize = 10}).Total, 0);
}

// The whole order read as keys (ancestor index, then a sort) and the pages
// (walking the sort column's index) are two plans of one query: same rows,
// same order.
TEST_F(ItemMediaListTest, FirstLayerKeysFollowThePagesOrder) {
  for (const char* column : {"update_time", "sort_title", "create_time"}) {
    for (const char* direction : {"asc", "desc"}) {
      SqlLimitReq sort{.SortColumn = column, .SortType = direction};
      SqlLimitReq page = sort;
      // More than the 54 rows, so one page holds the whole layer. The key read ignores the page
      // fields and needs no size.
      page.PageSize = 100;
      std::vector<std::string> keyed, paged;
      for (const auto& k : GetFirstLayerKeys("L", sort)) keyed.push_back(k.ItemGuid);
      for (const auto& r : GetFirstLayerGuidsByMdbGuid("L", page).Rows) paged.push_back(r.Guid);
      // The items of this layer all have different update times, so their sequence is fixed in
      // both directions. The two rows of "two" carry the same item guid, so this comparison does
      // not see their order.
      if (std::string(column) == "update_time") {
        EXPECT_EQ(keyed, paged) << direction;
      }
      std::sort(keyed.begin(), keyed.end());
      std::sort(paged.begin(), paged.end());
      EXPECT_EQ(keyed, paged) << column << " " << direction;  // ties may differ in order, not in rows
    }
  }
  std::vector<std::string> keys;
  for (const auto& k : GetFirstLayerKeys("L", {.SortColumn = "update_time", .SortType = "desc"}))
    keys.push_back(k.ItemGuid + "/" + k.MediaGuid);
  ASSERT_EQ(keys.size(), 54u);
  EXPECT_EQ(keys[2], "loose/") << "an item without a file has an empty media key";
  EXPECT_TRUE(GetFirstLayerKeys("nothing", {}).empty());
}

TEST_F(ItemMediaListTest, AllOfATypeCountsJoinedRows) {
  auto page = GetMdbAllIIMByMdbGuidAndType("L", itemtype::Movie, 0, 3);
  EXPECT_EQ(page.Total, 52) << "the movie with two files counts twice";
  EXPECT_EQ(Keys(page.Rows), (std::vector<std::string>{"two/two-b", "two/two-a", "t49/f49"}))
      << "newest item first, then its newest file";
  EXPECT_EQ(page.Rows[0].MediaPath, "/v/two/b.mkv");
  // Offset 51 is the last of the 52 rows, so a limit of 10 still yields one.
  EXPECT_EQ(Keys(GetMdbAllIIMByMdbGuidAndType("L", itemtype::Movie, 51, 10).Rows),
            (std::vector<std::string>{"t00/f00"}));
  auto none = GetMdbAllIIMByMdbGuidAndType("L", itemtype::Movie, 0, 0);
  EXPECT_TRUE(none.Rows.empty());
  EXPECT_EQ(none.Total, 52);
  // Both "loose" and "inner" count: this read filters by type alone and does not apply the first
  // layer's rule about videos with a parent.
  auto loose = GetMdbAllIIMByMdbGuidAndType("L", itemtype::Video, 0, 10);
  EXPECT_EQ(loose.Total, 2);
  EXPECT_EQ(GetMdbAllIIMByMdbGuidAndType("M", itemtype::Movie, 0, 10).Total, 1) << "an item without a file: one row";
}

TEST_F(ItemMediaListTest, SeasonEpisodesByNumber) {
  EXPECT_EQ(Keys(GetItemItemMediasBySeasonGuid("s1", 0, 0)), (std::vector<std::string>{"e1/fe1", "e2/fe2", "e3/fe3"}));
  EXPECT_EQ(Keys(GetItemItemMediasBySeasonGuid("s1", 1, 1)), (std::vector<std::string>{"e2/fe2"}));
  EXPECT_EQ(Keys(GetItemItemMediasBySeasonGuid("s1", 2, 0)), (std::vector<std::string>{"e3/fe3"}))
      << "an offset without a limit still applies";
  EXPECT_TRUE(GetItemItemMediasBySeasonGuid("none", 0, 0).empty());
}

TEST_F(ItemMediaListTest, ItemOfAMediaFile) {
  auto row = GetItemItemMediaByMediaGuid("two-b");
  EXPECT_EQ(row.Guid, "two");
  EXPECT_EQ(row.MediaPath, "/v/two/b.mkv");
  // This is the item's own time; the file's create time, 2, is used for sorting in other reads but
  // is not selected.
  EXPECT_EQ(row.CreateTime, 100);
  EXPECT_EQ(GetItemItemMediaByMediaGuid("missing").Guid, "");
  auto rows = GetItemItemMediaByMediaGuids({"fe1", "missing", "two-b"});
  // The read has no ORDER BY, so the rows are sorted here before they are compared by position.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.MediaGuid < b.MediaGuid; });
  EXPECT_EQ(Keys(rows), (std::vector<std::string>{"e1/fe1", "two/two-b"}));
  EXPECT_EQ(rows[1].MediaPath, "/v/two/b.mkv");
  EXPECT_TRUE(GetItemItemMediaByMediaGuids({}).empty());
}

TEST_F(ItemMediaListTest, PageOfGivenItemsKeepsItsTotal) {
  std::vector<std::string> guids;
  for (int i = 0; i < 30; ++i) guids.push_back("t" + Num(i));
  guids.push_back("two");
  // Pages here are numbered from 1, unlike the row offset of the first layer. The 30 movies and
  // the two rows of "two" make 32 rows: 20 on page one, 12 on page two. Page 0 is read as page 1.
  SqlLimitReq first{.Page = 1, .PageSize = 20}, second{.Page = 2, .PageSize = 20}, zero{.Page = 1, .PageSize = 0},
      pageZero{.Page = 0, .PageSize = 20};
  auto p1 = GetItemItemMediaByItemGuids(guids, &first);
  auto p2 = GetItemItemMediaByItemGuids(guids, &second);
  EXPECT_EQ(p1.Total, 32);
  EXPECT_EQ(p2.Total, 32);
  EXPECT_EQ(p1.Rows.size(), 20u);
  EXPECT_EQ(p2.Rows.size(), 12u);
  EXPECT_EQ(Keys(p1.Rows).front(), "two/two-b");
  EXPECT_EQ(Keys(p2.Rows).back(), "t00/f00");
  EXPECT_EQ(Keys(GetItemItemMediaByItemGuids(guids, &pageZero).Rows), Keys(p1.Rows));
  auto none = GetItemItemMediaByItemGuids(guids, &zero);
  EXPECT_TRUE(none.Rows.empty());
  EXPECT_EQ(none.Total, 32);
  EXPECT_EQ(GetItemItemMediaByItemGuids(guids).Rows.size(), 32u);
  EXPECT_EQ(GetItemItemMediaByItemGuids({}).Total, 0);
}

TEST_F(ItemMediaListTest, FailuresAnswerEmpty) {
  // The item table stays, so each read below fails on its join and not for want of items. Callers
  // get the same empty answer as for no match.
  Exec("DROP TABLE item_media");
  EXPECT_EQ(GetFirstLayerGuidsByMdbGuid("L", {.PageSize = 5}).Total, 0);
  EXPECT_EQ(GetMdbAllIIMByMdbGuidAndType("L", itemtype::Movie, 0, 5).Total, 0);
  EXPECT_TRUE(GetItemItemMediasBySeasonGuid("s1", 0, 0).empty());
  EXPECT_EQ(GetItemItemMediaByMediaGuid("two-a").Guid, "");
  EXPECT_EQ(GetItemItemMediaByItemGuids({"two"}).Total, 0);
  EXPECT_TRUE(GetFirstLayerKeys("L", {}).empty());
  EXPECT_TRUE(GetItemItemMediaByMediaGuids({"two-a"}).empty());
}

}  // namespace
}  // namespace zelk::storage::itemDao
