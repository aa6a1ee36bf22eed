#include "infra/zelkrpc/zelkrpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "infra/zelkrpc/api.h"
#include "infra/zelkrpc/test_scenario.h"
#include "support/standin.h"

namespace zelk::zelkrpc {
namespace {

using nlohmann::json;
using testing::kServiceIds;
using testing::kTestAppId;
using testing::kTestAppKey;
using testing::Standin;
using namespace std::chrono_literals;

class PlatformRpcTest : public ::testing::Test {
 protected:
  void Start(json scenario = testing::PlatformScenario()) {
    standin_ = std::make_unique<Standin>(scenario);
    client_ = std::make_unique<zrpc::Client>(kTestAppId, kTestAppKey, zrpc::Client::Options{standin_->BrokerSocket()});
  }
  // A failed ASSERT here returns from this helper only, so the calling test still runs on after
  // it.
  void StartAndApply() {
    Start();
    auto s = client_->ApplyPermission(kServiceIds);
    ASSERT_TRUE(s) << s.error().Text();
  }
  std::size_t Connects(const std::string& id) {
    std::size_t n = 0;
    for (auto& j : standin_->JournalWhere("event", "connect")) n += j["id"] == id;
    return n;
  }

  // Declared before the client, so it is destroyed after it and the client never outlives its
  // peer.
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<zrpc::Client> client_;
};

TEST_F(PlatformRpcTest, HandshakeSendsIdentityAndRegistersGrantedSockets) {
  StartAndApply();
  auto applies = standin_->JournalWhere("req", "com.zelk.rpcbroker.apply");
  // One application covers the whole list of services; it is not one request per service.
  ASSERT_EQ(applies.size(), 1u);
  const json& a = applies[0];
  EXPECT_EQ(a["magic"], 0x5A525043);
  EXPECT_EQ(a["revision"], 1);
  EXPECT_EQ(a["uid"], ::getuid());
  EXPECT_EQ(a["appId"], kTestAppId);
  EXPECT_EQ(a["appKeyLength"], 36);
  EXPECT_EQ(a["appKeyOk"], true);
  EXPECT_EQ(a["extraLength"], 0);
  EXPECT_EQ(a["wrapperOk"], true);
  EXPECT_EQ(a["params"]["pid"], ::getpid());
  EXPECT_EQ(a["params"]["services"], json(kServiceIds));
  EXPECT_EQ(a["reqid"].get<std::string>().size(), 16u);

  auto info = client_->GetServiceInfo("com.zelk.usersrv");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->UDS.starts_with(standin_->Root())) << info->UDS;
  EXPECT_EQ(info->Type, 0u);
  EXPECT_EQ(client_->GetServiceInfo("com.zelk.main")->Type, 1u);
}

TEST_F(PlatformRpcTest, BrokerRefusalsAndPartialGrant) {
  json scenario = testing::PlatformScenario();
  // Three of the four requested services are granted and com.zelk.filestor is left out, hence
  // "request:4, received:3" below.
  scenario["rpc"]["broker"] = {{"grant", {"com.zelk.main", "com.zelk.sysinfo", "com.zelk.usersrv"}}};
  Start(scenario);
  auto partial = client_->ApplyPermission(kServiceIds);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Text(), "not all services ready, request:4, received:3");
  // The listed services stay usable; the one not listed is unknown.
  EXPECT_EQ(*ComZelkUsersrvApi(client_.get()).GetUserID("admin"), 1000);
  // The application returned an error, yet the client has kept the three granted sockets. This
  // call fails on the lookup of the service id.
  auto missing = ComZelkFilestorApi(client_.get()).GetAppAuthorizedDir("media-app", 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "ZRPC service id 'com.zelk.filestor' not found");

