#include "internal/storage/item_list_reads.h"

#include <gtest/gtest.h>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/item_library.h"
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
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, create_time, duration) VALUES "
        "('s3', 'm', 'video', 20, 300), ('s1', 'm', 'video', 10, 100), ('s2', 'm', 'audio', 5, 50), "
        "('s0', 'm', 'video', 20, 200), ('s9', 'm', 'video', 30, 900)");
  }

  static Texts Tags(const std::vector<ItemTag>& rows) {
    Texts out;
    for (const auto& r : rows) out.push_back(r.Tag);
    return out;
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
  // "two": files "mb" then "ma" with video streams of equal creation time:
  // the file first by guid wins. "none": audio only. "null": a video stream
  // without a duration. "old": a newer audio stream does not count.
  for (const char* item : {"two", "none", "null", "old"}) AddItem(Item{.Guid = item, .Type = itemtype::Movie}, "lib-a");
  AddMedia("mb", "two", "/v/two-b.mkv");
  AddMedia("ma", "two", "/v/two-a.mkv");
  AddMedia("mn", "none", "/v/none.mkv");
  AddMedia("mz", "null", "/v/null.mkv");
  AddMedia("mo", "old", "/v/old.mkv");
  Exec(
      "INSERT INTO media_stream (guid, media_guid, codec_type, create_time, duration) VALUES "
      "('b1', 'mb', 'video', 50, 11), ('a1', 'ma', 'video', 50, 22), ('a0', 'ma', 'video', 40, 33), "
      "('n1', 'mn', 'audio', 60, 44), ('z1', 'mz', 'video', 70, NULL), "
      "('o1', 'mo', 'video', 10, 55), ('o2', 'mo', 'audio', 90, 66)");

  const auto got = GetNewestVideoDurationOfItems({"i", "two", "none", "null", "old", "two", "unknown"});
  const std::unordered_map<std::string, std::int64_t> want = {{"i", 900}, {"two", 22}, {"null", 0}, {"old", 55}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(GetNewestVideoDurationOfItems({}).empty());
}

}  // namespace
}  // namespace zelk::storage
