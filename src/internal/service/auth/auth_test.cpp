// Rights checks over a real catalogue database.
#include "internal/service/auth/auth.h"

#include <gtest/gtest.h>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"

namespace zelk::auth {
namespace {

// Each test starts from the same data: three users with different rights, and two libraries
// holding one item and one media file each.
class AuthTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    AddUser("admin", 1, 0);
    AddUser("alice", 0, 1);  // sees only the libraries granted to her
    AddUser("bob", 0, 2);    // sees every library
    AddItem(storage::Item{.Guid = "film", .Type = itemtype::Movie, .Title = "Film", .Path = "/vol1/a/film.mkv"},
            "libA");
    AddItem(storage::Item{.Guid = "show", .Type = itemtype::Episode, .Title = "Show", .Path = "/vol1/b/show.mkv"},
            "libB");
    AddMedia("media-a", "film", "/vol1/a/film.mkv");
    AddMedia("media-b", "show", "/vol1/b/show.mkv");
    // This grant is all that separates media-a from media-b for alice.
    ASSERT_TRUE(storage::CreateItemUser(storage::ItemUser{.UserGuid = "alice", .ItemGuid = "libA"}).has_value());
    // One right held and one not, so CheckPermission can be seen to give both answers for a user
    // who is no administrator.
    Exec("INSERT INTO user_permission (user_guid, permission) VALUES ('alice', 'task_manager')");
  }
  // A failed ASSERT leaves only this helper, so SetUp goes on, but GoogleTest then skips the test
  // body.
  void AddUser(const std::string& guid, std::int64_t isAdmin, std::int64_t mediaPermission) {
    auto s = storage::CreateUser(storage::User{
        .Guid = guid, .Username = guid, .IsAdmin = isAdmin, .MediaPermission = mediaPermission});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }
};

// The admin has no permission row, so that true comes from the administrator shortcut alone.
TEST_F(AuthTest, AdministratorsAndRights) {
  EXPECT_TRUE(IsAdmin("admin"));
  EXPECT_FALSE(IsAdmin("alice"));
  EXPECT_FALSE(IsAdmin("nobody"));
  EXPECT_TRUE(CheckPermission("admin", "mdb_manager"));
  EXPECT_TRUE(CheckPermission("alice", "task_manager"));
  EXPECT_FALSE(CheckPermission("alice", "mdb_manager"));
  EXPECT_FALSE(CheckPermission("nobody", "task_manager"));
}

// The empty guids are denied before any lookup, while "nobody" and "missing" reach the library
// check. Bob has no grant, so his access rests on his media permission of 2.
TEST_F(AuthTest, MediaOnlyInLibrariesTheUserSees) {
  struct Case {
    std::string user, media;
    bool deny;
  } cases[] = {
      {"admin", "media-a", false}, {"admin", "media-b", false}, {"bob", "media-b", false},
      {"alice", "media-a", false}, {"alice", "media-b", true},  {"nobody", "media-a", true},
      {"", "media-a", true},       {"alice", "", true},         {"alice", "missing", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DenyAccessMedia(c.user, c.media), c.deny) << c.user << " " << c.media;
  }
}

}  // namespace
}  // namespace zelk::auth