  // A refusal, and a client with the wrong key.
  standin_->SetFaults({{"com.zelk.rpcbroker.apply", {{"error", {{"errno", 1}, {"errmsg", "no"}}}, {"times", 1}}}});
  // The fault has times set to 1, so this application uses it up. The denial further down
  // therefore comes from the key alone.
  auto refused = client_->ApplyPermission(kServiceIds);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "permission deny");
  // The wrong key has the same 36 characters in length as the right one, so only its content can
  // cause the refusal.
  zrpc::Client wrongKey(kTestAppId, std::string(36, 'X'), zrpc::Client::Options{standin_->BrokerSocket()});
  auto denied = wrongKey.ApplyPermission(kServiceIds);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "permission deny");
}

TEST_F(PlatformRpcTest, TimeoutDropsLateReplyAndConnectionKeepsServing) {
  StartAndApply();
  // The reply is held for 0.6 s while the call waits only 150 ms, so the caller has given up long
  // before the answer comes.
  standin_->SetFaults({{"com.zelk.usersrv.getUserId", {{"delay_s", 0.6}, {"times", 1}}}});
  ComZelkUsersrvApi users(client_.get());
  auto late = users.GetUserID("alice", 150ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "ZRPC read timeout");
  // Must return bob's 1002. If replies were not matched to their requests, alice's late answer
  // could be taken for this one.
  EXPECT_EQ(*users.GetUserID("bob"), 1002);
  // 150 ms plus 700 ms is past the 600 ms delay, so the late reply has come in before the next
  // call.
  std::this_thread::sleep_for(700ms);  // the late reply arrives and is dropped
  EXPECT_EQ(*users.GetUserID("admin"), 1000);
  // Still one connection: a timeout ends the call but does not close the socket.
  EXPECT_EQ(Connects("com.zelk.usersrv"), 1u);
}

TEST_F(PlatformRpcTest, DroppedConnectionFailsWaitingCallAndIsRedialled) {
  StartAndApply();
  ComZelkUsersrvApi users(client_.get());
  // Opens the connection that the fault then drops; it is the first of the two counted at the end.
  EXPECT_EQ(*users.GetUserID("admin"), 1000);
  standin_->SetFaults({{"com.zelk.usersrv.getUserId", {{"drop", true}, {"times", 1}}}});
  const auto start = std::chrono::steady_clock::now();
  auto dropped = users.GetUserID("alice");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Text(), "ZRPC connection closed");
  // The closed connection fails the call at once, not after its 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The next call dials again by itself, with no new application for permission.
  EXPECT_EQ(*users.GetUserID("alice"), 1001);
  EXPECT_EQ(Connects("com.zelk.usersrv"), 2u);
}

TEST_F(PlatformRpcTest, SplitHeaderLargeAndOversizedReplies) {
  StartAndApply();
  ComZelkUsersrvApi users(client_.get());
  // The header comes in pieces and the body is large, so the client has to go on reading until
  // each part is complete.
  standin_->SetFaults({{"com.zelk.usersrv.getUserId", {{"split_header", true}, {"pad", 700000}, {"times", 1}}}});
  EXPECT_EQ(*users.GetUserID("alice"), 1001);
  // A reply claiming more than 64 MiB is refused and its connection dropped.
  standin_->SetFaults({{"com.zelk.usersrv.getUserId", {{"claim_data_length", (64 << 20) + 1}, {"times", 1}}}});
  // The claimed length is 67108865, one byte over the limit. The waiting call sees the same error
  // as for a dropped connection.
  auto big = users.GetUserID("alice");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "ZRPC connection closed");
  EXPECT_EQ(*users.GetUserID("bob"), 1002);
}

TEST_F(PlatformRpcTest, ReplyThatDoesNotDecodeFailsTheCall) {
  StartAndApply();
  // The text stops after the key, with no value and no closing brace, so it cannot parse as JSON.
  standin_->SetFaults({{"com.zelk.usersrv.getUserId", {{"raw_data", "{\"data\""}, {"times", 1}}}});
  auto r = ComZelkUsersrvApi(client_.get()).GetUserID("alice");
  ASSERT_FALSE(r);
  // Only the start is compared, as the rest of the text may carry the parser's own wording.
  EXPECT_TRUE(r.error().Text().starts_with("rpc res unmarshal")) << r.error().Text();
}

