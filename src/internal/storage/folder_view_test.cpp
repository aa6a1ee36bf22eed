/*
 * Runs the folder reads against a small stored catalogue and checks both what they return and what
 * they leave out. The fixture fills the database anew for each test through AddItem and plain SQL,
 * placing near misses beside the wanted rows: another letter case, a longer folder name, a missing
 * stream, a different role. The tests then ask for guids and fields and compare them, sorting
 * first where no order is promised. The last test drops tables one after another, so its
 * expectations depend on the order of those drops.
 */
#include "internal/storage/folder_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage {
namespace {

using Guids = std::vector<std::string>;

// Library O of category "Others": folder /o/a (top level) with /o/a/b below
// it, videos v1 to v3 directly in /o/a (v3 not probed yet: no video stream),
// v4 in /o/a/b, and look-alikes v5 in /o/A/b and v6 in /o/ab.
class FolderViewTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    AddItem(
        Item{
            .Guid = "fA", .Type = itemtype::Directory, .Title = "a", .Posters = "/p/a", .Path = "/o/a", .LogicType = 1},
        "O");
    AddItem(Item{.Guid = "fB",
                 .Type = itemtype::Directory,
                 .Title = "b",
                 .ParentGuid = "fA",
                 .Path = "/o/a/b",
                 .LogicType = 2},
            "O");
    // d0 and mv each miss one condition of a folder-view folder: d0 is a Directory whose
    // logic_type stays 0, mv has logic_type 1 but is a Movie.
    AddItem(Item{.Guid = "d0", .Type = itemtype::Directory, .Path = "/o/x"}, "O");
    AddItem(Item{.Guid = "mv", .Type = itemtype::Movie, .Path = "/o/m", .LogicType = 1}, "O");
    struct Video {
      std::string guid, path, dir;
      std::int64_t created;
    };
    // The creation times differ, so an order by time has one possible result. All six videos get
    // fA as parent, even those stored elsewhere; a listing that went by parent_guid instead of the
    // folder would therefore return v4 to v6 as well and fail.
    for (const auto& v : std::vector<Video>{{"v1", "/o/a/1.mkv", "/o/a", 1},
                                            {"v2", "/o/a/2.mkv", "/o/a", 2},
                                            {"v3", "/o/a/3.mkv", "/o/a", 3},
                                            {"v4", "/o/a/b/4.mkv", "/o/a/b", 4},
                                            {"v5", "/o/A/b/5.mkv", "/o/A/b", 5},
                                            {"v6", "/o/ab/6.mkv", "/o/ab", 6}}) {
      AddItem(Item{.Guid = v.guid,
                   .Type = itemtype::Video,
                   .Title = "t" + v.guid,
                   .ParentGuid = "fA",
                   .Path = v.path,
                   .CreateTime = v.created},
              "O");
      // Media and stream guids are derived from the item guid, so v1 has file mv1 and stream sv1.
      // The tests rely on these names.
      Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES (?, ?, ?, ?, 1)",
           {db::Value("m" + v.guid), db::Value(v.guid), db::Value(v.path), db::Value(v.dir)});
      if (v.guid == "v3") continue;
      Exec(
          "INSERT INTO media_stream (guid, media_guid, codec_type, duration, resolution_type) VALUES (?, ?, "
          "'video', 100, '1080p')",
          {db::Value("s" + v.guid), db::Value("m" + v.guid)});
    }
    // v2 now has two streams. A join that did not restrict the codec type would list it twice or
    // answer the audio stream.
    Exec("INSERT INTO media_stream (guid, media_guid, codec_type) VALUES ('a-v2', 'mv2', 'audio')");
    // v2 gets no play record at all, which lets the listing test tell a missing record from a
    // watched one.
    Exec("INSERT INTO item_user_play (item_guid, user_guid, watched) VALUES ('v1', 'u', 1)");
    // The two tags sit on different videos and have different types, so a tag filter that works
    // leaves exactly one row.
    Exec(
        "INSERT INTO item_tag (item_guid, tag, type) VALUES ('v2', '2', 'MatchType'), "
        "('v1', '1080i', 'Resolution')");
  }
};

