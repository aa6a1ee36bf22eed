/*
 * Runs the tag storage functions against the fixture's catalogue database and the two set builders
 * on plain lists. Rows come in either by raw SQL or through the functions under test, and go out
 * through the tag reads or a bare row count, so a fault in a write is not hidden by a read. Lists
 * are mostly compared as sorted "type:value" texts. Triggers that abort on the value 'bad' make a
 * write fail partway, to show what a failure leaves behind. The last test races several threads on
 * the same list.
 */
#include "internal/storage/tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage {
namespace {

using tagtype::TagType;

class TagTest : public testing::CatalogueTest {
 protected:
  // Writes the row by raw SQL, so tests of reads and replacements do not depend on the insert
  // functions. The type is stored as its name. No item row is made: tests that go through
  // libraries or replace tags add the item first.
  void Tag(const std::string& item, const std::string& value, const TagType& type) {
    Exec("INSERT INTO item_tag (item_guid, tag, type) VALUES (?, ?, ?)",
         {db::Value(item), db::Value(value), db::Value(type.Name())});
  }
  std::int64_t Rows(const std::string& item) {
    return Scalar("SELECT count(*) FROM item_tag WHERE item_guid = ?", {db::Value(item)});
  }
};

// Sorting makes the comparison independent of row order, while duplicates stay in the list, so a
// value returned twice fails the test. The item guid is not part of the text.
std::vector<std::string> Pairs(const std::vector<ItemTag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.Type.Name() + ":" + t.Tag);
  std::sort(out.begin(), out.end());
  return out;
}

// Needs no database. The rows of items i and j mix two "Others" of different types with a "1080p"
// that both items share.
TEST(TagSetTest, SetsKeepTypesApart) {
  const std::vector<ItemTag> rows = {{"i", "Others", tagtype::Resolution},
                                     {"i", "1080p", tagtype::Resolution},
                                     {"i", "2", tagtype::MatchType},
                                     {"j", "Others", tagtype::Decade},
                                     {"j", "1080p", tagtype::Resolution}};
  // "1080p" collapses to one entry, the two "Others" stay apart through their type prefix, and the
  // MatchType value "2" is dropped.
  EXPECT_EQ(GetTagSet(rows), (TagSet{"Resolution-Others", "Decade-Others", "1080p"}));
  // Here no prefix is added and no type is skipped: both "Others" merge into one entry and "2"
  // stays.
  EXPECT_EQ(GetTagSetByType(rows), (TagSet{"Others", "1080p", "2"}));
  EXPECT_TRUE(GetTagSet({}).empty());
}

TEST_F(TagTest, BatchInsertReadsAndDeletes) {
  // An absent list and an empty one both count as success; an insert without any row would not be
  // valid SQL.
  ASSERT_TRUE(CreateItemTags(std::nullopt));
  ASSERT_TRUE(CreateItemTags(std::vector<ItemTag>{}));
  ASSERT_TRUE(CreateItemTags(std::vector<ItemTag>{{"a", "18", tagtype::Genre},
                                                  {"a", "US", tagtype::Locate},
                                                  {"a", "1990s", tagtype::Decade},
                                                  {"a", "Others", tagtype::Resolution},
                                                  {"b", "18", tagtype::Genre}}));
  EXPECT_EQ(Pairs(GetTagByItemGuid("a")),
            (std::vector<std::string>{"Decade:1990s", "Genre:18", "Locate:US", "Resolution:Others"}));
  // This read mixes types, so "Others" carries its prefix; the single-type read further down gives
  // the bare "Others", as there is nothing to clash with.
  EXPECT_EQ(GetTagSetByItemGuid("a"), (TagSet{"18", "US", "1990s", "Resolution-Others"}));

  auto genres = GetTagByItemGuidsAndType({"a", "b"}, tagtype::Genre);
  ASSERT_EQ(genres.size(), 2u);
  EXPECT_TRUE(genres[0].Type.Empty()) << "only item_guid and tag are read";
  // An empty guid list matches no item; it does not mean "every item".
  EXPECT_TRUE(GetTagByItemGuidsAndType({}, tagtype::Genre).empty());
  EXPECT_EQ(GetTagSetByItemGuidsAndType({"a"}, tagtype::Resolution), TagSet{"Others"});

  ASSERT_TRUE(DelTagByItemGuidAndType("a", {tagtype::Genre, tagtype::Locate}));
  EXPECT_EQ(Pairs(GetTagByItemGuid("a")), (std::vector<std::string>{"Decade:1990s", "Resolution:Others"}));
  // An empty type list deletes nothing, rather than all tags of the item: the two rows left by the
  // call before are still there.
  ASSERT_TRUE(DelTagByItemGuidAndType("a", {}));
  EXPECT_EQ(Rows("a"), 2);
  ASSERT_TRUE(DelTagByItemGuid("a"));
  EXPECT_EQ(Rows("a"), 0);
  EXPECT_EQ(Rows("b"), 1);
}

