/*
 * Runs GetHyInfo through UnixClient objects against a testing::Standin, which is given both
 * services' answers as JSON and keeps a journal of the requests. The table test checks the result
 * and which service was asked, the next test injects faults, and the last compares the text of
 * ToJson.
 */
#include "internal/service/system/hyinfo.h"

#include <gtest/gtest.h>

#include "support/standin.h"

namespace zelk::system {
namespace {

using nlohmann::json;

const json kEntitled = {{"token", "tok"},
                        {"account", "acc"},
                        {"status", 1},
                        {"connectEntitlement", {{"type", "pro"}, {"endTime", 1700000000}}}};

struct Case {
  const char* name;
  json account;  // data of the account status
  json connect;  // data of the connect status
  HyInfo want;
  // False where the account answer alone settles the result, so that Combine must return before
  // its second call.
  bool connectAsked;
};

TEST(GetHyInfoTest, CombinesAccountAndConnectState) {
  const Case cases[] = {
      {"full",
       kEntitled,
       {{"status", "online"}, {"hyId", "HY1"}, {"domain", "d"}},
       HyInfo{"HY1", "online", HyConnectEntitlement{"pro", 1700000000}},
       true},
      {"no entitlement",
       {{"token", "tok"}, {"connectEntitlement", nullptr}},
       {{"status", "online"}, {"hyId", "HY1"}},
       HyInfo{},
       false},
      {"no account data", nullptr, {{"status", "online"}, {"hyId", "HY1"}}, HyInfo{}, false},
      {"no connect id", kEntitled, {{"status", "offline"}}, HyInfo{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Standin standin(json{{"account", {{"status", c.account}}}, {"connect", {{"status", c.connect}}}});
    // The socket paths lie below this Standin's root, so the clients are made anew for each case.
    hrpctool::UnixClient account(standin.Root() + "/var/run/zelk.accountsrv.sock", {});
    hrpctool::UnixClient connect(standin.Root() + "/var/run/zelk-connect.sock", {});
    auto got = GetHyInfo(account, connect);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // The filter is the service, not a path, so zero entries means that no request at all reached
    // connect.
    EXPECT_EQ(standin.JournalWhere("service", "connect").size(), c.connectAsked ? 1u : 0u);
    auto asked = standin.JournalWhere("path", "/rpc/get-account-status");
    ASSERT_EQ(asked.size(), 1u);
    // The journal keeps the body as text; parsing it first makes the comparison independent of
    // spacing. The detail flag comes from the true that GetHyInfo passes to accountsrv::GetStatus.
    EXPECT_EQ(json::parse(asked[0]["body"].get<std::string>()), json({{"detail", true}}));
  }
}

TEST(GetHyInfoTest, FailuresOfEitherServiceAreReturned) {
  testing::Standin standin(json{{"account", {{"status", kEntitled}}},
                                {"connect", {{"status", {{"hyId", "H"}}}}},
                                {"faults", {{"connect:/api/v1/hy/status", {{"status", 503}}}}}});
  hrpctool::UnixClient account(standin.Root() + "/var/run/zelk.accountsrv.sock", {});
  hrpctool::UnixClient connect(standin.Root() + "/var/run/zelk-connect.sock", {});
  auto got = GetHyInfo(account, connect);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Service Unavailable");

  // The account call comes first and now fails, so it no longer matters for the result what
  // connect would answer. Code 7 must arrive unchanged as a business error, unlike the HTTP
  // failure above.
  standin.SetFaults({{"account:/rpc/get-account-status", {{"code", 7}, {"msg", "no account"}}}});
  got = GetHyInfo(account, connect);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsBiz());
  EXPECT_EQ(got.error().Code(), 7);
}

TEST(GetHyInfoTest, WritesTheAnswerRecord) {
  // Comparing the dumped text checks the key order too, which comparing parsed objects would not.
  EXPECT_EQ(ToJson(HyInfo{}).dump(), R"({"connectId":"","connectStatus":"","connectEntitlement":null})");
  EXPECT_EQ(ToJson(HyInfo{"HY1", "online", HyConnectEntitlement{"pro", 5}}).dump(),
            R"({"connectId":"HY1","connectStatus":"online","connectEntitlement":{"type":"pro","endTime":5}})");
}

}  // namespace
}  // namespace zelk::system
