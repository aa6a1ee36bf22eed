/*
 * Tests the item writes and commits against a real library database that is fresh for each test.
 * CommitTitle stores a complete title, while Rows and GetItem read the tables back, so the checks
 * look at stored rows as well as at returned statuses. Failures are provoked inside the database,
 * with a refusing trigger or a key already taken, to show that a commit leaves nothing behind. The
 * last test runs commits and locked single writes from several threads at once.
 */
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/storage/tables.h"

namespace zelk::storage {
namespace {

namespace fs = std::filesystem;

class CommitTest : public testing::CatalogueTest {
 protected:
  // A failed count gives -1, which cannot be mistaken for a real number of rows.
  std::int64_t Rows(const db::TableDef& t) {
    // The lease ends with the helper. That matters because the functions under test must not be
    // called while the caller holds one.
    auto lease = LibraryDB().Acquire();
    return db::Count(**lease, db::Select(t)).value_or(-1);
  }
  // A missing row and a database error both give nullopt, so an EXPECT_FALSE on the result cannot
  // tell them apart.
  std::optional<Item> GetItem(const std::string& guid) {
    auto lease = LibraryDB().Acquire();
    auto r = db::First(**lease, ItemMapping(), db::Filter("guid = ?", {db::Value(guid)}));
    if (!r) return std::nullopt;
    return *r;
  }
  // Hides the Exec of CatalogueRows in this fixture, including its form with arguments; the
  // inherited helpers still call their own.
  void Exec(db::Sql sql) {
    auto lease = LibraryDB().Acquire();
    auto r = (*lease)->Exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // A title as a scan commits it: item, media file, stream, four tags, five people.
  static Status CommitTitle(const std::string& id) {
    // The guids are built from `id`, so titles with different ids do not collide: "t1" gives t1-m,
    // t1-s and t1-p0 to t1-p4.
    std::vector<Person> persons;
    std::vector<ItemPerson> credits;
    for (int i = 0; i < 5; ++i) {
      const std::string p = id + "-p" + std::to_string(i);
      persons.push_back(Person{.Guid = p, .Lan = "en", .Name = "Person " + p});
      credits.push_back(ItemPerson{.ItemGuid = id, .PersonGuid = p, .Role = "actor", .Order = i});
    }
    std::vector<ItemTag> tags;
    for (const char* t : {"Action", "Drama", "1080p", "US"}) tags.push_back(ItemTag{.ItemGuid = id, .Tag = t});
    // The stream names the media file of the same commit, so the list columns are refreshed
    // through the item and not through the file.
    return CommitItemV2({Item{.Guid = id, .Type = itemtype::Movie, .Title = id, .Path = "/v/" + id + "/a.mkv"}},
                        ItemMedia{.Guid = id + "-m", .ItemGuid = id, .Path = "/v/" + id + "/a.mkv", .Type = 1},
                        MediaStream{.Guid = id + "-s", .MediaGuid = id + "-m", .CodecType = "video", .Ext1 = -1},
                        std::move(persons), std::move(credits), {ItemAncestor{.ItemGuid = id, .AncestorGuid = "lib"}},
                        std::move(tags));
  }
};

TEST_F(CommitTest, CommitItemV2StoresEverythingWithHooks) {
  ASSERT_TRUE(CommitTitle("t1").has_value());
  for (const auto* t : {&tables::Item(), &tables::ItemMedia(), &tables::MediaStream(), &tables::ItemAncestor()}) {
    EXPECT_EQ(Rows(*t), 1) << t->name;
  }
  EXPECT_EQ(Rows(tables::Person()), 5);
  EXPECT_EQ(Rows(tables::ItemPerson()), 5);
  EXPECT_EQ(Rows(tables::ItemTag()), 4);
  // CommitTitle sets neither Dir nor SortNum, so these values come from the insert. Dir is the
  // folder of the path: /v/t1/a.mkv gives /v/t1.
  EXPECT_EQ(GetItem("t1")->Dir, "/v/t1");
  EXPECT_EQ(GetItem("t1")->SortNum, 2147483647);
  EXPECT_EQ(GetItemMediaByGuid("t1-m")->Dir, "/v/t1");
  EXPECT_EQ(GetMediaStreamByGuid("t1-s")->Ext1, -1);
}

// A failure in the last part of the commit leaves nothing of the call behind
// and reports that part's error.
TEST_F(CommitTest, FailingTagInsertLeavesNothing) {
  // Stored before the trigger exists, so the counts further down must stay at exactly one title: 5
  // persons, 5 credits, 1 link and 1 item.
  ASSERT_TRUE(CommitTitle("kept").has_value());
  // Tags are the last list inserted, so when the trigger aborts, the other parts of the title are
  // already written and have to be rolled back.
  Exec("CREATE TRIGGER refuse_tag BEFORE INSERT ON item_tag BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
  auto r = CommitTitle("lost");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("tag refused"));
  EXPECT_FALSE(GetItem("lost"));
  EXPECT_FALSE(GetItemMediaByGuid("lost-m"));
  EXPECT_FALSE(GetMediaStreamByGuid("lost-s"));
  EXPECT_EQ(Rows(tables::Person()), 5);
  EXPECT_EQ(Rows(tables::ItemPerson()), 5);
  EXPECT_EQ(Rows(tables::ItemAncestor()), 1);
  EXPECT_EQ(Rows(tables::Item()), 1);

  // A failure in the middle (the media file's key is taken) stops there too.
  Exec("DROP TRIGGER refuse_tag");
  // Item x goes in first, then the media file fails on the key kept-m. The item must vanish again,
  // and the tag insert is not reached, so the count stays at 4.
  auto dup = CommitItemV2({Item{.Guid = "x"}}, ItemMedia{.Guid = "kept-m", .ItemGuid = "x", .Path = "/x"}, std::nullopt,
                          {}, {}, {}, {ItemTag{.ItemGuid = "x", .Tag = "t"}});
  EXPECT_FALSE(dup.has_value());
  EXPECT_FALSE(GetItem("x"));
  EXPECT_EQ(Rows(tables::ItemTag()), 4);
}

TEST_F(CommitTest, EmptyCommitsWriteNothing) {
  EXPECT_TRUE(CommitItem({}, {}, {}, {}, {}).has_value());
  EXPECT_TRUE(CommitItemV2({}, std::nullopt, std::nullopt, {}, {}, {}, {}).has_value());
  // The only one of the three commits with content, so the single item and link counted below also
  // prove that the two empty ones wrote nothing.
  EXPECT_TRUE(CommitItemCopy({Item{.Guid = "c", .Path = "/a/b.mkv"}}, {}, {},
                             {ItemAncestor{.ItemGuid = "c", .AncestorGuid = "lib"}}, {})
                  .has_value());
  EXPECT_EQ(Rows(tables::Item()), 1);
  EXPECT_EQ(Rows(tables::ItemAncestor()), 1);
}

// The steps build on one another: item "a" is created, changed, measured, counted and finally
// removed, so moving a block can break the expectations after it.
TEST_F(CommitTest, SingleItemWrites) {
  ASSERT_TRUE(CreateItem(Item{.Guid = "a", .Title = "A", .Backdrops = "/b1.jpg", .Posters = "/p1.jpg"}).has_value());
  ASSERT_TRUE(CreateItems({Item{.Guid = "b"}, Item{.Guid = "c"}}).has_value());
  ASSERT_TRUE(CreateItems({}).has_value());
  EXPECT_FALSE(CreateItem(Item{.Guid = "a"}).has_value());  // duplicate key reported

  auto empty = UpdateItem("", {{"title", db::Value(std::string("x"))}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "update item error : guid is empty");
  EXPECT_EQ(UpdateItemByPoster("", "/p1.jpg", 1, 2).error().Text(), "update item poster error : guid is empty");
  EXPECT_EQ(UpdateItemByBackdrops("", "/b1.jpg", 1, 2).error().Text(), "update item backdrop error : guid is empty");

  // An explicit change set can store an empty title; the record update after it writes the title
  // but leaves the posters, which are empty in the record.
  ASSERT_TRUE(UpdateItem("a", {{"title", db::Value(std::string())}}).has_value());
  EXPECT_EQ(GetItem("a")->Title, "");
  ASSERT_TRUE(UpdateItemByGuid(Item{.Guid = "a", .Title = "New", .Overview = ""}).has_value());
  EXPECT_EQ(GetItem("a")->Title, "New");
  EXPECT_EQ(GetItem("a")->Posters, "/p1.jpg");  // zero fields are not written

  // The stored poster is /p1.jpg, so this call matches no row: it succeeds and the width stays 0.
  // The next call names the right picture and is written.
  ASSERT_TRUE(UpdateItemByPoster("a", "/stale.jpg", 100, 200).has_value());
  EXPECT_EQ(GetItem("a")->PosterWidth, 0);
  ASSERT_TRUE(UpdateItemByPoster("a", "/p1.jpg", 100, 200).has_value());
  EXPECT_EQ(GetItem("a")->PosterWidth, 100);
  EXPECT_EQ(GetItem("a")->PosterHeight, 200);
  ASSERT_TRUE(UpdateItemByBackdrops("a", "/b1.jpg", 300, 400).has_value());
  EXPECT_EQ(GetItem("a")->BackdropWidth, 300);

  // Uneven numbers of calls, three and one, show that the two counters are kept apart.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(IncreaseItemPosterHeightWidthTry("a").has_value());
  ASSERT_TRUE(IncreaseItemBackdropHeightWidthTry("a").has_value());
  EXPECT_EQ(GetItem("a")->PosterHeightWidthTry, 3);
  EXPECT_EQ(GetItem("a")->BackdropHeightWidthTry, 1);

  ASSERT_TRUE(RemoveItemByGuid("a").has_value());
  EXPECT_FALSE(GetItem("a"));
  // Deleting a guid that does not exist still counts as success.
  EXPECT_TRUE(RemoveItemByGuid("missing").has_value());
}

TEST_F(CommitTest, UpdateLogicItemByPathSparesLibrariesThatHoldTheNewPath) {
  // Five items, four of them at /vol1/a. Library L also has "held" at the new path, which keeps d1
  // in place; d2 in M and v3 in N are free to move, and m4 is a movie and so not of a type that
  // moves.
  ASSERT_TRUE(
      CommitItem(
          {Item{.Guid = "d1", .Type = itemtype::Directory, .Path = "/vol1/a"},
           Item{.Guid = "d2", .Type = itemtype::Directory, .Path = "/vol1/a"},
           Item{.Guid = "v3", .Type = itemtype::Video, .Path = "/vol1/a"},
           Item{.Guid = "m4", .Type = itemtype::Movie, .Path = "/vol1/a"},
           Item{.Guid = "held", .Type = itemtype::Directory, .Path = "/vol1/b"}},
          {}, {},
          {ItemAncestor{.ItemGuid = "d1", .AncestorGuid = "L"}, ItemAncestor{.ItemGuid = "d2", .AncestorGuid = "M"},
           ItemAncestor{.ItemGuid = "v3", .AncestorGuid = "N"}, ItemAncestor{.ItemGuid = "m4", .AncestorGuid = "M"},
           ItemAncestor{.ItemGuid = "held", .AncestorGuid = "L"}},
          {})
          .has_value());
  EXPECT_EQ(UpdateLogicItemByPath("", "/x").error().Text(), "update item error : path is empty");
  ASSERT_TRUE(UpdateLogicItemByPath("/vol1/a", "/vol1/b").has_value());
  EXPECT_EQ(GetItem("d1")->Path, "/vol1/a");  // library L already holds /vol1/b
  // Title, dir and sort title were not given at creation, so the values checked here come from the
  // move.
  for (const char* g : {"d2", "v3"}) {
    auto it = GetItem(g);
    EXPECT_EQ(it->Path, "/vol1/b") << g;
    EXPECT_EQ(it->Title, "b");
    EXPECT_EQ(it->Dir, "/vol1");
    EXPECT_EQ(it->SortTitle, "b");
  }
  EXPECT_EQ(GetItem("m4")->Path, "/vol1/a");  // only folders and videos move

  // With no item at the new path anywhere, every folder and video moves.
  ASSERT_TRUE(UpdateLogicItemByPath("/vol1/a", "/vol2/c").has_value());
  // After the first move d1 was the only folder left at /vol1/a. No library holds /vol2/c, so this
  // time L does not keep it back.
  EXPECT_EQ(GetItem("d1")->Path, "/vol2/c");
}

TEST_F(CommitTest, BatchUpdateSortNumTouchesLibrariesOnly) {
  ASSERT_TRUE(CreateItems({Item{.Guid = "L1", .Type = itemtype::MediaDB}, Item{.Guid = "L2", .Type = itemtype::MediaDB},
                           Item{.Guid = "mv", .Type = itemtype::Movie, .SortNum = 5}})
                  .has_value());
  // The entry for the movie does not fail the batch: it changes nothing, mv keeps its 5, and the
  // libraries on either side of it in the list are still renumbered.
  ASSERT_TRUE(BatchUpdateSortNum({{"L2", 1}, {"mv", 9}, {"L1", 2}}).has_value());
  EXPECT_EQ(GetItem("L1")->SortNum, 2);
  EXPECT_EQ(GetItem("L2")->SortNum, 1);
  EXPECT_EQ(GetItem("mv")->SortNum, 5);
  EXPECT_TRUE(BatchUpdateSortNum({}).has_value());
}

// Commits run without a program lock beside locked single writes: SQLite's
// write lock (taken at BEGIN IMMEDIATE) serialises them without BUSY failures.
TEST_F(CommitTest, ConcurrencyCommitsBesideLockedWrites) {
  // The threads only count failures, and the main thread asserts once they are done. The counter
  // is atomic because the threads share it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Unique per thread and round, from t0_0 to t5_14, so a failure cannot come from a
        // duplicate key.
        const std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (!CommitTitle(id)) ++failures;
        if (!IncreaseItemPosterHeightWidthTry(id)) ++failures;
        // Reads the media file back straight away: once CommitTitle has returned, its rows must be
        // visible to other connections.
        if (!GetItemMediaByGuid(id + "-m")) ++failures;
      }
    });
  }
  // The joins must come before the counter is read and before it goes out of scope, since the
  // threads hold it by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads with 15 titles make 90 items, and 4 tags for each title make 360.
  EXPECT_EQ(Rows(tables::Item()), 90);
  EXPECT_EQ(Rows(tables::ItemTag()), 360);
}

}  // namespace
}  // namespace zelk::storage
