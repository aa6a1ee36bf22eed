/*
 * Runs the stream and property functions against the fixture's database. A test writes its rows
 * through CreateStreams, Put or plain SQL, calls the function under test, and compares the guids
 * that come back, in order where the order is part of the contract. The later tests cover what
 * writes must guarantee: errors are returned, a rebuild takes effect whole or not at all, and
 * extraction picks just the files that qualify.
 */
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/storage/item.h"
#include "internal/storage/media_file.h"

namespace zelk::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Adds to the shared fixture a helper that reduces rows to their guids.
class StreamTest : public testing::CatalogueTest {
 protected:
  // Keeps the order of the rows, so a test can check sorting with ElementsAre and ignore it with
  // UnorderedElementsAre.
  static std::vector<std::string> Guids(const std::vector<MediaStream>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Guid);
    return out;
  }
};

// Each guid equals its resolution class, so the sorted guids show the ranking directly. The four
// classes of the lowest rank, "Others", "1080i", "360p" and the empty one, must come out in their
// input order, which holds only for a stable sort.
TEST_F(StreamTest, ResolutionSortRanksClassesLowestFirst) {
  std::vector<MediaStream> in;
  for (const char* r : {"1080p", "4k", "Others", "720p", "8k", "1080i", "480p", "360p", ""}) {
    in.push_back(MediaStream{.Guid = r, .ResolutionType = r});
  }
  ResolutionSortVideoStream s(in);
  EXPECT_EQ(s.Len(), 9u);
  EXPECT_TRUE(s.Less(3, 0));   // 720p < 1080p
  // Neither is less than the other, checked in both directions, which is how a comparison
  // expresses equal rank.
  EXPECT_FALSE(s.Less(2, 5));  // Others and 1080i rank alike
  EXPECT_FALSE(s.Less(5, 2));
  s.Sort();
  EXPECT_THAT(Guids(s.Streams()), ElementsAre("Others", "1080i", "360p", "", "480p", "720p", "1080p", "4k", "8k"));
  // After the sort, index 0 holds "Others" and index 8 holds "8k", so the swap brings "8k" to the
  // front.
  s.Swap(0, 8);
  EXPECT_EQ(s.Streams().front().Guid, "8k");
}

// The streams of many files at once: grouped by file, newest first within a
// file, streams written at the same time in the order written.
TEST_F(StreamTest, StreamsOfManyFilesAreGroupedNewestFirst) {
  // The rows of the files are interleaved, and three rows of "ma" share time 5, so both the
  // grouping and the tie rule are put to work. The file "mc" is not asked for below and must not
  // show up.
  const struct {
    const char* guid;
    const char* media;
    std::int64_t updated;
  } rows[] = {
      {"b-audio", "mb", 5}, {"a-video", "ma", 5}, {"a-audio", "ma", 5}, {"a-new-sub", "ma", 9},
      {"b-video", "mb", 7}, {"a-sub", "ma", 5},   {"c-video", "mc", 1},
  };
  // The title repeats the guid because the summary read does not promise to fill the guid; the
  // titles stand in for it in the comparison below.
  for (const auto& r : rows)
    Exec("INSERT INTO media_stream (guid, title, media_guid, update_time, dv_profile) VALUES (?, ?, ?, ?, 0)",
         {db::Value(r.guid), db::Value(r.guid), db::Value(r.media), db::Value(r.updated)});
  // Within "ma" the row with time 9 comes first, then the three with time 5 as inserted; within
  // "mb" time 7 precedes time 5. The request names "mb" first, yet "ma" leads, so the groups do
  // not follow the order of the request. The unknown file "none" adds nothing.
  const std::vector<std::string> want = {"a-new-sub", "a-video", "a-audio", "a-sub", "b-video", "b-audio"};
  std::vector<std::string> summaries;
  for (const auto& s : GetMediaStreamSummariesByMediaGuids({"mb", "ma", "none"})) summaries.push_back(s.Title);
  EXPECT_EQ(summaries, want);
  EXPECT_EQ(Guids(GetMediaStreamsByMediaGuids({"mb", "ma", "none"})), want);
}

