/*
 * Runs the client against a Standin service shared by the whole suite, which answers on a real
 * socket and keeps a journal of the requests it saw. The tests check both sides: what the client
 * decoded and what went over the wire. Faults set on the Standin produce the failure cases, and
 * SetUp clears them before each test. The last tests bind the platform root to the Standin and
 * check which socket AppCenterClient chooses.
 */
#include "appcenter/appstoreclient/appstoreclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/standin.h"

namespace zelk::appstoreclient {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Faults are keyed by service name, a colon and the request path without its query.
constexpr char kRoute[] = "appcenter:/rpc/v1/sysconfig/app/auth-path";

class AppCenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Perm 7 and 5 lie on either side of the rule that above 5 means writable, and isEditable
    // agrees with it in both entries.
    standin_ = new testing::Standin(
        json{{"appcenter",
              {{"apps",
                {{"media-app",
                  json::array({{{"path", "/vol1/1000/Movies"}, {"perm", 7}, {"isEditable", true}, {"status", 0}},
                               {{"path", "/vol2/ro"}, {"perm", 5}, {"isEditable", false}, {"status", 1}}})}}}}}});
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { standin_->SetFaults(json::object()); }
  static std::string Socket() { return standin_->Root() + kDefaultSocketPath; }
  // Reads the newest journal entry, so a request must have been made first.
  static json LastQuery() { return standin_->JournalWhere("service", "appcenter").back()["query"]; }

  static testing::Standin* standin_;
};
testing::Standin* AppCenterTest::standin_ = nullptr;

TEST_F(AppCenterTest, ListsTheAuthorisedPaths) {
  RpcClient client(Socket());
  auto got = client.GetAuthPath("media-app");
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(got->Code, 0);
  ASSERT_EQ(got->Result.List.size(), 2u);
  EXPECT_EQ(got->Result.List[0].Path, "/vol1/1000/Movies");
  EXPECT_EQ(got->Result.List[0].Perm, 7);
  EXPECT_TRUE(got->Result.List[0].IsEditable);
  EXPECT_EQ(got->Result.List[1].Status, 1);
  auto call = standin_->JournalWhere("service", "appcenter").back();
  EXPECT_EQ(call["method"], "GET");
  EXPECT_EQ(call["contentType"], "application/json");
  EXPECT_EQ(call["query"], json({{"appName", "media-app"}, {"notCheckPermission", "false"}}));

  ASSERT_TRUE(client.GetAuthPath("media-app", true));
  EXPECT_EQ(LastQuery()["notCheckPermission"], "true");
}

TEST_F(AppCenterTest, AppNameCannotRewriteTheQuery) {
  RpcClient client(Socket());
  // Sent raw, "#" would cut off the client's own flag and "&" would add another one. Escaped, the
  // name travels as "x%26notCheckPermission%3Dtrue%23" and arrives as one value.
  auto got = client.GetAuthPath("x&notCheckPermission=true#");
  ASSERT_TRUE(got) << got.error().Error();
  // The Standin knows no app of this name and answers 3, as it does for the unknown app below.
  EXPECT_EQ(got->Code, 3);
  EXPECT_EQ(LastQuery(), json({{"appName", "x&notCheckPermission=true#"}, {"notCheckPermission", "false"}}));
}

TEST_F(AppCenterTest, NonZeroCodeWithoutDataIsTheCallersToJudge) {
  auto got = RpcClient(Socket()).GetAuthPath("unknown-app");
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(got->Code, 3);
  EXPECT_TRUE(got->Result.List.empty());
}

TEST_F(AppCenterTest, ErrorsNameTheirKind) {
  struct Case {
    const char* name;
    json fault;
    ClientError::Kind kind;
    std::string message;
    std::string cause;  // empty: any
  };
  const Case cases[] = {
      {"not json", {{"body_raw", "<html>"}}, ClientError::Kind::Parse, "Failed to parse response", ""},
      {"404", {{"status", 404}}, ClientError::Kind::Request, "Failed to send request", "status code: 404"},
      {"dropped", {{"drop", true}}, ClientError::Kind::Network, "Failed to send request", ""},
      {"slow", {{"delay_s", 60}}, ClientError::Kind::Network, "Failed to send request", ""},
  };
  // The 300 ms limit is what ends the "slow" case, whose answer is delayed by 60 s.
  RpcClient client(Socket(), milliseconds(300));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    // Each case makes a single request, so its fault is set for one use.
    fault["times"] = 1;
    standin_->SetFaults({{kRoute, fault}});
    const auto start = std::chrono::steady_clock::now();
    auto got = client.GetAuthPath("media-app");
    // Well before the slow service would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().Message, c.message);
    if (!c.cause.empty()) {
      EXPECT_EQ(got.error().Err, c.cause);
    }
  }
  // Error() only formats the fields, so these checks need no service.
  EXPECT_EQ((ClientError{ClientError::Kind::Request, "Failed to send request", "status code: 404"}).Error(),
            "RequestError: Failed to send request, Err: status code: 404");
  EXPECT_EQ((ClientError{ClientError::Kind::Parse, "m", "c"}).Error(), "ParseError: m, Err: c");
  EXPECT_EQ((ClientError{ClientError::Kind::Network, "m", "c"}).Error(), "NetworkError: m, Err: c");
}

// Unbound, the client made where it is asked for dials the platform's socket.
TEST_F(AppCenterTest, ClientDialsThePlatformSocket) {
  // Makes the Standin's root the platform root, under which kDefaultSocketPath is then resolved.
  testing::PlatformBinding platform(*standin_);
  // Canonical paths are compared because the two may spell the same file differently; the socket
  // must exist, or canonical throws.
  EXPECT_EQ(std::filesystem::canonical(AppCenterClient().SocketPath()), std::filesystem::canonical(Socket()));
  ASSERT_TRUE(AppCenterClient().GetAuthPath("media-app"));
}

// The process's client dials the socket its setting names, the platform's
// when the setting is empty; callers reach it while it is bound.
TEST_F(AppCenterTest, InitTakesTheSocketFromTheSettingOrTheDefault) {
  testing::PlatformBinding platform(*standin_);
  const auto dialsTheStandin = [&](const std::string& path) {
    return std::filesystem::canonical(path) == std::filesystem::canonical(Socket());
  };
  {
    // The block ends this client's life, and with it the binding, before the next Init.
    auto client = Init();
    EXPECT_TRUE(dialsTheStandin(client->Get().SocketPath()));
    EXPECT_TRUE(dialsTheStandin(AppCenterClient().SocketPath()));
    ASSERT_TRUE(AppCenterClient().GetAuthPath("media-app"));
  }
  {
    auto client = Init("/elsewhere/app.sock");
    // Compared as plain text: the setting is not re-rooted, and canonical would throw on a file
    // that does not exist.
    EXPECT_EQ(AppCenterClient().SocketPath(), "/elsewhere/app.sock");
    auto missing = AppCenterClient().GetAuthPath("media-app");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ClientError::Kind::Network);
  }
  // Gone with its owner.
  EXPECT_TRUE(dialsTheStandin(AppCenterClient().SocketPath()));
}

}  // namespace
}  // namespace zelk::appstoreclient
