#include "internal/storage/search_reads.h"

#include <gtest/gtest.h>

#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage {
namespace {

using Guids = std::vector<std::string>;

class SearchReadsTest : public testing::CatalogueTest {
 protected:
  template <class R>
  static Guids GuidsOf(const std::vector<R>& rows) {
    Guids out;
    for (const auto& r : rows) out.push_back(r.Guid);
    return out;
  }

  // Every guid the item pages answer, page by page.
  Guids WalkItems(std::int64_t pageSize, const std::function<void(int page)>& betweenPages = {}) {
    Guids seen;
    std::string after;
    for (int page = 0;; ++page) {
      auto rows = GetSearchItemPage(after, pageSize);
      EXPECT_TRUE(rows.has_value());
      if (!rows || rows->empty()) break;
      for (const auto& r : *rows) seen.push_back(r.Guid);
      after = rows->back().Guid;
      if (betweenPages) betweenPages(page);
    }
    return seen;
  }
};

TEST_F(SearchReadsTest, ItemPagesReadEveryIndexedItemOnceInGuidOrder) {
  // Inserted out of guid order, so the rowid order differs from the key order.
  for (const char* g : {"m3", "d1", "t1", "v2", "m1", "v1", "m2"}) {
    const std::string guid = g;
    itemtype::ItemType type = guid[0] == 'm'   ? itemtype::Movie
                              : guid[0] == 'd' ? itemtype::Directory
                              : guid[0] == 't' ? itemtype::TV
                                               : itemtype::Video;
    AddItem(Item{.Guid = guid, .Type = type, .Title = "title " + guid, .LogicType = 2});
  }
  AddItem(Item{.Guid = "s1", .Type = itemtype::Season, .ParentGuid = "t1"});
  AddItem(Item{.Guid = "e1", .Type = itemtype::Episode, .ParentGuid = "s1"});
  AddItem(Item{.Guid = "lib", .Type = itemtype::MediaDB});

  EXPECT_EQ(WalkItems(3), (Guids{"d1", "m1", "m2", "m3", "t1", "v1", "v2"}));

  auto first = GetSearchItemPage("", 1);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().Title, "title d1");
  EXPECT_EQ(first->front().Type, itemtype::Directory);
  EXPECT_EQ(first->front().LogicType, 2);
}

TEST_F(SearchReadsTest, RowsAddedOrRemovedBetweenPagesDoNotShiftTheWalk) {
  for (const char* g : {"a", "b", "c", "d", "e", "f"}) AddItem(Item{.Guid = g, .Type = itemtype::Movie});
  // After the first page ("a", "b") a row already read goes away (with
  // offsets the walk would now skip "c") and one after the cursor arrives.
  auto seen = WalkItems(2, [&](int page) {
    if (page != 0) return;
    Exec("DELETE FROM item WHERE guid = 'a'");
    AddItem(Item{.Guid = "z", .Type = itemtype::Movie});
  });
  EXPECT_EQ(seen, (Guids{"a", "b", "c", "d", "e", "f", "z"}));
}

TEST_F(SearchReadsTest, PersonPagesAndChildrenByParents) {
  Put(PersonMapping(),
      std::vector<Person>{{.Guid = "p2", .Lan = "en", .Pinyin = "{}", .Name = "Two", .AlsoKnowAs = "B"},
                          {.Guid = "p1", .Lan = "zh", .Name = "One", .Biography = "long"},
                          {.Guid = "p3", .Lan = "en", .Name = "Three"}});
  auto page1 = GetSearchPersonPage("", 2);
  ASSERT_TRUE(page1.has_value());
  EXPECT_EQ(GuidsOf(*page1), (Guids{"p1", "p2"}));
  EXPECT_EQ((*page1)[0].Biography, "");  // only the listed columns are read
  EXPECT_EQ((*page1)[1].AlsoKnowAs, "B");
  EXPECT_EQ((*page1)[1].Pinyin, "{}");
  auto page2 = GetSearchPersonPage("p2", 2);
  ASSERT_TRUE(page2.has_value());
  EXPECT_EQ(GuidsOf(*page2), (Guids{"p3"}));

  AddItem(Item{.Guid = "t1", .Type = itemtype::TV});
  AddItem(Item{.Guid = "t2", .Type = itemtype::TV});
  AddItem(Item{.Guid = "s2", .Type = itemtype::Season, .ParentGuid = "t1"});
  AddItem(Item{.Guid = "s1", .Type = itemtype::Season, .ParentGuid = "t2"});
  AddItem(Item{.Guid = "x1", .Type = itemtype::Episode, .ParentGuid = "t1"});
  AddItem(Item{.Guid = "s9", .Type = itemtype::Season, .ParentGuid = "other"});
  auto seasons = GetChildrenByParentsAndType({"t1", "t2"}, itemtype::Season);
  ASSERT_TRUE(seasons.has_value());
  EXPECT_EQ(GuidsOf(*seasons), (Guids{"s1", "s2"}));
  EXPECT_EQ((*seasons)[0].ParentGuid, "t2");
  auto none = GetChildrenByParentsAndType({}, itemtype::Season);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A rebuild reads the catalogue a page at a time: each page walks the guid
// key from the cursor (a sort of every item of the types per page made the
// rebuild cost the square of the catalogue), and a page's shows find their
// seasons through the parents' index, not among every row of the type.
TEST_F(SearchReadsTest, RebuildReadsWalkTheGuidKeyAndTheParentsIndex) {
  struct Case {
    const char* name;
    db::Select query;
    const char* index;
    bool sorts;
  };
  const Case cases[] = {
      {"first item page", SearchItemPageQuery("", 200), "sqlite_autoindex_item_1", false},
      {"later item page", SearchItemPageQuery("m1", 200), "sqlite_autoindex_item_1", false},
      {"seasons of shows", ChildrenByParentsAndTypeQuery({"t1", "t2"}, itemtype::Season), "idx_parent_guid", true},
  };
  for (const auto& c : cases) {
    auto built = c.query.Build();
    ASSERT_TRUE(built.has_value()) << c.name;
    auto lease = LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    auto plan = (*lease)->Query(db::SqlGen::Make("EXPLAIN QUERY PLAN " + built->sql.Text()), built->args);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().Text();
    std::string details;
    for (const auto& row : plan->rows) details += db::AsText(row.back()) + "; ";
    EXPECT_NE(details.find(c.index), std::string::npos) << c.name << ": " << details;
    EXPECT_EQ(details.find("idx_item_type"), std::string::npos) << c.name << ": " << details;
    if (!c.sorts) {
      EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << c.name << ": " << details;
    }
  }
}

}  // namespace
}  // namespace zelk::storage
