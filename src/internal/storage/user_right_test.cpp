/*
 * Tests the access rows, the granted rights and the two access checks against the catalogue
 * fixture's database. The tests write rows through the storage functions, the fixture's helpers or
 * plain SQL, then read them back through the functions under test. Listings are compared as sorted
 * "user/library" strings, and the access test builds one set of users and items and runs a table
 * of cases over it.
 */
#include "internal/storage/user_right.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/user.h"

namespace zelk::storage {
namespace {

using UserRightTest = testing::CatalogueTest;

// Sorted because GetItemUsersByUserGuid sets no order, so a comparison must not depend on the one
// the database happens to return.
std::vector<std::string> Pairs(const std::vector<ItemUser>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.UserGuid + "/" + r.ItemGuid);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(UserRightTest, AccessRowListingFiltersOnlyOnGivenArguments) {
  for (const auto& [u, l] : {std::pair{"u1", "L1"}, {"u1", "L2"}, {"u2", "L1"}}) {
    ASSERT_TRUE(CreateItemUser(ItemUser{.UserGuid = u, .ItemGuid = l, .IsAdmin = 1}));
  }
  struct Case {
    std::string user, library;
    std::vector<std::string> want;
  };
  // Covers neither argument, each one alone and both together. In the last case u2 and L2 both
  // occur in the table but never in one row, which shows that both conditions must hold.
  const Case cases[] = {
      {"", "", {"u1/L1", "u1/L2", "u2/L1"}},
      {"u1", "", {"u1/L1", "u1/L2"}},
      {"", "L1", {"u1/L1", "u2/L1"}},
      {"u2", "L1", {"u2/L1"}},
      {"u2", "L2", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pairs(GetItemUsersByUserGuid(c.user, c.library)), c.want) << c.user << "," << c.library;
  }
}

TEST_F(UserRightTest, BatchIsAllOrNothingReportsFailureAndWritesRepeatsOnce) {
  EXPECT_TRUE(BatchCreateItemUser({}));
  ASSERT_TRUE(BatchCreateItemUser({{.UserGuid = "u1", .ItemGuid = "L1"},
                                   {.UserGuid = "u1", .ItemGuid = "L2"},
                                   {.UserGuid = "u1", .ItemGuid = "L1"}}));
  EXPECT_EQ(Pairs(GetItemUsersByUserGuid("u1", "")), (std::vector<std::string>{"u1/L1", "u1/L2"}));

  // The new row u2/L1 comes first and the existing u1/L2 second, so the first insert has to be
  // undone when the second fails. The next line checks that nothing of u2 is left.
  EXPECT_FALSE(BatchCreateItemUser({{.UserGuid = "u2", .ItemGuid = "L1"}, {.UserGuid = "u1", .ItemGuid = "L2"}}));
  EXPECT_TRUE(GetItemUsersByUserGuid("u2", "").empty());
}

TEST_F(UserRightTest, DeletesByUserAndByLibrary) {
  ASSERT_TRUE(BatchCreateItemUser({{.UserGuid = "u1", .ItemGuid = "L1"},
                                   {.UserGuid = "u1", .ItemGuid = "L2"},
                                   {.UserGuid = "u2", .ItemGuid = "L1"}}));
  // Removes the L1 rows of both users at once, which leaves only u1/L2 for the deletion by user.
  ASSERT_TRUE(DelItemUserByAncestorGuid("L1"));
  EXPECT_EQ(Pairs(GetItemUsersByUserGuid("", "")), (std::vector<std::string>{"u1/L2"}));
  ASSERT_TRUE(DelItemUserByUserGuid("u1"));
  EXPECT_TRUE(GetItemUsersByUserGuid("", "").empty());
}

TEST_F(UserRightTest, OnlyGrantedRightsAreFound) {
  // The task_manager row exists with status 0, so the lookup below that finds nothing can only be
  // due to the status.
  Exec(
      "INSERT INTO user_permission (user_guid, permission, status, create_time) VALUES "
      "('u1','mdb_manager',1,7), ('u1','task_manager',0,8)");
  auto granted = GetUserPermission("u1", PermissionMdbManager);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->Permission, "mdb_manager");
  EXPECT_EQ(granted->CreateTime, 7);
  EXPECT_FALSE(GetUserPermission("u1", PermissionTaskManager));
  EXPECT_FALSE(GetUserPermission("u2", PermissionMdbManager));
}

TEST_F(UserRightTest, ItemAndMediaAccessFollowTheUsersLibraries) {
  AddItem(Item{.Guid = "m1", .Type = itemtype::Movie}, "L1");
  AddItem(Item{.Guid = "m2", .Type = itemtype::Movie}, "L2");
  // Added without a library, so that even an administrator is refused below.
  AddItem(Item{.Guid = "loose", .Type = itemtype::Movie});
  AddMedia("f1", "m1", "/v/L1/m1.mkv");
  AddMedia("f2", "m2", "/v/L2/m2.mkv");
  // The last two differ in what they lack: "none" gets an access row but has media_permission 0,
  // while "norows" has media_permission 1 and no access row. Neither may see anything.
  const struct {
    const char* guid;
    std::int64_t isAdmin, mediaPermission;
  } users[] = {{"admin", 1, 0}, {"all", 0, 2}, {"listed", 0, 1}, {"none", 0, 0}, {"norows", 0, 1}};
  for (const auto& u : users) {
    ASSERT_TRUE(CreateUser(User{
        .Guid = u.guid, .Username = u.guid, .IsAdmin = u.isAdmin, .MediaPermission = u.mediaPermission, .Status = 1}));
  }
  ASSERT_TRUE(BatchCreateItemUser({{.UserGuid = "listed", .ItemGuid = "L1"}, {.UserGuid = "none", .ItemGuid = "L1"}}));

  struct Case {
    std::string user, item, media;
    bool want;
  };
  // Each case runs through both checks with the same expected answer, so an item and its file
  // cannot drift apart. "ghost" has no user row, and the last case pairs an item without a library
  // with a media guid that does not exist.
  const Case cases[] = {
      {"admin", "m2", "f2", true},         {"all", "m2", "f2", true},   {"listed", "m1", "f1", true},
      {"listed", "m2", "f2", false},       {"none", "m1", "f1", false}, {"norows", "m1", "f1", false},
      {"ghost", "m1", "f1", false},        {"", "m1", "f1", false},     {"admin", "", "", false},
      {"admin", "loose", "nofile", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserMayAccessItem(c.user, c.item), c.want) << c.user << " item " << c.item;
    EXPECT_EQ(UserMayAccessMedia(c.user, c.media), c.want) << c.user << " media " << c.media;
  }
}

}  // namespace
}  // namespace zelk::storage