TEST_F(FolderViewTest, FolderRecords) {
  auto top = GetDirItemWithAncestorByGuid("fA");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Path, "/o/a");
  EXPECT_EQ(top->Poster, "/p/a");
  EXPECT_EQ(top->MdbGuid, "O");
  EXPECT_TRUE(top->IsTopLevel);
  // The library's category is not among the fields these reads fill, so it keeps its empty
  // default.
  EXPECT_TRUE(top->MdbCategory.empty());
  auto below = GetItemWithAncestorByMdbGuidAndPath("O", "/o/a/b");
  ASSERT_TRUE(below);
  EXPECT_EQ(below->Guid, "fB");
  EXPECT_FALSE(below->IsTopLevel);

  struct Miss {
    const char* what;
    std::optional<FolderConfig> got;
  };
  // Each entry changes one thing about a lookup that would otherwise succeed. The path "/o/x"
  // exists in library O as d0, so that case shows that a matching path alone is not enough.
  for (const auto& m :
       std::vector<Miss>{{"logic_type 0", GetDirItemWithAncestorByGuid("d0")},
                         {"not a Directory", GetDirItemWithAncestorByGuid("mv")},
                         {"missing", GetDirItemWithAncestorByGuid("none")},
                         {"other library", GetItemWithAncestorByMdbGuidAndPath("P", "/o/a")},
                         {"path case", GetItemWithAncestorByMdbGuidAndPath("O", "/O/a")},
                         {"not a folder-view folder", GetItemWithAncestorByMdbGuidAndPath("O", "/o/x")}}) {
    EXPECT_FALSE(m.got) << m.what;
  }

  auto first = GetOtherMdbFirstLevelFolderByMdbGuid("O");
  ASSERT_TRUE(first);
  // Only fA qualifies: fB has logic_type 2, d0 has 0, and mv has 1 without being a Directory.
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().Guid, "fA");
  EXPECT_FALSE(first->front().IsTopLevel) << "the flag is not read here";
}

std::vector<std::string> ItemGuids(const std::vector<FileViewDo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ItemGuid);
  return out;
}

TEST_F(FolderViewTest, FolderListing) {
  struct Case {
    const char* what;
    std::string direction;
    std::vector<ItemTag> tags;
    std::string watched;
    Guids want;
  };
  // The cases start from the same folder, whose listable files are v1 and v2, and vary the
  // direction, the tags or the watched filter. Text other than asc or desc falls back to ascending
  // order instead of reaching the statement or failing the call.
  const std::vector<Case> cases = {
      {"DESC in capitals: newest first; the unprobed v3 is missing", "DESC", {}, "", {"v2", "v1"}},
      {"asc", "asc", {}, "", {"v1", "v2"}},
      {"empty direction: oldest first", "", {}, "", {"v1", "v2"}},
      {"unusable direction: oldest first", "sideways", {}, "", {"v1", "v2"}},
      {"injected direction: oldest first", "desc; DROP TABLE item", {}, "", {"v1", "v2"}},
      {"never played counts as unwatched", "", {}, "0", {"v2"}},
      {"watched", "", {}, "1", {"v1"}},
      {"recognition status by tag only", "", {{.Tag = "2", .Type = tagtype::MatchType}}, "", {"v2"}},
      {"resolution Others takes 1080i", "", {{.Tag = "Others", .Type = tagtype::Resolution}}, "", {"v1"}},
      {"no match", "", {{.Tag = "9", .Type = tagtype::Genre}}, "", {}},
  };
  for (const auto& c : cases) {
    auto page = itemDao::GetFileViewVosByMdbGuidAndStartDir("u", "O", "/o/a", c.direction, c.tags, c.watched);
    EXPECT_EQ(ItemGuids(page.Rows), c.want) << c.what;
    // The count must follow the filters too: with watched "0" it is 1, not the 2 files of the
    // folder.
    EXPECT_EQ(page.Count, static_cast<std::int64_t>(c.want.size())) << c.what;
  }
  // With an empty direction the oldest item comes first, so rows[0] below is v1 with file mv1 and
  // stream sv1.
  auto rows = itemDao::GetFileViewVosByMdbGuidAndStartDir("u", "O", "/o/a", "", {}, "").Rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].MediaGuid, "mv1");
  EXPECT_EQ(rows[0].StreamGuid, "sv1");
  EXPECT_EQ(rows[0].Duration, 100);
  EXPECT_EQ(rows[0].ResolutionType, "1080p");
  EXPECT_EQ(rows[0].Type, itemtype::Video);
  EXPECT_EQ(rows[0].ParentGuid, "fA");
  // No file lies directly in /o/A, since v5 is one level deeper. A comparison that ignored case
  // would answer the two files of /o/a here.
  EXPECT_TRUE(itemDao::GetFileViewVosByMdbGuidAndStartDir("u", "O", "/o/A", "", {}, "").Rows.empty());
}

