/*
 * Runs the favourites queries on a small catalogue and compares the item guids that come back. One
 * set of rows, laid down before each test, serves the filter, order, lookup and delete tests.
 * Filter cases compare sets, so they sort the result first; order cases compare the sequence as
 * returned.
 */
#include "internal/storage/favorite.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage {
namespace {

class FavoriteTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // By title the items read m2, m1, m3; by zelk_id m3, m1, m2; by update time, newest first, m2,
    // m3, m1. An order taken from the wrong column therefore shows.
    AddItem(Item{.Guid = "m1", .ZelkId = "z2", .Type = itemtype::Movie, .SortTitle = "b"}, "L1");
    AddItem(Item{.Guid = "m2", .ZelkId = "z3", .Type = itemtype::TV, .SortTitle = "A"}, "L1");
    AddItem(Item{.Guid = "m3", .ZelkId = "z1", .Type = itemtype::Movie, .SortTitle = "c"}, "L2");
    Exec("INSERT INTO person (guid, zelk_id, lan, name) VALUES ('pg', 'p1', 'en', 'Pat')");
    // The person's favourite holds p1, its zelk_id, not its guid pg.
    Exec(
        "INSERT INTO item_user_favorite (user_guid, item_guid, item_type, create_time, update_time) VALUES "
        "('u1','m1','Movie',1,100), ('u1','m2','TV',2,300), ('u1','m3','Movie',3,200), ('u1','p1','Person',4,400), "
        "('u2','m1','Movie',5,500)");
    // The play record of m2 belongs to u2, so for u1 the item must still count as not watched.
    Exec("INSERT INTO item_user_play (item_guid, user_guid, watched) VALUES ('m1','u1',1), ('m2','u2',1)");
    Exec(
        "INSERT INTO item_tag (item_guid, tag, type) VALUES ('m1','Action','Genre'), ('m2','Action','Genre'), "
        "('m2','Drama','Genre')");
  }

  static std::vector<std::string> Guids(const std::vector<ItemUserFavorite>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ItemGuid);
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

ItemTag Genre(const char* tag) {
  return ItemTag{.Tag = tag, .Type = tagtype::Genre};
}

TEST_F(FavoriteTest, FiltersSelectTheExpectedFavouritesAndCountAgrees) {
  struct Case {
    const char* name;
    FavoriteQuery query;
    std::vector<std::string> want;
  };
  const std::vector<std::string> l1 = {"L1"};
  // Each want is written in sorted order, because only the result is sorted before the comparison.
  const Case cases[] = {
      {"visible library", {.UserGuid = "u1", .LibraryGuids = l1}, {"m1", "m2", "p1"}},
      {"people whatever the libraries", {.UserGuid = "u1"}, {"p1"}},
      {"two libraries", {.UserGuid = "u1", .LibraryGuids = {"L1", "L2"}}, {"m1", "m2", "m3", "p1"}},
      {"other user", {.UserGuid = "u2", .LibraryGuids = l1}, {"m1"}},
      {"unwatched drops people", {.UserGuid = "u1", .LibraryGuids = l1, .Watched = "0"}, {"m2"}},
      {"watched", {.UserGuid = "u1", .LibraryGuids = l1, .Watched = "1"}, {"m1"}},
      {"other watched text", {.UserGuid = "u1", .LibraryGuids = l1, .Watched = "2"}, {"m1", "m2", "p1"}},
      {"one tag", {.UserGuid = "u1", .LibraryGuids = l1, .Tags = {Genre("Action")}}, {"m1", "m2"}},
      {"every tag", {.UserGuid = "u1", .LibraryGuids = l1, .Tags = {Genre("Action"), Genre("Drama")}}, {"m2"}},
      {"types", {.UserGuid = "u1", .LibraryGuids = l1, .Types = {"Movie"}}, {"m1"}},
      {"people only", {.UserGuid = "u1", .LibraryGuids = l1, .Types = {"Person"}}, {"p1"}},
  };
  for (const auto& c : cases) {
    // A page of 100 holds all the rows, so the list can be set against the count; the two agree
    // here because no item lies in two of the queried libraries.
    const auto got = GetAllUserAccessFavoriteList(c.query, SqlLimitReq{.Page = 1, .PageSize = 100});
    EXPECT_EQ(Sorted(Guids(got)), c.want) << c.name;
    EXPECT_EQ(CountAllUserAccessFavorite(c.query), static_cast<std::int64_t>(c.want.size())) << c.name;
  }
}

