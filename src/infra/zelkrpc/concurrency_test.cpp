// Many threads calling on one connection; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/zelkrpc/api.h"
#include "infra/zelkrpc/test_scenario.h"
#include "support/eventually.h"
#include "support/standin.h"

namespace zelk::zelkrpc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PlatformRpcConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<testing::Standin>(testing::PlatformScenario());
    client_ = std::make_unique<zrpc::Client>(testing::kTestAppId, testing::kTestAppKey,
                                             zrpc::Client::Options{standin_->BrokerSocket()});
    ASSERT_TRUE(client_->ApplyPermission(testing::kServiceIds));
  }
  std::unique_ptr<testing::Standin> standin_;
  std::unique_ptr<zrpc::Client> client_;
};

TEST_F(PlatformRpcConcurrencyTest, RepliesInReverseOrderReachTheirCallers) {
  standin_->SetFaults({{"com.zelk.usersrv.getUserId", {{"delay_s", 0.5}, {"times", 1}}}});
  ComZelkUsersrvApi users(client_.get());
  Expected<std::int64_t> first = Fail("unset");
  std::thread slow([&] { first = users.GetUserID("alice"); });
  // The second call goes out only after the first is on the wire.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return !standin_->JournalWhere("req", "com.zelk.usersrv.getUserId").empty(); }, 5s));
  auto second = users.GetUserID("bob");
  slow.join();
  ASSERT_TRUE(second);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*second, 1002);
  EXPECT_EQ(*first, 1001);
}

TEST_F(PlatformRpcConcurrencyTest, ManyThreadsShareOneConnection) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ComZelkUsersrvApi users(client_.get());
      for (int i = 0; i < kCalls; ++i) {
        const int n = (t * kCalls + i) % 64;
        auto uid = users.GetUserID("user" + std::to_string(n));
        if (!uid || *uid != 2000 + n) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  auto requests = standin_->JournalWhere("req", "com.zelk.usersrv.getUserId");
  EXPECT_EQ(requests.size(), static_cast<std::size_t>(kThreads * kCalls));
  for (auto& r : requests) EXPECT_EQ(r["wrapperOk"], true);  // no interleaved packets
  std::size_t connects = 0;
  for (auto& j : standin_->JournalWhere("event", "connect")) connects += j["id"] == "com.zelk.usersrv";
  EXPECT_EQ(connects, 1u);
}

TEST_F(PlatformRpcConcurrencyTest, TimeoutsAndDropsAmongLiveCalls) {
  // Every third call waits too long: its answer is held until it timed out,
  // then let go to arrive while the next one waits. A drop in the middle
  // kills the connection under the others. No call may hang or get another's
  // reply.
  standin_->SetFaults({{"com.zelk.sysinfo.getAllVolsInfo", {{"hold", true}}},
                       {"com.zelk.usersrv.getUserId", {{"drop", true}, {"times", 1}}}});
  std::mutex mu;
  std::vector<std::string> wrong;  // guarded by mu
  auto bad = [&](std::string what) {
    std::lock_guard lock(mu);
    wrong.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  // One thread calls with a time-out, so that the n-th held answer is its
  // n-th call's.
  threads.emplace_back([&] {
    for (int i = 1; i <= 20; ++i) {
      auto r = client_->CallWithTimeout("com.zelk.sysinfo", "getAllVolsInfo", {}, 50ms);
      if (r || r.error().Text() != "ZRPC read timeout") bad(r ? "answered" : r.error().Text());
      standin_->ReleaseHeld(i);
    }
  });
  for (int t = 1; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto uid = ComZelkUsersrvApi(client_.get()).GetUserID("user" + std::to_string(t));
        // A call writing while the peer goes away sees the write fail.
        const bool lost =
            !uid && (uid.error().Text() == "ZRPC connection closed" || uid.error().Text() == "ZRPC write error");
        if (uid ? *uid != 2000 + t : !lost) {
          bad(uid ? std::to_string(*uid) : uid.error().Text());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}  // namespace
}  // namespace zelk::zelkrpc
