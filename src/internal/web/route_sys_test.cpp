// The one-time initialisation and the public system routes, over HTTP.
#include <unistd.h>

#include <filesystem>
#include <future>

#include "internal/handler/sys.h"
#include "internal/web/platform_env_test.h"
#include "internal/web/sys_fixture_test.h"

namespace zelk::web {
namespace {

using nlohmann::json;

// Starts from a server that has not been initialised yet, where ordinary users already exist and
// can log in.
class SysInitTest : public SysFixture {
 protected:
  bool Initialised() const override { return false; }

  // Builds a complete request in which only the name and the metadata folder vary. Left out, the
  // folder is sent as empty text, which stands for the configured one.
  json InitBody(const std::string& name, const std::string& metaDir = {}) {
    return {{"username", name},      {"password", "new-pw"},  {"server_name", "living room"},
            {"server_lan", "en-US"}, {"server_region", "US"}, {"server_metadir", metaDir},
            {"server_fmonitor", 1}};
  }
};

// Follows one successful initialisation from the request through the server row and the user row
// to what the public routes report afterwards.
TEST_F(SysInitTest, TheCallerBecomesTheAdministratorOfANewServer) {
  const std::string token = LoginAs("alice", "alice-pw");
  EXPECT_EQ(Call("GET", "/v/api/v1/sys/config")["data"]["initialized"], false);

  json r = Call("PUT", "/v/api/v1/sys/init", InitBody("Alice2", (dir_ / "vol-meta")), token);
  ASSERT_EQ(r, json::parse(R"({"msg":"","code":0,"data":true})")) << r.dump();

  auto server = storage::GetMediaServer();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Guid.size(), 32u);
  EXPECT_EQ(server->Name, "living room");
  EXPECT_EQ(server->Lan, "en-US");
  EXPECT_EQ(server->Region, "US");
  EXPECT_EQ(server->FileMonitor, 1);
  EXPECT_EQ(server->MetaDir, dir_ / "vol-meta");
  EXPECT_EQ(server->DirectLinkEnable, 1);
  // The folder did not exist before; the initialisation created it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "vol-meta"));
  auto user = storage::GetUserByGuid(aliceGuid_);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Username, "Alice2");
  EXPECT_EQ(user->IsAdmin, 1);
  EXPECT_EQ(user->MediaPermission, storage::MediaPermissionAll);
  EXPECT_EQ(user->Status, storage::UserStatusActive);

  // The new name and password log in; the running token is an
  // administrator's at once.
  EXPECT_FALSE(LoginAs("Alice2", "new-pw").empty());
  // Uses the token from before the initialisation, when Alice was still an ordinary user named
  // "alice".
  EXPECT_EQ(Call("GET", "/v/api/v1/user/info", nullptr, token)["data"]["is_admin"], 1);
  json config = Call("GET", "/v/api/v1/sys/config")["data"];
  EXPECT_EQ(config["initialized"], true);
  EXPECT_EQ(config["server_guid"], server->Guid);
  EXPECT_EQ(config["server_name"], "living room");

  // Once is all: the administrator is told so, anybody else is refused.
  EXPECT_EQ(Call("PUT", "/v/api/v1/sys/init", InitBody("Alice2"), token)["code"], -9);
  EXPECT_EQ(Call("PUT", "/v/api/v1/sys/init", InitBody("x"), LoginAs("admin", "admin-pw"))["code"], -5);
}

