/*
 * Tests the storage functions for media files against a catalogue that each test fills with its
 * own rows. Items, library links, tags and streams are written only where a read joins them, and
 * the answers are compared with literal values. Paths run through much of it: the directory is
 * derived from the path on insert and update, and folder reads go by whole path components.
 * Results are sorted or matched without order, except where the order itself is being tested.
 */
#include "internal/storage/media_file.h"
#include "internal/storage/catalogue_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/storage/item.h"
#include "internal/storage/stream.h"
#include "internal/storage/tables.h"

namespace zelk::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class MediaFileTest : public testing::CatalogueTest {
 protected:
  // A media row of `item` at `path`, the item linked to `library`.
  void Media(const std::string& guid, const std::string& item, const std::string& path,
             const std::string& library = "lib1") {
    // Dir is left out because the insert derives it from Path. Type is 1 because 0 is what an
    // unread field would show.
    Put(ItemMediaMapping(), {ItemMedia{.Guid = guid, .ItemGuid = item, .Path = path, .Type = 1}});
    // Reads that take a library find a file through this link. A second call for the same item
    // with another library puts all of the item's files in both.
    Put(ItemAncestorMapping(), {ItemAncestor{.ItemGuid = item, .AncestorGuid = library}});
  }
  static std::vector<std::string> Paths(const std::vector<ItemMedia>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Path);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MediaFileTest, InsertAppliesDirectoryRuleAndDefaults) {
  // The directory is the part before the last slash, then cleaned. "/vol1/Movies/A/" loses only
  // its final slash; "/v//x/../B/c.mkv" is cut to "/v//x/../B", which folds to "/v/B". A path
  // without any slash, the empty one included, gives ".".
  const struct {
    std::string path, dir;
  } cases[] = {{"/vol1/Movies/A/a.mkv", "/vol1/Movies/A"}, {"/a.mkv", "/"}, {"a.mkv", "."},
               {"/vol1/Movies/A/", "/vol1/Movies/A"},      {"", "."},       {"/v//x/../B/c.mkv", "/v/B"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string guid = "m" + std::to_string(n++);
    // Dir disagrees with the path on purpose: the insert must overwrite the caller's value, not
    // merely fill in an empty one.
    Put(ItemMediaMapping(), {ItemMedia{.Guid = guid, .ItemGuid = "i", .Dir = "/elsewhere", .Path = c.path}});
    auto got = GetItemMediaByGuid(guid);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->Dir, c.dir) << c.path;
    EXPECT_EQ(got->CanPlay, 1);
    EXPECT_EQ(got->RecognitionStatus, 1);
    EXPECT_EQ(got->Type, 0);  // no default: written as given
  }
}

TEST_F(MediaFileTest, LookupsAndPartialColumns) {
  // The larger guid is stored first, so a path lookup that took the first row written would
  // wrongly answer m2.
  Media("m2", "item1", "/v/A/a.mkv");
  Media("m1", "item1", "/v/A/a.mkv", "lib2");
  EXPECT_FALSE(GetItemMediaByGuidAndItemGuid("", "item1"));
  EXPECT_FALSE(GetItemMediaByGuidAndItemGuid("m1", ""));
  EXPECT_FALSE(GetItemMediaByGuidAndItemGuid("m1", "other"));
  ASSERT_TRUE(GetItemMediaByGuidAndItemGuid("m1", "item1"));

  // Both rows share the path and the item (so both libraries): the smallest guid wins.
  auto byPath = GetItemMediaByPath("/v/A/a.mkv", "lib1");
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->Guid, "m1");
  EXPECT_EQ(byPath->ItemGuid, "item1");
  EXPECT_EQ(byPath->Type, 1);
  EXPECT_EQ(byPath->Dir, "");  // only guid, item_guid, path and type are read
  EXPECT_EQ(byPath->CanPlay, 0);
  EXPECT_FALSE(GetItemMediaByPath("/v/A/a.mkv", "nolib"));

  // An unknown column is dropped and the read goes on with the others. item_guid is not asked for,
  // so it stays empty in the rows although it is stored.
  SqlLimitReq cols{.Columns = {"guid", "path", "no_such_column"}};
  auto rows = GetItemMediaByGuids({"m1", "m2", "zz"}, &cols);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ItemGuid, "");
  // An empty guid list means no rows, not an unfiltered read.
  EXPECT_THAT(GetItemMediaByGuids({}), ::testing::IsEmpty());
  EXPECT_EQ(GetMediaListByItem("item1").size(), 2u);
  EXPECT_EQ(GetItemMediasByItemGuids({"item1", "nope"}).size(), 2u);
  EXPECT_EQ(*CountByItemGuid("item1"), 2);
}

