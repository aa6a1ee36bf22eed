/*
 * Checks that the newest video duration kept on each item row agrees with what the item's streams
 * say. Kept reads the stored column and Computed asks the page read, so comparing them sets the
 * kept value against a separate way of working it out. One test walks a chain of writes in which
 * steps build on rows left by earlier ones, another checks ties and missing times against literal
 * numbers, and the last two remove the triggers and have the column filled again.
 */
#include "internal/storage/newest_video.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_delete.h"
#include "internal/storage/item_list_reads.h"
#include "internal/storage/item_merge.h"
#include "internal/storage/item_rewrite.h"
#include "internal/storage/media_file.h"
#include "internal/storage/path_move.h"
#include "internal/storage/stream.h"

namespace zelk::storage {
namespace {

using Durations = std::map<std::string, std::int64_t>;

class NewestVideoTest : public testing::CatalogueTest {
 protected:
  // What each item's row keeps (items without a value left out).
  Durations Kept() {
    Durations out;
    // Only null is filtered out. A kept 0 stays in the map, which tells an item whose video stream
    // has no duration from one without a video stream.
    for (const auto& row :
         Query(db::Sql("SELECT guid, newest_video_duration FROM item WHERE newest_video_duration IS NOT NULL")).rows) {
      out[db::AsText(row[0])] = db::AsInt(row[1]);
    }
    return out;
  }
  // What the items' streams say now.
  Durations Computed() {
    // Asks about every item, so one whose row wrongly keeps nothing shows up as a difference.
    std::vector<std::string> guids;
    for (const auto& row : Query(db::Sql("SELECT guid FROM item")).rows) guids.push_back(db::AsText(row[0]));
    Durations out;
    for (auto& [guid, duration] : GetNewestVideoDurationOfItems(guids)) out[guid] = duration;
    return out;
  }

