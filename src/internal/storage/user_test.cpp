/*
 * Tests how users, their passwords and their external logins are stored and looked up. Each test
 * creates its rows through the storage functions, then checks both the returned status and what a
 * later read finds, since a refused write must also leave nothing behind. Name rules are tried
 * through create, UpdateUser and UpdateUserProps, because each of these can write a name. Deleted
 * users recur throughout: some lookups skip them, while others still find the row.
 */
#include "internal/storage/user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/pkg/encrypt/encrypt.h"
#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage {
namespace {

class UserTest : public testing::CatalogueTest {
 protected:
  // Creates a user with media permission 1 and equal create and update times. A failed ASSERT
  // leaves only this helper, not the test that called it, so the test runs on after the failure is
  // recorded.
  void Add(const std::string& guid, const std::string& name, std::int64_t status, std::int64_t isAdmin = 0,
           std::int64_t created = 1000) {
    auto r = CreateUser(User{.Guid = guid,
                             .Username = name,
                             .IsAdmin = isAdmin,
                             .MediaPermission = 1,
                             .Status = status,
                             .CreateTime = created,
                             .UpdateTime = created});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
};

TEST_F(UserTest, NameLookupIgnoresCaseAndSkipsDeletedWhileGuidLookupFindsAnyStatus) {
  Add("u1", "Alice", UserStatusActive);
  Add("u2", "bob", UserStatusDeleted);
  struct Case {
    std::string name;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"alice", "u1"},    {"ALICE", "u1"}, {"Alice", "u1"}, {"bob", nullptr}, {"user-template", nullptr},
      {"nobody", nullptr}};
  for (const auto& c : cases) {
    auto got = GetUserByUsername(c.name);
    // A null `want` means the name must not be found. Otherwise the ASSERT comes before the result
    // is dereferenced.
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->Guid, c.want);
    }
  }
  // The same user that the name lookup skipped for its deleted status is found by guid.
  auto deleted = GetUserByGuid("u2");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Username, "bob");
  // The template user's row is there without any test adding it.
  EXPECT_TRUE(GetUserByGuid(TemplateUserGuid));
  EXPECT_FALSE(GetUserByGuid("missing"));
}

TEST_F(UserTest, NamesAreUniqueWhateverTheirCase) {
  Add("u1", "Admin", UserStatusActive, 1);
  // A deleted user keeps its row and therefore its (changed) name.
  Add("u2", "old", UserStatusDeleted);

  EXPECT_FALSE(CreateUser(User{.Guid = "u3", .Username = "admin", .Status = 1}));
  // "OLD" belongs to a deleted user, whose row still blocks the name in any case.
  EXPECT_FALSE(CreateUser(User{.Guid = "u3", .Username = "OLD", .Status = 1}));
  EXPECT_FALSE(UpdateUser(User{.Guid = "u2", .Username = "ADMIN"}));
  EXPECT_FALSE(UpdateUserProps("u2", {{"username", db::Value(std::string("aDmIn"))}}));
  // Still one row after four refused writes: the name "Admin" of u1, with u2 left as "old".
  EXPECT_EQ(Scalar("SELECT count(*) FROM user WHERE username = 'admin' COLLATE NOCASE"), 1);

  // A user may change the case of its own name.
  ASSERT_TRUE(UpdateUser(User{.Guid = "u1", .Username = "ADMIN"}));
  EXPECT_EQ(GetUserByGuid("u1")->Username, "ADMIN");
  // The guid u3 is free only because both earlier attempts to create it stored nothing.
  ASSERT_TRUE(CreateUser(User{.Guid = "u3", .Username = "carol", .Status = 1}));
}

TEST_F(UserTest, ConcurrencyOfCreatesLetsOneSpellingOfANameWin) {
  // Six spellings of one name. Each thread uses its own guid, so only the name can make a create
  // fail.
  const std::vector<std::string> spellings = {"bob", "Bob", "BOB", "bOb", "boB", "BoB"};
  std::atomic<int> created = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      if (CreateUser(User{.Guid = "u" + std::to_string(i), .Username = spellings[i], .Status = 1})) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM user WHERE username = 'bob' COLLATE NOCASE"), 1);
}