// Folder conditions match whole path components, literally and with case:
// a folder's siblings that merely share its prefix are never selected.
TEST_F(MediaFileTest, PrefixReadsMatchWholeComponentsOnly) {
  // Most rows are near misses for "/vol1/TV_A". An SQL LIKE would read "_" as any character and
  // let in TVxA, and would ignore the case of tv_a; a plain string prefix would let in TV_A2 and
  // TV_A.mkv.
  Media("a", "i1", "/vol1/TV_A/s1/e1.mkv");
  Media("b", "i2", "/vol1/TVxA/e2.mkv");
  Media("c", "i3", "/vol1/tv_a/e3.mkv");
  Media("d", "i4", "/vol1/TV_A2/e4.mkv");
  Media("e", "i5", "/vol1/TV_A.mkv");
  Media("f", "i6", "/vol1/TV_A/e6.mkv", "lib2");
  Media("g", "i7", "/vol1/TV_A", "lib1");  // a disc folder at the folder path itself

  // This read takes no library, so the lib2 file is included. The row at the folder path itself is
  // included too, despite the trailing slash in the argument.
  EXPECT_THAT(Paths(GetMediaListByPathPrefix("/vol1/TV_A/")),
              ElementsAre("/vol1/TV_A", "/vol1/TV_A/e6.mkv", "/vol1/TV_A/s1/e1.mkv"));
  EXPECT_THAT(Paths(GetMediaListByPathPrefix("/vol1/TV_A")), Paths(GetMediaListByPathPrefix("/vol1/TV_A/")));
  // With a trailing "/" only rows below the folder, of the one library, deepest first.
  auto below = GetItemMediaByPathPrefix("/vol1/TV_A/", "lib1");
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].Path, "/vol1/TV_A/s1/e1.mkv");
  // Here the slash matters: without it the row at the folder itself joins the result. The lib2 row
  // stays out either way.
  EXPECT_THAT(Paths(GetItemMediaByPathPrefix("/vol1/TV_A", "lib1")), ElementsAre("/vol1/TV_A", "/vol1/TV_A/s1/e1.mkv"));
  EXPECT_THAT(GetItemMediaByPathPrefix("/vol1/TV%", "lib1"), ::testing::IsEmpty());
  EXPECT_THAT(Paths(GetMediaListByPath("/vol1/TVxA/e2.mkv")), ElementsAre("/vol1/TVxA/e2.mkv"));
}

// Lists that promise an order keep it, whatever order the rows were stored in.
TEST_F(MediaFileTest, ListsComeInTheirPromisedOrder) {
  // Stored neither in guid, time, size nor path order.
  const struct {
    // Each key gives its own sequence: rising size b, a, c, d; rising path d, b, a, c; rising
    // creation time d, c, b, a. A read that sorts by the wrong column therefore fails.
    std::string guid, path;
    std::int64_t created, size;
  } rows[] = {{"b", "/v/S/s1/b.mkv", 300, 10},
              {"d", "/v/S/d.mkv", 100, 40},
              {"a", "/v/S/s1/e/a.mkv", 400, 20},
              {"c", "/v/S/s2/c.mkv", 200, 30}};
  for (const auto& r : rows) {
    Put(ItemMediaMapping(),
        {ItemMedia{.Guid = r.guid, .ItemGuid = "item", .Path = r.path, .Size = r.size, .CreateTime = r.created}});
  }
  Put(ItemAncestorMapping(), {ItemAncestor{.ItemGuid = "item", .AncestorGuid = "lib1"}});
  auto guids = [](const std::vector<ItemMedia>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.Guid);
    return out;
  };

  EXPECT_THAT(guids(GetMediaListByItem("item")), ElementsAre("a", "b", "c", "d"));  // newest first
  // By folder descending: a folder's rows come after those of its subfolders.
  EXPECT_THAT(guids(GetItemMediaByPathPrefix("/v/S", "lib1")), ElementsAre("c", "a", "b", "d"));

  // Directions appear in lower and upper case, and a column may carry its table name.
  const struct {
    std::string column, direction;
    std::vector<std::string> want;
  } sorted[] = {
      {"size", "asc", {"b", "a", "c", "d"}}, {"size", "DESC", {"d", "c", "a", "b"}},
      {"size", "", {"d", "c", "a", "b"}},  // no direction reads as descending
      {"path", "asc", {"d", "b", "a", "c"}}, {"item_media.create_time", "asc", {"d", "c", "b", "a"}},
  };
  for (const auto& c : sorted) {
    SqlLimitReq req{.SortColumn = c.column, .SortType = c.direction};
    EXPECT_EQ(guids(GetItemMediasByItemGuid("item", &req)), c.want) << c.column << " " << c.direction;
    EXPECT_EQ(guids(GetItemMediasByItemGuids({"item", "none"}, &req)), c.want) << c.column << " " << c.direction;
  }
}

