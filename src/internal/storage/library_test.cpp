/*
 * Checks the library reads and the settings rows against a real catalogue database. Each test
 * fills the tables through the fixture's helpers, calls the storage functions and compares the
 * records they answer. One test looks at query plans instead of results, because a wrong index
 * would change only the speed. The sort numbers and creation times are chosen so that each
 * ordering rule gives a different sequence.
 */
#include "internal/storage/library.h"

#include <gtest/gtest.h>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/tables.h"

namespace zelk::storage {
namespace {

class LibraryTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp so that it is in place for whatever that prepares. Three is one
    // less than the four libraries the limit test adds, so the cut shows.
    libraryOptions_.listLimit = 3;
    CatalogueTest::SetUp();
  }
  // Language and overview are filled in on purpose: an empty field in a result then means the
  // column was not read, not that the row lacks a value.
  void Library(const std::string& guid, std::int64_t sortNum, std::int64_t created) {
    AddItem(Item{.Guid = guid,
                 .Type = itemtype::MediaDB,
                 .Lan = "en",
                 .Title = "T" + guid,
                 .SortNum = sortNum,
                 .Overview = "o",
                 .Path = "/vol1/" + guid,
                 .CreateTime = created});
  }
  // The lease ends with this helper, before the test calls storage functions that lease a
  // connection of their own.
  void Config(MediadbConfig row) {
    auto lease = LibraryDB().Acquire();
    ASSERT_TRUE(db::Insert(**lease, MediadbConfigMapping(), std::move(row)));
  }
};

using testing::GuidsOf;

// The scan asks for the libraries once a file: the read takes the few
// library rows from an index, never a walk of the whole item table. That
// index holds the library rows alone, so reads that test a type beside a
// selective column keep that column's index instead of walking every row of
// the type.
TEST_F(LibraryTest, OnlyTheLibraryReadsUseTheTypeIndex) {
  struct Case {
    const char* name;
    db::Statement sql;
    db::Args args;
    const char* index;
  };
  const Case cases[] = {
      {"the libraries",
       db::SqlGen::Make(std::string("SELECT guid, path FROM item WHERE ") + tables::kLibraryRows),
       {},
       "idx_item_type"},
      {"by id and type",
       db::Sql("SELECT guid FROM item WHERE zelk_id = ? AND type = ? AND lan = ?"),
       {db::Value(std::int64_t{7}), db::Value(std::string("Movie")), db::Value(std::string("en"))},
       "idx_zelk_id"},
      {"by parent and type",
       db::Sql("SELECT guid FROM item WHERE parent_guid = ? AND type = ?"),
       {db::Value(std::string("p")), db::Value(std::string("Season"))},
       "idx_parent_guid"},
  };
  auto lease = LibraryDB().Acquire();
  ASSERT_TRUE(lease.has_value());
  for (const Case& c : cases) {
    // SQLite answers the steps of its plan instead of the rows.
    auto plan = (*lease)->Query(db::SqlGen::Make("EXPLAIN QUERY PLAN " + std::string(c.sql.Text())), c.args);
    ASSERT_TRUE(plan.has_value()) << c.name;
    std::string details;
    // The last column of a plan row describes the step. The steps are joined so that the index is
    // found whichever one names it.
    for (const auto& row : plan->rows) details += db::AsText(row.back()) + "; ";
    EXPECT_NE(details.find(c.index), std::string::npos) << c.name << ": " << details;
  }
}

