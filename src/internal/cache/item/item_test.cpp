#include "internal/cache/item/item.h"

#include <gtest/gtest.h>

#include "internal/cache/mdb/mdb.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/catalogue_fixture.h"

namespace zelk::item {
namespace {

class ItemCacheTest : public storage::testing::CatalogueTest {
 protected:
  // Guids of their own per test: the caches outlive a test's database.
  std::string Guid(const std::string& name) {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name;
  }
  std::int64_t MatchTags(const std::string& guid) {
    return Scalar("SELECT count(*) FROM item_tag WHERE item_guid = ? AND type = 'MatchType'", {db::Value(guid)});
  }
  // The cache, as the process binds its own.
  BoundCache cache_;
};

TEST_F(ItemCacheTest, RowsAreCachedAndMissingRowsAreNot) {
  const std::string guid = Guid("movie");
  EXPECT_FALSE(Item::GetByGuid(guid));
  AddItem({.Guid = guid, .Type = itemtype::Movie, .Title = "A"});
  ASSERT_TRUE(Item::GetByGuid(guid));  // the earlier miss was not remembered
  Exec("UPDATE item SET title = 'B' WHERE guid = ?", {db::Value(guid)});
  EXPECT_EQ(Item::GetByGuid(guid)->Title, "A");  // up to 5 minutes old
}

// A move, a removal or the data check forgets the item: its row and library
// information are read again at once.
TEST_F(ItemCacheTest, ForgottenItemsAreReadAgain) {
  const std::string library = Guid("lib");
  const std::string movie = Guid("movie");
  AddItem({.Guid = library, .Type = itemtype::MediaDB, .Title = "Films", .Path = "/vol1/f"});
  AddItem({.Guid = movie, .Type = itemtype::Movie, .Title = "A"});
  ASSERT_TRUE(Item::GetByGuid(movie));
  EXPECT_EQ(Item::GetMdbInfo(movie), nullptr);
  Exec("UPDATE item SET title = 'B' WHERE guid = ?", {db::Value(movie)});
  Link(movie, library);
  zelkcache::ForgetItem(movie);
  EXPECT_EQ(Item::GetByGuid(movie)->Title, "B");
  ASSERT_TRUE(Item::GetMdbInfo(movie));
  mdbcache::Single::ClearCache(library);
}

TEST_F(ItemCacheTest, LibraryInformationOfAnItem) {
  const std::string library = Guid("lib");
  const std::string movie = Guid("movie");
  const std::string loose = Guid("loose");
  const std::string orphan = Guid("orphan");
  AddItem({.Guid = library, .Type = itemtype::MediaDB, .Title = "Films", .Path = "/vol1/f"});
  AddItem({.Guid = movie, .Type = itemtype::Movie, .Title = "A"}, library);
  AddItem({.Guid = loose, .Type = itemtype::Movie, .Title = "B"});
  AddItem({.Guid = orphan, .Type = itemtype::Movie, .Title = "C"}, Guid("no-such-library"));

  auto info = Item::GetMdbInfo(movie);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Films");

  // No link: nothing, and asked again next time.
  EXPECT_EQ(Item::GetMdbInfo(loose), nullptr);
  Link(loose, library);
  ASSERT_TRUE(Item::GetMdbInfo(loose));

  // A link to a library without information: remembered as nothing.
  EXPECT_EQ(Item::GetMdbInfo(orphan), nullptr);
  AddItem({.Guid = Guid("no-such-library"), .Type = itemtype::MediaDB, .Title = "Late"});
  EXPECT_EQ(Item::GetMdbInfo(orphan), nullptr);
  mdbcache::Single::ClearCache(library);
}

TEST_F(ItemCacheTest, MatchTypeTagsAreWrittenOncePerStatus) {
  const std::string show = Guid("show");
  AddItem({.Guid = show, .Type = itemtype::TV, .Title = "S"});
  ASSERT_TRUE(Item::CreateTagIfNotExist(show, tagtype::RecognitionService));
  ASSERT_TRUE(Item::CreateTagIfNotExist(show, tagtype::RecognitionService));
  EXPECT_EQ(MatchTags(show), 1);
  // The marker saves the write: a row deleted meanwhile stays deleted.
  Exec("DELETE FROM item_tag WHERE item_guid = ?", {db::Value(show)});
  ASSERT_TRUE(Item::CreateTagIfNotExist(show, tagtype::RecognitionService));
  EXPECT_EQ(MatchTags(show), 0);

  ASSERT_TRUE(Item::CreateTagIfNotExist(show, tagtype::RecognitionNfo));
  EXPECT_EQ(Text("SELECT tag FROM item_tag WHERE item_guid = ?", {db::Value(show)}), "3");

  // A failed write is returned and not remembered.
  const std::string season = Guid("season");
  Exec("DROP TABLE item_tag");
  EXPECT_FALSE(Item::CreateTagIfNotExist(season, tagtype::RecognitionDefault));
}

TEST(FileViewCache, FolderIdsByLibraryAndPath) {
  zelkcache::BoundProcessCache cache;
  EXPECT_FALSE(FileView::GetFvGuidByMdbGuidAndPath("lib", "/vol1/f/a"));
  FileView::Set("lib", "/vol1/f/a", "fv_1", true);
  EXPECT_EQ(FileView::GetFvGuidByMdbGuidAndPath("lib", "/vol1/f/a"), (fileViewCache{"lib", "/vol1/f/a", "fv_1", true}));
  EXPECT_TRUE(zelkcache::Has("fv_guid_cache_key_lib/vol1/f/a"));
  EXPECT_FALSE(FileView::GetFvGuidByMdbGuidAndPath("lib2", "/vol1/f/a"));
  FileView::Del("lib", "/vol1/f/a");
  EXPECT_FALSE(FileView::GetFvGuidByMdbGuidAndPath("lib", "/vol1/f/a"));
}

}  // namespace
}  // namespace zelk::item