// Genre 18 stands in the list twice and the whole list is sent twice, so both kinds of repeat are
// covered. Three rows remain: Genre 18, Locate US and Decade 18, since the same value under
// another type is a tag of its own.
TEST_F(TagTest, CreateIfNotExistInsertsEachTagOnce) {
  const std::vector<ItemTag> tags = {{"a", "18", tagtype::Genre},
                                     {"a", "US", tagtype::Locate},
                                     {"a", "18", tagtype::Genre},
                                     {"a", "18", tagtype::Decade}};
  ASSERT_TRUE(tagDao::CreateIfNotExist(tags));
  ASSERT_TRUE(tagDao::CreateIfNotExist(tags));
  EXPECT_EQ(Rows("a"), 3);
  ASSERT_TRUE(tagDao::CreateIfNotExist({}));

  // A failing insert leaves nothing of its list.
  Exec("CREATE TRIGGER no_bad BEFORE INSERT ON item_tag WHEN NEW.tag = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The good tag comes first on purpose. RAISE(ABORT) undoes only the failing statement, so a row
  // from an earlier statement would stay if the transaction were not rolled back.
  EXPECT_FALSE(tagDao::CreateIfNotExist({{"c", "ok", tagtype::Genre}, {"c", "bad", tagtype::Genre}}));
  EXPECT_EQ(Rows("c"), 0);
}

// Only the named types of the one item change, and a replacement that
// fails keeps the set it was to replace.
TEST_F(TagTest, ReplaceByTypeSwapsOnlyThoseTypesAndKeepsTheOldSetOnFailure) {
  // Both items need a row in the catalogue, because a replacement writes nothing for an item that
  // has none.
  AddItem(Item{.Guid = "a", .Type = itemtype::Movie}, "L");
  AddItem(Item{.Guid = "b", .Type = itemtype::Movie}, "L");
  Tag("a", "720p", tagtype::Resolution);
  Tag("a", "Stereo", tagtype::AudioType);
  Tag("a", "Drama", tagtype::Genre);
  Tag("b", "720p", tagtype::Resolution);
  Exec("CREATE TRIGGER no_bad BEFORE INSERT ON item_tag WHEN NEW.tag = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // Genre is left out, so "Drama" has to survive each step.
  const std::vector<TagType> streamTypes = {tagtype::Resolution, tagtype::AudioType};

  struct Step {
    const char* name;
    std::vector<ItemTag> tags;
    bool ok;
    std::vector<std::string> want;  // item a afterwards
  };
  // The steps run in order on the same rows, so each expected set is also the start of the next
  // step. The failing one must bring back 1080p and 5.1 although 4K precedes the bad value. "fewer
  // values" names AudioType without giving it a value, so 5.1 goes and nothing takes its place.
  const Step steps[] = {
      {"new values", {{"a", "1080p", tagtype::Resolution}, {"a", "5.1", tagtype::AudioType}}, true,
       {"AudioType:5.1", "Genre:Drama", "Resolution:1080p"}},
      {"failing insert", {{"a", "4K", tagtype::Resolution}, {"a", "bad", tagtype::AudioType}}, false,
       {"AudioType:5.1", "Genre:Drama", "Resolution:1080p"}},
      {"fewer values", {{"a", "4K", tagtype::Resolution}}, true, {"Genre:Drama", "Resolution:4K"}},
      {"none", {}, true, {"Genre:Drama"}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(ReplaceTagByItemGuidAndType("a", streamTypes, step.tags).has_value(), step.ok) << step.name;
    EXPECT_EQ(Pairs(GetTagByItemGuid("a")), step.want) << step.name;
    EXPECT_EQ(Pairs(GetTagByItemGuid("b")), std::vector<std::string>{"Resolution:720p"}) << step.name;
  }
}

// A rebuild that read its item before the item's removal committed writes
// nothing once the row is gone: no tags are left behind for it.
TEST_F(TagTest, ReplaceByTypeLeavesNoTagsForAnItemThatIsGone) {
  // A missing item is not an error: the call succeeds and simply stores nothing.
  ASSERT_TRUE(ReplaceTagByItemGuidAndType("gone", {tagtype::Resolution}, {{"gone", "4K", tagtype::Resolution}}));
  EXPECT_TRUE(GetTagByItemGuid("gone").empty());
}

TEST_F(TagTest, AccessReadsAndCountsFollowLibrariesFavouritesAndTypes) {
  AddItem(Item{.Guid = "m1", .Type = itemtype::Movie}, "L");
  AddItem(Item{.Guid = "m2", .Type = itemtype::Movie}, "L");
  AddItem(Item{.Guid = "t1", .Type = itemtype::TV}, "L");
  AddItem(Item{.Guid = "x1", .Type = itemtype::Movie}, "Other");
  Tag("m1", "US", tagtype::Locate);
  Tag("m1", "18", tagtype::Genre);
  Tag("m2", "US", tagtype::Locate);
  Tag("t1", "CN", tagtype::Locate);
  Tag("t1", "US", tagtype::Locate);
  Tag("x1", "FR", tagtype::Locate);
  Exec("INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES ('u', 't1', 'TV')");

  // No libraries means no access, hence no tags, not an unfiltered read.
  EXPECT_TRUE(GetTagByAccessGuids({}, "", "").empty());
  // US sits on m1, m2 and t1 but is listed once; FR belongs to x1 in the other library.
  EXPECT_EQ(Pairs(GetTagByAccessGuids({"L"}, "", "")),
            (std::vector<std::string>{"Genre:18", "Locate:CN", "Locate:US"}));
  // User u has only t1 as a favourite, so Genre 18, which is on m1 alone, drops out.
  EXPECT_EQ(Pairs(GetTagByAccessGuids({"L"}, "u", "")), (std::vector<std::string>{"Locate:CN", "Locate:US"}));
  EXPECT_EQ(Pairs(GetTagByAccessGuids({"L", "Other"}, "", "Movie")),
            (std::vector<std::string>{"Genre:18", "Locate:FR", "Locate:US"}));
  EXPECT_EQ(GetTagSetByAccessGuids({"L"}, "", "TV,Season"), (TagSet{"CN", "US"}));

  // US is counted on m1, m2 and t1, giving 3, and CN on t1 alone, giving 1. The order is checked
  // by index, since largest first is part of the contract.
  auto counts = CountTagByAccessGuids({"L"}, "", "", tagtype::Locate, {});
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].GroupColumn, "US");
  EXPECT_EQ(counts[0].Count, 3);
  EXPECT_EQ(counts[1].GroupColumn, "CN");
  EXPECT_EQ(counts[1].Count, 1);
  // An empty type switches the type filter off, so Locate US and Genre 18 are both counted.
  // Limiting to Movie takes t1 out, which lowers US from 3 to 2.
  auto some = CountTagByAccessGuids({"L"}, "", "Movie", TagType{}, {"US", "18"});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].GroupColumn, "US");
  EXPECT_EQ(some[0].Count, 2);
  EXPECT_TRUE(CountTagByAccessGuids({}, "", "", tagtype::Locate, {}).empty());
}