  static MediaStream Stream(std::string guid, std::string media, std::string type, std::int64_t duration,
                            std::int64_t created = 0) {
    return MediaStream{.Guid = std::move(guid),
                       .MediaGuid = std::move(media),
                       .CodecType = std::move(type),
                       .Duration = duration,
                       .CreateTime = created};
  }
  // The file as one without the triggers would be.
  void DropTriggers() {
    auto lease = LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    for (const auto& row : Query(db::Sql("SELECT name FROM sqlite_master WHERE type = 'trigger'")).rows) {
      // Every trigger in the file is dropped, whatever its name. The name goes into the statement
      // text because SQL cannot bind an identifier as a parameter.
      ASSERT_TRUE((*lease)->Exec(db::SqlGen::Make("DROP TRIGGER " + db::AsText(row[0]))).has_value());
    }
  }
  void Media(const std::string& guid, const std::string& item) {
    // Inserting the row fires the item_media insert trigger, which acts only if the file already
    // has a video stream. "/lib" is the folder that a later step renames.
    Put(ItemMediaMapping(), std::vector<ItemMedia>{{.Guid = guid, .ItemGuid = item, .Path = "/lib/" + guid + ".mkv"}});
  }
};

// Every way the scan, the moves, re-identification and the data check change
// the rows the duration depends on, in turn: after each, the kept value is
// what the streams say.
TEST_F(NewestVideoTest, EveryWriteKeepsTheItemsNewestVideoDuration) {
  // A fatal assertion inside a lambda leaves only that lambda, so a failed write is recorded and
  // the walk goes on.
  auto ok = [](Status s) { ASSERT_TRUE(s.has_value()) << s.error().Text(); };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"items and a file with streams, written in one commit",
       [&] {
         AddItem(Item{.Guid = "a", .Type = itemtype::Movie});
         AddItem(Item{.Guid = "b", .Type = itemtype::Movie});
         ok(Commit(CommitParts{.media = ItemMedia{.Guid = "ma", .ItemGuid = "a", .Path = "/lib/ma.mkv"},
                               .stream = Stream("sa1", "ma", "video", 100)}));
       }},
      {"more streams of the file",
       [&] {
         ok(CreateStreams({Stream("sa2", "ma", "audio", 7), Stream("sa3", "ma", "video", 110)}));
       }},
      {"a stream of a time written against the order",
       [&] {
         // sa1 was written before sa3 but now gets a time of its own, so the order of writing no
         // longer decides. Stream rows have no trigger, so UpdateStream must bring about the
         // refresh itself.
         ok(UpdateStream(db::ChangeSet{{"create_time", db::Value(std::int64_t{1000})}}, "sa1"));
       }},
      {"the duration of the newest stream probed again",
       [&] {
         ok(UpdateStream(db::ChangeSet{{"duration", db::Value(std::int64_t{120})}}, "sa1"));
       }},
      {"the newest stream removed", [&] { ok(DelStreamByGuid("sa1")); }},
      {"a second file of the item, its streams rebuilt after a probe",
       [&] {
         // mb has no streams when its row is written, so the insert trigger does nothing and the
         // rebuild has to set the value.
         Media("mb", "a");
         ok(RebuildStreamAndProperties("mb", {Stream("sb1", "mb", "video", 300), Stream("sb2", "mb", "audio", 3)}, {}));
       }},
      {"the second file probed again, its video stream now the newest",
       [&] {
         ok(RebuildStreamAndProperties("mb", {Stream("sb1", "mb", "video", 300, 2000), Stream("sb2", "mb", "audio", 3)},
                                       {}));
       }},
      {"streams given a newer creation time together",
       [&] {
         // sa3 gets 3000 against the 2000 handed over for sb1, so the choice should swing back
         // from mb to ma. sa2 gets the same time but is audio and must not count.
         ok(BatchUpdateStream(db::ChangeSet{{"create_time", db::Value(std::int64_t{3000})}}, {"sa3", "sa2"}));
       }},
      {"a file whose item is written after it",
       [&] {
         // Item c does not exist yet, so a refresh after the streams finds no row to update. The
         // insert trigger on item later sees mc's video stream and fills the value.
         Media("mc", "c");
         ok(CreateStreams({Stream("sc1", "mc", "video", 50)}));
         AddItem(Item{.Guid = "c", .Type = itemtype::Movie});
       }},
      {"the item written again in place",
       [&] {
         ok(CommitRewrite(RewriteParts{.replace = Item{.Guid = "c", .Type = itemtype::Movie, .Title = "again"}}));
       }},
      {"a file moved onto a new item (identified apart)",
       [&] {
         // mb leaves a as it joins d, so two items change. The update trigger on item_media works
         // out both the old item_guid and the new one.
         ok(SplitMediaOntoNewItem(Item{.Guid = "d", .Type = itemtype::Movie},
                                  ItemAncestor{.ItemGuid = "d", .AncestorGuid = "lib"}, "mb"));
       }},
      {"an item's files moved to another item", [&] { ok(UpdateMediaItemGuid("c", "b")); }},
      {"a video stream moved to another file",
       [&] {
         // ma loses its last video stream, which leaves a without a value, while mb gains one. The
         // file left behind must be looked up before the write, because afterwards the stream row
         // names only mb.
         ok(UpdateStream(db::ChangeSet{{"media_guid", db::Value(std::string("mb"))}}, "sa3"));
       }},
      {"the video streams of a file probed again",
       [&] {
         ok(UpdateVideoStreamByMediaGuid("mb", db::ChangeSet{{"duration", db::Value(std::int64_t{310})}}));
       }},
      {"two items merged",
       [&] { ok(MergeItemRows(ItemMergeRows{.SourceGuid = "d", .MediaTargetGuid = "a", .TagTargetGuid = "a"})); }},
      {"the folder renamed", [&] { ASSERT_TRUE(MoveStoredPaths("/lib", "/films", true).has_value()); }},
      {"a file gone from the disk", [&] { ok(DelItemMedia("ma")); }},
      {"a stream turned into another kind",
       [&] {
         // sc1 is mc's only stream, and mc now belongs to b. Once it is audio, b has no video
         // stream and its value must return to null.
         ok(UpdateStream(db::ChangeSet{{"codec_type", db::Value(std::string("audio"))}}, "sc1"));
       }},
      {"an item's files all gone", [&] { ok(DelItemMediaByItemGuid("a")); }},
      {"an item removed with its rows", [&] { ASSERT_TRUE(DeleteItemRows("b").has_value()); }},
      {"an item with a file and a video stream",
       [&] {
         AddItem(Item{.Guid = "f", .Type = itemtype::Movie});
         Media("mf", "f");
         ok(CreateStreams({Stream("sf", "mf", "video", 60)}));
       }},
      {"the file's row written again after its streams",
       [&] {
         // Only the file row goes and comes back. The delete trigger empties f's value, and the
         // insert trigger must find the stream already there and restore it.
         Exec("DELETE FROM item_media WHERE guid = 'mf'");
         Media("mf", "f");
       }},
      {"the item's guid changed before its file follows", [&] { Exec("UPDATE item SET guid = 'g' WHERE guid = 'f'"); }},
      {"the file following it", [&] { Exec("UPDATE item_media SET item_guid = 'g' WHERE guid = 'mf'"); }},
      {"a stream dropped by a re-identification", [&] { ok(CommitRewrite(RewriteParts{.dropStreams = {"sf"}})); }},
      {"a new video stream of the file", [&] { ok(CreateStreams({Stream("sf2", "mf", "video", 61)})); }},
      {"the file's streams all removed", [&] { ok(DelStreamByMediaGuid("mf")); }},
  };
  for (const Step& step : steps) {
    step.run();
    // Compared after each step, since a later write to the same item could repair a value that an
    // earlier one left wrong.
    EXPECT_EQ(Kept(), Computed()) << step.what;
  }
  // The walk met values on the way, not only nothing.
  Exec("INSERT INTO item (guid, type) VALUES ('e', 'Movie')");
  Media("me", "e");
  ok(CreateStreams({Stream("se", "me", "video", 77)}));
  // A literal number is needed here, because Kept and Computed would also agree if both were
  // empty.
  EXPECT_EQ(Kept().at("e"), 77);
}

