/*
 * Runs the person and credit storage calls against the catalogue fixture's database and checks the
 * rows they answer. A test writes people with CreatePersons, credits with Credit and, where
 * libraries matter, items with AddItem, then reads them back through lookups, lists and counts.
 * Exec and Scalar reach the tables directly for rows and failures set up by hand. Expected values
 * build on the rows written earlier in the same test, so an added row or a moved step changes the
 * later counts.
 */
#include "internal/storage/person.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage {
namespace {

class PersonTest : public testing::CatalogueTest {
 protected:
  // The assertion sits in a void helper, so a failed insert marks the test as failed but returns
  // only from here, and the test body runs on.
  void Credit(const std::string& item, const std::string& person, const std::string& job, std::int64_t order = 0) {
    ASSERT_TRUE(CreateItemPersons({{.ItemGuid = item, .PersonGuid = person, .Job = job, .Order = order}}));
  }
};

using testing::Sorted;

TEST_F(PersonTest, BatchInsertsAreAllOrNothing) {
  ASSERT_TRUE(CreatePersons({}));
  ASSERT_TRUE(CreateItemPersons({}));
  ASSERT_TRUE(CreatePersons({{.Guid = "p1", .Lan = "en"}, {.Guid = "p2", .Lan = "en"}}));
  // The third row repeats a key: none of this statement's rows stay.
  auto r = CreatePersons({{.Guid = "p3", .Lan = "en"}, {.Guid = "p1", .Lan = "en"}});
  EXPECT_FALSE(r);
  // p3 came before the repeated p1 in the failed batch, so a write that kept the rows before the
  // failure would count 3 here.
  EXPECT_EQ(CountPersons(), 2);
  EXPECT_FALSE(GetPersonByGuid("p3"));
  ASSERT_TRUE(CreatePerson({.Guid = "p4", .Lan = "fr"}));
  EXPECT_FALSE(CreatePerson({.Guid = "p4", .Lan = "fr"}));
}

TEST_F(PersonTest, LookupsPickTheSmallestGuid) {
  // b is written before a, so a lookup that answered the first row written would give b. c shares
  // both ids but not the language, which shows that the lookups filter by it.
  ASSERT_TRUE(CreatePersons({{.Guid = "b", .ZelkId = "z", .TmdbId = 7, .Lan = "en", .Name = "Bee", .Biography = "bio"},
                             {.Guid = "a", .ZelkId = "z", .TmdbId = 7, .Lan = "en", .Name = "Ay"},
                             {.Guid = "c", .ZelkId = "z", .TmdbId = 7, .Lan = "zh", .Name = "Cee"}}));
  auto byZelk = GetPersonByZelkIdAndLan("z", "en");
  ASSERT_TRUE(byZelk);
  EXPECT_EQ(byZelk->Guid, "a");
  EXPECT_EQ(byZelk->Name, "Ay");
  EXPECT_EQ(byZelk->TmdbId, 0) << "only guid, zelk_id, lan and name are read";
  auto byTmdb = GetPersonByTmdbId(7, "zh");
  ASSERT_TRUE(byTmdb);
  EXPECT_EQ(byTmdb->Guid, "c");
  EXPECT_EQ(GetPersonDetail("b")->Biography, "bio");
  EXPECT_FALSE(GetPersonDetail("missing"));
  EXPECT_FALSE(GetPersonByZelkIdAndLan("z", "de"));

  // An unknown guid is left out, not answered as an empty person: three asked, two come.
  EXPECT_EQ(GetPersonByGuidList({"a", "c", "nope"}).size(), 2u);
  EXPECT_TRUE(GetPersonByGuidList({}).empty());
  SqlLimitReq cols{.Columns = {"guid", "name"}};
  auto narrow = GetPersonByZelkIdList({"z"}, &cols);
  ASSERT_EQ(narrow.size(), 3u);
  // All three rows were written with a language, so an empty Lan means the column was not read.
  EXPECT_TRUE(narrow[0].Lan.empty());
  EXPECT_FALSE(narrow[0].Name.empty());
}

TEST_F(PersonTest, ZelkIdsOrderedByACheckedColumnAndDirection) {
  ASSERT_TRUE(CreatePersons({{.Guid = "1", .ZelkId = "zb", .Lan = "en", .Name = "Bob"},
                             {.Guid = "2", .ZelkId = "za", .Lan = "en", .Name = "Zed"},
                             {.Guid = "3", .ZelkId = "zc", .Lan = "en", .Name = "Amy"},
                             {.Guid = "4", .ZelkId = "zc", .Lan = "zh", .Name = "Amy"}}));
  const std::vector<std::string> ids = {"za", "zb", "zc"};
  // By name downwards the rows are Zed (za), Bob (zb) and Amy (zc). zc has two rows, en and zh,
  // and still comes once.
  EXPECT_EQ(GetPersonZelkIdListOrderByTitle(ids, "name", "DESC"), (std::vector<std::string>{"za", "zb", "zc"}));
  EXPECT_EQ(GetPersonZelkIdListOrderByTitle(ids, "name", "asc"), (std::vector<std::string>{"zc", "zb", "za"}));
  EXPECT_EQ(GetPersonZelkIdListOrderByTitle(ids, "name", "sideways"), (std::vector<std::string>{"zc", "zb", "za"}));
  // With the column ignored no order is promised, so the answer is sorted before it is compared
  // with ids, which is already in that order.
  EXPECT_EQ(Sorted(GetPersonZelkIdListOrderByTitle(ids, "name; DROP TABLE person", "asc")), ids);
  EXPECT_EQ(CountPersons(), 4);
}

TEST_F(PersonTest, CreditsOfAnItem) {
  ASSERT_TRUE(
      CreatePersons({{.Guid = "dir", .ZelkId = "zd", .Lan = "en", .Name = "Director", .KnowForDepartment = "Directing"},
                     {.Guid = "act", .ZelkId = "za", .Lan = "en", .Name = "Actor"}}));
  // The credits are written out of order. Sorted by Order they are dir (0), act (1), dir again (2)
  // and gone (3), and gone has no person row.
  Credit("movie", "act", "Actor", 1);
  Credit("movie", "dir", "Director", 0);
  Credit("movie", "dir", "Writer", 2);
  Credit("movie", "gone", "Actor", 3);
  Credit("other", "act", "Actor", 0);

  auto page = GetPersonByItemGuid("movie", SqlLimitReq{.Page = 1, .PageSize = 10});
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[0].PersonGuid, "dir");
  EXPECT_EQ(page[0].Job, "Director");
  EXPECT_EQ(page[0].KnownForDepartment, "Directing");
  EXPECT_EQ(page[1].Name, "Actor");
  EXPECT_EQ(page[3].PersonGuid, "gone");
  EXPECT_TRUE(page[3].Name.empty()) << "a missing person leaves the person fields empty";
  // Page 2 of size 3 skips the first three credits and holds the fourth alone.
  auto second = GetPersonByItemGuid("movie", SqlLimitReq{.Page = 2, .PageSize = 3});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].PersonGuid, "gone");

  // Four credits but three people, as dir is both director and writer.
  EXPECT_EQ(CountPersonByItemGuid("movie"), 3);
  EXPECT_EQ(Sorted(GetPersonGuidListByItemGuid("movie")), (std::vector<std::string>{"act", "dir", "gone"}));
  EXPECT_EQ(GetItemPersonListByItemGuidList({"movie", "other"}).size(), 5u);
  // act is also credited on other, which leaves 1; both credits of dir are on movie, which leaves
  // 0.
  EXPECT_EQ(CountItemPersonExcludeItemGuid("movie", "act"), 1);
  EXPECT_EQ(CountItemPersonExcludeItemGuid("movie", "dir"), 0);
  {
    // A count that fails is an error, never "no credits": callers delete
    // people on none.
    Exec("ALTER TABLE item_person RENAME TO item_person_away");
    // The result is kept and the table renamed back before the check, so the rest of the test
    // finds its credits again.
    const auto failed = CountItemPersonExcludeItemGuid("movie", "act");
    Exec("ALTER TABLE item_person_away RENAME TO item_person");
    EXPECT_FALSE(failed.has_value());
  }

  ASSERT_TRUE(DelItemPersonByItemGuid("movie"));
  EXPECT_EQ(CountPersonByItemGuid("movie"), 0);
  EXPECT_EQ(GetItemPersonListByItemGuidList({"other"}).size(), 1u);
}

