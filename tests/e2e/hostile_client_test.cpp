// What one logged-in or anonymous client can do to the running server with
// its requests alone: bodies nested past any use, and password guessing.
// Each is sent to the real binary over TCP (and the unix socket), and the
// server must answer it and keep serving everyone else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/server_fixture.h"
#include "infra/jsonx/jsonx.h"
#include "internal/pkg/encrypt/encrypt.h"

namespace zelk::e2e {
namespace {

using nlohmann::json;
using testsupport::TempDir;

constexpr char kPlayer[] =
    R"(MediaBrowser Client="Jellyfin Web", Device="Firefox", DeviceId="hostile-1", Version="10.10.0")";

// `levels` arrays around a number.
std::string NestedArrays(int levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// An object whose `member` holds a value nesting `depth` levels in all
// (the object itself is the first), after the `rest` members.
std::string BodyNesting(int depth, const std::string& member, const std::string& rest = "") {
  return "{" + rest + (rest.empty() ? "" : ",") + "\"" + member + "\":" + NestedArrays(depth - 1) + "}";
}

class HostileClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    platform_ = new zelk::testing::Standin(DefaultScenario());
    server_ = new Server(*dir_, WithPlatform(*platform_));
    ASSERT_TRUE(server_->WaitReady()) << server_->Proc().Stdout() << server_->Log();
    std::string users;
    for (const char* name : {"alice", "bob", "carol", "dave", "root"}) {
      const auto hash = encrypt::HashPassword(std::string(name) + "-pw");
      ASSERT_TRUE(hash);
      const char* admin = std::string_view(name) == "root" ? "1" : "0";
      users += std::string(users.empty() ? "" : ",") + "('u-" + name + "', '" + name + "', '" + *hash + "', " + admin +
               ", 1, 1)";
    }
    LibrarySql(server_->Root(),
               "INSERT INTO user (guid, username, passwd, is_admin, media_permission, status) VALUES " + users +
                   ";INSERT INTO media_server (guid, name) VALUES ('srv-e2e', 'e2e-nas');");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete platform_;
    delete dir_;
  }

  // The application login's answer.
  static httplib::Result AppLogin(httplib::Client& c, const std::string& body, const httplib::Headers& headers = {}) {
    return c.Post("/v/api/v1/login", headers, body, "application/json");
  }
  static httplib::Result PlayerLogin(httplib::Client& c, const std::string& body, httplib::Headers headers = {}) {
    headers.emplace("Authorization", kPlayer);
    return c.Post("/Users/AuthenticateByName", headers, body, "application/json");
  }
  static std::string AppToken(const std::string& name) {
    auto c = server_->Tcp();
    auto r = AppLogin(c, json{{"username", name}, {"password", name + "-pw"}}.dump());
    if (!r || r->status != 200) return {};
    return json::parse(r->body, nullptr, false).value("data", json::object()).value("token", "");
  }
  static std::string PlayerToken(const std::string& name) {
    auto c = server_->Tcp();
    auto r = PlayerLogin(c, json{{"Username", name}, {"Pw", name + "-pw"}}.dump());
    if (!r || r->status != 200) return {};
    return json::parse(r->body, nullptr, false).value("AccessToken", "");
  }