// The kept value picks the same stream as the sorted read of a page where
// streams tie or have no creation time: newest time first (none last), then
// the first file by guid, then the first row written.
TEST_F(NewestVideoTest, TiesAndMissingTimesPickTheStreamAPageWould) {
  const db::Value none;
  auto v = [](std::int64_t n) { return db::Value(n); };
  struct Row {
    const char* guid;
    const char* file;
    const char* type;
    db::Value created, duration;
  };
  struct Case {
    const char* what;
    std::vector<std::string> files;  // of item "i", written in this order
    std::vector<Row> streams;        // written in this order
    std::int64_t want;
  };
  // In the second case fa and fb both have a stream at 20; the smaller guid is fa, and its stream
  // at that time has duration 2. fb is written first so that guid order and row order differ. In
  // the third, s2 is written before s1, so row order gives 7 where stream guid order would give 8.
  // With no times at all the newest time is null, which the SQL matches with IS, since "=" never
  // matches null. A null duration is kept as 0.
  const Case cases[] = {
      {"newest time wins across files",
       {"fa", "fb"},
       {{"s1", "fa", "video", v(10), v(1)}, {"s2", "fb", "video", v(20), v(2)}, {"s3", "fb", "audio", v(30), v(3)}},
       2},
      {"a tie in time goes to the first file by guid",
       {"fb", "fa"},
       {{"s1", "fb", "video", v(20), v(1)}, {"s2", "fa", "video", v(20), v(2)}, {"s3", "fa", "video", v(5), v(3)}},
       2},
      {"a tie within a file goes to the row written first",
       {"fa"},
       {{"s2", "fa", "video", v(20), v(7)}, {"s1", "fa", "video", v(20), v(8)}},
       7},
      {"streams without a time come last",
       {"fa", "fb"},
       {{"s1", "fa", "video", none, v(1)}, {"s2", "fb", "video", v(3), v(2)}},
       2},
      {"none with a time: the first file, then its first row",
       {"fb", "fa"},
       {{"s1", "fb", "video", none, v(1)}, {"s2", "fa", "video", none, v(2)}, {"s3", "fa", "video", none, v(3)}},
       2},
      {"no duration counts as none", {"fa"}, {{"s1", "fa", "video", v(9), none}}, 0},
  };
  for (const Case& c : cases) {
    // Deleting streams with plain SQL refreshes nothing, but the item row goes as well, so no old
    // value reaches the next case.
    Exec("DELETE FROM media_stream");
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM item");
    AddItem(Item{.Guid = "i", .Type = itemtype::Movie});
    for (const std::string& f : c.files) Media(f, "i");
    for (const Row& r : c.streams) {
      // Plain SQL lets the creation time and duration be null. The file is passed beside the
      // statement because no trigger watches stream rows.
      ExecStreams(
          "INSERT INTO media_stream (guid, media_guid, codec_type, create_time, duration) VALUES (?, ?, ?, ?, ?)",
          {r.file},
          {db::Value(std::string(r.guid)), db::Value(std::string(r.file)), db::Value(std::string(r.type)), r.created,
           r.duration});
    }
    // The literal fixes the rule itself; the comparison after it shows that the page read follows
    // the same rule.
    EXPECT_EQ(Kept(), (Durations{{"i", c.want}})) << c.what;
    EXPECT_EQ(Kept(), Computed()) << c.what;
  }
}