// Sends one faulty request after another with the same token and checks after each that neither a
// server row nor an administrator came of it.
TEST_F(SysInitTest, RefusedInitialisationsLeaveNoServer) {
  AddUser("gone", "pw", 0, storage::UserStatusDeleted);
  // Lets a path that looks harmless by its text lead to the root.
  std::filesystem::create_symlink("/", dir_ / "to-root");
  const std::string token = LoginAs("alice", "alice-pw");
  // In the fourth case x/.. leads back to dir_ and the next .. to its parent, so "y" would lie
  // outside the test's folder. "ADMIN" collides with the existing "admin", so names are compared
  // without regard to case.
  struct Case {
    const char* name;
    std::string body;
    std::int64_t code;
  } cases[] = {
      {"not JSON", "init please", -1},
      {"a number where text belongs", R"({"username": 5})", -1},
      {"a relative metadata folder", InitBody("a", "meta").dump(), -19},
      {"a metadata folder leaving its parent", InitBody("a", dir_ / "x/../../y").dump(), -19},
      {"a volume that does not exist", InitBody("a", "/vol97/zelk.media").dump(), -19},
      // The metadata folder's permissions are set up: never across the system.
      {"the root", InitBody("a", "/").dump(), -19},
      {"a top-level system folder", InitBody("a", "/etc").dump(), -19},
      {"a link to the root", InitBody("a", dir_ / "to-root").dump(), -19},
      {"another user's name", InitBody("ADMIN").dump(), -3250},
      // The name check of the write also sees deleted users: the user write
      // fails inside the transaction, which must take the server row with it.
      {"a deleted user's name", InitBody("gone").dump(), -4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Answer a = Raw("PUT", "/v/api/v1/sys/init", k.body, token);
    EXPECT_EQ(a.Json()["code"], k.code) << a.body;
    EXPECT_FALSE(storage::GetMediaServer());
    // Guards the other half of the write: the caller must not be left an administrator without a
    // server.
    EXPECT_EQ(storage::GetUserByGuid(aliceGuid_)->IsAdmin, 0);
  }
  // Naming a volume that does not exist must not create it as a plain folder.
  EXPECT_FALSE(std::filesystem::exists("/vol97"));
  // Sent without a token, so it fails at the login check with -2.
  EXPECT_EQ(Call("PUT", "/v/api/v1/sys/init", InitBody("ali"))["code"], -2);

  // After all that, a sound request succeeds; the empty folder means the
  // configured one.
  EXPECT_EQ(Call("PUT", "/v/api/v1/sys/init", InitBody("alice"), token)["code"], 0);
  EXPECT_EQ(storage::GetMediaServer()->MetaDir, dir_ / "meta");
}

// Calls InitSys directly from two threads, with one flag between them as the route would pass it.
TEST_F(SysInitTest, ConcurrencyOfTwoInitialisationsLetsExactlyOneThrough) {
  const std::string other = AddUser("bob", "pw", 0);
  handler::InitReq req{.Username = "first", .Password = "pw", .ServerMetadir = dir_ / "meta"};
  std::atomic<bool> initiating{false};
  auto a = std::async(std::launch::async, [&] { return handler::InitSys(aliceGuid_, req, initiating); });
  // Takes its own copy of req, and is mutable so that it can change the name. Sharing the original
  // would mean writing to it while the first thread reads it.
  auto b = std::async(std::launch::async, [&, req]() mutable {
    req.Username = "second";
    return handler::InitSys(other, req, initiating);
  });
  const auto ra = a.get();
  const auto rb = b.get();
  // Each comparison counts as 0 or 1, so the sum is 1 only when exactly one call succeeded.
  EXPECT_EQ((ra.Code == 0) + (rb.Code == 0), 1) << ra.Code << " " << rb.Code;
  // The loser's code depends on timing: -9 if the winner had already finished, -3590 if the two
  // overlapped.
  for (const auto* r : {&ra, &rb}) {
    EXPECT_TRUE(r->Code == 0 || r->Code == -3590 || r->Code == -9) << r->Code;
  }
  EXPECT_EQ(storage::GetUserList().front().IsAdmin, 1);
}

class SysRoutesTest : public SysFixture {};

// A private key and a missing one are told apart: the first answers -5, the second -1.
TEST_F(SysRoutesTest, MetadataKeysByName) {
  ASSERT_TRUE(storage::CreateSysMetadata({.Key = "open_key", .Value = "v1"}));
  ASSERT_TRUE(storage::CreateSysMetadata({.Key = "sys_hidden", .Value = "s", .Private = 1}));
  struct Case {
    const char* key;
    json answer;
  } cases[] = {
      {"open_key", json::parse(R"({"msg":"","code":0,"data":"v1"})")},
      {"sys_hidden", json::parse(R"({"msg":"Permission Error","code":-5,"data":null})")},
      {"missing", json::parse(R"({"msg":"Invalid Params","code":-1,"data":null})")},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Call("GET", std::string("/v/api/v1/sys/config/") + k.key), k.answer) << k.key;
  }
}

TEST_F(SysRoutesTest, StartUpConfigurationAndProcessFacts) {
  // The OAuth address is taken from the Referer: scheme, host and port are kept, while the path
  // "/v/login" and the query are cut off.
  Answer config = Raw("GET", "/v/api/v1/sys/config", {}, {}, {{"Referer", "https://nas.local:5667/v/login?x=1"}});
  EXPECT_EQ(
      config.body,
      R"({"msg":"","code":0,"data":{"DefaultImg":{"bg_all":"/sys_type_all.png","bg_movie":"/sys_type_movie.png",)"
      R"("bg_tv":"/sys_type_tv.png","bg_others":"/sys_type_others.png"},"nas_oauth":{"url":"https://nas.local:5667",)"
      R"("app_id":""},"initialized":true,"region":"","server_name":"nas","server_guid":"server-1"}})");
  Answer pid = Raw("GET", "/v/api/v1/sys/pid");
  // The answer is the bare number without the usual JSON around it. It equals the test's own
  // process id because the server runs inside the test.
  EXPECT_EQ(pid.body, std::to_string(::getpid()));
  EXPECT_EQ(Raw("GET", "/v/api/v1/sys/version").body,
            R"({"msg":"","code":0,"data":{"version":"0.8.58","mediasrvVersion":"1.2.3"}})");
  // The same version that the route above prints as "1.2.3" comes here as three numbers.
  EXPECT_EQ(Raw("GET", "/v/api/v1/sys/mediasrvVersion").body,
            R"({"msg":"","code":0,"data":{"mediasrvVersion":{"major":1,"minor":2,"patch":3}}})");
  // Without an answer the version reads as zeros.
  testenv::Platform().SetFaults({{"mediasrv.media.version", {{"drop", true}}}});
  EXPECT_EQ(Call("GET", "/v/api/v1/sys/version")["data"]["mediasrvVersion"], "0.0.0");
  testenv::Platform().SetFaults(json::object());
}

}  // namespace
}  // namespace zelk::web