TEST_F(PlatformRpcTest, CommandServiceRoundTrips) {
  StartAndApply();
  using namespace zrpccommands;
  auto known = client_->Call("com.zelk.main", "tokenQuery", CommandParams{TokenQueryCommand{"AQIDBA=="}});
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_EQ(known->Result(), "succ");
  EXPECT_EQ(std::get<TokenQueryResult>(known->ResultStruct()), (TokenQueryResult{1000, 1, "admin"}));

  auto unknown = client_->Call("com.zelk.main", "tokenQuery", CommandParams{TokenQueryCommand{"BQY="}});
  // The call itself succeeds: a refusal by the command service is a normal reply, with "fail" and
  // an error number inside.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Result(), "fail");
  EXPECT_EQ(unknown->Errno(), 135168);

  auto notify =
      client_->Call("com.zelk.main", "sendNotify", CommandParams{NotifcationCommand{7, 1, 2, "", "body", "media"}});
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->Result(), "succ");
  auto events = standin_->JournalWhere("event", "notify");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["texts"], json({"        ", "body", "media"}));
  EXPECT_EQ(events[0]["wellFormed"], true);

  auto upload = client_->Call("com.zelk.main", "checkUpload", CommandParams{CheckUploadCommand{"{\"f\":1}"}});
  ASSERT_TRUE(upload);
  EXPECT_EQ(std::get<CheckUploadResult>(upload->ResultStruct()).ResultJson, "{\"allowed\":true}");

  // The serial number's low half is the command id on the wire.
  for (auto& j : standin_->JournalWhere("kind", "command")) EXPECT_EQ(j["serialLow"], j["command"]);
  // JSON parameters are refused on a command service, without a packet.
  EXPECT_FALSE(client_->Call("com.zelk.main", "tokenQuery", json::object()));
}

// The bound client is the process client, on the re-rooted broker path, so
// all of its cases share one stand-in and one test.
TEST_F(PlatformRpcTest, BoundClientFromOptions) {
  // No application through the fixture's client, so the broker's journal stays empty until a bound
  // client applies.
  Start();
  testing::PlatformBinding platform(*standin_);
  EXPECT_EQ(RpcClient(), nullptr);  // none bound
  ClientOptions options{.disabled = true, .appId = kTestAppId, .appKey = kTestAppKey, .serviceIds = kServiceIds};
  {
    BoundClient disabled(options);
    ASSERT_TRUE(disabled.ApplyPermission());
    EXPECT_EQ(RpcClient(), nullptr);
    EXPECT_TRUE(standin_->JournalWhere("id", "com.zelk.rpcbroker").empty());
    // Without a client argument the wrapper falls back on the process client. With none bound it
    // returns an error and does not crash.
    auto noClient = ComZelkUsersrvApi().GetUserID("admin");
    ASSERT_FALSE(noClient);
    EXPECT_EQ(noClient.error().Text(), "zelk rpc client not initialized");
  }

  options.disabled = false;
  // Refuses one application only, so the last bound client in this test is accepted.
  standin_->SetFaults({{"com.zelk.rpcbroker.apply", {{"error", {{"errno", 1}}}, {"times", 1}}}});
  // Declared outside the block, so this reference outlives the holder and its use count can be
  // checked afterwards.
  std::shared_ptr<zrpc::Client> kept;
  {
    BoundClient refused(options);
    auto applied = refused.ApplyPermission();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(),
              "ApplyPermission for '[com.zelk.main com.zelk.sysinfo com.zelk.filestor com.zelk.usersrv]' error, "
              "permission deny\n");
    EXPECT_EQ(RpcClient(), refused.Client());  // kept although the application failed
    kept = RpcClient();
  }
  EXPECT_EQ(RpcClient(), nullptr);  // the holder gone, nothing reaches its client
  EXPECT_EQ(kept.use_count(), 1);   // and whoever still held it holds it alone

  BoundClient bound(options);
  ASSERT_TRUE(bound.ApplyPermission());
  EXPECT_EQ(*ComZelkUsersrvApi().GetUserID("admin"), 1000);
}

}  // namespace
}  // namespace zelk::zelkrpc