// A file from before the column (or one that lost its triggers) gets the
// values, and the triggers, when it opens.
TEST_F(NewestVideoTest, AFileWithoutTheTriggersIsFilledWhenItOpens) {
  AddItem(Item{.Guid = "a", .Type = itemtype::Movie});
  Media("ma", "a");
  ASSERT_TRUE(CreateStreams({Stream("s", "ma", "video", 42)}).has_value());
  auto lease = LibraryDB().Acquire();
  ASSERT_TRUE(lease.has_value());
  DropTriggers();
  ASSERT_TRUE((*lease)->Exec(db::Sql("UPDATE item SET newest_video_duration = NULL")).has_value());
  // Confirms that the column is empty, so the 42 below can only come from the refill.
  ASSERT_EQ(Kept(), Durations{});
  // This begins its own transaction, so the connection passed in must not already be inside one.
  ASSERT_TRUE(KeepNewestVideoDurations(**lease).has_value());
  EXPECT_EQ(Kept(), (Durations{{"a", 42}}));
  ASSERT_TRUE(KeepNewestVideoDurations(**lease).has_value());  // a second time changes nothing
  ASSERT_TRUE(CreateStreams({Stream("t", "ma", "video", 43)}).has_value());
  EXPECT_EQ(Kept(), Computed());
}

// The same through the library's opening, for a file written by an older
// build: no values, and a trigger on stream rows that the scan must not pay
// for any more.
TEST_F(NewestVideoTest, AnOlderFileIsMadeTrueWhenTheLibraryOpens) {
  AddItem(Item{.Guid = "a", .Type = itemtype::Movie});
  AddItem(Item{.Guid = "b", .Type = itemtype::Movie});
  Media("ma", "a");
  Media("mb", "b");
  // Only a has a video stream; b has audio alone and must stay without a value after the fill.
  ASSERT_TRUE(CreateStreams({Stream("s1", "ma", "video", 42), Stream("s2", "mb", "audio", 9)}).has_value());
  DropTriggers();
  // The name fits the pattern "item_newest_video_*" but is not in the current set, so the check on
  // opening finds a mismatch, and this trigger is dropped before the current ones are created.
  Exec(
      "CREATE TRIGGER item_newest_video_v2_stream_insert AFTER INSERT ON media_stream BEGIN UPDATE item SET "
      "newest_video_duration = NULL WHERE guid = ''; END");
  Exec("UPDATE item SET newest_video_duration = NULL");
  CloseCatalogue();
  OpenCatalogue(root_, libraryOptions_);
  EXPECT_EQ(Kept(), (Durations{{"a", 42}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'media_stream'"), 0);
  // The kept triggers work: the file moves to the other item.
  Exec("UPDATE item_media SET item_guid = 'b' WHERE guid = 'ma'");
  // The move was made in plain SQL, with no storage function to refresh anything, so only the
  // recreated update trigger can have emptied a and given b the 42.
  EXPECT_EQ(Kept(), (Durations{{"b", 42}}));
}

}  // namespace
}  // namespace zelk::storage