TEST_F(FolderViewTest, OneMediaFile) {
  auto row = itemDao::GetFileViewVosByMediaGuid("mv2");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ItemGuid, "v2");
  EXPECT_EQ(row->Title, "tv2");
  EXPECT_EQ(row->StreamGuid, "sv2") << "the video stream, not the audio one";
  EXPECT_EQ(row->MediaPath, "/o/a/2.mkv");
  EXPECT_FALSE(itemDao::GetFileViewVosByMediaGuid("mv3")) << "no video stream";
  EXPECT_FALSE(itemDao::GetFileViewVosByMediaGuid("none"));
}

TEST_F(FolderViewTest, ItemsUnderAndAtFolders) {
  // v3 is expected here although the listing leaves it out, because this read does not ask for a
  // video stream.
  auto videos = itemDao::GetFileViewVideos("O", "/o/a");
  Guids got;
  for (const auto& v : videos) got.push_back(v.Guid);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Guids{"v1", "v2", "v3"}));
  EXPECT_EQ(videos.front().ParentGuid, "fA");

  auto below = itemDao::GetAllItemGuidByMdbGuidAndStartDir("O", "/o/a");
  ASSERT_TRUE(below);
  std::sort(below->begin(), below->end());
  // fB has no media file and still appears, so the read must not depend on one being there.
  EXPECT_EQ(*below, (Guids{"fB", "v1", "v2", "v3", "v4"})) << "not /o/a itself, not /o/A/b, not /o/ab";
  // A trailing slash on the folder makes no difference to the result.
  EXPECT_EQ(itemDao::GetAllItemGuidByMdbGuidAndStartDir("O", "/o/a/")->size(), 5u);
  EXPECT_TRUE(itemDao::GetAllItemGuidByMdbGuidAndStartDir("P", "/o/a")->empty());

  // The third path differs from the first in case only and must add nothing.
  auto at = itemDao::GetItemGuidsByMdbAndStartDirs("O", {"/o/a", "/o/a/b", "/O/a"});
  ASSERT_TRUE(at);
  std::sort(at->begin(), at->end());
  EXPECT_EQ(*at, (Guids{"fA", "fB"}));
  // No paths at all is a success with an empty list, not an error.
  EXPECT_TRUE(itemDao::GetItemGuidsByMdbAndStartDirs("O", {})->empty());
}

TEST_F(FolderViewTest, FailuresAreReported) {
  // Only the reads that need streams can fail at this point. The listing reports its failure as a
  // count of 0, which a caller cannot tell from an empty folder.
  Exec("DROP TABLE media_stream");
  EXPECT_EQ(itemDao::GetFileViewVosByMdbGuidAndStartDir("u", "O", "/o/a", "", {}, "").Count, 0);
  EXPECT_FALSE(itemDao::GetFileViewVosByMediaGuid("mv1"));
  // From here the library link is gone as well. The reads returning Expected answer an error,
  // those returning an optional answer none, and the plain vector comes back empty.
  Exec("DROP TABLE item_ancestor");
  EXPECT_FALSE(itemDao::GetAllItemGuidByMdbGuidAndStartDir("O", "/o/a"));
  EXPECT_FALSE(itemDao::GetItemGuidsByMdbAndStartDirs("O", {"/o/a"}));
  EXPECT_TRUE(itemDao::GetFileViewVideos("O", "/o/a").empty());
  EXPECT_FALSE(GetOtherMdbFirstLevelFolderByMdbGuid("O"));
  EXPECT_FALSE(GetDirItemWithAncestorByGuid("fA"));
}

}  // namespace
}  // namespace zelk::storage
