/*
 * Runs the OAuth client against a fake account service that the whole suite shares, and reads the
 * service's journal to check what was really sent. Faults set on the service produce the failures,
 * and they are cleared before each test. Most tests call a client built by hand; the last one goes
 * through the free functions, first without a bound client and then with one made from a
 * configuration.
 */
#include "internal/pkg/oauth/oauth.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/config/config.h"
#include "support/standin.h"

namespace zelk::oauth {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr char kId[] = "ABCDE12345";
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

// The service knows one code, C1, which gives token AT1, and AT1 belongs to bob with uid 42. The
// tests use other codes and tokens to get refusals.
json Scenario() {
  return json{{"account",
               {{"oauth",
                 {{"client_id", kId},
                  {"client_secret", kSecret},
                  {"codes", {{"C1", "AT1"}}},
                  {"users", {{"AT1", {{"username", "bob"}, {"uid", 42}, {"is_admin", true}}}}}}}}}};
}

class OauthTest : public ::testing::Test {
 protected:
  // Created once for the suite and owned by this raw pointer until TearDownTestSuite deletes it.
  static void SetUpTestSuite() { standin_ = new testing::Standin(Scenario()); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { standin_->SetFaults(json::object()); }

  // Five seconds instead of the default 90, so that a hanging request fails the test soon.
  static ZelkOauth Client(std::string secret = kSecret, milliseconds timeout = std::chrono::seconds(5)) {
    return ZelkOauth{kId, std::move(secret), standin_->Root() + kSocketPath, timeout};
  }
  static testing::Standin* standin_;
};
testing::Standin* OauthTest::standin_ = nullptr;

TEST_F(OauthTest, ExchangesACodeWithBasicAuthAndTheExactBody) {
  // The first member is the AppId, which must not show up in the body compared below.
  auto [res, err] = Client().VerifyCode({"ignored", "C1"});
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(res, (VerifyRes{0, "AT1"}));
  auto calls = standin_->JournalWhere("path", "/oauthapi/token");
  // The journal belongs to the shared service, so the last entry is taken as this test's call.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["basicAuthOk"], true);
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(calls.back()["body"],
            R"({"grant_type":"authorization_code","code":"C1","redirect_uri":"http://127.0.0.1"})");
}

TEST_F(OauthTest, VerifyCodeFailures) {
  struct Case {
    const char* name;
    ZelkOauth client;
    std::string code;
    // Null means that the service behaves normally.
    json fault;
    VerifyRes want;
    std::string error;
  };
  // Only the unknown code gets a real answer from the service, so only it carries a service code,
  // 1001. The other cases end without a usable answer and share -4.
  const Case cases[] = {
      {"unknown code", Client(), "nope", nullptr, {1001, ""}, "auth error"},
      {"wrong secret", Client("ffffffffffffffffffffffffffffffff"), "C1", nullptr, {-4, ""}, "network error"},
      {"no secret configured", Client(""), "C1", nullptr, {-4, ""}, "network error"},
      {"not json", Client(), "C1", {{"body_raw", "oops"}}, {-4, ""}, "network error"},
      {"slow service", Client(kSecret, milliseconds(200)), "C1", {{"delay_s", 60}}, {-4, ""}, "network error"},
      {"missing socket", ZelkOauth{kId, kSecret, "/nonexistent/zelk.sock"}, "C1", nullptr, {-4, ""}, "network error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole fault set, so a fault from one case does not reach the next.
    standin_->SetFaults(c.fault.is_null() ? json::object() : json{{"account:/oauthapi/token", c.fault}});
    const auto start = std::chrono::steady_clock::now();
    auto [res, err] = c.client.VerifyCode({"", c.code});
    // Well before the slow service would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(res, c.want);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), c.error);
  }
}

TEST_F(OauthTest, UserInfoSendsTheBareTokenAndMapsTheAnswer) {
  auto got = Client().GetUserInfo("AT1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (UserInfo{"Zelk-NAS", "42", "bob", true}));
  auto calls = standin_->JournalWhere("path", "/oauthapi/userinfo");
  ASSERT_FALSE(calls.empty());
  // Shows that the Authorization header held the token alone.
  EXPECT_EQ(calls.back()["schemeless"], true);
  EXPECT_EQ(calls.back()["tokenOk"], true);
  EXPECT_EQ(calls.back()["body"], "{}");

  auto refused = Client().GetUserInfo("AT-unknown");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "auth error : 1002");

  auto missing = ZelkOauth{kId, kSecret, "/nonexistent/zelk.sock"}.GetUserInfo("AT1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "network error");
}

// The package functions use the bound client: the configured secrets and
// the re-rooted account socket. Without one the exchange fails as an
// unconfigured client's does.
TEST_F(OauthTest, PackageFunctionsUseTheBoundClient) {
  // Has to come before ClientFromConfig, which works out the socket path when it is called.
  testing::PlatformBinding platform(*standin_);
  // The service is reachable and C1 is valid here, so the failure comes from the missing id and
  // secret.
  auto [unbound, unboundErr] = VerifyCode({"", "C1"}, kZelkNAS);
  EXPECT_EQ(unbound, (VerifyRes{-4, ""}));
  ASSERT_FALSE(unboundErr);
  EXPECT_EQ(unboundErr.error().Text(), "network error");
  EXPECT_EQ(GetZelkOauthConfig().AppId, "");

  config::ConfigData cfg;
  cfg.Secrets = {{"oauth_client_id", kId}, {"oauth_client_secret", kSecret}};
  BoundOauth bound(ClientFromConfig(cfg));

  auto config = GetZelkOauthConfig();
  EXPECT_EQ(config.AppId, kId);
  EXPECT_EQ(config.Secret, kSecret);
  // Only the prefix is checked, because the address depends on the machine.
  EXPECT_TRUE(config.Url.starts_with("http://")) << config.Url;

  // The source is checked before the client, so a valid code and a bound client do not help.
  auto [other, otherErr] = VerifyCode({"", "C1"}, "Other");
  EXPECT_EQ(other, (VerifyRes{-4, ""}));
  ASSERT_FALSE(otherErr);
  EXPECT_EQ(otherErr.error().Text(), "not implement");
  auto otherUser = GetUserInfo("AT1", "Other");
  ASSERT_FALSE(otherUser);
  EXPECT_EQ(otherUser.error().Text(), "not implement");

  auto [res, err] = VerifyCode({"", "C1"}, kZelkNAS);
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(res.AccessToken, "AT1");
  auto user = GetUserInfo(res.AccessToken, kZelkNAS);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->SourceId, "42");
}

}  // namespace
}  // namespace zelk::oauth
