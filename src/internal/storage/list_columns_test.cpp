/*
 * Runs the package's own write functions against a test catalogue and checks that the duration and
 * the resolution tags kept on each item's row still agree with the stream and tag rows they come
 * from. Each fact is read in two ways, once from the item row and once from its sources, and the
 * walking tests compare the two after each step. The steps of a walk share one database and build
 * on the rows earlier steps left, so moving or removing one changes what later ones prove. The
 * remaining tests check ties against fixed answers, and the filling of a file whose columns are
 * still empty, by a direct call and through reopening the library.
 */
#include "internal/storage/list_columns.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_delete.h"
#include "internal/storage/item_list_reads.h"
#include "internal/storage/item_merge.h"
#include "internal/storage/item_rewrite.h"
#include "internal/storage/media_file.h"
#include "internal/storage/path_move.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"

namespace zelk::storage {
namespace {

using Durations = std::map<std::string, std::int64_t>;

class ListColumnsTest : public testing::CatalogueTest {
 protected:
  // What each item's row keeps (items without a value left out).
  Durations Kept() {
    // Only null is left out: an item whose newest video stream has no duration is kept as 0 and
    // does appear here. So "no video stream" and "length not known" stay distinct when the maps
    // are compared.
    Durations out;
    for (const auto& row :
         Query(db::Sql("SELECT guid, newest_video_duration FROM item WHERE newest_video_duration IS NOT NULL")).rows) {
      out[db::AsText(row[0])] = db::AsInt(row[1]);
    }
    return out;
  }
  // What the items' streams say now.
  Durations Computed() {
    // Only guids with an item row are asked for. A file and stream written before their item
    // therefore change nothing here until the item arrives, just as there is no row yet that could
    // keep a value.
    std::vector<std::string> guids;
    for (const auto& row : Query(db::Sql("SELECT guid FROM item")).rows) guids.push_back(db::AsText(row[0]));
    Durations out;
    // This is the read the kept column has to agree with. An item without a video stream must be
    // missing from its answer, as it is from Kept, or the two maps would differ.
    for (auto& [guid, duration] : GetNewestVideoDurationOfItems(guids)) out[guid] = duration;
    return out;
  }

  // The creation time is a plain number, so a stream without one cannot be built here; the test of
  // ties inserts its rows by SQL for that reason. Steps whose outcome hangs on which stream is
  // newest pass the time themselves.
  static MediaStream Stream(std::string guid, std::string media, std::string type, std::int64_t duration,
                            std::int64_t created = 0) {
    return MediaStream{.Guid = std::move(guid),
                       .MediaGuid = std::move(media),
                       .CodecType = std::move(type),
                       .Duration = duration,
                       .CreateTime = created};
  }
  // A media file of `item`, written as the scan writes one.
  static ItemMedia File(const std::string& guid, const std::string& item) {
    // The path follows from the guid, "ma" giving "/lib/ma.mkv", so files with different guids
    // never share one. The folder is the one the renaming step moves to "/films".
    return ItemMedia{.Guid = guid, .ItemGuid = item, .Path = "/lib/" + guid + ".mkv"};
  }
  void Media(const std::string& guid, const std::string& item) {
    Put(ItemMediaMapping(), std::vector<ItemMedia>{File(guid, item)});
  }
  // The file as one from before the columns: no values and no mark.
  void Unfill() {
    // Both statements are needed. With the mark left in place KeepListColumns returns at once and
    // the columns stay null; with the values left in place a fill would have nothing to show. The
    // key must be spelled as kFilledKey is.
    Exec("UPDATE item SET newest_video_duration = NULL, resolution_tags = NULL");
    Exec("DELETE FROM sys_metadata WHERE key = 'item_list_columns_filled'");
  }

