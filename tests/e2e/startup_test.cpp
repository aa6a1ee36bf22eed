// What start-up takes from its surroundings and what it tells whoever
// started it: the secrets file's mode, the log folder, the media service's
// transcode directory, and the reason of a failed start.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/server_fixture.h"

namespace zelk::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::TempDir;

ServerOptions On(const zelk::testing::Standin& platform) {
  ServerOptions o;
  o.platformRoot = platform.Root();
  return o;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void ExpectFailedStart(Server& server) {
  auto status = server.Proc().Wait(20s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 1);
}

TEST(StartUp, FailureReasonGoesToStandardErrorAndTheLog) {
  TempDir dir;
  zelk::testing::Standin platform(DefaultScenario());
  ServerOptions options = On(platform);
  options.withMeta = false;
  Server server(dir, options);
  ExpectFailedStart(server);
  const std::string reason = "zelk-appname & zelk-username & meta must be set";
  EXPECT_THAT(server.Proc().Stderr(),
              HasSubstr("zelk-media: start-up failed: " + reason + " (log: " + server.LogPath() + ")"));
  EXPECT_THAT(server.Log(), HasSubstr("got server panic error: " + reason));
}

// A secrets file that others may read is not used: without the broker's
// application key the platform refuses the server, and start-up fails.
TEST(StartUp, SecretsFileReadableByOthersIsIgnored) {
  TempDir dir;
  zelk::testing::Standin platform(DefaultScenario());
  ServerOptions options = On(platform);
  options.secretsOwnerOnly = false;
  Server server(dir, options);
  ExpectFailedStart(server);
  EXPECT_THAT(server.Log(),
              HasSubstr("secrets file " + server.Root() + "/secrets.yaml may be read by group or others; ignored"));
  EXPECT_THAT(server.Proc().Stderr(), HasSubstr("zelk-media: start-up failed: "));
  for (const auto& packet : platform.JournalWhere("kind", "json")) EXPECT_EQ(packet["appKeyLength"], 0);
}

// The folder need not exist: it is made, and narrowed to its owner.
TEST(StartUp, LogDirFlagMovesTheLog) {
  TempDir dir;
  zelk::testing::Standin platform(DefaultScenario());
  ServerOptions options = On(platform);
  const std::string logDir = dir / "elsewhere";
  options.extraArgs = {"-log-dir", logDir};
  Server server(dir, options);
  ASSERT_TRUE(server.WaitReady()) << server.Proc().Stderr();
  const std::string moved = logDir + "/zelk-media.log";
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return testsupport::ReadFile(moved).find("start web server at") != std::string::npos; }, 10s))
      << server.Proc().Stderr();
  EXPECT_EQ(Mode(moved), 0600u);
  EXPECT_EQ(Mode(logDir), 0700u);
  EXPECT_FALSE(std::filesystem::exists(server.LogPath()));
}

// The transcode directory is the one the media service reports in its
// configuration; the running server asks for it and holds it.
TEST(StartUp, TranscodeDirComesFromTheMediaService) {
  TempDir dir;
  nlohmann::json scenario = DefaultScenario();
  scenario["mediasrv"] = {{"tcp", false},
                          {"answers", {{"media.queryConfig", {{"config", {{"cacheDir", "/vol9/transcode"}}}}}}}};
  zelk::testing::Standin platform(scenario);
  Server server(dir, On(platform));
  ASSERT_TRUE(server.WaitReady()) << server.Proc().Stderr();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return server.Log().find("transcode dir: /vol9/transcode") != std::string::npos; }, 10s))
      << server.Log();
  EXPECT_FALSE(platform.JournalWhere("req", "media.queryConfig").empty());
}

// The steps that log run in their start-up order: the activity database, the
// platform RPC (after the REST and app-center clients), then serving.
TEST(StartUp, StepsLogInStartUpOrder) {
  TempDir dir;
  zelk::testing::Standin platform(DefaultScenario());
  Server server(dir, On(platform));
  ASSERT_TRUE(server.WaitReady()) << server.Proc().Stderr();
  ASSERT_TRUE(
      testsupport::Eventually([&] { return server.Log().find("start web server at") != std::string::npos; }, 10s))
      << server.Log();
  const std::string log = server.Log();
  std::size_t at = 0;
  for (const char* line : {"db driver is", "start zelk rpc init", "zelk rpc init success", "start web server at"}) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" missing or out of order in:\n" << log;
    at = found;
  }
}

}  // namespace
}  // namespace zelk::e2e
