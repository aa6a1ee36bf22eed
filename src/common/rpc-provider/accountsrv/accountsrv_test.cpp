/*
 * Checks the account status call against a Standin service: the decoded answer, the request it
 * received, and how failures are reported. One Standin serves the suite, and SetUp clears its
 * faults before each test. The failure cases separate business errors, which carry the service's
 * code, from plain ones, whose code is 0. Null data is a third outcome: a success without a value.
 */
#include "common/rpc-provider/accountsrv/accountsrv.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/standin.h"

namespace zelk::accountsrv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class AccountStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new testing::Standin(json{{"account",
                                          {{"status",
                                            {{"token", "tok"},
                                             {"account", "acc"},
                                             {"status", 1},
                                             {"connectEntitlement", {{"type", "pro"}, {"endTime", 1700000000}}}}}}}});
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { standin_->SetFaults(json::object()); }

  // Only the request limit varies between tests; the timeout test shortens it so that it need not
  // wait for the service.
  static hrpctool::UnixClient Client(milliseconds requestTimeout = std::chrono::seconds(5)) {
    return hrpctool::UnixClient(standin_->Root() + kSocketPath,
                                {.connectTimeout = std::chrono::seconds(2), .requestTimeout = requestTimeout});
  }
  static testing::Standin* standin_;
};
testing::Standin* AccountStatusTest::standin_ = nullptr;

TEST_F(AccountStatusTest, DecodesTheStatusAndSendsTheDetailFlag) {
  auto got = GetStatus(Client(), true);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Token, "tok");
  EXPECT_EQ((*got)->Account, "acc");
  EXPECT_EQ((*got)->Status, 1);
  ASSERT_TRUE((*got)->ConnectEntitlement);
  EXPECT_EQ((*got)->ConnectEntitlement->Type, "pro");
  EXPECT_EQ((*got)->ConnectEntitlement->Endtime, 1700000000);

  auto calls = standin_->JournalWhere("path", "/rpc/get-account-status");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["method"], "POST");
  EXPECT_EQ(calls.back()["contentType"], "application/json");
  // The body is parsed before comparing, so spacing in the sent text does not matter.
  EXPECT_EQ(json::parse(calls.back()["body"].get<std::string>()), json({{"detail", true}}));
}

TEST_F(AccountStatusTest, MapsFailures) {
  struct Case {
    const char* name;
    json fault;
    Error::Kind kind;
    std::int64_t code;
    std::string text;  // empty: any
  };
  // Only a well-formed envelope with status 200 and a non-zero code gives a Biz error. In "500
  // with envelope" the code is 0, yet the call fails, because the status is judged before the body
  // is read. In "code as text" the string "7" does not decode as a number, so the result is a
  // plain error and not business code 7.
  const Case cases[] = {
      {"non-zero code", {{"code", 7}, {"msg", "account locked"}}, Error::Kind::Biz, 7, "account locked"},
      {"503", {{"status", 503}}, Error::Kind::Plain, 0, "Service Unavailable"},
      {"500 with envelope",
       {{"status", 500}, {"answer", {{"code", 0}}}},
       Error::Kind::Plain,
       0,
       "Internal Server Error"},
      {"not json", {{"body_raw", "<html>"}}, Error::Kind::Plain, 0, ""},
      {"code as text", {{"answer", {{"code", "7"}}}}, Error::Kind::Plain, 0, ""},
      {"dropped", {{"drop", true}}, Error::Kind::Plain, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    // One use is enough, as each case sends one request.
    fault["times"] = 1;
    standin_->SetFaults({{"account:/rpc/get-account-status", fault}});
    auto got = GetStatus(Client(), false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().GetKind(), c.kind) << got.error().Text();
    EXPECT_EQ(got.error().Code(), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

TEST_F(AccountStatusTest, NullDataIsNoAnswer) {
  // This fault has no "times" entry; the SetUp of the next test removes it.
  standin_->SetFaults(
      {{"account:/rpc/get-account-status", {{"answer", {{"code", 0}, {"msg", ""}, {"data", nullptr}}}}}});
  auto got = GetStatus(Client(), true);
  ASSERT_TRUE(got) << got.error().Text();
  // The outer Expected holds a success while the inner optional is empty, so callers have to check
  // both.
  EXPECT_FALSE(got->has_value());
}

TEST_F(AccountStatusTest, TimesOutOnASlowServiceAndFailsOnAMissingSocket) {
  standin_->SetFaults({{"account:/rpc/get-account-status", {{"delay_s", 60}, {"times", 1}}}});
  const auto start = std::chrono::steady_clock::now();
  // 200 ms against a delay of 60 s: the client's limit must end the call.
  auto got = GetStatus(Client(milliseconds(200)), true);
  EXPECT_FALSE(got);
  // Well before the service would answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  hrpctool::UnixClient missing(standin_->Root() + "/nowhere.sock", {});
  auto none = GetStatus(missing, true);
  ASSERT_FALSE(none);
  // The prefix comes from the connect branch of UnixClient::Do, which shows that the failure
  // happened before any request was sent.
  EXPECT_NE(none.error().Text().find("dial unix"), std::string::npos) << none.error().Text();
}

}  // namespace
}  // namespace zelk::accountsrv
