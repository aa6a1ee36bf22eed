// Logins, tokens, TV login codes and user administration as clients meet
// them: over HTTP against the engine, the platform account service played by
// the stand-in.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "internal/config/config.h"
#include "internal/handler/login_throttle.h"
#include "internal/handler/users.h"
#include "internal/manager/manager.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/oauth/oauth.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/mdb/mdb.h"
#include "internal/storage/commit.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "internal/web/api_call_test.h"
#include "internal/web/api_test_server.h"
#include "internal/web/platform_env_test.h"
#include "internal/web/route.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::web {
namespace {

// The login check, its token store and the request helpers that these routes use.
using namespace zelk::handler;

using nlohmann::json;
using namespace std::chrono_literals;

using testenv::kClientId;
using testenv::kClientSecret;

// Gives the digest as lower-case hex, the form in which the digest login route takes a password.
// MD5 has 16 bytes, so the result has 32 characters.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  // Padding to two digits keeps the length fixed: a byte of value 10 becomes "0a", not "a".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Each test gets a server of its own in a fresh directory, with one administrator, one ordinary
// user and a server row, and a clock that moves only when the test advances it. Requests go over
// HTTP, while storage and the caches are also read directly in this process to check what a
// request left behind.
class UsersTest : public ::testing::Test {
 protected:
  // The signature check's settings, bound while the fixture's server serves.
  std::optional<middleware::BoundSignSettings> sign_;
  void SetUp() override {
    // Starts at the real time and then stands still, so expiry is tested by advancing the clock
    // and not by waiting. It is set and bound before the server starts, so the server's first
    // reads already use it.
    clock_.Set(std::chrono::system_clock::now());
    clockBinding_.emplace(clock::BindClock(clock_));
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    cfg.ListLimit = 500;
    cfg.Secrets["oauth_client_id"] = kClientId;
    cfg.Secrets["oauth_client_secret"] = kClientSecret;
    // The signature has tests of its own; here it is off.
    sign_.emplace(middleware::SignSettings{.enabled = false, .frontendKey = {}, .frontendSalt = {}});
    // Cached answers (the initialised flag among them) outlive a test.
    zelkcache::Delete(manager::kInitializedKey);

    server_ = std::make_unique<testing::ApiServer>(dir_.Path(), cfg);
    ASSERT_TRUE(server_->Ready());
    adminGuid_ = AddUser("admin", "admin-pw", 1);
    aliceGuid_ = AddUser("alice", "alice-pw", 0);
    // This row makes the system count as initialised; one test deletes it to get the opposite.
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "server-1", .Name = "nas"}).has_value());
  }

  void TearDown() override {
    // The server goes first, so no request is still reading the time when the clock is unbound.
    server_.reset();
    clockBinding_.reset();
  }

  std::string AddUser(const std::string& name, const std::string& password, std::int64_t isAdmin) {
    return testing::AddApiUser(name, password, isAdmin);
  }

  // The answer envelope of a call; "token" authorises it when non-empty.
  json Call(const std::string& method, const std::string& path, const json& body = nullptr,
            const std::string& token = {}) {
    return apitest::CallApi(server_->Port(), method, path, body, token);
  }

  // The device id is sent even when it is empty. Tests that care which token a device gets pass
  // one of their own.
  std::string LoginAs(const std::string& name, const std::string& password, const std::string& deviceId = {}) {
    json r = Call("POST", "/v/api/v1/login", {{"username", name}, {"password", password}, {"device_id", deviceId}});
    EXPECT_EQ(r["code"], 0) << r.dump();
    return r["data"].value("token", "");
  }

  // Whose token it is, by the user-info route; empty when it is refused.
  std::string Whose(const std::string& token) {
    json r = Call("GET", "/v/api/v1/user/info", nullptr, token);
    return r["code"] == 0 ? r["data"]["username"].get<std::string>() : "";
  }

  // Declared before the server and so destroyed after it, which keeps the directory in place while
  // the server uses it.
  testsupport::TempDir dir_;
  clock::FakeClock clock_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  std::string adminGuid_, aliceGuid_;
  std::unique_ptr<testing::ApiServer> server_;
};

