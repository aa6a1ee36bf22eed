// The command-line client of scripts/ against the real server: it signs its
// requests as the applications do, logs in and keeps its token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.h"
#include "support/process.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::TempDir;

// Given to both the platform's scenario and the server's secrets below; the login needs the same
// pair on both sides.
constexpr const char* kClientId = "CLIENT0001";
constexpr const char* kClientSecret = "0123456789abcdef0123456789abcdef";

TEST(CommandLineClient, SignsLogsInWithAPlatformAccountAndKeepsItsToken) {
  TempDir dir;
  nlohmann::json scenario = DefaultScenario();
  // The login runs along this chain: the code CODE-ADMIN is exchanged for the token AT-ADMIN, and
  // that token stands for the user "admin".
  scenario["account"] = {{"oauth",
                          {{"client_id", kClientId},
                           {"client_secret", kClientSecret},
                           {"codes", {{"CODE-ADMIN", "AT-ADMIN"}}},
                           {"users", {{"AT-ADMIN", {{"username", "admin"}, {"uid", 1000}, {"is_admin", true}}}}}}}};
  zelk::testing::Standin platform(scenario);
  ServerOptions o;
  o.platformRoot = platform.Root();
  o.extraSecrets = std::string("web:\n  frontend-api-key: 11111111-2222-3333-4444-555555555555\n") +
                   "oauth_client_id: " + kClientId + "\noauth_client_secret: " + kClientSecret + "\n";
  Server server(dir, o);
  ASSERT_TRUE(server.WaitReady()) << server.Log();

  // Each call is a new process, so a login lasts from one call to the next only through what the
  // client stores on disk.
  auto client = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZELK_SOURCE_DIR) + "/scripts/zelk-api",
                                     "--server",         "http://127.0.0.1:" + std::to_string(server.Port()),
                                     "--root",           server.Root()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv, dir.Path().string());
  };

  // Signed, so the signature check lets it through to the login check.
  auto before = client({"POST", "user/status/check"});
  // Exit status 1 means that the server refused; the text then shows which check did it.
  EXPECT_EQ(before.status, 1) << before.out << before.err;
  EXPECT_THAT(before.out, HasSubstr("Auth Failed"));
  EXPECT_THAT(before.out, Not(HasSubstr("invalid sign")));

  auto login = client({"auth", "CODE-ADMIN"});
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  const std::string tokenFile = dir / "cli-token";
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token is the user's key";

  // The full path names the same route as the short form used before the login, and now succeeds.
  auto check = client({"POST", "/v/api/v1/user/status/check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr(R"("valid": true)"));
  auto info = client({"GET", "user/info"});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_THAT(info.out, HasSubstr(R"("username": "admin")"));

  // A body that is not JSON gives 2, which sets a mistake in the arguments apart from a refusal.
  EXPECT_EQ(client({"POST", "user/info", "{not json"}).status, 2);
  EXPECT_EQ(client({"logout"}).status, 0);
  // The request that succeeded after the login fails again, so the logout really ended the use of
  // the token.
  EXPECT_EQ(client({"POST", "user/status/check"}).status, 1);
}

}  // namespace
}  // namespace zelk::e2e