TEST_F(MediaFileTest, UpdateItemMedia) {
  Media("m", "i", "/v/A/x.mkv");
  EXPECT_TRUE(UpdateItemMedia("m", {}).has_value());
  // The new path decides the directory on update too: "/v/B/x.mkv" gives "/v/B", and the dir
  // passed beside it is overridden.
  ASSERT_TRUE(UpdateItemMedia("m", {{"path", db::Value(std::string("/v/B/x.mkv"))},
                                    {"dir", db::Value(std::string("/elsewhere"))},
                                    {"size", db::Value(std::int64_t{0})}})
                  .has_value());
  auto got = GetItemMediaByGuid("m");
  EXPECT_EQ(got->Path, "/v/B/x.mkv");
  EXPECT_EQ(got->Dir, "/v/B");
  EXPECT_FALSE(UpdateItemMedia("m", {{"path", db::Value(std::int64_t{3})}}).has_value());
  // A column name becomes part of the statement text and cannot be bound like a value, so a key
  // that is not a column must be refused.
  EXPECT_FALSE(UpdateItemMedia("m", {{"path; drop table item_media", db::Value(std::string("x"))}}).has_value());
  EXPECT_EQ(GetItemMediaByGuid("m")->Path, "/v/B/x.mkv");

  // Moves the files of item i to j. The change holds no path, so the directory must keep its
  // value.
  ASSERT_TRUE(UpdateMediaItemGuid("i", "j").has_value());
  got = GetItemMediaByGuid("m");
  EXPECT_EQ(got->ItemGuid, "j");
  EXPECT_EQ(got->Dir, "/v/B");
  ASSERT_TRUE(DelItemMediaByItemGuid("j").has_value());
  EXPECT_FALSE(GetItemMediaByGuid("m"));
  EXPECT_TRUE(DelItemMedia("missing").has_value());
}

