#include "infra/zelkrpc/api.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/standin.h"
#include "infra/zelkrpc/test_scenario.h"
#include "infra/zelkrpc/zelkrpc.h"

namespace zelk::zelkrpc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One stand-in for the whole suite: these tests only read, and each resets
// the faults it sets.
class PlatformApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new testing::Standin(testing::PlatformScenario());
    client_ =
        new zrpc::Client(testing::kTestAppId, testing::kTestAppKey, zrpc::Client::Options{standin_->BrokerSocket()});
    ASSERT_TRUE(client_->ApplyPermission(testing::kServiceIds));
  }
  static void TearDownTestSuite() {
    delete client_;
    delete standin_;
  }
  void TearDown() override { standin_->SetFaults(json::object()); }

  static void Fault(const std::string& key, json fault) {
    // One use only: the next matching call takes the fault and the one after it sees the
    // scenario's data again.
    fault["times"] = 1;
    standin_->SetFaults({{key, fault}});
  }

  static testing::Standin* standin_;
  static zrpc::Client* client_;
};
testing::Standin* PlatformApiTest::standin_ = nullptr;
zrpc::Client* PlatformApiTest::client_ = nullptr;

TEST_F(PlatformApiTest, GetUserIDAnswers) {
  ComZelkUsersrvApi users(client_);
  EXPECT_EQ(*users.GetUserID("admin"), 1000);
  auto req = standin_->JournalWhere("req", "com.zelk.usersrv.getUserId").back();
  EXPECT_EQ(req["params"], json({{"user", "admin"}}));

  auto unknown = users.GetUserID("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "user not exsists");

  // errno 5 is not kUnknownUserErrno, so the RpcError's text must come through unchanged.
  Fault("com.zelk.usersrv.getUserId",
        {{"answer", {{"result", "fail"}, {"reqid", "r9"}, {"errno", 5}, {"errmsg", "boom"}}}});
  auto other = users.GetUserID("admin");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "response: result 'fail', reqid r9, errno 5, errmsg 'boom'");

  // An answer without a uid must never turn into uid 0 (root).
  for (json data : {json::object(), json{{"uid", nullptr}}, json(nullptr)}) {
    // The three replies reach the same error in different ways: the first two have data but no
    // usable uid, the last makes DataMember return nullptr.
    Fault("com.zelk.usersrv.getUserId", {{"answer", {{"result", "succ"}, {"data", data}}}});
    auto missing = users.GetUserID("admin");
    ASSERT_FALSE(missing) << data;
    EXPECT_EQ(missing.error().Text(), kErrNoUid);
  }

  // Member names match whatever their case: Result, DATA and UID are read like result, data and
  // uid.
  Fault("com.zelk.usersrv.getUserId", {{"answer", {{"Result", "succ"}, {"DATA", {{"UID", 5}}}}}});
  EXPECT_EQ(*users.GetUserID("admin"), 5);
}

TEST_F(PlatformApiTest, GetUserIDTimeLimits) {
  ComZelkUsersrvApi users(client_);
  Fault("com.zelk.usersrv.getUserId", {{"delay_s", 0.4}});
  auto limited = users.GetUserID("alice", 100ms);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Text(), "ZRPC read timeout");
  // Zero waits without limit; a negative limit means the 10 s default.
  for (auto limit : {0ms, -1ms}) {
    // The 300 ms delay would make the call time out if zero were handed on as an immediate
    // deadline.
    Fault("com.zelk.usersrv.getUserId", {{"delay_s", 0.3}});
    auto r = users.GetUserID("alice", limit);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, 1001);
  }
}