// Credits of many items at once: grouped by item, in credit order whatever
// the order they were written in (equal orders keep it), at most so many an
// item, and a credit whose person is gone keeps an empty name.
TEST_F(PersonTest, CreditsOfManyItemsAreGroupedAndInCreditOrder) {
  ASSERT_TRUE(CreatePersons({{.Guid = "a", .ZelkId = "za", .Lan = "en", .Name = "Ann"},
                             {.Guid = "b", .ZelkId = "zb", .Lan = "en", .Name = "Bob"},
                             {.Guid = "c", .ZelkId = "zc", .Lan = "en", .Name = "Cid"}}));
  // In credit order m1 reads a (0), gone (1), b (2), c (2) and m2 reads a (1), c (3). b and c tie
  // on 2, and b was written first.
  Credit("m2", "c", "Actor", 3);
  Credit("m1", "b", "Actor", 2);
  Credit("m2", "a", "Actor", 1);
  Credit("m1", "a", "Director", 0);
  Credit("m1", "c", "Actor", 2);
  Credit("m1", "gone", "Actor", 1);
  Credit("m3", "a", "Actor", 1);
  // The first case asks for m2 before m1 and expects m1 first, so the groups do not follow the
  // order of the request. The second cuts each item by itself: m1 keeps two of its four credits,
  // m2 both and m3 its one.
  const struct {
    const char* what;
    std::vector<std::string> items;
    std::int64_t perItem;
    std::vector<std::string> want;  // item/person/name
  } cases[] = {
      {"every credit", {"m2", "m1"}, 10, {"m1/a/Ann", "m1/gone/", "m1/b/Bob", "m1/c/Cid", "m2/a/Ann", "m2/c/Cid"}},
      {"at most two an item", {"m1", "m2", "m3"}, 2, {"m1/a/Ann", "m1/gone/", "m2/a/Ann", "m2/c/Cid", "m3/a/Ann"}},
      {"an item without credits adds none", {"m3", "none"}, 10, {"m3/a/Ann"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : GetPersonNamesByItemGuids(c.items, c.perItem))
      got.push_back(r.ItemGuid + "/" + r.PersonGuid + "/" + r.Name);
    EXPECT_EQ(got, c.want) << c.what;
    got.clear();
    for (const auto& r : GetPersonByItemGuids(c.items, c.perItem))
      got.push_back(r.ItemGuid + "/" + r.PersonGuid + "/" + r.Name);
    EXPECT_EQ(got, c.want) << c.what << " (all person fields)";
  }
}

TEST_F(PersonTest, TitlesOfAPersonCountSeasonsAsTheirSeries) {
  AddItem(Item{.Guid = "tv", .Type = itemtype::TV, .UpdateTime = 1}, "L");
  AddItem(Item{.Guid = "s1", .Type = itemtype::Season, .ParentGuid = "tv", .UpdateTime = 2}, "L");
  AddItem(Item{.Guid = "s2", .Type = itemtype::Season, .ParentGuid = "tv", .UpdateTime = 3}, "L");
  AddItem(Item{.Guid = "e1", .Type = itemtype::Episode, .ParentGuid = "s1"}, "L");
  AddItem(Item{.Guid = "movie", .Type = itemtype::Movie, .UpdateTime = 9}, "L");
  AddItem(Item{.Guid = "far", .Type = itemtype::Movie}, "M");
  for (const char* item : {"tv", "s1", "s2", "e1"}) Credit(item, "p", "Actor");
  Credit("movie", "p", "Director");
  Credit("movie", "p", "Writer");
  Credit("far", "p", "Actor");
  Credit("movie", "q", "Actor");

  // tv, s1 and s2 fold into tv, movie counts once for its two jobs, e1 adds no title of its own
  // and far lies in library M, which makes 2.
  EXPECT_EQ(CountPersonItemguidByCon({"L"}, "p", {}), 2);
  EXPECT_EQ(CountPersonItemguidByCon({"L"}, "p", {"Writer", "Screenplay"}), 1);
  EXPECT_EQ(CountPersonItemguidByCon({}, "p", {}), 0);
  EXPECT_EQ(Sorted(GetPersonItemguidListByCon({"L"}, "p", {}, nullptr)), (std::vector<std::string>{"movie", "tv"}));

  SqlLimitReq newest{.Page = 1, .PageSize = 10};
  // No sort column is given; movie, updated at 9, comes before tv, updated at 1.
  EXPECT_EQ(GetPersonItemguidListByCon({"L"}, "p", {}, &newest), (std::vector<std::string>{"movie", "tv"}));
  SqlLimitReq page2{.Page = 2, .PageSize = 1, .SortColumn = "update_time", .SortType = "asc"};
  // Ascending gives tv (1) and then movie (9), so the second page of size 1 holds movie.
  EXPECT_EQ(GetPersonItemguidListByCon({"L"}, "p", {}, &page2), (std::vector<std::string>{"movie"}));
  SqlLimitReq empty{.Page = 1, .PageSize = 0};
  EXPECT_TRUE(GetPersonItemguidListByCon({"L"}, "p", {}, &empty).empty());
  SqlLimitReq hostile{.Page = 1, .PageSize = 10, .SortColumn = "1; DROP TABLE item", .SortType = "asc"};
  EXPECT_EQ(GetPersonItemguidListByCon({"L"}, "p", {}, &hostile).size(), 2u);

  // Credits on any type count; an episode counts as its season.
  EXPECT_EQ(CountItemByPersonGuids({"L"}, {"p"}), 3);  // tv (for tv, s1, s2), s1 (for e1), movie
  // Library M adds far to tv, s1 and movie. The credit of q is on movie, which is already counted.
  EXPECT_EQ(CountItemByPersonGuids({"L", "M"}, {"p", "q"}), 4);
  EXPECT_EQ(CountItemByPersonGuids({"L"}, {}), 0);
}

TEST_F(PersonTest, DelPersonRemovesItsFavourites) {
  ASSERT_TRUE(CreatePersons({{.Guid = "p", .ZelkId = "zp", .Lan = "en"}, {.Guid = "n", .Lan = "en"}}));
  // The row with the empty item_guid matters for deleting n, which has no zelk id: a deletion by
  // that empty id would take this row along.
  Exec(
      "INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES "
      "('u1','zp','Person'),('u2','zp','Person'),('u1','other','Movie'),('u1','','Movie')");
  ASSERT_TRUE(DelPerson("p"));
  EXPECT_FALSE(GetPersonByGuid("p"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_favorite"), 2);
  ASSERT_TRUE(DelPerson("n"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_favorite"), 2) << "no zelk id, no favourites deleted";
  EXPECT_TRUE(DelPerson("missing"));
}

TEST_F(PersonTest, PersonsListPagingOrderAndColumns) {
  ASSERT_TRUE(CreatePersons({{.Guid = "1", .Lan = "en", .Name = "b"},
                             {.Guid = "2", .Lan = "en", .Name = "a"},
                             {.Guid = "3", .Lan = "en", .Name = "c"}}));
  EXPECT_EQ(GetPersons().size(), 3u);
  // The sort column need not be among the columns read: the page is ordered by name, a (2) before
  // b (1), while only guid is filled in.
  SqlLimitReq byName{.Page = 1, .PageSize = 2, .SortColumn = "name", .SortType = "asc", .Columns = {"guid"}};
  auto page = GetPersons(&byName);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].Guid, "2");
  EXPECT_EQ(page[1].Guid, "1");
  EXPECT_TRUE(page[0].Name.empty());
  SqlLimitReq text{.OrderText = "name DESC"};
  EXPECT_EQ(GetPersons(&text).front().Guid, "3");
  SqlLimitReq hostile{.SortColumn = "name desc, (SELECT 1)"};
  EXPECT_EQ(GetPersons(&hostile).size(), 3u);
}

}  // namespace
}  // namespace zelk::storage