TEST_F(TagTest, OtherLibraryFolderTagsMatchWholeComponentsLiterally) {
  struct File {
    std::string item, path;
    itemtype::ItemType type;
  };
  // Each path is a near miss of a folder asked for below: Other2 and OtherX share only a text
  // prefix, "other" differs only in case, and aXb would match a_b if the underscore acted as a
  // LIKE wildcard.
  const File files[] = {
      {"in", "/vol1/Other/x.mkv", itemtype::Video},       {"deep", "/vol1/Other/s/y.mkv", itemtype::Movie},
      {"sibling", "/vol1/Other2/x.mkv", itemtype::Video}, {"case", "/vol1/other/x.mkv", itemtype::Video},
      {"wild", "/vol1/OtherX/x.mkv", itemtype::Video},    {"under", "/vol1/a_b/x.mkv", itemtype::Video},
      {"lookalike", "/vol1/aXb/x.mkv", itemtype::Video},
  };
  for (const auto& f : files) {
    AddItem(Item{.Guid = f.item, .Type = f.type}, "L");
    AddMedia("media-" + f.item, f.item, f.path);
    // Each item is tagged with its own guid, so the tags returned name the items that matched.
    Tag(f.item, f.item, tagtype::Genre);
  }
  // Lies below the requested folder but in library M, so only the library condition keeps it out.
  AddItem(Item{.Guid = "elsewhere", .Type = itemtype::Video}, "M");
  AddMedia("media-elsewhere", "elsewhere", "/vol1/Other/z.mkv");
  Tag("elsewhere", "elsewhere", tagtype::Genre);

  EXPECT_EQ(Pairs(GetTagForOtherMdbItem("L", "/vol1/Other", false)),
            (std::vector<std::string>{"Genre:deep", "Genre:in"}));
  // A trailing slash names the same folder; "deep" is now missing because it is a Movie.
  EXPECT_EQ(Pairs(GetTagForOtherMdbItem("L", "/vol1/Other/", true)), (std::vector<std::string>{"Genre:in"}));
  EXPECT_EQ(Pairs(GetTagForOtherMdbItem("L", "/vol1/a_b", false)), (std::vector<std::string>{"Genre:under"}));
  EXPECT_TRUE(GetTagForOtherMdbItem("L", "/vol1/Other/x.mkv", false).empty()) << "the file itself is not below";
  // An empty folder matches nothing, rather than every file of the library.
  EXPECT_TRUE(GetTagForOtherMdbItem("L", "", false).empty());
}

}  // namespace
}  // namespace zelk::storage

namespace zelk::storage {
namespace {

using TagConcurrencyTest = testing::CatalogueTest;

// Check-then-insert under the write lock: racing callers store each tag once.
TEST_F(TagConcurrencyTest, ConcurrentCreateIfNotExistStoresEachTagOnce) {
  const std::vector<ItemTag> tags = {
      {"a", "18", tagtype::Genre}, {"a", "US", tagtype::Locate}, {"b", "18", tagtype::Genre}};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads make five calls each with three tags, so 60 attempts must end in 3 rows.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // The threads only count failures in an atomic; the assertions run on the main thread
        // after the join.
        if (!tagDao::CreateIfNotExist(tags)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag"), 3);
}

}  // namespace
}  // namespace zelk::storage