TEST_F(FavoriteTest, CountCountsJoinedRowsWhileTheListIsDistinct) {
  // m1 now has the ancestors L1 and L3, so the joined rows are m1 twice, m2 and p1: 4 counted, 3
  // listed. m3 lies in L2 and stays out.
  Link("m1", "L3");
  const FavoriteQuery q{.UserGuid = "u1", .LibraryGuids = {"L1", "L3"}};
  EXPECT_EQ(Guids(GetAllUserAccessFavoriteList(q, SqlLimitReq{.Page = 1, .PageSize = 100})).size(), 3u);
  EXPECT_EQ(CountAllUserAccessFavorite(q), 4);
}

TEST_F(FavoriteTest, OrderAndPaging) {
  struct Case {
    const char* name;
    std::vector<std::string> types;
    SqlLimitReq limit;
    std::vector<std::string> want;
  };
  // Leaves the person out: it joins no item row, so its title and zelk_id would be NULL in the
  // order.
  const std::vector<std::string> titles = {"Movie", "TV"};
  // The refused column and the unusable direction must land on the default order: p1 (400), m2
  // (300), m3 (200), m1 (100). Page 2 of size 2 skips the first two of these.
  const Case cases[] = {
      {"default newest first", {}, {}, {"p1", "m2", "m3", "m1"}},
      {"update time ascending", {}, {.SortColumn = "update_time", .SortType = "ASC"}, {"m1", "m3", "m2", "p1"}},
      {"create time", {}, {.SortColumn = "create_time"}, {"p1", "m3", "m2", "m1"}},
      {"item title ignoring case", titles, {.SortColumn = "sort_title", .SortType = "asc"}, {"m2", "m1", "m3"}},
      // zelk_id is a column of person and item alike.
      {"shared column name", titles, {.SortColumn = "zelk_id", .SortType = "asc"}, {"m3", "m1", "m2"}},
      {"unusable column", {}, {.SortColumn = "title; drop table user", .SortType = "asc"}, {"p1", "m2", "m3", "m1"}},
      {"unusable direction", {}, {.SortColumn = "update_time", .SortType = "sideways"}, {"p1", "m2", "m3", "m1"}},
      {"people by name", {"Person"}, {.SortColumn = "sort_title"}, {"p1"}},
      {"second page", {}, {.Page = 2, .PageSize = 2}, {"m3", "m1"}},
  };
  for (auto c : cases) {
    if (c.limit.PageSize == 0) c.limit.PageSize = 100;
    const FavoriteQuery q{.UserGuid = "u1", .LibraryGuids = {"L1", "L2"}, .Types = c.types};
    EXPECT_EQ(Guids(GetAllUserAccessFavoriteList(q, c.limit)), c.want) << c.name;
  }
}

TEST_F(FavoriteTest, LookupsSumsAndDeletes) {
  auto one = GetUserFavorite("u1", "m2");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->UserGuid, "u1");
  EXPECT_FALSE(GetUserFavorite("u2", "m2"));

  EXPECT_TRUE(GetUserFavoriteList("u1", {}).empty());
  // m9 was never marked and is simply missing from the answer, without an error.
  EXPECT_EQ(Sorted(Guids(GetUserFavoriteList("u1", {"m1", "m3", "m9"}))), (std::vector<std::string>{"m1", "m3"}));

  auto sums = SumUserFavorite("u1");
  // The query sets no order for its groups. Sorted by type they are Movie 2 (m1 and m3), Person 1,
  // TV 1.
  std::sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.ItemType < b.ItemType; });
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0].ItemType, "Movie");
  EXPECT_EQ(sums[0].Count, 2);
  EXPECT_EQ(sums[1].ItemType, "Person");
  EXPECT_EQ(sums[2].Count, 1);

  // Only u1's row goes; u2's row for m1 remains until the delete by item guid.
  ASSERT_TRUE(DelItemFavorite("m1", "u1"));
  EXPECT_FALSE(GetUserFavorite("u1", "m1"));
  EXPECT_TRUE(GetUserFavorite("u2", "m1"));
  ASSERT_TRUE(DelItemFavoriteByItemGuid("m1"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_favorite WHERE item_guid = 'm1'"), 0);
}

}  // namespace
}  // namespace zelk::storage
