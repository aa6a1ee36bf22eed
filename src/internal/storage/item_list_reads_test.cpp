#include "internal/storage/item_list_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"

namespace zelk::storage {
namespace {

using Texts = std::vector<std::string>;

// Rows of one item or file written in an order that no index sorts them in:
// the reads that answer "the first" of them, or all of them in turn, answer
// in the order written, whichever index the read goes through.
class WrittenOrderTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Links: "lib-b" before "lib-a".
    AddItem(Item{.Guid = "i", .Type = itemtype::Movie}, "lib-b");
    Link("i", "lib-a");
    // Countries "US" before "CN", between tags of another type.
    Exec(
        "INSERT INTO item_tag (item_guid, tag, type) VALUES ('i', 'US', 'Locate'), ('i', '28', 'Genre'), "
        "('i', 'CN', 'Locate'), ('i', 'FR', 'Locate')");
    // Video streams of one file whose creation times and durations run
    // against the order written; the newest of them written last.
    AddMedia("m", "i", "/v/i.mkv");
    ExecStreams(
        "INSERT INTO media_stream (guid, media_guid, codec_type, create_time, duration) VALUES "
        "('s3', 'm', 'video', 20, 300), ('s1', 'm', 'video', 10, 100), ('s2', 'm', 'audio', 5, 50), "
        "('s0', 'm', 'video', 20, 200), ('s9', 'm', 'video', 30, 900)",
        {"m"});
  }

  static Texts Tags(const std::vector<ItemTag>& rows) {
    Texts out;
    for (const auto& r : rows) out.push_back(r.Tag);
    return out;
  }

  // "two": files "mb" then "ma" with video streams of equal creation time:
  // the file first by guid wins. "none": audio only. "null": a video stream
  // without a duration. "old": a newer audio stream does not count.
  void AddDurationCases() {
    for (const char* item : {"two", "none", "null", "old"}) {
      AddItem(Item{.Guid = item, .Type = itemtype::Movie, .Title = std::string("title of ") + item}, "lib-a");
    }
    AddMedia("mb", "two", "/v/two-b.mkv");
    AddMedia("ma", "two", "/v/two-a.mkv");
    AddMedia("mn", "none", "/v/none.mkv");
    AddMedia("mz", "null", "/v/null.mkv");
    AddMedia("mo", "old", "/v/old.mkv");
    ExecStreams(
        "INSERT INTO media_stream (guid, media_guid, codec_type, create_time, duration) VALUES "
        "('b1', 'mb', 'video', 50, 11), ('a1', 'ma', 'video', 50, 22), ('a0', 'ma', 'video', 40, 33), "
        "('n1', 'mn', 'audio', 60, 44), ('z1', 'mz', 'video', 70, NULL), "
        "('o1', 'mo', 'video', 10, 55), ('o2', 'mo', 'audio', 90, 66)",
        {"mb", "ma", "mn", "mz", "mo"});
  }
};

TEST_F(WrittenOrderTest, ReadsAnswerRowsInTheOrderWritten) {
  const Texts libraries = {"lib-a", "lib-b"};
  auto link = GetItemAncestor("i", libraries);
  ASSERT_TRUE(link.has_value());
  auto anyLink = GetItemAncestorByItemGuid("i");
  ASSERT_TRUE(anyLink.has_value());
  const auto firstLibraries = GetFirstLibraryOfItems({"i"}, libraries);

  struct Case {
    const char* read;
    Texts got, want;
  };
  const Case cases[] = {
      {"an item's link among libraries", {link->AncestorGuid}, {"lib-b"}},
      {"an item's first link", {anyLink->AncestorGuid}, {"lib-b"}},
      {"a page's first links", {firstLibraries.at("i")}, {"lib-b"}},
      {"a page's tags of a type", Tags(GetTagByItemGuidsAndType({"i"}, tagtype::Locate)), {"US", "CN", "FR"}},
      {"an item's tags", Tags(GetTagByItemGuid("i")), {"US", "28", "CN", "FR"}},
      {"a file's streams of a kind",
       testing::GuidsOf(GetMediaStreamByMediaGuidAndType("m", "video")),
       {"s3", "s1", "s0", "s9"}},
      {"an item's streams of kinds",
       testing::GuidsOf(GetMediaStreamByItemGuidAndType("i", {"video"})),
       {"s3", "s1", "s0", "s9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.read;
  EXPECT_EQ(GetNewestVideoDurationOfItems({"i"}).at("i"), 900);
}

// The newest video stream's duration of each item of a page, read at once,
// against what each item's streams say.
TEST_F(WrittenOrderTest, NewestVideoDurationOfEachItem) {
  AddDurationCases();
  const auto got = GetNewestVideoDurationOfItems({"i", "two", "none", "null", "old", "two", "unknown"});
  const std::unordered_map<std::string, std::int64_t> want = {{"i", 900}, {"two", 22}, {"null", 0}, {"old", 55}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(GetNewestVideoDurationOfItems({}).empty());
}

// The page's one read answers each row with what the separate reads of the
// rows, the newest video durations, the tags and the library links answer
// for it.
TEST_F(WrittenOrderTest, PageRowsCarryWhatTheSeparateReadsAnswer) {
  AddDurationCases();
  ExecTags(
      "INSERT INTO item_tag (item_guid, tag, type) VALUES ('i', '4k', 'Resolution'), ('two', 'Others', 'Resolution'), "
      "('i', '1080p', 'Resolution'), ('null', '18', 'Genre')",
      {"i", "two", "null"});
  const Texts page = {"i", "two", "none", "null", "old", "two", "unknown"};
  const SqlLimitReq columns{.Columns = {"guid", "title"}};
  // "i" links to lib-b first, "two" to lib-a first, "old" to neither.
  Link("two", "lib-b");
  Exec("UPDATE item_ancestor SET ancestor_guid = 'lib-c' WHERE item_guid = 'old'");
  const Texts libraries = {"lib-a", "lib-b"};
  const auto durations = GetNewestVideoDurationOfItems(page);
  const auto links = GetFirstLibraryOfItems(page, libraries);
  std::map<std::string, std::string> want, got;
  auto line = [](const Item& row, std::int64_t duration, Texts tags, const std::string& library) {
    std::sort(tags.begin(), tags.end());
    std::string text = row.Title + "|" + row.Type.Name() + "|" + std::to_string(duration) + "|" + library;
    for (const auto& t : tags) text += "|" + t;
    return text;
  };
  for (const Item& row : GetItemListByGuidList(page, &columns)) {
    const auto d = durations.find(row.Guid);
    const auto l = links.find(row.Guid);
    want[row.Guid] =
        line(row, d == durations.end() ? 0 : d->second, Tags(GetTagByItemGuidsAndType({row.Guid}, tagtype::Resolution)),
             l == links.end() ? "" : l->second);
  }
  for (const ListPageRow& r : GetListPageRows(page, columns, libraries)) {
    EXPECT_TRUE(got.emplace(r.Row.Guid, line(r.Row, r.NewestVideoDuration, r.Tags, r.FirstLibrary)).second)
        << r.Row.Guid;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(got["i"], "||900|lib-b|1080p|4k");  // columns not asked for stay empty
  EXPECT_EQ(got["two"], "title of two||22|lib-a|Others");
  EXPECT_EQ(got["old"], "title of old||55|");
  // Without libraries asked for, no links are read.
  for (const ListPageRow& r : GetListPageRows(page, columns)) EXPECT_EQ(r.FirstLibrary, "");
  EXPECT_TRUE(GetListPageRows({}, columns).empty());
}

}  // namespace
}  // namespace zelk::storage
