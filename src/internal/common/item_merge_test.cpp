/*
 * Runs both merges against a catalogue database and reads the outcome back with SQL. Small helpers
 * insert rows with known times, so a test can tell a moved, kept or renewed value by its number.
 * MergeTest binds a recording index in place of a search engine, which lets a test check the
 * dropped document beside the rows. Failures are provoked by triggers that abort a statement or by
 * deleting an item before or during the merge; the tests then expect that nothing of the merge was
 * stored. MergeByGuidTest reuses that setup and adds a file on disk.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/common/item_merge.h"
#include "internal/common/scan_state_fixture.h"
#include "internal/service/search/index_service.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"
#include "support/tempdir.h"

namespace zelk::common {
namespace {

using storage::ItemTag;

// Remembers the documents the merge drops from the search index.
class DeletionIndex final : public search::IndexFacade {
 public:
  search::FacadeResult AddMediaIndex(const search::ZelkIndex&) override { return Ok(); }
  search::FacadeResult AddMediaIndexBatch(const std::vector<search::ZelkIndex>&) override { return Ok(); }
  // Keeps the ids in call order without folding repeats, so a document dropped twice would show up
  // as two entries.
  search::FacadeResult DelMediaIndex(const std::string& id) override {
    std::lock_guard lock(mu_);
    deleted_.push_back(id);
    return Ok();
  }
  search::FacadeResult DelMediaAll() override { return Ok(); }
  search::FacadeResult SetMediaIndexDir(const std::string&) override { return Ok(); }
  search::FacadeSearchResult SearchMedia(const std::string&, std::int64_t, std::int64_t,
                                         const search::SearchMatches&) override {
    return {};
  }
  bool Ready() override { return true; }
  search::FacadeResult BeginRebuild() override { return Ok(); }
  search::FacadeResult EndRebuild(bool) override { return Ok(); }

  // Returns a copy made under the lock, so the caller can compare it while further deletions
  // arrive.
  std::vector<std::string> Deleted() {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  static search::FacadeResult Ok() { return {.Code = 0, .Msg = "success"}; }
  // Guards deleted_, which DelMediaIndex appends to and Deleted reads.
  std::mutex mu_;
  std::vector<std::string> deleted_;
};

class MergeTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    index_ = std::make_shared<DeletionIndex>();
    // The service sits in an optional so that it can be bound after the catalogue is set up and
    // ended at a chosen moment in TearDown.
    indexService_.emplace(search::ServiceOptions{.facade = index_});
  }
  void TearDown() override {
    // Reverse order of SetUp: the service goes before the catalogue. The recorder itself lives on
    // through the fixture's own shared pointer.
    indexService_.reset();
    CatalogueTest::TearDown();
  }

  // Adds an item to library "lib" with its guid as title. An empty parent means a top-level item.
  void Item(const std::string& guid, const itemtype::ItemType& type, std::int64_t created,
            const std::string& parent = "") {
    AddItem({.Guid = guid, .Type = type, .Title = guid, .ParentGuid = parent}, "lib");
    // The time is overwritten after the insert, so that tests compare small known numbers whatever
    // AddItem stored.
    Exec("UPDATE item SET create_time = ? WHERE guid = ?", {db::Value(created), db::Value(guid)});
  }
  // ts is the value the tests look up after a merge, while updated decides which of two records of
  // one user is the newer. The two are set apart so that a test can tell which row survived.
  void Play(const std::string& user, const std::string& item, std::int64_t ts, std::int64_t updated) {
    Exec("INSERT INTO item_user_play (item_guid, user_guid, ts, update_time) VALUES (?, ?, ?, ?)",
         {db::Value(item), db::Value(user), db::Value(ts), db::Value(updated)});
  }
  void Favorite(const std::string& user, const std::string& item) {
    Exec("INSERT INTO item_user_favorite (user_guid, item_guid) VALUES (?, ?)", {db::Value(user), db::Value(item)});
  }
  void Tag(const std::string& item, const std::string& tag, const std::string& type) {
    Exec("INSERT INTO item_tag (item_guid, tag, type) VALUES (?, ?, ?)",
         {db::Value(item), db::Value(tag), db::Value(type)});
  }
  // A table name cannot be bound as an SQL parameter, so each table has its own fixed statement. A
  // table without an entry makes at() throw, which fails the test instead of counting nothing.
  std::int64_t Count(std::string_view table, const std::string& item) {
    static const std::map<std::string_view, db::Sql> counts = {
        {"item_media", db::Sql("SELECT count(*) FROM item_media WHERE item_guid = ?")},
        {"item_tag", db::Sql("SELECT count(*) FROM item_tag WHERE item_guid = ?")},
        {"item_ancestor", db::Sql("SELECT count(*) FROM item_ancestor WHERE item_guid = ?")},
        {"item_person", db::Sql("SELECT count(*) FROM item_person WHERE item_guid = ?")},
        {"item_user_play", db::Sql("SELECT count(*) FROM item_user_play WHERE item_guid = ?")},
        {"item_user_favorite", db::Sql("SELECT count(*) FROM item_user_favorite WHERE item_guid = ?")},
    };
    return Scalar(counts.at(table), {db::Value(item)});
  }
  std::int64_t CreateTime(const std::string& guid) {
    return Scalar("SELECT create_time FROM item WHERE guid = ?", {db::Value(guid)});
  }

  // A duplicate "src" of the movie "dst", with everything a merge must carry.
  void Duplicate() {
    Item("dst", itemtype::Movie, 1000);
    Item("src", itemtype::Movie, 2000);
    AddMedia("m-dst", "dst", "/v/dst.mkv");
    AddMedia("m-src", "src", "/v/src.mkv");
    Tag("dst", "Others", "Decade");
    Tag("src", "12", "Genre");
    Play("u1", "src", 50, 500);  // newer than u1's record on dst: wins
    Play("u1", "dst", 10, 100);
    // u2 has a record on the source only and u3 on the target only, so one must move and the other
    // must stay untouched. Together with u1, who has both, this covers the three possible cases.
    Play("u2", "src", 70, 300);
    Play("u3", "dst", 5, 100);
    // u1 marked both items and u4 the source only. Three rows must therefore become two on the
    // target, with no second row for u1.
    Favorite("u1", "src");
    Favorite("u1", "dst");
    Favorite("u4", "src");
    Exec("INSERT INTO item_person (item_guid, person_guid) VALUES ('src', 'p1')");
  }

  std::shared_ptr<DeletionIndex> index_;
  std::optional<search::BoundIndexService> indexService_;
};

TEST_F(MergeTest, MergeItemCarriesEverythingAndRemovesTheDuplicate) {
  Duplicate();
  // The tags to carry come from this list and not from the source's stored rows: the source's own
  // Genre "12" is not in it and does not reach the target.
  const std::vector<ItemTag> tags = {
      {"src", "Others", tagtype::Decade}, {"src", "Others", tagtype::Resolution}, {"src", "28", tagtype::Genre}};
  ASSERT_TRUE(MergeItem("src", "dst", tags, "dst"));

  // The target's own file plus the one moved from the source.
  EXPECT_EQ(Count("item_media", "dst"), 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'src'"), 0);
  for (const char* table :
       {"item_media", "item_tag", "item_ancestor", "item_person", "item_user_play", "item_user_favorite"}) {
    EXPECT_EQ(Count(table, "src"), 0) << table;
  }
  // Decade "Others" was there; Resolution "Others" is another tag.
  EXPECT_EQ(Count("item_tag", "dst"), 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag WHERE item_guid = 'dst' AND tag = 'Others' AND type = 'Resolution'"),
            1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag WHERE item_guid = 'dst' AND tag = '28'"), 1);
  // No user's progress is lost: the newer record wins.
  EXPECT_EQ(Scalar("SELECT ts FROM item_user_play WHERE item_guid = 'dst' AND user_guid = 'u1'"), 50);
  // u2 had nothing on the target, so the source's record arrives whole; u3's record below had no
  // rival and keeps its 5.
  EXPECT_EQ(Scalar("SELECT ts FROM item_user_play WHERE item_guid = 'dst' AND user_guid = 'u2'"), 70);
  EXPECT_EQ(Scalar("SELECT ts FROM item_user_play WHERE item_guid = 'dst' AND user_guid = 'u3'"), 5);
  EXPECT_EQ(Count("item_user_favorite", "dst"), 2);
  // The later of 1000 on the target and 2000 on the source.
  EXPECT_EQ(CreateTime("dst"), 2000);
  // The target keeps its own single ancestor row; the source's row is removed, not moved over.
  EXPECT_EQ(Count("item_ancestor", "dst"), 1);
  // Comparing the whole list also shows that the target's document is not dropped and that the
  // source's is dropped once.
  EXPECT_EQ(index_->Deleted(), std::vector<std::string>{"src"});
}

// The two targets differ here: the file goes to the episode that stays, while the tags and the
// creation time go to the series. The source's 3000 is earlier than the series' 5000, so the time
// must not move backwards.
TEST_F(MergeTest, EpisodeMergeSendsTagsToTheSeriesAndKeepsALaterCreateTime) {
  Item("series", itemtype::TV, 5000);
  Item("season", itemtype::Season, 5000, "series");
  Item("ep-keep", itemtype::Episode, 1000, "season");
  Item("ep-dup", itemtype::Episode, 3000, "season");
  AddMedia("m1", "ep-dup", "/tv/s01e01.mkv");
  ASSERT_TRUE(MergeItem("ep-dup", "ep-keep", {{"ep-dup", "18", tagtype::Genre}}, "series"));
  EXPECT_EQ(Count("item_media", "ep-keep"), 1);
  EXPECT_EQ(Count("item_tag", "series"), 1);
  // The media target gets none of the tags when another item is named as the tag target.
  EXPECT_EQ(Count("item_tag", "ep-keep"), 0);
  EXPECT_EQ(CreateTime("series"), 5000);  // already the later one
}

TEST_F(MergeTest, AFailedMergeChangesNothing) {
  Duplicate();
  // The last step, removing the duplicate, is refused.
  Exec("CREATE TRIGGER refuse BEFORE DELETE ON item BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts the delete of the source row, so whatever the merge wrote before that point
  // has to be rolled back. The checks below compare with the numbers Duplicate set up, such as two
  // play records on the source, for u1 and u2.
  auto r = MergeItem("src", "dst", {{"src", "28", tagtype::Genre}}, "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(Count("item_media", "src"), 1);
  EXPECT_EQ(Count("item_media", "dst"), 1);
  EXPECT_EQ(Count("item_tag", "dst"), 1);
  EXPECT_EQ(Count("item_user_play", "src"), 2);
  EXPECT_EQ(Count("item_user_favorite", "src"), 2);
  EXPECT_EQ(Count("item_ancestor", "src"), 1);
  EXPECT_EQ(CreateTime("dst"), 1000);
  // The search index lies outside the database transaction and could not be rolled back with it,
  // so its document may be dropped only once the merge has succeeded.
  EXPECT_TRUE(index_->Deleted().empty());
}

// The target was removed after the caller chose it (a removal does not take
// the items' locks): the duplicate keeps its files, records and favourites.
TEST_F(MergeTest, AMergeIntoATargetRemovedMeanwhileChangesNothing) {
  // The first round removes the target of the media, the second the target of the tags, since
  // either one may vanish on its own.
  for (const char* removed : {"dst", "series"}) {
    SCOPED_TRACE(removed);
    Duplicate();
    Item("series", itemtype::TV, 1000);
    Exec("DELETE FROM item WHERE guid = ?", {db::Value(removed)});
    // In the "dst" round one item is both targets. In the "series" round the media target still
    // stands, so only the missing tag target can stop the merge.
    const std::string tagTarget = std::string(removed) == "dst" ? "dst" : "series";
    const auto r = MergeItem("src", "dst", {{"src", "28", tagtype::Genre}}, tagTarget);
    ASSERT_FALSE(r);
    // A missing target is reported as not found, which a caller can tell from a database failure.
    EXPECT_TRUE(r.error().IsNotFound()) << r.error().Text();
    EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'src'"), 1);
    EXPECT_EQ(Count("item_media", "src"), 1);
    EXPECT_EQ(Count("item_user_play", "src"), 2);
    EXPECT_EQ(Count("item_user_favorite", "src"), 2);
    // The source still has its own Genre "12"; the "28" of the list was not stored there either.
    EXPECT_EQ(Count("item_tag", "src"), 1);
    EXPECT_TRUE(index_->Deleted().empty());
    // Both rounds use the same guids, so the tables are emptied in between. Rows left from the
    // first round would clash with the new ones or distort the counts.
    for (const db::Sql clear : {db::Sql("DELETE FROM item WHERE guid IN ('src', 'dst', 'series')"),
                                db::Sql("DELETE FROM item_media WHERE item_guid IN ('src', 'dst', 'series')"),
                                db::Sql("DELETE FROM item_tag WHERE item_guid IN ('src', 'dst', 'series')"),
                                db::Sql("DELETE FROM item_user_play WHERE item_guid IN ('src', 'dst', 'series')"),
                                db::Sql("DELETE FROM item_user_favorite WHERE item_guid IN ('src', 'dst', 'series')"),
                                db::Sql("DELETE FROM item_ancestor WHERE item_guid IN ('src', 'dst', 'series')"),
                                db::Sql("DELETE FROM item_person WHERE item_guid IN ('src', 'dst', 'series')")})
      Exec(clear);
  }
}

// The source row is removed by the merge, so a source that is also a target would take rows and
// then disappear with them. Both positions are tried, the media target first and then the tag
// target.
TEST_F(MergeTest, AnItemIsNeverMergedIntoItself) {
  Duplicate();
  EXPECT_FALSE(MergeItem("src", "src", {}, "dst"));
  EXPECT_FALSE(MergeItem("src", "dst", {}, "src"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = 'src'"), 1);
  EXPECT_EQ(Count("item_media", "src"), 1);
}

class MergeByGuidTest : public MergeTest {
 protected:
  // Writes the file first, so that the path in the message names something that exists. Repeated
  // calls reuse the same path, and Size and FileHash are free values not derived from the content.
  MediaFileMessage File() {
    testsupport::WriteFile(tmp_.Path() / "second.mkv", "x");
    return MediaFileMessage{.Path = tmp_ / "second.mkv", .Size = 10, .FileHash = "h2", .RecognitionStatus = 2};
  }
  testsupport::TempDir tmp_;
};

// All items start with creation time 1, so a renewal to the current time shows as a greater value
// and an untouched item still reads 1. The cases cover an episode with its parents, a movie, an
// episode whose season is missing, a type that is not renewed, and a missing item.
TEST_F(MergeByGuidTest, AddsAMediaVersionAndRenewsTheRightCreateTimes) {
  Item("series", itemtype::TV, 1);
  Item("season", itemtype::Season, 1, "series");
  Item("ep", itemtype::Episode, 1, "season");
  Item("movie", itemtype::Movie, 1);
  Item("lone-ep", itemtype::Episode, 1, "missing-season");
  Item("folder", itemtype::Directory, 1);

  std::optional<storage::ItemMedia> media = MergeItemByGuid({}, "ep", File());
  ASSERT_TRUE(media);
  EXPECT_EQ(media->ItemGuid, "ep");
  std::optional<storage::ItemMedia> stored = storage::GetItemMediaByGuid(media->Guid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Path, tmp_ / "second.mkv");
  EXPECT_EQ(stored->RecognitionStatus, 2);
  // The new media record must come with exactly one stream, whose ext1 of -1 marks it as the
  // placeholder.
  std::vector<storage::MediaStream> streams = storage::GetMediaStreamsByMediaGuid(media->Guid);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].Ext1, -1);
  // The episode itself keeps its time; the renewal goes to its season and series.
  EXPECT_EQ(CreateTime("ep"), 1);
  EXPECT_GT(CreateTime("season"), 1);
  EXPECT_GT(CreateTime("series"), 1);

  ASSERT_TRUE(MergeItemByGuid({}, "movie", File()));
  EXPECT_GT(CreateTime("movie"), 1);

  // Without its season the series cannot be reached: nothing is renewed.
  ASSERT_TRUE(MergeItemByGuid({}, "lone-ep", File()));
  EXPECT_EQ(Count("item_media", "lone-ep"), 1);
  EXPECT_EQ(CreateTime("lone-ep"), 1);

  // A Directory also takes the file, but its creation time stays as it was.
  ASSERT_TRUE(MergeItemByGuid({}, "folder", File()));
  EXPECT_EQ(CreateTime("folder"), 1);

  EXPECT_FALSE(MergeItemByGuid({}, "missing", File()));
  EXPECT_EQ(Count("item_media", "missing"), 0);
}

TEST_F(MergeByGuidTest, AFailedCommitStoresNothing) {
  Item("movie", itemtype::Movie, 1);
  // Refusing the stream shows that the media row and the stream share one transaction: the media
  // row must not remain without its stream, and the movie's time must not be renewed.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON media_stream BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(MergeItemByGuid({}, "movie", File()));
  EXPECT_EQ(Count("item_media", "movie"), 0);
  EXPECT_EQ(CreateTime("movie"), 1);
}

// An item removed after the merge read it (a removal does not take the
// item's lock) takes no file: the commit finds it gone.
TEST_F(MergeByGuidTest, AnItemRemovedAfterItWasReadTakesNoFile) {
  Item("movie", itemtype::Movie, 1);
  common::testing::TestScanState scan;
  // The hook deletes the row after the merge has read it, which reproduces the race at a fixed
  // point without a second thread.
  scan.beforeMergeCommit.Set(
      [&](const std::string& guid) { Exec("DELETE FROM item WHERE guid = ?", {db::Value(guid)}); });
  EXPECT_FALSE(MergeItemByGuid({}, "movie", File()));
  EXPECT_EQ(Count("item_media", "movie"), 0);
  // No placeholder stream may be left behind for a media record that was not stored.
  EXPECT_EQ(Scalar("SELECT count(*) FROM media_stream"), 0);
}

}  // namespace
}  // namespace zelk::common