  static TempDir* dir_;
  static zelk::testing::Standin* platform_;
  static Server* server_;
};
TempDir* HostileClient::dir_ = nullptr;
zelk::testing::Standin* HostileClient::platform_ = nullptr;
Server* HostileClient::server_ = nullptr;

// A body nesting deeper than any the APIs take is refused as the route
// refuses a body it cannot read; one at the bound is read as usual. A body
// of 100,000 levels in a member of the wrong type once overflowed a handler
// thread's stack while its error message was written.
TEST_F(HostileClient, DeeplyNestedBodiesAreAnsweredAndTheServerStaysUp) {
  const std::string appToken = AppToken("alice");
  const std::string adminToken = AppToken("root");
  const std::string playerToken = PlayerToken("alice");
  ASSERT_FALSE(appToken.empty());
  ASSERT_FALSE(adminToken.empty());
  ASSERT_FALSE(playerToken.empty());
  const std::string wrongPassword = R"({"msg":"Password Incorrect","code":-15,"data":null})";
  const std::string badLoginBody = R"({"msg":"Auth Failed","code":-2,"data":null})";
  const std::string badPlayBody = R"({"msg":"Invalid Params","code":-1,"data":null})";
  const std::string login = R"("username":"alice","password":"alice-pw")";
  const std::string playerLogin = R"("Username":"alice","Pw":"alice-pw")";
  constexpr int kBound = jsonx::kMaxClientDepth;

  struct Case {
    std::string name;
    std::string path;
    bool player;  // the Jellyfin API (else the application API)
    bool withToken;
    std::string body;
    int status;
    std::string answer;  // empty: any; a leading '~': contains the rest
    std::string method = "POST";
    bool asAdmin = false;  // with an administrator's token
  };
  const Case cases[] = {
      {"app login at the bound", "/v/api/v1/login", false, false, BodyNesting(kBound, "x", login), 200, "~\"token\""},
      {"app login one past", "/v/api/v1/login", false, false, BodyNesting(kBound + 1, "x", login), 200, badLoginBody},
      {"app login, 100,000 levels", "/v/api/v1/login", false, false, BodyNesting(100'000, "username"), 200,
       badLoginBody},
      {"app login, wrong type at the bound", "/v/api/v1/login", false, false, BodyNesting(kBound, "username"), 200,
       wrongPassword},
      {"player login at the bound", "/Users/AuthenticateByName", true, false, BodyNesting(kBound, "x", playerLogin),
       200, "~\"AccessToken\""},
      {"player login one past", "/Users/AuthenticateByName", true, false, BodyNesting(kBound + 1, "x", playerLogin),
       400, ""},
      {"player login, 100,000 levels", "/Users/AuthenticateByName", true, false, BodyNesting(100'000, "Username"), 400,
       ""},
      {"play record, wrong type at the bound", "/v/api/v1/play/record", false, true, BodyNesting(kBound, "item_guid"),
       200, badPlayBody},
      {"play record one past", "/v/api/v1/play/record", false, true, BodyNesting(kBound + 1, "x"), 200, badPlayBody},
      {"play record, 100,000 levels", "/v/api/v1/play/record", false, true, BodyNesting(100'000, "item_guid"), 200,
       badPlayBody},
      {"play progress at the bound", "/Sessions/Playing/Progress", true, true, BodyNesting(kBound, "x"), 204, ""},
      {"play progress, wrong type at the bound", "/Sessions/Playing/Progress", true, true,
       BodyNesting(kBound, "PositionTicks"), 400, ""},
      {"play progress one past", "/Sessions/Playing/Progress", true, true, BodyNesting(kBound + 1, "x"), 400, ""},
      {"play progress, 100,000 levels", "/Sessions/Playing/Progress", true, true, BodyNesting(100'000, "PositionTicks"),
       400, ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // The user administration's routes read an object: whatever else comes is
  // the client's mistake.
  const std::pair<std::string, std::string> notObjects[] = {
      {"not JSON", "media_permission=2"},
      {"an array", R"([{"username":"eve","password":"x"}])"},
      {"one past the bound", BodyNesting(kBound + 1, "x", R"("username":"eve")")},
      {"100,000 levels", BodyNesting(100'000, "mediadb_list")}};
  for (const auto& [method, path] :
       {std::pair<std::string, std::string>{"POST", "/v/api/v1/manager/template/permission"},
        {"PUT", "/v/api/v1/manager/user/create"},
        {"POST", "/v/api/v1/manager/user/u-bob"}}) {
    for (const auto& [how, body] : notObjects) {
      all.push_back({method + " " + path + ", " + how, path, false, true, body, 200, badPlayBody, method, true});
    }
  }
  for (const auto& k : all) {
    SCOPED_TRACE(k.name);
    auto c = server_->Tcp();
    httplib::Headers headers;
    if (k.player) {
      headers.emplace("Authorization",
                      std::string(kPlayer) + (k.withToken ? ", Token=\"" + playerToken + "\"" : std::string()));
    } else if (k.withToken) {
      headers.emplace("Authorization", k.asAdmin ? adminToken : appToken);
    }
    auto r = k.method == "PUT" ? c.Put(k.path, headers, k.body, "application/json")
                               : c.Post(k.path, headers, k.body, "application/json");
    ASSERT_TRUE(r) << "no answer; server running: " << server_->Proc().Running();
    EXPECT_EQ(r->status, k.status) << r->body;
    if (k.answer.starts_with("~")) {
      EXPECT_THAT(r->body, ::testing::HasSubstr(k.answer.substr(1)));
    } else if (!k.answer.empty()) {
      EXPECT_EQ(r->body, k.answer);
    }
  }
  ASSERT_TRUE(server_->Proc().Running()) << server_->Proc().Stderr();
  auto c = server_->Tcp();
  auto me = c.Get("/Users/Me", {{"Authorization", std::string(kPlayer) + ", Token=\"" + playerToken + "\""}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
}

// Guessing a password: after five failures for one user name, or from one
// client address, both logins refuse that name or address with the answer of
// a wrong password, the right password included, and say so once in the log.
// Requests reach the server from the loopback, as through the platform's
// proxy, so the last "X-Forwarded-For" entry is the client; on the unix
// socket there is no address and names alone are counted.
TEST_F(HostileClient, GuessedPasswordsAreHeldBackByNameAndByAddress) {
  const std::string wrongPassword = R"({"msg":"Password Incorrect","code":-15,"data":null})";
  auto tcp = server_->Tcp();
  auto local = server_->Unix();
  const auto from = [](const std::string& address) {
    return httplib::Headers{{"X-Forwarded-For", "10.9.9.9, " + address}};
  };
  const auto app = [&](httplib::Client& c, const std::string& name, const std::string& pw,
                       const httplib::Headers& headers) {
    auto r = AppLogin(c, json{{"username", name}, {"password", pw}}.dump(), headers);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  const auto player = [&](httplib::Client& c, const std::string& name, const std::string& pw,
                          const httplib::Headers& headers) {
    auto r = PlayerLogin(c, json{{"Username", name}, {"Pw", pw}}.dump(), headers);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  const std::string refusedApp = "200 " + wrongPassword;
  const std::string refusedPlayer = "401 ";

  // By name: each guess from another address.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(app(tcp, "Bob", "guess", from("198.51.100." + std::to_string(i))), refusedApp) << i;
  }
  EXPECT_EQ(app(tcp, "bob", "bob-pw", from("198.51.100.50")), refusedApp);
  EXPECT_EQ(player(tcp, "bob", "bob-pw", from("198.51.100.51")), refusedPlayer);
  EXPECT_EQ(player(local, "BOB", "bob-pw", {}), refusedPlayer);
  EXPECT_THAT(app(tcp, "carol", "carol-pw", from("198.51.100.50")), ::testing::HasSubstr("\"token\""));

  // By address: each guess for another name, through the player's login.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(player(tcp, "nobody" + std::to_string(i), "guess", from("203.0.113.9")), refusedPlayer) << i;
  }
  EXPECT_EQ(player(tcp, "dave", "dave-pw", from("203.0.113.9")), refusedPlayer);
  EXPECT_EQ(app(tcp, "dave", "dave-pw", from("203.0.113.9")), refusedApp);
  EXPECT_THAT(player(tcp, "dave", "dave-pw", from("203.0.113.10")), ::testing::HasSubstr("AccessToken"));

  // The unix socket has no address to hold back, whatever its headers say.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(app(local, "someone" + std::to_string(i), "guess", from("203.0.113.77")), refusedApp) << i;
  }
  EXPECT_THAT(app(local, "dave", "dave-pw", from("203.0.113.77")), ::testing::HasSubstr("\"token\""));

  // Once per pause, however many attempts it refused.
  const std::string log = server_->Log();
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("logins for this user name held back for 30 s"), 1u) << log;
  EXPECT_EQ(count("logins from this address held back for 30 s"), 1u) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("203.0.113.9"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("bob-pw")));
}

}  // namespace
}  // namespace zelk::e2e