  using TagsOfItems = std::map<std::string, std::set<std::string>>;
  // The resolution tags each item's row keeps (items without any left out).
  TagsOfItems KeptTags() {
    TagsOfItems out;
    for (const auto& row :
         Query(db::Sql("SELECT guid, resolution_tags FROM item WHERE resolution_tags IS NOT NULL")).rows) {
      // A set, because the order in which group_concat joins the tags is not fixed by the query:
      // "4k" before "1080p" and the reverse must compare equal.
      std::set<std::string>& tags = out[db::AsText(row[0])];
      const std::string joined = db::AsText(row[1]);
      // Splits at character 31, the separator the column is joined with. For "4k", separator,
      // "1080p": the first find gives 2, so "4k" is taken and the search goes on from 3; the next
      // finds nothing, and substr, asked for more than is left, takes "1080p" to the end before
      // the loop stops.
      for (std::size_t from = 0;;) {
        const std::size_t end = joined.find('\x1f', from);
        tags.insert(joined.substr(from, end - from));
        if (end == std::string::npos) break;
        from = end + 1;
      }
    }
    return out;
  }
  // What the items' tag rows say now.
  TagsOfItems TagRows() {
    TagsOfItems out;
    // The conditions mirror what the column may hold: no other tag type, no empty tag, and no tag
    // of an item not written yet, which has no row to keep it on.
    for (const auto& row : Query(db::Sql("SELECT item_guid, tag FROM item_tag WHERE type = 'Resolution' AND tag != '' "
                                         "AND item_guid IN (SELECT guid "
                                         "FROM item)"))
                               .rows) {
      out[db::AsText(row[0])].insert(db::AsText(row[1]));
    }
    return out;
  }
  struct Step {
    const char* what;
    std::function<void()> run;
    bool moves = true;  // whether the step changes what the source rows say
  };
  // Runs each step in turn: after each, what the rows keep (`kept`) is what
  // their sources say (`computed`), and each step marked so moves some
  // item's value (a write whose upkeep were dropped would leave the old one
  // behind).
  template <class Read>
  static void Walk(const std::vector<Step>& steps, Read kept, Read computed) {
    // The steps are not independent: each one starts from the state the last one left, and a
    // failed expectation does not stop the walk. After a failure, read the first one reported
    // before those that follow it.
    for (const Step& step : steps) {
      // Taken from the sources and not from the kept values, so a step is judged by what it did to
      // the rows themselves, apart from whether the upkeep followed.
      const auto before = computed();
      step.run();
      EXPECT_EQ(kept(), computed()) << step.what;
      // Checked in one direction only: a step marked as moving nothing is not required to leave
      // the values alone, it is just not required to change them.
      if (step.moves) {
        EXPECT_NE(before, computed()) << step.what << ": moves no value";
      }
    }
  }
  static ItemTag Resolution(const std::string& item, const std::string& tag) {
    return ItemTag{.ItemGuid = item, .Tag = tag, .Type = tagtype::Resolution};
  }
};

// Every write of this package that changes the rows the duration depends on,
// in turn, through the package's own functions: after each, the kept value is
// what the streams say, and each step marked so moves some item's value (a
// write whose upkeep were dropped would leave the old one behind).
TEST_F(ListColumnsTest, EveryWriteKeepsTheItemsNewestVideoDuration) {
  // A failed ASSERT returns from this lambda alone, not from the step or the test: the failure is
  // recorded and the writes after it still run.
  auto ok = [](Status s) { ASSERT_TRUE(s.has_value()) << s.error().Text(); };
  const std::vector<Step> steps = {
      {"an item, its file and a video stream, written in one commit",
       [&] {
         ok(CommitItemV2(CommitParts{.items = {Item{.Guid = "a", .Type = itemtype::Movie}},
                                     .media = File("ma", "a"),
                                     .stream = Stream("sa1", "ma", "video", 100, 10)}));
       }},
      {"a second file of the item with a newer stream, in one commit",
       [&] {
         // Time 20 beats the 10 of sa1 in the other file, so the value of "a" goes from 100 to
         // 105. It shows that the newest stream is looked for across all of an item's files.
         ok(CommitItemV2(CommitParts{.media = File("ma2", "a"), .stream = Stream("sa4", "ma2", "video", 105, 20)}));
       }},
      {"a file and its stream committed before their item",
       [&] {
         ok(CommitItemV2(CommitParts{.media = File("mb", "b"), .stream = Stream("sb1", "mb", "video", 200, 10)}));
       },
       false},
      {"the item committed after them",
       [&] { ok(CommitItemV2(CommitParts{.items = {Item{.Guid = "b", .Type = itemtype::Movie}}})); }},
      {"a newer stream of a known file, committed alone",
       [&] { ok(CommitItemV2(CommitParts{.stream = Stream("sb2", "mb", "video", 210, 30)})); }},
      {"more streams of a file",
       [&] {
         // The audio stream has the latest time, 50, but only video counts, so the value becomes
         // the 110 of sa3, created at 40.
         ok(CreateStreams({Stream("sa2", "ma", "audio", 7, 50), Stream("sa3", "ma", "video", 110, 40)}));
       }},
      {"a stream of a time written against the order",
       [&] {
         // sa1 goes from time 10 to 60 and passes sa3 at 40, so "a" falls back from 110 to 100. A
         // value that merely followed the last row inserted would miss this.
         ok(UpdateStream(db::ChangeSet{{"create_time", db::Value(std::int64_t{60})}}, "sa1"));
       }},
      {"the duration of the newest stream probed again",
       [&] {
         ok(UpdateStream(db::ChangeSet{{"duration", db::Value(std::int64_t{120})}}, "sa1"));
       }},
      {"the newest stream removed", [&] { ok(DelStreamByGuid("sa1")); }},
      {"a file's streams rebuilt after a probe",
       [&] {
         // sb3 carries time 5, earlier than sb2 at 30, so "b" can reach 300 only if the file's old
         // streams are gone; had they stayed, it would still read 210.
         ok(RebuildStreamAndProperties("mb", {Stream("sb3", "mb", "video", 300, 5), Stream("sb4", "mb", "audio", 3)},
                                       {}));
       }},
      {"the file probed again, no video stream found",
       [&] { ok(RebuildStreamAndProperties("mb", {Stream("sb4", "mb", "audio", 3)}, {})); }},
      {"the file probed again, its video stream newer and longer",
       [&] {
         ok(RebuildStreamAndProperties("mb", {Stream("sb3", "mb", "video", 310, 70), Stream("sb4", "mb", "audio", 3)},
                                       {}));
       }},
      {"streams given a newer creation time together",
       [&] {
         // Of the two streams only sa4 is video. At time 80 it passes sa3 at 40, and "a" goes from
         // 110 to 105.
         ok(BatchUpdateStream(db::ChangeSet{{"create_time", db::Value(std::int64_t{80})}}, {"sa4", "sa2"}));
       }},
      {"a file whose item is written after it",
       [&] {
         ok(CommitItemV2(CommitParts{.media = File("mc", "c")}));
         ok(CreateStreams({Stream("sc1", "mc", "video", 50, 10)}));
         ok(CreateItem(Item{.Guid = "c", .Type = itemtype::Movie}));
       }},
      {"the item written again in place",
       [&] { ok(CommitRewrite(RewriteParts{.replace = Item{.Guid = "c", .Type = itemtype::Movie, .Title = "x"}})); },
       false},
      {"a file moved onto a new item (identified apart)",
       [&] {
         ok(SplitMediaOntoNewItem(Item{.Guid = "d", .Type = itemtype::Movie},
                                  ItemAncestor{.ItemGuid = "d", .AncestorGuid = "lib"}, "mb"));
       }},
      {"an item's files moved to another item", [&] { ok(UpdateMediaItemGuid("c", "b")); }},
      {"a video stream moved to another file",
       [&] {
         // Two items change at once. "a" loses sa4 and returns to the 110 of sa3, while "d", which
         // holds "mb", takes 105, since time 80 beats the 70 of sb3. The file the stream leaves
         // has to be known before the write, as the row no longer names it afterwards.
         ok(UpdateStream(db::ChangeSet{{"media_guid", db::Value(std::string("mb"))}}, "sa4"));
       }},
      {"the video streams of a file probed again",
       [&] {
         ok(UpdateVideoStreamByMediaGuid("mb", db::ChangeSet{{"duration", db::Value(std::int64_t{320})}}));
       }},
      {"two items merged",
       [&] { ok(MergeItemRows(ItemMergeRows{.SourceGuid = "d", .MediaTargetGuid = "a", .TagTargetGuid = "a"})); }},
      {"the folder renamed", [&] { ASSERT_TRUE(MoveStoredPaths("/lib", "/films", true).has_value()); }, false},
      {"a file given to another item",
       [&] {
         // Again both sides move: "b" takes the 320 of sa4 and "a" is left with the 110 of sa3.
         ok(UpdateItemMedia("mb", db::ChangeSet{{"item_guid", db::Value(std::string("b"))}}));
       }},
      {"a file gone from the disk", [&] { ok(DelItemMedia("ma")); }},
      {"streams turned into another kind",
       [&] {
         // With sa4 and sb3 no longer video, "b" falls back to sc1 in its other file, and its
         // value goes from 320 to 50.
         ok(BatchUpdateStream(db::ChangeSet{{"codec_type", db::Value(std::string("audio"))}}, {"sa4", "sb3"}));
       }},
      {"an item's files all gone", [&] { ok(DelItemMediaByItemGuid("b")); }},
      {"an item removed with its rows", [&] { ASSERT_TRUE(DeleteItemRows("b").has_value()); }, false},
      {"a file and a video stream, then their item among others",
       [&] {
         ok(CommitItemV2(CommitParts{.media = File("mf", "f")}));
         ok(CreateStreams({Stream("sf", "mf", "video", 60, 10)}));
         ok(CreateItems({Item{.Guid = "e", .Type = itemtype::Movie}, Item{.Guid = "f", .Type = itemtype::Movie}}));
       }},
      {"the file's row gone while its streams stay", [&] { ok(DelItemMedia("mf")); }},
      {"the file's row written again after its streams",
       [&] { ok(CommitItemV2(CommitParts{.media = File("mf", "f")})); }},
      {"the file given another guid, its streams left behind",
       [&] {
         // The streams still name "mf", so the file under its new guid has none and "f" loses its
         // value.
         ok(UpdateItemMedia("mf", db::ChangeSet{{"guid", db::Value(std::string("mf2"))}}));
       }},
      {"a video stream of the file under its new guid",
       [&] { ok(CreateStreams({Stream("sg", "mf2", "video", 61, 20)})); }},
      {"a stream dropped by a re-identification", [&] { ok(CommitRewrite(RewriteParts{.dropStreams = {"sg"}})); }},
      {"another video stream of the file", [&] { ok(CreateStreams({Stream("sg2", "mf2", "video", 62, 30)})); }},
      {"the file's streams all removed", [&] { ok(DelStreamByMediaGuid("mf2")); }},
  };
  // Both readers are wrapped in the same std::function type because Walk deduces a single type for
  // the two; two bare lambdas would have different types and not compile.
  Walk(steps, std::function<Durations()>([&] { return Kept(); }),
       std::function<Durations()>([&] { return Computed(); }));
}

// The same for the resolution tags: every write of tags, and of the items
// that hold them, through the package's own functions.
TEST_F(ListColumnsTest, EveryWriteKeepsTheItemsResolutionTags) {
  auto ok = [](Status s) { ASSERT_TRUE(s.has_value()) << s.error().Text(); };
  const std::vector<Step> steps = {
      {"an item and its tags, written in one commit",
       [&] {
         // The genre tag is there to be ignored: "a" must keep "4k" and "1080p" but not "28".
         ok(CommitItemV2(CommitParts{.items = {Item{.Guid = "a", .Type = itemtype::Movie}},
                                     .tags = {Resolution("a", "4k"), Resolution("a", "1080p"),
                                              ItemTag{.ItemGuid = "a", .Tag = "28", .Type = tagtype::Genre}}}));
       }},
      {"tags committed before their item", [&] { ok(CommitItemV2(CommitParts{.tags = {Resolution("b", "720p")}})); },
       false},
      {"the item committed after them",
       [&] { ok(CommitItemV2(CommitParts{.items = {Item{.Guid = "b", .Type = itemtype::Movie}}})); }},
      {"tags added to items",
       [&] {
         ok(CreateItemTags(std::vector{Resolution("b", "Others"), Resolution("a", "8k")}));
       }},
      {"an empty tag, which a page does not show", [&] { ok(CreateItemTags(std::vector{Resolution("b", "")})); },
       false},
      {"a tag added where missing",
       [&] {
         // "a" already has "8k", so only "b" gains a tag. The call covers both the skipped and the
         // added case, and the added one is what moves a value.
         ok(tagDao::CreateIfNotExist({Resolution("a", "8k"), Resolution("b", "4k")}));
       }},
      {"an item's resolution tags replaced after a probe",
       [&] { ok(ReplaceTagByItemGuidAndType("a", {tagtype::Resolution}, {Resolution("a", "2160p")})); }},
      {"an item's resolution tags removed", [&] { ok(DelTagByItemGuidAndType("b", {tagtype::Resolution})); }},
      {"tags of another type removed", [&] { ok(DelTagByItemGuidAndType("a", {tagtype::Genre})); }, false},
      {"new tags for an item", [&] { ok(CreateItemTags(std::vector{Resolution("b", "1080i")})); }},
      {"two items merged, the duplicate's tags given to the other",
       [&] {
         // "c" is created without tags, so the tag handed over in AddTags is what changes "b",
         // from "1080i" alone to "1080i" and "4k".
         ok(CreateItem(Item{.Guid = "c", .Type = itemtype::Movie}));
         ok(MergeItemRows(ItemMergeRows{
             .SourceGuid = "c", .MediaTargetGuid = "a", .TagTargetGuid = "b", .AddTags = {Resolution("b", "4k")}}));
       }},
      {"an item re-identified, its tags cleared",
       [&] { ok(CommitRewrite(RewriteParts{.clearTagsAndPeople = {"b"}})); }},
      {"an item written again in place with new tags",
       [&] {
         ok(CommitRewrite(RewriteParts{.replace = Item{.Guid = "a", .Type = itemtype::Movie, .Title = "x"},
                                       .inserts = CommitParts{.tags = {Resolution("a", "720p")}}}));
       }},
      {"an item's tags all removed", [&] { ok(DelTagByItemGuid("a")); }},
  };
  Walk(steps, std::function<TagsOfItems()>([&] { return KeptTags(); }),
       std::function<TagsOfItems()>([&] { return TagRows(); }));
}

// The kept value picks the same stream as the sorted read of a page where
// streams tie or have no creation time: newest time first (none last), then
// the first file by guid, then the first row written.
TEST_F(ListColumnsTest, TiesAndMissingTimesPickTheStreamAPageWould) {
  // A default value stands for SQL null: a stream with no creation time, or with no duration.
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
  // The durations serve as labels that tell which stream was picked. Rows are listed so that a
  // wrong rule gives a wrong label: in the second case "fb" is written first but "fa" sorts first,
  // so going by row order would give 1 instead of 2. In the third, s2 is written before s1, so
  // going by stream guid would give 8 instead of 7.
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
    // Each case uses the same guids again, so what the last one wrote has to go first, or its
    // streams would compete with the new ones.
    Exec("DELETE FROM media_stream");
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM item");
    AddItem(Item{.Guid = "i", .Type = itemtype::Movie});
    for (const std::string& f : c.files) Media(f, "i");
    for (const Row& r : c.streams) {
      // Inserted one by one in the listed order, since the row order decides the last tie, and by
      // SQL so that the time and the duration can be null.
      ExecStreams(
          "INSERT INTO media_stream (guid, media_guid, codec_type, create_time, duration) VALUES (?, ?, ?, ?, ?)",
          {r.file},
          {db::Value(std::string(r.guid)), db::Value(std::string(r.file)), db::Value(std::string(r.type)), r.created,
           r.duration});
    }
    // The fixed answer comes first, because agreement with the page's read alone would also hold
    // if both picked the same wrong stream.
    EXPECT_EQ(Kept(), (Durations{{"i", c.want}})) << c.what;
    EXPECT_EQ(Kept(), Computed()) << c.what;
  }
}

// A file from before the column is filled when it opens, once: the mark
// keeps later openings from working every item out again.
TEST_F(ListColumnsTest, AFileNotYetFilledIsFilledOnce) {
  AddItem(Item{.Guid = "a", .Type = itemtype::Movie});
  Media("ma", "a");
  ASSERT_TRUE(CreateStreams({Stream("s", "ma", "video", 42)}).has_value());
  ASSERT_TRUE(CreateItemTags(std::vector{Resolution("a", "4k"), Resolution("a", "Others")}).has_value());
  Unfill();
  // Makes sure the columns really are empty, as otherwise the checks after the fill could pass on
  // values the writes above had left.
  ASSERT_EQ(Kept(), Durations{});
  ASSERT_EQ(KeptTags(), TagsOfItems{});
  auto lease = LibraryDB().Acquire();
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(KeepListColumns(**lease).has_value());
  EXPECT_EQ(Kept(), (Durations{{"a", 42}}));
  EXPECT_EQ(KeptTags(), (TagsOfItems{{"a", {"4k", "Others"}}}));
  // Plants a value the streams contradict. A second fill would turn it back into 42, so finding 7
  // afterwards proves that the mark stopped it.
  Exec("UPDATE item SET newest_video_duration = 7");
  ASSERT_TRUE(KeepListColumns(**lease).has_value());
  EXPECT_EQ(Kept(), (Durations{{"a", 7}})) << "filled a second time";
}

// The same through the library's opening, for a file written by an older
// build: no values, and triggers on stream, media file and item rows that
// every write would pay for on every connection.
TEST_F(ListColumnsTest, AnOlderFileIsMadeTrueWhenTheLibraryOpens) {
  AddItem(Item{.Guid = "a", .Type = itemtype::Movie});
  AddItem(Item{.Guid = "b", .Type = itemtype::Movie});
  Media("ma", "a");
  Media("mb", "b");
  // "b" has only an audio stream, so after the fill it must still be missing from the kept values.
  ASSERT_TRUE(CreateStreams({Stream("s1", "ma", "video", 42), Stream("s2", "mb", "audio", 9)}).has_value());
  Unfill();
  // The triggers are created after the rows above are written, so they do not fire on them. Their
  // names must begin with "item_newest_video_", the pattern by which the fill finds the ones to
  // drop.
  Exec(
      "CREATE TRIGGER item_newest_video_v2_stream_insert AFTER INSERT ON media_stream BEGIN UPDATE item SET "
      "newest_video_duration = NULL WHERE guid = ''; END");
  Exec(
      "CREATE TRIGGER item_newest_video_v4_media_update AFTER UPDATE OF item_guid ON item_media BEGIN UPDATE item "
      "SET newest_video_duration = -1 WHERE guid = NEW.item_guid; END");
  Exec(
      "CREATE TRIGGER item_newest_video_v4_item_insert AFTER INSERT ON item BEGIN UPDATE item "
      "SET newest_video_duration = -1 WHERE guid = NEW.guid; END");
  // Opened again on the same folder with the same options, so that the library's own opening has
  // to find the missing mark, drop the triggers and fill the columns; nothing here calls
  // KeepListColumns itself.
  CloseCatalogue();
  OpenCatalogue(root_, libraryOptions_);
  EXPECT_EQ(Kept(), (Durations{{"a", 42}}));
  // Counts triggers of any name, so a trigger added to the library's schema for another purpose
  // would fail here too.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
  // The writes keep it from here on, and nothing else writes it.
  ASSERT_TRUE(UpdateMediaItemGuid("a", "b").has_value());
  // "a" is gone from the map because its only file now belongs to "b", which takes over the 42.
  EXPECT_EQ(Kept(), (Durations{{"b", 42}}));
}

}  // namespace
}  // namespace zelk::storage