TEST_F(PlatformApiTest, GetAllVolsInfo) {
  ComZelkSysinfoApi sysinfo(client_);
  auto vols = sysinfo.GetAllVolsInfo();
  ASSERT_TRUE(vols) << vols.error().Text();
  EXPECT_EQ(vols->Count, 1);
  ASSERT_EQ(vols->Vols.size(), 1u);
  EXPECT_EQ(vols->Vols[0], (HardwareVolInfoResp{1, "md0", 0, "u-1", 4000000000000LL, 1000, 2}));
  // Only "req" and "reqid" are sent.
  EXPECT_EQ(standin_->JournalWhere("req", "com.zelk.sysinfo.getAllVolsInfo").back()["params"], json::object());

  // A count without a list is accepted: absent vols decodes to an empty vector, and count is not
  // checked against it.
  Fault("com.zelk.sysinfo.getAllVolsInfo", {{"answer", {{"result", "succ"}, {"data", {{"count", 3}}}}}});
  auto noVols = sysinfo.GetAllVolsInfo();
  ASSERT_TRUE(noVols);
  EXPECT_EQ(noVols->Count, 3);
  EXPECT_TRUE(noVols->Vols.empty());

  // A vols member that is not an array must fail the whole call, not come back as an empty list.
  Fault("com.zelk.sysinfo.getAllVolsInfo", {{"answer", {{"result", "succ"}, {"data", {{"vols", "x"}}}}}});
  EXPECT_FALSE(sysinfo.GetAllVolsInfo());
}

TEST_F(PlatformApiTest, GetAppAuthorizedDir) {
  ComZelkFilestorApi filestor(client_);
  auto dirs = filestor.GetAppAuthorizedDir("media-app", 1000);
  ASSERT_TRUE(dirs) << dirs.error().Text();
  ASSERT_EQ(dirs->size(), 1u);
  EXPECT_EQ((*dirs)[0], (AppAuthorizedDirResp{"/vol1/1000/Movies", 1, "admin", "", "c", 0, "", "", 0, 0}));
  // The raw text is compared because json objects are equal whatever their member order was; this
  // shows that appName is sent before uid and that uid is the last member.
  auto req = standin_->JournalWhere("req", "com.zelk.filestor.getAppAuthorizedDir").back();
  EXPECT_EQ(req["raw"].get<std::string>().substr(req["raw"].get<std::string>().find("\"appName\"")),
            "\"appName\":\"media-app\",\"uid\":1000}}");
  // The scenario has no directories for this app, which must be a success with an empty list.
  auto none = filestor.GetAppAuthorizedDir("other-app", 1000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PlatformApiTest, ZelkAccessStatTable) {
  struct Case {
    const char* path;
    const char* want;  // empty: allowed
  };
  // The scenario denies the last four paths with 1, 2, 9 and 5; 5 has no text of its own and falls
  // through to the RpcError.
  const Case cases[] = {
      {"/vol1/ok", ""},
      {"/vol1/ro", "operation not permitted"},
      {"/vol1/gone", "no such file or directory"},
      {"/vol1/badf", "bad file number"},
      {"/vol1/other", "response: result 'fail', reqid "},  // the RpcError, request id varies
  };
  for (const auto& c : cases) {
    auto s = ZelkAccessStat(1000, c.path, 2, 0, 0, client_);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s) << c.path << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.path;
      EXPECT_TRUE(s.error().Text().starts_with(c.want)) << c.path << ": " << s.error().Text();
    }
  }
  auto req = standin_->JournalWhere("req", "com.zelk.sysinfo.zelkAccessStat").back();
  EXPECT_EQ(req["params"], json({{"uid", 1000}, {"file", "/vol1/other"}, {"type", 2}, {"flag", 0}, {"accessFlag", 0}}));

  // Refused without application data: the RpcError.
  Fault("com.zelk.sysinfo.zelkAccessStat", {{"error", {{"errno", 7}, {"errmsg", "nope"}}}});
  auto noData = ZelkAccessStat(1000, "/vol1/ok", 2, 0, 0, client_);
  ASSERT_FALSE(noData);
  EXPECT_TRUE(noData.error().Text().ends_with("errno 7, errmsg 'nope'")) << noData.error().Text();

  // Transport failure: a client that was never granted the service.
  zrpc::Client ungranted(testing::kTestAppId, testing::kTestAppKey, zrpc::Client::Options{standin_->BrokerSocket()});
  // This failure carries no rpcError, so ZelkAccessStat returns the client's own text unmapped.
  auto transport = ZelkAccessStat(1000, "/vol1/ok", 2, 0, 0, &ungranted);
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().Text(), "ZRPC service id 'com.zelk.sysinfo' not found");
}

}  // namespace
}  // namespace zelk::zelkrpc