TEST_F(LibraryTest, GetMediaDBOrdersBySortNumThenAgeUpToTheListLimit) {
  Library("a", 2, 10);
  Library("b", 1, 30);
  Library("c", 1, 20);
  Library("d", 5, 1);
  AddItem(Item{.Guid = "movie", .Type = itemtype::Movie});
  EXPECT_TRUE(GetMediaDB({}).empty());
  // Libraries b and c share sort number 1 and c is older (20 before 30), so c leads, then b, then
  // a with 2. Library d, with 5, is fourth and falls to the limit of 3; the movie is no library
  // row.
  EXPECT_EQ(GuidsOf(GetMediaDB({"a", "b", "c", "d", "movie"})), (std::vector<std::string>{"c", "b", "a"}));
  // Asked for without the others, d does come back, so it was the limit that dropped it above.
  auto one = GetMediaDB({"d", "movie"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Title, "Td");
  EXPECT_EQ(one[0].Path, "/vol1/d");
  EXPECT_EQ(one[0].Status, "1");
  EXPECT_TRUE(one[0].Lan.empty()) << "lan is not among the columns read";
}

TEST_F(LibraryTest, GetAllMediaDBColumnsAndOrder) {
  Library("a", 2, 10);
  Library("b", 1, 30);
  Library("c", 3, 20);
  AddItem(Item{.Guid = "movie", .Type = itemtype::Movie});

  // Without a request the order is undefined, so the checks on the first row use only values that
  // all three libraries share.
  auto plain = GetALlMediaDB();
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].Lan, "en");
  EXPECT_TRUE(plain[0].Overview.empty());
  EXPECT_EQ(plain[0].SortNum, 0) << "sort_num is not among the default columns";

  // The given columns replace the default ones rather than adding to them, which is why the title
  // comes back empty.
  SqlLimitReq listed{.OrderText = "sort_num ASC, create_time ASC", .Columns = {"guid", "sort_num", "overview"}};
  auto ordered = GetALlMediaDB(&listed);
  EXPECT_EQ(GuidsOf(ordered), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(ordered[0].SortNum, 1);
  EXPECT_EQ(ordered[0].Overview, "o");
  EXPECT_TRUE(ordered[0].Title.empty());

  SqlLimitReq sorted{.SortColumn = "create_time", .SortType = "ASC"};
  // By creation time the order is a (10), c (20), b (30), unlike the b, a, c that the sort numbers
  // give.
  EXPECT_EQ(GuidsOf(GetALlMediaDB(&sorted)), (std::vector<std::string>{"a", "c", "b"}));
  SqlLimitReq hostile{.SortColumn = "create_time; DROP TABLE item", .Columns = {"guid"}};
  // The refused sort column costs only the ordering; all three libraries are still listed.
  EXPECT_EQ(GetALlMediaDB(&hostile).size(), 3u);
}

TEST_F(LibraryTest, SettingsRowReadUpdateDelete) {
  EXPECT_FALSE(GetMediaDBConfig("L"));
  Config({.ItemGuid = "L",
          .SubtitleLan = "en",
          .AudoScrapSubtitle = 1,
          .Category = "Others",
          .CreateTime = 5,
          .UpdateTime = 6,
          .SkipFilesize = 10});
  // A second row shows that the delete below touches only the library it names.
  Config({.ItemGuid = "M", .Category = "Movie"});
  auto got = GetMediaDBConfig("L");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AudoScrapSubtitle, 1);
  EXPECT_EQ(got->Category, "Others");
  EXPECT_FALSE(got->IncludeAdult);
  EXPECT_EQ(got->SkipFilesize, 10);

  ASSERT_TRUE(UpdateMediaConfig("L", {{"include_adult", std::int64_t{1}},
                                      {"view_type", std::int64_t{0}},
                                      {"skip_filesize", std::int64_t{0}},
                                      {"subtitle_lan", std::string()}}));
  got = GetMediaDBConfig("L");
  EXPECT_TRUE(got->IncludeAdult);
  EXPECT_EQ(got->SkipFilesize, 0) << "zeros are written";
  EXPECT_TRUE(got->SubtitleLan.empty());
  EXPECT_EQ(got->UpdateTime, 6) << "no time stamp is added";
  EXPECT_TRUE(UpdateMediaConfig("L", {}));
  // The key carries SQL in place of a column name. The call must fail, and the category read next
  // must still be the one inserted, not "x".
  EXPECT_FALSE(UpdateMediaConfig("L", {{"category = 'x', item_guid", std::string("y")}}));
  EXPECT_EQ(GetMediaDBConfig("L")->Category, "Others");

  ASSERT_TRUE(DelMediaConfig("L"));
  EXPECT_FALSE(GetMediaDBConfig("L"));
  EXPECT_TRUE(GetMediaDBConfig("M"));
  // Deleting no row counts as success.
  EXPECT_TRUE(DelMediaConfig("missing"));
}

}  // namespace
}  // namespace zelk::storage
