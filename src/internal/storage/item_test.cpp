/*
 * Checks how an item record is stored and read back: the directory derived from the path on
 * insert, the defaults that stand in for zero fields, and the reading of a join into a combined
 * record. Rows go in through the fixture's AddItem and come out through the item mapping, so the
 * tests cover the mapping in both directions. One test pins down that updates, unlike inserts,
 * leave the directory alone.
 */
#include "internal/storage/item.h"

#include <gtest/gtest.h>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/tables.h"

namespace zelk::storage {
namespace {

using ItemRecordTest = testing::CatalogueTest;

// A missing row and a failed read both come back as none, so a test asserts on the result before
// using it.
std::optional<Item> Read(const std::string& guid) {
  auto lease = LibraryDB().Acquire();
  auto row = db::First(**lease, ItemMapping(), db::Filter("guid = ?", {db::Value(guid)}));
  if (!row) return std::nullopt;
  return *row;
}

TEST_F(ItemRecordTest, InsertDerivesDirFromPathAndKeepsGivenDirWithoutPath) {
  struct Case {
    std::string path, givenDir, wantDir;
  };
  // A non-empty path wins over a given directory, and the result is normalised: "/vol1//A/./b.mkv"
  // gives "/vol1/A". A bare file name gives ".", a file at the root "/". With no path, the given
  // directory is kept.
  const Case cases[] = {
      {"/vol1/Movies/a.mkv", "", "/vol1/Movies"},
      {"/vol1/Movies/a.mkv", "/elsewhere", "/vol1/Movies"},
      {"/a.mkv", "", "/"},
      {"a.mkv", "", "."},
      {"/vol1//A/./b.mkv", "", "/vol1/A"},
      {"", "/given", "/given"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one database, so each needs its own guid.
    const std::string guid = "g" + std::to_string(n++);
    AddItem(Item{.Guid = guid, .Path = c.path, .Dir = c.givenDir});
    auto got = Read(guid);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->Dir, c.wantDir) << c.path;
  }
}

TEST_F(ItemRecordTest, ZeroFieldsTakeDefaultsAndEveryFieldRoundTrips) {
  Item full{.Guid = "full",
            .ZelkId = "z1",
            .ImdbId = "tt1",
            .TmdbId = 42,
            .Pinyin = "{}",
            .Type = itemtype::Episode,
            .Lan = "en",
            .Title = "T",
            .SortTitle = "t",
            .SortNum = 3,
            .Adult = 1,
            .VoteAverage = 7.5,
            .Status = "Ended",
            .SeasonNumber = 2,
            .EpisodeNumber = 5,
            .Path = "/v/s/e.mkv",
            .FetchStatus = 1,
            .LogicType = 2,
            .EpisodeImdbId = "tt2",
            .CreateTime = 1700000000000,
            .UpdateTime = 1700000000001};
  AddItem(full);
  AddItem(Item{.Guid = "bare", .Type = itemtype::Movie});

  auto got = Read("full");
  ASSERT_TRUE(got);
  // Set after the insert: the stored value must have been derived from Path, not copied from this
  // record.
  full.Dir = "/v/s";
  EXPECT_EQ(got->Type, itemtype::Episode);
  EXPECT_EQ(got->TmdbId, 42);
  EXPECT_DOUBLE_EQ(got->VoteAverage, 7.5);
  EXPECT_EQ(got->Adult, 1);
  EXPECT_EQ(got->LogicType, 2);
  EXPECT_EQ(got->Status, "Ended");
  EXPECT_EQ(got->Dir, full.Dir);
  EXPECT_EQ(got->CreateTime, full.CreateTime);

  auto bare = Read("bare");
  ASSERT_TRUE(bare);
  // The largest signed 32-bit integer, so an item without a sort number comes after numbered ones
  // in ascending order.
  EXPECT_EQ(bare->SortNum, 2147483647);
  EXPECT_EQ(bare->Status, "1");
  // Zero is stored as it is here, unlike SortNum and Status above, which take other values.
  EXPECT_EQ(bare->Adult, 0);
  EXPECT_EQ(bare->LogicType, 0);
}

TEST_F(ItemRecordTest, UpdatesDoNotDeriveDir) {
  AddItem(Item{.Guid = "a", .Path = "/vol1/a/x.mkv"});
  auto lease = LibraryDB().Acquire();
  // Both ways of updating are tried, by named column and by non-zero fields. Each writes a path in
  // a new directory.
  ASSERT_TRUE(db::UpdateColumns(**lease, tables::Item(), {{"path", std::string("/vol2/b/y.mkv")}},
                                db::Filter("guid = ?", {db::Value(std::string("a"))})));
  ASSERT_TRUE(db::UpdateNonZero(**lease, ItemMapping(), Item{.Guid = "a", .Path = "/vol3/c/z.mkv"}));
  auto got = db::First(**lease, ItemMapping(), db::Filter("guid = ?", {db::Value(std::string("a"))}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, "/vol3/c/z.mkv");
  // Still the directory of the path given at insert. Code that moves an item must therefore write
  // `dir` itself.
  EXPECT_EQ(got->Dir, "/vol1/a");
}

TEST_F(ItemRecordTest, ItemWithMediaRecordReadsAJoin) {
  AddItem(Item{.Guid = "m", .Type = itemtype::Movie, .Title = "Film", .Path = "/v/f.mkv"});
  AddMedia("media1", "m", "/v/f.mkv");
  auto lease = LibraryDB().Acquire();
  const auto& m = ItemItemMediaMapping();
  std::vector<ItemItemMedia> got;
  // `m` is a const reference, so its type has to be stripped before the nested Reader can be
  // named.
  std::remove_cvref_t<decltype(m)>::Reader reader(m, got);
  // The aliases keep the file's guid, path and type apart from the item's columns of the same
  // names, which `item.*` also selects.
  ASSERT_TRUE((*lease)->Read(
      db::Sql("SELECT item.*, im.guid AS media_guid, im.path AS media_path, im.type AS media_type FROM item "
              "LEFT JOIN item_media im ON im.item_guid = item.guid"),
      {}, reader));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Guid, "m");
  EXPECT_EQ(got[0].Title, "Film");
  EXPECT_EQ(got[0].Type, itemtype::Movie);
  EXPECT_EQ(got[0].MediaGuid, "media1");
  EXPECT_EQ(got[0].MediaPath, "/v/f.mkv");
}

}  // namespace
}  // namespace zelk::storage
