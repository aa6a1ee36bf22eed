/*
 * Checks the item rewrites against a real catalogue database, reading the tables back with plain
 * SQL. The fixture sets up a duplicate and an existing episode whose files, play records, tags and
 * creation times differ, so each outcome of a fold shows in a number. The other tests reuse those
 * rows for replacement, rebuild and split, and the failure cases count rows again to show that
 * nothing stayed half done.
 */
#include "internal/storage/item_rewrite.h"

#include <gtest/gtest.h>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/play_record.h"

namespace zelk::storage {
namespace {

class ItemRewriteTest : public testing::CatalogueTest {
 protected:
  // A duplicate episode "dup" (two files, two users' progress, a tag and a
  // credit) and the existing episode "ep" it is folded into, under season "s".
  void SetUp() override {
    // The base class has to run first, as the inserts below need its catalogue.
    CatalogueTest::SetUp();
    // The creation times are chosen to differ: 100 on the season and the existing episode, 500 on
    // the duplicate, so a fold that carries the later time over is visible on "s".
    AddItem(Item{.Guid = "s", .Type = itemtype::Season, .CreateTime = 100}, "lib");
    AddItem(Item{.Guid = "ep", .Type = itemtype::Episode, .ParentGuid = "s", .CreateTime = 100}, "lib");
    AddItem(Item{.Guid = "dup", .Type = itemtype::Episode, .Title = "Old", .CreateTime = 500}, "lib");
    AddMedia("m1", "dup", "/tv/a.mkv");
    AddMedia("m2", "dup", "/tv/b.mkv");
    AddMedia("m0", "ep", "/tv/c.mkv");
    Exec("INSERT INTO item_tag (item_guid, tag, type) VALUES ('dup', '1080p', 'Resolution')");
    Exec("INSERT INTO item_person (item_guid, person_guid) VALUES ('dup', 'p')");
    // u1 played the duplicate last; u2 played the existing episode last; u3
    // only the duplicate.
    Exec(
        "INSERT INTO item_user_play (item_guid, user_guid, ts, update_time) VALUES "
        "('dup','u1',11,90), ('ep','u1',12,10), ('dup','u2',21,10), ('ep','u2',22,90), ('dup','u3',31,5)");
  }

  // The common input: "ep" gets a new title, "dup" is folded into it, and the season is the tag
  // target. The tag for "s" travels in `inserts` rather than in the fold's own AddTags, so it is
  // written after the fold.
  RewriteParts Fold() {
    return RewriteParts{
        .update = Item{.Guid = "ep", .Title = "New title"},
        .fold = ItemMergeRows{.SourceGuid = "dup", .MediaTargetGuid = "ep", .TagTargetGuid = "s"},
        .inserts = {.tags = {ItemTag{.ItemGuid = "s", .Tag = "1080p", .Type = tagtype::Resolution}}},
    };
  }
};

TEST_F(ItemRewriteTest, FoldMovesMediaAndEveryUsersProgressAndRemovesTheDuplicate) {
  ASSERT_TRUE(CommitRewrite(Fold()));

  // The two files of "dup" join m0, which "ep" had already.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE item_guid = 'ep'"), 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'dup'"), 0);
  // These tables hold rows keyed by the removed item's guid, and none of them may be left behind.
  for (db::Sql left : {db::Sql("SELECT count(*) FROM item_ancestor WHERE item_guid = 'dup'"),
                       db::Sql("SELECT count(*) FROM item_tag WHERE item_guid = 'dup'"),
                       db::Sql("SELECT count(*) FROM item_person WHERE item_guid = 'dup'"),
                       db::Sql("SELECT count(*) FROM item_user_play WHERE item_guid = 'dup'")})
    EXPECT_EQ(Scalar(left), 0) << left.Text();
  struct Case {
    const char* user;
    std::int64_t ts;
  };
  // The later update_time wins: for u1 the duplicate's 90 beats 10, giving ts 11; for u2 the
  // existing 90 beats 10, giving ts 22; u3 has a record on the duplicate alone, so ts 31 moves
  // over.
  for (const auto& c : {Case{"u1", 11}, Case{"u2", 22}, Case{"u3", 31}}) {
    auto rec = GetStoredUserPlay(c.user, "ep");
    ASSERT_TRUE(rec) << c.user;
    EXPECT_EQ(rec->Ts, c.ts) << c.user;
  }
  EXPECT_EQ(Text("SELECT title FROM item WHERE guid = 'ep'"), "New title");
  // The duplicate's 500 is later than the season's own 100.
  EXPECT_EQ(Scalar("SELECT create_time FROM item WHERE guid = 's'"), 500);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag WHERE item_guid = 's'"), 1);
}

TEST_F(ItemRewriteTest, AFailureLeavesEverythingAsItWas) {
  auto parts = Fold();
  // The existing row's guid again: the insert fails after update and fold ran.
  parts.inserts.items.push_back(Item{.Guid = "ep", .Type = itemtype::Episode});
  EXPECT_FALSE(CommitRewrite(std::move(parts)));

  // Each count is the fixture's own: two files and three play records on "dup", and the records of
  // u1 and u2 on "ep".
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE item_guid = 'dup'"), 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'dup'"), 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'ep'"), 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'dup'"), 1);
  // The fixture gives "ep" no title, so an empty text shows that the update was undone as well.
  EXPECT_EQ(Text("SELECT title FROM item WHERE guid = 'ep'"), "");
  EXPECT_EQ(Scalar("SELECT create_time FROM item WHERE guid = 's'"), 100);
  // What remains is the fixture's tag on "dup": its removal was rolled back and the season's tag
  // never stayed.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag"), 1);
}