// Runs both login routes through good and bad input. A wrong password, an empty one and an unknown
// name all answer -15, so the answer does not tell which names exist. The digest route answers -1
// when the name is empty.
TEST_F(UsersTest, PasswordAndDigestLoginsAnswerUsableTokens) {
  struct Case {
    const char* name;
    const char* path;
    json body;
    std::int64_t code;
  } cases[] = {
      {"password", "/v/api/v1/login", {{"username", "alice"}, {"password", "alice-pw"}}, 0},
      {"name in another case", "/v/api/v1/login", {{"username", "ALICE"}, {"password", "alice-pw"}}, 0},
      {"wrong password", "/v/api/v1/login", {{"username", "alice"}, {"password", "admin-pw"}}, -15},
      {"empty password", "/v/api/v1/login", {{"username", "alice"}, {"password", ""}}, -15},
      {"unknown user", "/v/api/v1/login", {{"username", "nobody"}, {"password", "alice-pw"}}, -15},
      {"not JSON", "/v/api/v1/login", "just text", -2},
      {"digest", "/v/api/v1/user/loginByPassword", {{"username", "alice"}, {"password", Md5Hex("alice-pw")}}, 0},
      {"digest of another password",
       "/v/api/v1/user/loginByPassword",
       {{"username", "alice"}, {"password", Md5Hex("admin-pw")}},
       -15},
      {"digest without name", "/v/api/v1/user/loginByPassword", {{"username", ""}, {"password", "x"}}, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json r = Call("POST", k.path, k.body);
    EXPECT_EQ(r["code"], k.code) << r.dump();
    // A refused login carries no data, so there is no token to go on with.
    if (k.code != 0) {
      EXPECT_TRUE(r["data"].is_null());
      continue;
    }
    // Usable at once, before any background write.
    const std::string token = r["data"]["token"];
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(Whose(token), "alice");
  }
}

// A password login with a known device id answers the token that device already has: "tv-1" twice
// gives one token, "tv-2" another. The digest route makes a new token at each call, even for
// "tv-1".
TEST_F(UsersTest, ADeviceKeepsItsTokenOnPasswordLoginButDigestLoginsIssueNewOnes) {
  const std::string first = LoginAs("alice", "alice-pw", "tv-1");
  EXPECT_EQ(LoginAs("alice", "alice-pw", "tv-1"), first);
  EXPECT_NE(LoginAs("alice", "alice-pw", "tv-2"), first);
  json body = {{"username", "alice"}, {"password", Md5Hex("alice-pw")}, {"device_id", "tv-1"}};
  json a = Call("POST", "/v/api/v1/user/loginByPassword", body);
  json b = Call("POST", "/v/api/v1/user/loginByPassword", body);
  EXPECT_NE(a["data"]["token"], first);
  EXPECT_NE(a["data"]["token"], b["data"]["token"]);
  // The digest logins for the same device have not ended the token from the password login.
  EXPECT_EQ(Whose(first), "alice");
}

// Follows one platform account through two logins, then an account whose name is taken, then the
// refusals.
TEST_F(UsersTest, PlatformAccountLogins) {
  // A new account gets a local user bound to it; the next login reuses it.
  json r = Call("POST", "/v/api/v1/auth", {{"source", "Zelk-NAS"}, {"code", "CODE-NEW"}, {"device", "phone"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  const std::string token = r["data"]["token"];
  json info = Call("GET", "/v/api/v1/user/info", nullptr, token)["data"];
  EXPECT_EQ(info["username"], "pat");
  EXPECT_EQ(info["is_admin"], 0);
  EXPECT_EQ(info["sources"], json::parse(R"([{"source":"Zelk-NAS","source_id":"1001","source_name":"pat"}])"));
  json again = Call("POST", "/v/api/v1/auth", {{"source", "Zelk-NAS"}, {"code", "CODE-NEW"}});
  ASSERT_EQ(again["code"], 0);
  // A second login gives a new token, yet the guid is the same, which shows that the local user
  // was found again and not created twice.
  EXPECT_NE(again["data"]["token"], token);
  EXPECT_EQ(Call("GET", "/v/api/v1/user/info", nullptr, again["data"]["token"])["data"]["guid"], info["guid"]);

  // An account whose name a local user holds gets the name with a suffix.
  json taken = Call("POST", "/v/api/v1/auth", {{"source", "Zelk-NAS"}, {"code", "CODE-TAKEN"}});
  ASSERT_EQ(taken["code"], 0) << taken.dump();
  const std::string takenName = Whose(taken["data"]["token"]);
  EXPECT_TRUE(takenName.starts_with("alice-")) << takenName;
  // The suffix has 32 characters, so the whole name has 6 + 32 = 38.
  EXPECT_EQ(takenName.size(), std::string("alice-").size() + 32);
  // The local user keeps the plain name and password; the platform account was not merged into it.
  EXPECT_EQ(Whose(LoginAs("alice", "alice-pw")), "alice");

  // The second case sends a code that worked above, so it is the source alone that gets it
  // refused.
  struct Case {
    const char* name;
    json body;
    std::int64_t code;
    std::string msg;
  } failures[] = {
      {"unknown code", {{"source", "Zelk-NAS"}, {"code", "NO-SUCH"}}, 1001, "auth error"},
      {"other source", {{"source", "Other"}, {"code", "CODE-NEW"}}, -4, "not implement"},
      {"no code", {{"source", "Zelk-NAS"}}, -1, "Invalid Params"},
  };
  for (const auto& k : failures) {
    SCOPED_TRACE(k.name);
    json f = Call("POST", "/v/api/v1/auth", k.body);
    EXPECT_EQ(f["code"], k.code) << f.dump();
    EXPECT_EQ(f["msg"], k.msg);
  }
}

// An ordinary platform account that logs in before the system is set up is turned away with -16.
TEST_F(UsersTest, PlatformAccountsOtherThanAdministratorsWaitForInitialisation) {
  // Without a server row the system is not set up.
  auto lease = storage::LibraryDB().Acquire();
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE((*lease)->Exec(db::Sql("DELETE FROM media_server"), {}));
  // The flag may be cached from before the row was deleted, and the system would then still pass
  // for initialised.
  zelkcache::Delete(manager::kInitializedKey);
  json r = Call("POST", "/v/api/v1/auth", {{"source", "Zelk-NAS"}, {"code", "CODE-GUEST"}});
  EXPECT_EQ(r["code"], -16) << r.dump();
  // The refusal must leave no local user behind.
  EXPECT_FALSE(storage::GetUserByUsername("guest"));
}

// Takes a code through its life: pending, bound by a phone that is logged in, redeemed by the TV,
// refused at a second binding, and expired.
TEST_F(UsersTest, TvLoginCodeIsConfirmedByALoggedInDeviceAndRedeemedOnce) {
  const std::string phone = LoginAs("alice", "alice-pw", "phone");
  json made = Call("PUT", "/v/api/v1/logincode/generate");
  ASSERT_EQ(made["code"], 0);
  const std::string code = made["data"]["code"];
  // A code that exists but is not bound yet is "Pending", while one that was never made is
  // "Invalid". Both come as a status in the data.
  EXPECT_EQ(Call("GET", "/v/api/v1/logincode/" + code)["data"], json::parse(R"({"status":"Pending"})"));
  EXPECT_EQ(Call("GET", "/v/api/v1/logincode/no-such-code")["data"], json::parse(R"({"status":"Invalid"})"));

  // Binding needs a login.
  EXPECT_EQ(Call("POST", "/v/api/v1/user/logincode/bind", {{"code", code}})["code"], -2);
  json bound = Call("POST", "/v/api/v1/user/logincode/bind", {{"code", code}}, phone);
  ASSERT_EQ(bound["code"], 0) << bound.dump();
  // The phone gets its own token back. The TV's token is a different one and comes only with its
  // poll.
  EXPECT_EQ(bound["data"], (json{{"token", phone}, {"status", "Success"}}));

  // The TV polls and receives a token of its own.
  json polled = Call("GET", "/v/api/v1/logincode/" + code)["data"];
  EXPECT_EQ(polled["status"], "Success");
  const std::string tv = polled.value("token", "");
  EXPECT_NE(tv, phone);
  EXPECT_EQ(Whose(tv), "alice");
  auto row = activity::GetUserTokenByToken(tv);
  ASSERT_TRUE(row);
  // The token row records that it came from a login code, which tells it apart from tokens of
  // ordinary logins.
  EXPECT_EQ(row->AppName, "TV-Code");

  // A code that is already bound is refused with -9, even for the phone that bound it.
  json twice = Call("POST", "/v/api/v1/user/logincode/bind", {{"code", code}}, phone);
  EXPECT_EQ(twice["code"], -9) << twice.dump();

  // A code is good for 300 s from its creation, bound or not.
  const std::string late = Call("PUT", "/v/api/v1/logincode/generate")["data"]["code"];
  clock_.Advance(301s);
  EXPECT_EQ(Call("GET", "/v/api/v1/logincode/" + code)["data"], json::parse(R"({"status":"Expired"})"));
  EXPECT_EQ(Call("POST", "/v/api/v1/user/logincode/bind", {{"code", late}}, phone)["data"],
            json::parse(R"({"status":"Expired"})"));
}

// Each route is called twice: without a token it answers -2, not logged in, and with an ordinary
// user's token -5, logged in but not allowed.
TEST_F(UsersTest, AdministrationRoutesRefuseOthers) {
  const std::string alice = LoginAs("alice", "alice-pw");
  const std::string admin = LoginAs("admin", "admin-pw");
  struct Route {
    const char* method;
    std::string path;
    json body;
  } routes[] = {
      {"GET", "/v/api/v1/manager/template/permission", nullptr},
      {"POST", "/v/api/v1/manager/template/permission", {{"media_permission", 2}}},
      {"PUT", "/v/api/v1/manager/user/create", {{"username", "mallory"}, {"password", "pw"}}},
      {"GET", "/v/api/v1/manager/user/list", nullptr},
      {"POST", "/v/api/v1/manager/user/" + aliceGuid_, {{"media_permission", 2}}},
      {"DELETE", "/v/api/v1/manager/user/" + adminGuid_, nullptr},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + std::string(" ") + r.path);
    EXPECT_EQ(Call(r.method, r.path, r.body)["code"], -2);
    EXPECT_EQ(Call(r.method, r.path, r.body, alice)["code"], -5);
  }
  // The codes alone do not prove that nothing happened, so the effects are checked too: no new
  // user exists, and the administrator, whose deletion was asked for, can still use the token.
  EXPECT_FALSE(storage::GetUserByUsername("mallory"));
  EXPECT_EQ(Whose(admin), "admin");
  // The administrator is answered.
  json list = Call("GET", "/v/api/v1/manager/user/list", nullptr, admin);
  ASSERT_EQ(list["code"], 0);
  // The administrator and alice, and nobody from the refused creations.
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["username"], "admin");
}

// Tries to remove the only administrator by deletion and by demotion, then repeats the deletion
// once there are two.
TEST_F(UsersTest, TheLastAdministratorStays) {
  const std::string admin = LoginAs("admin", "admin-pw");
  json r = Call("DELETE", "/v/api/v1/manager/user/" + adminGuid_, nullptr, admin);
  EXPECT_EQ(r["code"], -5) << r.dump();
  // An update cannot demote, whatever it sends.
  r = Call("POST", "/v/api/v1/manager/user/" + adminGuid_, {{"is_admin", 0}, {"media_permission", 0}}, admin);
  // The update itself succeeds, but is_admin is ignored: the stored user is still an administrator
  // and still active.
  EXPECT_EQ(r["code"], 0) << r.dump();
  auto kept = storage::GetUserByGuid(adminGuid_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->IsAdmin, 1);
  EXPECT_EQ(kept->Status, storage::UserStatusActive);
  EXPECT_EQ(Whose(admin), "admin");

  // With a second administrator, one of them may go.
  const std::string second = AddUser("root2", "pw", 1);
  // The administrator deletes the account the request is made with. This is allowed now because
  // root2 remains, and the token ends with the account.
  r = Call("DELETE", "/v/api/v1/manager/user/" + adminGuid_, nullptr, admin);
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Whose(admin), "");
  const std::string root2 = LoginAs("root2", "pw");
  // root2 has become the last administrator, so the rule now protects root2 with the same -5.
  EXPECT_EQ(Call("DELETE", "/v/api/v1/manager/user/" + second, nullptr, root2)["code"], -5);
  // A deleted user (or the template row) is no user to delete.
  EXPECT_EQ(Call("DELETE", "/v/api/v1/manager/user/" + adminGuid_, nullptr, root2)["code"], -1);
  // These answer -1, not -5: the target is no user that can be deleted, so the rule about the last
  // administrator does not come into it.
  EXPECT_EQ(Call("DELETE", "/v/api/v1/manager/user/default-user-template", nullptr, root2)["code"], -1);
  EXPECT_EQ(Call("DELETE", "/v/api/v1/manager/user/no-such-guid", nullptr, root2)["code"], -1);
}

// Names are compared without regard to case but stored as given. Creating and renaming both refuse
// a clash with -9, and login accepts any spelling.
TEST_F(UsersTest, NamesAreUniqueWhateverTheirCase) {
  const std::string admin = LoginAs("admin", "admin-pw");
  json made = Call("PUT", "/v/api/v1/manager/user/create", {{"username", "Carol"}, {"password", "carol-pw"}}, admin);
  ASSERT_EQ(made["code"], 0) << made.dump();
  const std::string carol = made["data"]["guid"];
  // The first two clash with the user just created, the third with alice from the fixture.
  for (const char* name : {"carol", "CAROL", "Alice"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call("PUT", "/v/api/v1/manager/user/create", {{"username", name}, {"password", "x"}}, admin)["code"], -9);
  }
  EXPECT_EQ(Call("POST", "/v/api/v1/manager/user/" + carol, {{"username", "ALICE"}}, admin)["code"], -9);
  // Login finds the user by another spelling, and the answer shows the stored one.
  EXPECT_EQ(Whose(LoginAs("cArOl", "carol-pw")), "Carol");
  // A change of one's own name's case is no clash.
  EXPECT_EQ(
      Call("POST", "/v/api/v1/manager/user/" + carol, {{"username", "CAROL"}, {"media_permission", 2}}, admin)["code"],
      0);
  // The rename replaced the stored spelling, and the password still works.
  EXPECT_EQ(Whose(LoginAs("carol", "carol-pw")), "CAROL");
  // An empty name is a parameter error, not a clash.
  EXPECT_EQ(Call("PUT", "/v/api/v1/manager/user/create", {{"username", ""}, {"password", "x"}}, admin)["code"], -1);
}

// A renamed user's old name is no returning user's at the address they
// logged in from: it may be another user's, or nobody's, now. A change that
// keeps the name keeps it returning.
TEST_F(UsersTest, ARenamedUsersOldNameIsNoReturningUsers) {
  const std::string admin = LoginAs("admin", "admin-pw");
  // This is the running server's own object, so what the HTTP requests below do to it can be read
  // here directly.
  handler::LoginThrottle& logins = server_->State().Logins();
  // Records a successful login of alice from this address without going through the login route.
  // The assertion that follows makes sure the record is there, as the test would prove nothing
  // without it.
  logins.Begin("alice", "198.51.100.9", false, aliceGuid_).Succeeded();
  ASSERT_EQ(logins.Returning("alice", "198.51.100.9"), aliceGuid_);
  // An update that does not touch the name must leave the record alone.
  ASSERT_EQ(Call("POST", "/v/api/v1/manager/user/" + aliceGuid_, {{"media_permission", 2}}, admin)["code"], 0);
  EXPECT_EQ(logins.Returning("alice", "198.51.100.9"), aliceGuid_);
  ASSERT_EQ(Call("POST", "/v/api/v1/manager/user/" + aliceGuid_, {{"username", "alicia"}}, admin)["code"], 0);
  // After the rename the old name belongs to nobody at this address. The record is dropped, not
  // moved, so the new name is unknown there too.
  EXPECT_EQ(logins.Returning("alice", "198.51.100.9"), "");
  EXPECT_EQ(logins.Returning("alicia", "198.51.100.9"), "") << "until the new name logs in";
}

// Checks which tokens survive each kind of password change. Two devices are logged in for alice,
// so that a change made from one is seen to end the other's token as well.
TEST_F(UsersTest, PasswordChangesEndTheRightTokens) {
  const std::string admin = LoginAs("admin", "admin-pw");
  const std::string alicePhone = LoginAs("alice", "alice-pw", "phone");
  const std::string aliceTv = LoginAs("alice", "alice-pw", "tv");

  // One's own change ends all one's tokens and answers a new one.
  json own = Call("POST", "/v/api/v1/user/passwd", {{"password", "new-pw"}}, alicePhone);
  ASSERT_EQ(own["code"], 0) << own.dump();
  // Here the data is the token itself, not an object with a token field as at login.
  const std::string fresh = own["data"];
  EXPECT_EQ(Whose(alicePhone), "");
  EXPECT_EQ(Whose(aliceTv), "");
  EXPECT_EQ(Whose(fresh), "alice");
  // The old password must stop working along with the tokens.
  EXPECT_EQ(Call("POST", "/v/api/v1/login", {{"username", "alice"}, {"password", "alice-pw"}})["code"], -15);

  // An administrator's change of another user ends that user's tokens only.
  json other = Call("POST", "/v/api/v1/manager/user/" + aliceGuid_, {{"password", "third-pw"}}, admin);
  ASSERT_EQ(other["code"], 0) << other.dump();
  // Even the token issued by alice's own change a moment ago ends when the administrator sets
  // another password.
  EXPECT_EQ(Whose(fresh), "");
  EXPECT_EQ(Whose(admin), "admin");
  // ... and of oneself keeps one's own.
  EXPECT_EQ(Call("POST", "/v/api/v1/manager/user/" + adminGuid_, {{"password", "admin-pw2"}}, admin)["code"], 0);
  EXPECT_EQ(Whose(admin), "admin");
  EXPECT_EQ(Whose(LoginAs("alice", "third-pw")), "alice");
  // Logging out ends the token that survived both password changes.
  EXPECT_EQ(Call("POST", "/v/api/v1/user/logout", nullptr, admin)["code"], 0);
  EXPECT_EQ(Whose(admin), "");
}

// The language belongs to the user who sets it; the permission template is read and written by the
// administrator.
TEST_F(UsersTest, LanguageAndPermissionTemplate) {
  const std::string alice = LoginAs("alice", "alice-pw");
  EXPECT_EQ(Call("POST", "/v/api/v1/user/info", {{"lan", "en-US"}}, alice)["code"], 0);
  EXPECT_EQ(Call("GET", "/v/api/v1/user/info", nullptr, alice)["data"]["lan"], "en-US");
  const std::string admin = LoginAs("admin", "admin-pw");
  EXPECT_EQ(Call("GET", "/v/api/v1/manager/template/permission", nullptr, admin)["data"],
            json::parse(R"({"media_permission":1,"mediadb_list":[]})"));
  EXPECT_EQ(Call("POST", "/v/api/v1/manager/template/permission", {{"media_permission", 2}}, admin)["code"], 0);
  // The change sent no library list, and the template then answers null for it, where the
  // untouched template answered an empty list.
  EXPECT_EQ(Call("GET", "/v/api/v1/manager/template/permission", nullptr, admin)["data"],
            json::parse(R"({"media_permission":2,"mediadb_list":null})"));
}

// Access lists are cached per user; an administrator's change of a user's
// rights, or the user's deletion, must not wait for the cache to expire.
TEST_F(UsersTest, RightsChangesTakeEffectAtOnce) {
  ASSERT_TRUE(storage::CreateItem({.Guid = "lib-a", .Type = itemtype::MediaDB, .Title = "Films"}).has_value());
  const std::string admin = LoginAs("admin", "admin-pw");
  // This first read also fills the cached access list, which the changes below have to displace.
  // alice starts with access to the new library.
  ASSERT_EQ(mdb::GetUserAccessItemGuid(aliceGuid_, ""), std::vector<std::string>{"lib-a"});
  ASSERT_EQ(Call("POST", "/v/api/v1/manager/user/" + aliceGuid_,
                 {{"media_permission", 1}, {"mediadb_list", json::array()}}, admin)["code"],
            0);
  // With permission 1 the list decides, and an empty list means no library at all.
  EXPECT_EQ(mdb::GetUserAccessItemGuid(aliceGuid_, ""), std::vector<std::string>{});
  ASSERT_EQ(Call("POST", "/v/api/v1/manager/user/" + aliceGuid_, {{"media_permission", 1}, {"mediadb_list", {"lib-a"}}},
                 admin)["code"],
            0);
  // The empty answer has been replaced in turn, so a right that is granted shows as promptly as
  // one that is withdrawn.
  EXPECT_EQ(mdb::GetUserAccessItemGuid(aliceGuid_, "lib-a"), std::vector<std::string>{"lib-a"});
  ASSERT_EQ(Call("DELETE", "/v/api/v1/manager/user/" + aliceGuid_, nullptr, admin)["code"], 0);
  // The deleted user had just been granted the library, so an old cached list would still name it.
  EXPECT_EQ(mdb::GetUserAccessItemGuid(aliceGuid_, "lib-a"), std::vector<std::string>{});
}

// Two administrators delete each other at the same moment. If both requests counted two
// administrators before either took effect, none would be left, so the count and the deletion must
// act as one step. Eight rounds give the race several chances to show.
TEST_F(UsersTest, ConcurrencyAdministratorsDeletingEachOtherLeaveOne) {
  // The original administrator is deleted first, so each round starts with
  // exactly the pair that deletes each other.
  std::string last = adminGuid_;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string a = AddUser(fmt::format("a{}", round), "pw", 1);
    const std::string b = AddUser(fmt::format("b{}", round), "pw", 1);
    // The new administrator a removes the survivor of the previous round. In round 0 that is the
    // fixture's administrator, deleted by a0, which leaves a0 and b0.
    ASSERT_EQ(
        Call("DELETE", "/v/api/v1/manager/user/" + last, nullptr, LoginAs(fmt::format("a{}", round), "pw"))["code"], 0);
    const std::string ta = LoginAs(fmt::format("a{}", round), "pw");
    const std::string tb = LoginAs(fmt::format("b{}", round), "pw");
    // Each thread writes one of the two answers, and they are read only after both threads are
    // joined.
    json ra, rb;
    std::thread t1([&] { ra = Call("DELETE", "/v/api/v1/manager/user/" + b, nullptr, ta); });
    std::thread t2([&] { rb = Call("DELETE", "/v/api/v1/manager/user/" + a, nullptr, tb); });
    t1.join();
    t2.join();
    int admins = 0;
    for (const auto& u : storage::GetUserList()) admins += u.IsAdmin == 1 ? 1 : 0;
    // Zero would mean both deletions went through, two that both were refused. The answers are
    // printed to show which it was.
    ASSERT_EQ(admins, 1) << ra.dump() << rb.dump();
    // A deleted user's row is still found but is no longer active, so the status of a tells who
    // survived. The survivor is the one to delete in the next round.
    last = storage::GetUserByGuid(a)->Status == storage::UserStatusActive ? a : b;
  }
}

}  // namespace
}  // namespace zelk::web
