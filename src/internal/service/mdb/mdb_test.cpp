/*
 * Checks the library access rule and the poster pick against a real catalogue database and, for
 * posters, real files in a temporary folder. The access tests add users, grants and two libraries,
 * ask for the visible libraries and compare; they share the process cache with each other, so the
 * order of granting, asking and forgetting decides what a test sees. The poster tests add movies
 * with rising update times and write image files for some of them, then expect the newest ones
 * whose file is there.
 */
#include "internal/service/mdb/mdb.h"

#include <gtest/gtest.h>

#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/storage/catalogue_fixture.h"
#include "support/tempdir.h"

namespace zelk::mdb {
namespace {

using Guids = std::vector<std::string>;

class AccessTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    for (const char* lib : {"lib-a", "lib-b"}) AddItem({.Guid = lib, .Type = itemtype::MediaDB, .Title = lib});
  }
  // The cache belongs to the process and outlives each test's database. Every user and library
  // pair asked for here is forgotten, or a list cached for "listed" in one test would answer in
  // the next. A test that uses a new user or library guid has to add it to these loops.
  void TearDown() override {
    for (const char* user : {"admin", "all", "listed", "none", "ghost"}) {
      for (const char* lib : {"", "lib-a", "lib-b", "no-such-lib"}) zelkcache::Delete(UserAccessKey(user, lib));
    }
    CatalogueTest::TearDown();
  }
  void User(const std::string& guid, std::int64_t isAdmin, std::int64_t permission) {
    AddUser(guid, isAdmin, permission);
  }
  void Grant(const std::string& user, const std::string& lib) { GrantLibrary(user, lib); }
  static Guids Sorted(Guids g) {
    std::sort(g.begin(), g.end());
    return g;
  }
};

TEST_F(AccessTest, TheRuleByRightsAndPermission) {
  User("admin", 1, 0);
  User("all", 0, 2);
  User("listed", 0, 1);
  User("none", 0, 0);
  Grant("listed", "lib-b");
  Grant("none", "lib-a");  // a grant without permission opens nothing
  struct Case {
    std::string user, library;
    Guids want;
  } cases[] = {
      {"admin", "", {"lib-a", "lib-b"}},
      {"admin", "no-such-lib", {"no-such-lib"}},
      {"all", "", {"lib-a", "lib-b"}},
      {"all", "lib-a", {"lib-a"}},
      {"listed", "", {"lib-b"}},
      {"listed", "lib-a", {}},
      {"listed", "lib-b", {"lib-b"}},
      {"none", "", {}},
      {"ghost", "", {}},
  };
  // Lists are sorted before comparing, so the rows fix which libraries are seen and not their
  // order.
  for (const Case& c : cases) {
    EXPECT_EQ(Sorted(GetUserAccessItemGuid(c.user, c.library)), c.want) << c.user << " " << c.library;
  }
}

TEST_F(AccessTest, ListsAreCachedUnderTheirKeyEmptyOnesToo) {
  EXPECT_EQ(UserAccessKey("u", ""), "user-access-item-u-");
  EXPECT_EQ(UserAccessKey("u", "lib"), "user-access-item-u-lib");
  User("listed", 0, 1);
  EXPECT_EQ(GetUserAccessItemGuid("listed", "lib-a"), Guids{});
  EXPECT_TRUE(zelkcache::Has("user-access-item-listed-lib-a"));
  Grant("listed", "lib-a");
  // The grant is in the database by now, yet the empty list stored by the first call still answers
  // until the user's cache is dropped.
  EXPECT_EQ(GetUserAccessItemGuid("listed", "lib-a"), Guids{});  // cached
  DelUserAccessCache("listed");
  EXPECT_EQ(GetUserAccessItemGuid("listed", "lib-a"), Guids{"lib-a"});
}

TEST_F(AccessTest, ARevokedGrantClosesEveryCachedList) {
  User("listed", 0, 1);
  Grant("listed", "lib-a");
  ASSERT_EQ(GetUserAccessItemGuid("listed", "lib-a"), Guids{"lib-a"});
  ASSERT_EQ(GetUserAccessItemGuid("listed", ""), Guids{"lib-a"});
  // Deleting the rows directly leaves both cached lists stale. One call must then drop the list
  // asked for with a library and the one asked for without.
  Exec("DELETE FROM item_user WHERE user_guid = 'listed'");
  DelUserAccessCache("listed");
  EXPECT_EQ(GetUserAccessItemGuid("listed", "lib-a"), Guids{});
  EXPECT_EQ(GetUserAccessItemGuid("listed", ""), Guids{});
}

class PosterTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    AddItem({.Guid = "lib", .Type = itemtype::MediaDB});
  }
  // A movie of the library updated at `when`; its poster file exists or not.
  void Titled(int n, bool exists, const std::string& poster = "") {
    const std::string path =
        poster.empty() ? "/aa/0" + std::to_string(n % 10) + "/p" + std::to_string(n) + ".jpg" : poster;
    const std::string guid = "t" + std::to_string(n);
    AddItem({.Guid = guid, .Type = itemtype::Movie, .Posters = path}, "lib");
    // A higher number means a newer title: t10 gets 1010 and t1 gets 1001, whatever the order of
    // insertion.
    Exec("UPDATE item SET update_time = ? WHERE guid = ?", {db::Value(std::int64_t{1000} + n), db::Value(guid)});
    if (exists) testsupport::WriteFile(meta_.Path() / ("img" + path), "jpg");
  }
  testsupport::TempDir meta_;
  // Declared after the folder it reads and before the binding that exposes it, so destruction runs
  // binding, store, folder.
  zelkimage::ImageStore images_{{.sources = {.MetaDir = [this] { return meta_.Path().string(); }}}};
  zelkimage::ImageStoreBinding imagesBinding_{zelkimage::BindImageStore(images_)};
};

TEST_F(PosterTest, TheFourNewestExistingPosters) {
  for (int n = 1; n <= 10; ++n) Titled(n, n % 2 == 0 || n < 3);  // existing: 1, 2, 4, 6, 8, 10
  EXPECT_EQ(GetMediaDBPosters("lib"), (Guids{"/aa/00/p10.jpg", "/aa/08/p8.jpg", "/aa/06/p6.jpg", "/aa/04/p4.jpg"}));
}

TEST_F(PosterTest, NoneWhenNoFileExistsOrAPathLeavesTheFolder) {
  for (int n = 1; n <= 9; ++n) Titled(n, false);
  // This file really exists at the place "img/../secret.jpg" leads to, so an empty answer shows
  // that the path was refused and not that the file was missing.
  testsupport::WriteFile(meta_.Path() / "secret.jpg", "x");
  Titled(10, false, "/../secret.jpg");
  EXPECT_EQ(GetMediaDBPosters("lib"), Guids{});
  EXPECT_EQ(GetMediaDBPosters("no-such-lib"), Guids{});
}

}  // namespace
}  // namespace zelk::mdb