// The update times 1 to 4 differ on purpose, so each newest-first or ascending result has exactly
// one right order.
TEST_F(StreamTest, ReadsAndDefaults) {
  // An empty batch counts as success, so callers need no check of their own before the call.
  ASSERT_TRUE(CreateStreams({}).has_value());
  ASSERT_TRUE(
      CreateStreams(
          {MediaStream{.Guid = "v", .MediaGuid = "m", .CodecType = "video", .UpdateTime = 1},
           MediaStream{.Guid = "s1",
                       .MediaGuid = "m",
                       .CodecType = "subtitle",
                       .UpdateTime = 2,
                       .FilePath = "/sub/1.srt",
                       .ZelkId = "z1"},
           MediaStream{.Guid = "s2",
                       .MediaGuid = "m",
                       .CodecType = "subtitle",
                       .UpdateTime = 3,
                       .FilePath = "/sub/2.srt",
                       .Status = 2},
           MediaStream{
               .Guid = "o", .MediaGuid = "m2", .CodecType = "subtitle", .UpdateTime = 4, .FilePath = "/sub/1.srt"}})
          .has_value());
  auto v = GetMediaStreamByGuid("v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, 1);  // 0 is stored as the default
  EXPECT_EQ(GetVideoStreamByMediaGuid("m")->Guid, "v");
  EXPECT_EQ(GetMediaStreamByMediaGuidAndZelkId("m", "z1")->Guid, "s1");
  EXPECT_EQ(GetMediaStreamByMediaGuidAndTypeAndPath("m", "subtitle", "/sub/2.srt")->Guid, "s2");
  EXPECT_FALSE(GetMediaStreamByMediaGuidAndTypeAndPath("m", "subtitle", "/nope"));
  EXPECT_THAT(Guids(GetMediaStreamsByMediaGuid("m")), ElementsAre("s2", "s1", "v"));
  // The lookup by path is not tied to one media file: "s1" belongs to "m" and "o" to "m2", and
  // both have this path.
  EXPECT_THAT(Guids(GetMediaStreamByTypeAndPath("/sub/1.srt", "subtitle")), UnorderedElementsAre("s1", "o"));
  EXPECT_THAT(Guids(GetMediaStreamByStatusAndType("m", 2, "subtitle")), ElementsAre("s2"));
  // "m" qualifies through "s1", whose status was left at 0 and stored as 1; "s2" has status 2 and
  // does not count.
  EXPECT_THAT(GetDistinctMediaGuidListByTypeAndStatus("subtitle", 1), UnorderedElementsAre("m", "m2"));

  EXPECT_EQ(GetSubtitlePathByMediaGuidAndIndex("m", 0), "/sub/2.srt");  // newest first
  EXPECT_EQ(GetSubtitlePathByMediaGuidAndIndex("m", 1), "/sub/1.srt");
  // "m" has two subtitle rows, so index 2 is one past the end. That and a negative index both give
  // an empty path.
  EXPECT_EQ(GetSubtitlePathByMediaGuidAndIndex("m", 2), "");
  EXPECT_EQ(GetSubtitlePathByMediaGuidAndIndex("m", -1), "");

  SqlLimitReq cols{.Columns = {"guid"}};
  auto onlyGuid = GetMediaStreamByMediaGuidAndType("m", "subtitle", &cols);
  ASSERT_EQ(onlyGuid.size(), 2u);
  // The row does have a media guid, but the column was not read, so the field keeps its default. A
  // caller that narrows the columns must not rely on the other fields.
  EXPECT_EQ(onlyGuid[0].MediaGuid, "");

  // Columns without a sort column: every column, newest first.
  auto all = GetMediaStreamByMediaGuids({"m", "m2"}, {"subtitle"}, &cols);
  EXPECT_THAT(Guids(all), ElementsAre("o", "s2", "s1"));
  // A filled media guid proves that the column list was ignored, as the request names no sort
  // column.
  EXPECT_EQ(all[0].MediaGuid, "m2");
  SqlLimitReq sorted{.SortColumn = "update_time", .SortType = "ASC", .Columns = {"guid"}};
  // With a sort column the column list does apply, and the empty type list lets the video row "v"
  // in beside the subtitles.
  auto few = GetMediaStreamByMediaGuids({"m"}, {}, &sorted);
  EXPECT_THAT(Guids(few), ElementsAre("v", "s1", "s2"));
  EXPECT_EQ(few[0].MediaGuid, "");
  SqlLimitReq hostile{.SortColumn = "guid; drop table media_stream", .SortType = "desc"};
  // A sort column that is not a plain column name is not used; the rows come back in the default
  // order, update times 3, 2, 1.
  EXPECT_THAT(Guids(GetMediaStreamByMediaGuids({"m"}, {"video", "subtitle"}, &hostile)), ElementsAre("s2", "s1", "v"));
  // No media files means no rows, not every row.
  EXPECT_TRUE(GetMediaStreamByMediaGuids({}, {}).empty());
}

// Item "i" owns two files and "j" one, so these reads have to go from the item through its files
// to their streams.
TEST_F(StreamTest, ItemLevelReads) {
  Put(ItemMediaMapping(),
      {ItemMedia{.Guid = "m1", .ItemGuid = "i", .Path = "/a"}, ItemMedia{.Guid = "m2", .ItemGuid = "i", .Path = "/b"},
       ItemMedia{.Guid = "m3", .ItemGuid = "j", .Path = "/c"}});
  ASSERT_TRUE(
      CreateStreams({MediaStream{.Guid = "a", .MediaGuid = "m1", .CodecType = "video", .ResolutionType = "4k"},
                     MediaStream{.Guid = "b", .MediaGuid = "m2", .CodecType = "video", .ResolutionType = "4k"},
                     MediaStream{.Guid = "c", .MediaGuid = "m2", .CodecType = "audio", .ResolutionType = "x"},
                     MediaStream{.Guid = "d", .MediaGuid = "m3", .CodecType = "video", .ResolutionType = "1080p"}})
          .has_value());
  // Two video rows say "4k" but the value is listed once, and the "x" on the audio row is left out
  // because the list is drawn from video rows.
  EXPECT_THAT(GetDistinctResolutionByItemGuid({"i"}), ElementsAre("4k"));
  EXPECT_THAT(GetDistinctResolutionByItemGuid({"i", "j"}), UnorderedElementsAre("4k", "1080p"));
  EXPECT_THAT(Guids(GetMediaStreamByItemGuidAndType("i", {"video"})), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(Guids(GetMediaStreamByItemGuidAndType("i", {})), UnorderedElementsAre("a", "b", "c"));
}

TEST_F(StreamTest, WritesReturnTheirErrors) {
  ASSERT_TRUE(CreateStreams({MediaStream{.Guid = "v", .MediaGuid = "m", .CodecType = "video", .Ext1 = -1},
                             MediaStream{.Guid = "s", .MediaGuid = "m", .CodecType = "subtitle"},
                             MediaStream{.Guid = "t", .MediaGuid = "m", .CodecType = "subtitle"}})
                  .has_value());
  // The guid "v" is already stored, so the insert must come back as an error.
  EXPECT_FALSE(CreateStreams({MediaStream{.Guid = "v", .MediaGuid = "m"}}).has_value());  // duplicate key
  ASSERT_TRUE(UpdateStream({{"status", db::Value(std::int64_t{2})}}, "s").has_value());
  EXPECT_EQ(GetMediaStreamByGuid("s")->Status, 2);
  // One change set is applied to both listed rows. It names database columns, so the key is
  // "filepath" although the field is called FilePath.
  ASSERT_TRUE(
      BatchUpdateStream({{"ext1", db::Value(std::int64_t{1})}, {"filepath", db::Value(std::string("/f"))}}, {"s", "t"})
          .has_value());
  EXPECT_EQ(GetMediaStreamByGuid("t")->FilePath, "/f");
  ASSERT_TRUE(UpdateVideoStreamByMediaGuid("m", {{"ext1", db::Value(std::int64_t{-2})}}).has_value());
  EXPECT_EQ(GetMediaStreamByGuid("v")->Ext1, -2);
  // The subtitle row keeps the 1 from the batch update, which shows that the video update left
  // other stream types of the same file alone.
  EXPECT_EQ(GetMediaStreamByGuid("s")->Ext1, 1);
  // An unknown column must surface as an error instead of being skipped.
  EXPECT_FALSE(UpdateStream({{"bogus", db::Value(std::int64_t{1})}}, "s").has_value());
  ASSERT_TRUE(DelStreamByGuid("t").has_value());
  EXPECT_FALSE(GetMediaStreamByGuid("t"));
  ASSERT_TRUE(DelStreamByMediaGuid("m").has_value());
  EXPECT_TRUE(GetMediaStreamsByMediaGuid("m").empty());
}

// The file "m" starts with a row of each kind a rebuild treats differently: a placeholder and a
// probed stream, which go, and a subtitle file and an extracted subtitle, which stay. The file
// "m2" is there to show that other files are not touched.
TEST_F(StreamTest, RebuildKeepsSubtitleFilesAndIsAllOrNothing) {
  ASSERT_TRUE(CreateStreams({MediaStream{.Guid = "placeholder", .MediaGuid = "m", .CodecType = "video", .Ext1 = -1},
                             MediaStream{.Guid = "probed", .MediaGuid = "m", .CodecType = "audio"},
                             MediaStream{.Guid = "file", .MediaGuid = "m", .CodecType = "subtitle", .IsExternal = 1},
                             MediaStream{.Guid = "extracted", .MediaGuid = "m", .CodecType = "subtitle", .Ext1 = 1},
                             MediaStream{.Guid = "other", .MediaGuid = "m2", .CodecType = "video"}})
                  .has_value());
  Put(MediaPropertyMapping(), {MediaProperty{.MediaGuid = "m", .Category = "Quality", .Content = "[]"},
                               MediaProperty{.MediaGuid = "m2", .Category = "Quality", .Content = "[1]"}});
  auto state = [] {
    auto g = Guids(GetMediaStreamsByMediaGuid("m"));
    // Sorted by guid, so comparing two states does not depend on the order of the read.
    std::sort(g.begin(), g.end());
    return g;
  };

  // A new stream that collides with a kept row fails the insert: nothing changes.
  const auto before = state();
  EXPECT_FALSE(RebuildStreamAndProperties("m", {MediaStream{.Guid = "file", .MediaGuid = "m"}}, {}).has_value());
  // A successful rebuild would have removed "placeholder" and "probed"; finding them here shows
  // that the failed insert left their removal without effect too.
  EXPECT_EQ(state(), before);
  // The call passed no properties, so success would have deleted this one.
  EXPECT_TRUE(GetMediaPropertyByMediaGuid("m", "Quality"));

  ASSERT_TRUE(RebuildStreamAndProperties("m", {MediaStream{.Guid = "v2", .MediaGuid = "m", .CodecType = "video"}},
                                         {MediaProperty{.MediaGuid = "m", .Category = "Quality", .Content = "[2]"}})
                  .has_value());
  EXPECT_THAT(state(), ElementsAre("extracted", "file", "v2"));
  EXPECT_EQ(GetMediaPropertyByMediaGuid("m", "Quality")->Content, "[2]");

  // Empty lists are a valid rebuild: they remove the probed stream "v2" and the property, and
  // still keep both subtitle rows.
  ASSERT_TRUE(RebuildStreamAndProperties("m", {}, {}).has_value());
  EXPECT_THAT(state(), ElementsAre("extracted", "file"));
  EXPECT_FALSE(GetMediaPropertyByMediaGuid("m", "Quality"));
  EXPECT_EQ(GetMediaPropertyByMediaGuid("m2", "Quality")->Content, "[1]");
  EXPECT_TRUE(GetMediaStreamByGuid("other"));
  ASSERT_TRUE(DelMediaProperty("m2").has_value());
  EXPECT_FALSE(GetMediaPropertyByMediaGuid("m2", "Quality"));
}

// Each case is a media file with one video and one subtitle row, and the cases differ in a single
// condition where possible, so a failure points to the rule that broke. The pairs around a limit
// matter most: 167772159 against 167772160 bps, and a size of 1001 against 1000, where both limits
// include the value itself.
TEST_F(StreamTest, ExtractionCandidates) {
  struct Case {
    std::string name;
    std::string codec;
    std::string resolution;
    std::int64_t bps;
    std::int64_t size;
    std::int64_t ext1;
    std::int64_t status;
    std::int64_t external;
    bool configured;
    bool want;
  };
  const Case cases[] = {
      {"pgs4k", "hdmv_pgs_subtitle", "4k", 0, 100, 0, 1, 0, true, true},
      {"pgs8k", "hdmv_pgs_subtitle", "8k", 0, 100, 0, 1, 0, true, true},
      {"pgs1080slow", "hdmv_pgs_subtitle", "1080p", 167772159, 100, 0, 1, 0, true, false},
      {"pgs1080fast", "hdmv_pgs_subtitle", "1080p", 167772160, 100, 0, 1, 0, true, true},
      {"ass", "ass", "480p", 0, 100, 0, 1, 0, true, true},
      {"subrip", "subrip", "4k", 0, 100, 0, 1, 0, true, false},
      {"toolarge", "ass", "4k", 0, 1001, 0, 1, 0, true, false},
      {"atlimit", "ass", "4k", 0, 1000, 0, 1, 0, true, true},
      {"extracted", "ass", "4k", 0, 100, 1, 1, 0, true, false},
      {"running", "ass", "4k", 0, 100, 0, 2, 0, true, false},
      {"external", "ass", "4k", 0, 100, 0, 1, 1, true, false},
      {"noconfig", "ass", "4k", 0, 100, 0, 1, 0, false, false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // Libraries differ in whether they get a settings row: "lib" receives one after the loop,
    // "bare" does not, which is what rules out "noconfig".
    const std::string lib = c.configured ? "lib" : "bare";
    Put(ItemMediaMapping(),
        {ItemMedia{.Guid = c.name, .ItemGuid = "i-" + c.name, .Path = "/" + c.name, .Size = c.size}});
    // Ties the item to its library; the settings row is looked up by the library's guid, not by
    // the item's.
    Put(ItemAncestorMapping(), {ItemAncestor{.ItemGuid = "i-" + c.name, .AncestorGuid = lib}});
    // Resolution and bit rate sit on the video row, codec and state on the subtitle row, so the
    // query has to weigh two rows of the same file together.
    ASSERT_TRUE(CreateStreams({MediaStream{.Guid = c.name + "-v",
                                           .MediaGuid = c.name,
                                           .CodecType = "video",
                                           .Bps = c.bps,
                                           .ResolutionType = c.resolution},
                               MediaStream{.Guid = c.name + "-s",
                                           .MediaGuid = c.name,
                                           .CodecName = c.codec,
                                           .CodecType = "subtitle",
                                           .IsExternal = c.external,
                                           .Status = c.status,
                                           .Ext1 = c.ext1}})
                    .has_value());
    if (c.want) want.push_back(c.name);
  }
  {
    // The block ends the lease on the connection before the query under test runs.
    auto lease = LibraryDB().Acquire();
    ASSERT_TRUE((*lease)->Exec(db::Sql("INSERT INTO mediadb_config (item_guid) VALUES ('lib')")).has_value());
  }
  // Passes the limit explicitly, so the result does not depend on the configured one.
  auto got = GetInnerSubtitleNotExtraV2(1000);
  // Both lists are sorted because the query promises no order; comparing whole lists also catches
  // a file returned twice.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zelk::storage