TEST_F(ItemRewriteTest, AReplacedRowKeepsItsMediaLinksAndTags) {
  // Both parts name the same guid, which works because the update follows the replacement. The
  // season number comes from the new row and the title from the update.
  ASSERT_TRUE(CommitRewrite({.replace = Item{.Guid = "dup", .Type = itemtype::Episode, .SeasonNumber = 2},
                             .update = Item{.Guid = "dup", .Title = "Bare"}}));
  EXPECT_EQ(Text("SELECT title FROM item WHERE guid = 'dup'"), "Bare");
  EXPECT_EQ(Scalar("SELECT season_number FROM item WHERE guid = 'dup'"), 2);
  // Without keepCreateTime the former 500 is lost, as the new row brings no time of its own.
  EXPECT_EQ(Scalar("SELECT create_time FROM item WHERE guid = 'dup'"), 0);
  // Deleting the item's row does not take along the rows that refer to it by guid.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE item_guid = 'dup'"), 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = 'dup'"), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag WHERE item_guid = 'dup'"), 1);
}

// A rebuild's clean slate: the named item's tags and credits and the named
// streams go in the same transaction, the replaced row keeps its creation
// time, and nothing else is touched.
TEST_F(ItemRewriteTest, ARebuildClearsWhatItNamesAndKeepsTheCreationTime) {
  // A tag on another item, to show that the clearing stays with the items it names.
  Exec("INSERT INTO item_tag (item_guid, tag, type) VALUES ('ep', 'Drama', 'Genre')");
  // Two streams of the same file, of which the rebuild names one.
  Exec(
      "INSERT INTO media_stream (guid, media_guid, codec_type) VALUES ('sub', 'm1', 'subtitle'), "
      "('audio', 'm1', 'audio')");
  ASSERT_TRUE(
      CommitRewrite({.clearTagsAndPeople = {"dup"},
                     .dropStreams = {"sub"},
                     .replace = Item{.Guid = "dup", .Type = itemtype::Episode, .FetchStatus = 3},
                     .keepCreateTime = true,
                     .inserts = {.tags = {ItemTag{.ItemGuid = "dup", .Tag = "720p", .Type = tagtype::Resolution}}}}));
  EXPECT_EQ(Scalar("SELECT create_time FROM item WHERE guid = 'dup'"), 500);
  // Exactly "720p" proves the order: the old "1080p" was cleared before the new tag went in. The
  // other way round, the new tag would be gone too.
  EXPECT_EQ(Text("SELECT group_concat(tag) FROM item_tag WHERE item_guid = 'dup'"), "720p");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_person WHERE item_guid = 'dup'"), 0);
  EXPECT_EQ(Text("SELECT group_concat(guid) FROM media_stream"), "audio");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag WHERE item_guid = 'ep'"), 1);
}

TEST_F(ItemRewriteTest, ASplitMovesTheFileOntoItsNewItemOrWritesNothing) {
  ASSERT_TRUE(
      SplitMediaOntoNewItem(Item{.Guid = "new", .FetchStatus = 3}, {.ItemGuid = "new", .AncestorGuid = "lib"}, "m2"));
  // m1 is not part of the split and is left with "dup".
  EXPECT_EQ(Text("SELECT item_guid FROM item_media WHERE guid = 'm2'"), "new");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'new'"), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = 'new'"), 1);

  // No such file: neither the item nor its link stays behind.
  EXPECT_FALSE(SplitMediaOntoNewItem(Item{.Guid = "other"}, {.ItemGuid = "other", .AncestorGuid = "lib"}, "gone"));
  // The insert of the item comes before the file is looked for, so a zero here shows the rollback
  // and not an early refusal.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'other'"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = 'other'"), 0);
}

TEST_F(ItemRewriteTest, AFoldOntoItselfOrWithoutSourceIsRefused) {
  // The first fold names one item as both source and target, the second has no source. Both are
  // turned away before a transaction starts.
  EXPECT_FALSE(CommitRewrite({.fold = ItemMergeRows{.SourceGuid = "ep", .MediaTargetGuid = "ep"}}));
  EXPECT_FALSE(CommitRewrite({.fold = ItemMergeRows{.SourceGuid = "", .MediaTargetGuid = "ep"}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'ep'"), 1);
}

}  // namespace
}  // namespace zelk::storage