// A row judged gone at a path is deleted only while it stands there: one
// moved since stays, and the deleted row is answered whole.
TEST_F(MediaFileTest, ARowIsDeletedAtAPathOnlyWhileItStandsThere) {
  Put(ItemMediaMapping(), {ItemMedia{.Guid = "m", .ItemGuid = "i", .Path = "/v/new.mkv", .ProgressThumbHashDir = "h"}});
  auto moved = DelItemMediaAt("m", "/v/old.mkv");
  // The result has two layers: the outer says whether the delete ran, the inner whether a row was
  // removed. A path that no longer matches is a success with nothing inside.
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(moved->has_value());
  EXPECT_EQ(GetItemMediaByGuid("m")->Path, "/v/new.mkv");

  auto gone = DelItemMediaAt("m", "/v/new.mkv");
  ASSERT_TRUE(gone.has_value() && gone->has_value());
  EXPECT_EQ((*gone)->ItemGuid, "i");
  EXPECT_EQ((*gone)->ProgressThumbHashDir, "h");
  EXPECT_FALSE(GetItemMediaByGuid("m"));
  auto again = DelItemMediaAt("m", "/v/new.mkv");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST_F(MediaFileTest, UselessRowsCountsAndRecognitionStatus) {
  // "live" has an item row and a library link, "unlinked" only the row, and "gone" only the link.
  // A file is useless when either is absent, so of the three at "/p/a.mkv" rows 2 and 3 are
  // chosen. Row 4 lies at another path.
  Put(ItemMapping(), {Item{.Guid = "live", .Path = "/p/a.mkv"}, Item{.Guid = "unlinked", .Path = "/p/a.mkv"}});
  Put(ItemAncestorMapping(), {ItemAncestor{.ItemGuid = "live", .AncestorGuid = "lib"},
                              ItemAncestor{.ItemGuid = "gone", .AncestorGuid = "lib"}});
  Put(ItemMediaMapping(),
      {ItemMedia{
           .Guid = "1", .ItemGuid = "live", .Path = "/p/a.mkv", .RecognitionStatus = 2, .ProgressThumbHashDir = "h"},
       ItemMedia{.Guid = "2", .ItemGuid = "unlinked", .Path = "/p/a.mkv", .ProgressThumbHashDir = "h"},
       ItemMedia{.Guid = "3", .ItemGuid = "gone", .Path = "/p/a.mkv", .RecognitionStatus = 2},
       ItemMedia{.Guid = "4", .ItemGuid = "live", .Path = "/p/b.mkv"}});
  std::vector<std::string> useless;
  for (const auto& m : SelectUselessMediaByPath("/p/a.mkv")) useless.push_back(m.Guid);
  EXPECT_THAT(useless, UnorderedElementsAre("2", "3"));
  EXPECT_EQ(CountByOutputHashDir("h"), 2);
  EXPECT_EQ(CountByOutputHashDir("none"), 0);
  // Row 1 was given status 2; row 4 left it unset and took the insert's default of 1.
  EXPECT_THAT(GetAllRecognitionStatusByItemGuid("live"), UnorderedElementsAre(1, 2));
}

TEST_F(MediaFileTest, DirectoryListingWithTagFilters) {
  // For lib1 only files 1 and 2 lie in folders below "/v": 3 sits directly in it, 4 is under
  // "/vX", which merely begins alike, and 5 belongs to lib2.
  Media("1", "i1", "/v/A/B/x.mkv");
  Media("2", "i2", "/v/C/y.mkv");
  Media("3", "i3", "/v/top.mkv");
  Media("4", "i4", "/vX/D/z.mkv");
  Media("5", "i5", "/v/E/w.mkv", "lib2");
  Put(ItemTagMapping(), {ItemTag{.ItemGuid = "i1", .Tag = "1080i", .Type = tagtype::TagType("Resolution")},
                         ItemTag{.ItemGuid = "i1", .Tag = "Action", .Type = tagtype::TagType("Genre")},
                         ItemTag{.ItemGuid = "i2", .Tag = "4k", .Type = tagtype::TagType("Resolution")},
                         ItemTag{.ItemGuid = "i2", .Tag = "Action", .Type = tagtype::TagType("Genre")}});
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The start folder is left out, and so is "/v/A", which holds no file directly.
  EXPECT_THAT(sorted(ListDirByMdbGuidAndStartDir("lib1", "/v", {})), ElementsAre("/v/A/B", "/v/C"));
  EXPECT_THAT(sorted(ListDirByMdbGuidAndStartDir("lib1", "/", {})), ElementsAre("/v", "/v/A/B", "/v/C", "/vX/D"));
  const ItemTag others{.Tag = "Others", .Type = tagtype::TagType("Resolution")};
  const ItemTag action{.Tag = "Action", .Type = tagtype::TagType("Genre")};
  const ItemTag k4{.Tag = "4k", .Type = tagtype::TagType("Resolution")};
  // No stored tag reads "Others", yet it matches the 1080i of i1 and not the 4k of i2: it works as
  // a catch-all value for resolutions.
  EXPECT_THAT(ListDirByMdbGuidAndStartDir("lib1", "/v", {others}), ElementsAre("/v/A/B"));
  EXPECT_THAT(sorted(ListDirByMdbGuidAndStartDir("lib1", "/v", {action})), ElementsAre("/v/A/B", "/v/C"));
  EXPECT_THAT(ListDirByMdbGuidAndStartDir("lib1", "/v", {action, k4}), ElementsAre("/v/C"));
  // Filters must all hold, even two of the same tag type, and no file here is both 4k and
  // "Others".
  EXPECT_THAT(ListDirByMdbGuidAndStartDir("lib1", "/v", {others, k4}), ::testing::IsEmpty());
}

TEST_F(MediaFileTest, FileInfoJoinRowPerVideoStream) {
  Media("two", "i1", "/v/A/two.mkv");
  Media("none", "i2", "/v/none.mkv");
  Media("sib", "i3", "/vB/sib.mkv");
  Media("nodir", "gone", "/v/B/orphan.mkv");
  // Item "gone" gets no row, so its file must come through the join with an empty ItemGuid instead
  // of dropping out.
  Put(ItemMapping(), {Item{.Guid = "i1"}, Item{.Guid = "i2"}, Item{.Guid = "i3"}});
  ASSERT_TRUE(CreateStreams({MediaStream{.Guid = "s1", .MediaGuid = "two", .CodecType = "video", .Duration = 5},
                             MediaStream{.Guid = "s2", .MediaGuid = "two", .CodecType = "video"},
                             MediaStream{.Guid = "s3", .MediaGuid = "two", .CodecType = "audio"},
                             MediaStream{.Guid = "s4", .MediaGuid = "sib", .CodecType = "video"},
                             MediaStream{.Guid = "s5", .MediaGuid = "nodir", .CodecType = "video"}})
                  .has_value());
  auto rows = GetAllMediaFileInfoByMdbGuidAndStartDir("lib1", "/v");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.MediaGuid + "/" + r.StreamGuid + "/" + r.ItemGuid);
  // The two video streams of "two" give two rows and its audio stream none. "none" has no stream
  // and "sib" lies outside "/v", so neither appears.
  EXPECT_THAT(got, UnorderedElementsAre("two/s1/i1", "two/s2/i1", "nodir/s5/"));
}

}  // namespace
}  // namespace zelk::storage
