/*
 * Checks the library link functions and the storing of folder items against a catalogue database
 * supplied by the fixture. Most tests fill the same small catalogue, call the functions and
 * compare their answers with rows read back by plain SQL. The data includes a link without an
 * item, an item linked twice and a write that fails midway, as these separate counting links from
 * listing items and show that writes are kept whole.
 */
#include "internal/storage/item_library.h"

#include <gtest/gtest.h>

#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage {
namespace {

// Googletest builds a new fixture object for each test, so a test that needs the catalogue calls
// Fill itself. The counts expected below rest on these rows: three links in L, one in M, and three
// item rows.
class LibraryLinkTest : public testing::CatalogueTest {
 protected:
  // Library L holds a movie, a series and a link whose item row is missing;
  // library M holds one video.
  void Fill() {
    AddItem(Item{.Guid = "movie", .Type = itemtype::Movie, .UpdateTime = 3}, "L");
    AddItem(Item{.Guid = "tv", .Type = itemtype::TV, .UpdateTime = 2}, "L");
    Link("ghost", "L");
    AddItem(Item{.Guid = "video", .Type = itemtype::Video}, "M");
  }
};

// Sorts the guids because GetItemAncestorsByAncestorGuid promises no order; comparing them as read
// would tie the test to the query plan.
std::vector<std::string> LinkedGuids(const std::vector<ItemAncestor>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) out.push_back(l.ItemGuid);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LibraryLinkTest, CreateItemAncestorsWritesTheWholeListOrNothing) {
  ASSERT_TRUE(CreateItemAncestors({}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor"), 0);

  ASSERT_TRUE(CreateItemAncestors(
      {{.ItemGuid = "a", .AncestorGuid = "L", .CreateTime = 5}, {.ItemGuid = "b", .AncestorGuid = "L"}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE ancestor_guid = 'L'"), 2);
  EXPECT_EQ(Scalar("SELECT create_time FROM item_ancestor WHERE item_guid = 'a'"), 5);

  // A failing second row leaves the first unwritten too.
  Exec(
      "CREATE TRIGGER no_x BEFORE INSERT ON item_ancestor WHEN NEW.item_guid = 'x' BEGIN SELECT RAISE(ABORT, 'no'); "
      "END");
  // The good row comes first on purpose: it is accepted before "x" aborts, so its absence
  // afterwards proves a rollback and not just an early stop.
  EXPECT_FALSE(CreateItemAncestors({{.ItemGuid = "c", .AncestorGuid = "L"}, {.ItemGuid = "x", .AncestorGuid = "L"}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = 'c'"), 0);
}

TEST_F(LibraryLinkTest, SingleLinkLookups) {
  Fill();
  EXPECT_FALSE(GetItemAncestor("movie", {})) << "an empty library list matches nothing";
  EXPECT_FALSE(GetItemAncestor("movie", {"M"}));
  // M comes first in the list but holds no link of the movie, so the hit must be L.
  auto hit = GetItemAncestor("movie", {"M", "L"});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->AncestorGuid, "L");
  auto byItem = GetItemAncestorByItemGuid("video");
  ASSERT_TRUE(byItem);
  EXPECT_EQ(byItem->AncestorGuid, "M");
  EXPECT_FALSE(GetItemAncestorByItemGuid("nothing"));
}

TEST_F(LibraryLinkTest, LinksOfALibraryWithAndWithoutPaging) {
  Fill();
  auto all = GetItemAncestorsByAncestorGuid("L");
  ASSERT_TRUE(all);
  EXPECT_EQ(LinkedGuids(*all), (std::vector<std::string>{"ghost", "movie", "tv"}));

  SqlLimitReq zero{.Page = 1, .PageSize = 0};
  ASSERT_TRUE(GetItemAncestorsByAncestorGuid("L", &zero));
  EXPECT_TRUE(GetItemAncestorsByAncestorGuid("L", &zero)->empty()) << "page size 0 gives no rows";

  // L has three links, so the second page of two holds just the last one.
  SqlLimitReq second{.Page = 2, .PageSize = 2};
  EXPECT_EQ(GetItemAncestorsByAncestorGuid("L", &second)->size(), 1u);

  SqlLimitReq columns{.Page = 1, .PageSize = 10, .Columns = {"item_guid"}};
  auto narrow = GetItemAncestorsByAncestorGuid("L", &columns);
  ASSERT_TRUE(narrow);
  ASSERT_EQ(narrow->size(), 3u);
  // The field was not selected, so it stays empty; this shows that given columns replace the
  // default pair.
  EXPECT_TRUE(narrow->front().AncestorGuid.empty());
  EXPECT_FALSE(narrow->front().ItemGuid.empty());

  SqlLimitReq hostile{.Page = 1, .PageSize = 10, .Columns = {"item_guid; DROP TABLE item"}};
  EXPECT_FALSE(GetItemAncestorsByAncestorGuid("L", &hostile)) << "an unknown column is a failure, not SQL";
  // Movie, series and video; the ghost has a link but no row here.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item"), 3);
}

TEST_F(LibraryLinkTest, ItemGuidsOfTypesSkipLinksWithoutItem) {
  Fill();
  // Video is asked for too, yet the only video sits in M, and the ghost has no type to match, so
  // two guids remain.
  auto both = GetItemGuidsByAncestorGuid("L", {itemtype::Movie, itemtype::TV, itemtype::Video});
  ASSERT_TRUE(both);
  std::sort(both->begin(), both->end());
  EXPECT_EQ(*both, (std::vector<std::string>{"movie", "tv"}));
  EXPECT_EQ(*GetItemGuidsByAncestorGuid("L", {itemtype::TV}), std::vector<std::string>{"tv"});
  EXPECT_TRUE(GetItemGuidsByAncestorGuid("L", {})->empty());

  SqlLimitReq page{.Page = 2, .PageSize = 1};
  EXPECT_EQ(GetItemGuidsByAncestorGuid("L", {itemtype::Movie, itemtype::TV}, &page)->size(), 1u);
  // Page 3 would lie past the end if paging applied; a size of 0 turns it off, so both items come
  // back.
  SqlLimitReq unpaged{.Page = 3, .PageSize = 0};
  EXPECT_EQ(GetItemGuidsByAncestorGuid("L", {itemtype::Movie, itemtype::TV}, &unpaged)->size(), 2u);
}

TEST_F(LibraryLinkTest, CountAndDelete) {
  Fill();
  // The ghost link is counted, although the listing by type skips it.
  EXPECT_EQ(CountItemAncestorsByAncestorGuid("L"), 3);
  EXPECT_EQ(CountItemAncestorsByAncestorGuid("none"), 0);
  // Gives the movie a second library, so the delete has to remove both links. L then drops from
  // three to two.
  Link("movie", "M");
  ASSERT_TRUE(DelItemAncestor("movie"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = 'movie'"), 0);
  EXPECT_EQ(CountItemAncestorsByAncestorGuid("L"), 2);
  EXPECT_TRUE(DelItemAncestor("missing"));
}

TEST_F(LibraryLinkTest, AddFolderConfigStoresTheFolderAndItsLink) {
  struct Case {
    std::string guid, category;
    bool topLevel;
    std::int64_t logicType;
  };
  // Only the first row meets both conditions for 1. The others each break one: another category, a
  // folder that is not top-level, and a category in the wrong case.
  const Case cases[] = {
      {"f1", "Others", true, 1},
      {"f2", "Movie", true, 2},
      {"f3", "Others", false, 2},
      {"f4", "others", true, 2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(folderConfigDao::AddFolderConfig(c.guid, "B", "L", c.category, "/vol1/A//B/", "p.jpg", c.topLevel));
    EXPECT_EQ(Scalar("SELECT logic_type FROM item WHERE guid = ?", {db::Value(c.guid)}), c.logicType) << c.guid;
  }
  const db::Args f1 = {db::Value(std::string("f1"))};
  EXPECT_EQ(Text("SELECT path FROM item WHERE guid = ?", f1), "/vol1/A/B");
  EXPECT_EQ(Text("SELECT dir FROM item WHERE guid = ?", f1), "/vol1/A");
  EXPECT_EQ(Text("SELECT type FROM item WHERE guid = ?", f1), "Directory");
  // AddFolderConfig sets neither status nor sort_num, so this and the sort_num check below pin the
  // values a folder item gets without being given any.
  EXPECT_EQ(Text("SELECT status FROM item WHERE guid = ?", f1), "1");
  EXPECT_EQ(Text("SELECT posters FROM item WHERE guid = ?", f1), "p.jpg");
  EXPECT_EQ(Scalar("SELECT sort_num FROM item WHERE guid = ?", f1), 2147483647);
  EXPECT_GT(Scalar("SELECT create_time FROM item WHERE guid = ?", f1), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = ? AND ancestor_guid = 'L' "
                   "AND create_time = 0 AND update_time = 0",
                   f1),
            1);

  // A second folder with a taken guid fails whole: no second link appears.
  EXPECT_FALSE(folderConfigDao::AddFolderConfig("f1", "C", "M", "Movie", "/vol1/C", "", false));
  // The one link left is the first call's, to L. The item insert fails on the taken guid, and the
  // link to M goes with it.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = 'f1'"), 1);
}

}  // namespace
}  // namespace zelk::storage