TEST_F(UserTest, OnlyHashedPasswordsAreStored) {
  auto hashed = encrypt::HashPassword("secret");
  ASSERT_TRUE(hashed.has_value());
  EXPECT_FALSE(CreateUser(User{.Guid = "u1", .Username = "a", .Passwd = "secret", .Status = 1}));
  // The refused create left no row, so the next one can use the same guid.
  EXPECT_FALSE(GetUserByGuid("u1"));

  ASSERT_TRUE(CreateUser(User{.Guid = "u1", .Username = "a", .Passwd = *hashed, .Status = 1}));
  EXPECT_TRUE(encrypt::VerifyPassword(GetUserPasswd("u1"), "secret").match);
  // A missing user gives the same empty string as a user without a password, so this result alone
  // does not tell them apart.
  EXPECT_EQ(GetUserPasswd("missing"), "");

  EXPECT_FALSE(UpdateUser(User{.Guid = "u1", .Passwd = "plain"}));
  EXPECT_FALSE(UpdateUserProps("u1", {{"passwd", db::Value(std::string("plain"))}}));
  // Both refused updates left the earlier hash in place.
  EXPECT_EQ(GetUserPasswd("u1"), *hashed);
  // Users of external logins have no password.
  ASSERT_TRUE(UpdateUserProps("u1", {{"passwd", db::Value(std::string())}}));
  EXPECT_EQ(GetUserPasswd("u1"), "");
}

TEST_F(UserTest, ListShowsActiveUsersAdminsFirstThenNewestAndAdminLookupIgnoresStatus) {
  Add("old", "old", UserStatusActive, 0, 1000);
  Add("new", "new", UserStatusActive, 0, 3000);
  Add("adm", "adm", UserStatusActive, 1, 500);
  Add("gone", "gone", UserStatusDeleted, 0, 4000);
  std::vector<std::string> got;
  for (const auto& u : GetUserList()) got.push_back(u.Guid);
  // "adm" is the oldest, created at 500, yet comes first as the administrator. Then 3000 precedes
  // 1000, and "gone" is absent although it is the newest.
  EXPECT_EQ(got, (std::vector<std::string>{"adm", "new", "old"}));

  ASSERT_TRUE(UpdateUserProps("adm", {{"status", db::Value(std::int64_t{0})}}));
  auto admin = GetAdminUser();
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Guid, "adm");
}

TEST_F(UserTest, UpdateUserWritesOnlyNonZeroFieldsAndPropsWriteExactlyTheGivenColumns) {
  ASSERT_TRUE(CreateUser(User{
      .Guid = "u1", .Username = "a", .Lan = "en", .IsAdmin = 1, .MediaPermission = 2, .Status = 1, .CreateTime = 5}));
  // Zero counts as "not given" here, so these two zeros change nothing and the user stays an
  // administrator with permission 2. Setting a column to zero takes UpdateUserProps, as below.
  ASSERT_TRUE(UpdateUser(User{.Guid = "u1", .Lan = "zh-CN", .IsAdmin = 0, .MediaPermission = 0}));
  auto u = GetUserByGuid("u1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Lan, "zh-CN");
  EXPECT_EQ(u->IsAdmin, 1);
  EXPECT_EQ(u->MediaPermission, 2);
  EXPECT_EQ(u->Username, "a");

  ASSERT_TRUE(UpdateUserProps(
      "u1", {{"is_admin", db::Value(std::int64_t{0})}, {"last_login_time", db::Value(std::int64_t{1700000000})}}));
  u = GetUserByGuid("u1");
  EXPECT_EQ(u->IsAdmin, 0);
  EXPECT_EQ(u->LastLoginTime, 1700000000);
  EXPECT_EQ(u->UpdateTime, 0);  // no time is added
  // An unknown column is reported as a failure and not silently ignored.
  EXPECT_FALSE(UpdateUserProps("u1", {{"no_such_column", db::Value(std::int64_t{1})}}));
}

TEST_F(UserTest, ExternalBindingsAreFoundOnlyForActiveUsers) {
  Add("u1", "alive", UserStatusActive);
  Add("u2", "gone", UserStatusDeleted);
  ASSERT_TRUE(CreateUserSource(
      UserSource{.UserGuid = "u1", .SourceId = "acc1", .Source = OauthTypeZelkNas, .SourceName = "Alive"}));
  ASSERT_TRUE(CreateUserSource(UserSource{.UserGuid = "u2", .SourceId = "acc2", .Source = OauthTypeZelkNas}));
  // Repeats the first binding exactly, so it must be refused.
  EXPECT_FALSE(CreateUserSource(UserSource{.UserGuid = "u1", .SourceId = "acc1", .Source = OauthTypeZelkNas}));

  auto found = GetUserSourceBySource("acc1", OauthTypeZelkNas);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->UserGuid, "u1");
  EXPECT_EQ(found->SourceName, "Alive");
  // The binding of u2 is stored, but its user is deleted, so the lookup by source hides it.
  EXPECT_FALSE(GetUserSourceBySource("acc2", OauthTypeZelkNas));
  EXPECT_FALSE(GetUserSourceBySource("acc1", "Other"));

  // Listing by user guid does not look at the status, so the deleted user's binding shows up here.
  auto sources = GetUserSources("u2");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].SourceId, "acc2");
  EXPECT_TRUE(GetUserSources("nobody").empty());
}

}  // namespace
}  // namespace zelk::storage
