// The server as a user and the platform see it: its command line, its
// listeners, its exit statuses and its log.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "e2e/server_fixture.h"

namespace zelk::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::TempDir;

bool DirEmpty(const std::filesystem::path& p) {
  return std::filesystem::is_empty(p);
}

TEST(CommandLine, VersionPrintsAndCreatesNothing) {
  TempDir dir;
  auto r = testsupport::Run({ServerBinary(), "-version"}, dir.Path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.9.0\n");
  // Only the captured output files may exist.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_THAT(e.path().filename().string(), StartsWith("proc-"));
  }
}

TEST(CommandLine, HelpAndDashHPrintUsageToStandardError) {
  TempDir dir;
  for (const char* flag : {"-help", "--help", "-h"}) {
    auto r = testsupport::Run({ServerBinary(), flag}, dir.Path().string());
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_THAT(r.err, StartsWith("Usage: " + ServerBinary() + " [OPTIONS]\n    -version\n            show version\n"));
    EXPECT_THAT(r.err, HasSubstr("    -meta\n            set meta dir\n"));
    // Accepted but unlisted flags stay out of the usage text.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("-mac-proc")));
  }
}

TEST(CommandLine, BadFlagsEndWithStatusTwoAndCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-root"}, "flag needs an argument: -root"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto root = dir / "root";
    std::filesystem::create_directories(root);
    std::vector<std::string> argv = {ServerBinary(), "-root", root};
    if (c.args[0] == "-root") argv = {ServerBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv, dir.Path().string());
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_THAT(r.err, StartsWith(c.message + "\nUsage: "));
    EXPECT_TRUE(DirEmpty(root)) << c.message;
  }
}

TEST(Serving, BothListenersAnswerAndTermStopsInOrder) {
  TempDir dir;
  zelk::testing::Standin platform(DefaultScenario());
  Server server(dir, WithPlatform(platform));
  ASSERT_TRUE(server.WaitReady()) << server.Proc().Stdout() << server.Log();

  auto tcp = server.Tcp();
  auto root = tcp.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 301);
  EXPECT_EQ(root->get_header_value("Location"), "/v");

  auto unknownApi = server.Unix().Get("/v/api/v9/x");
  ASSERT_TRUE(unknownApi);
  EXPECT_EQ(unknownApi->status, 501);
  EXPECT_EQ(unknownApi->body, R"({"message":"Not Implemented, please update."})");

  struct stat st {};
  ASSERT_EQ(::stat(server.UnixSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(server.LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((server.Root() + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  server.Proc().Signal(SIGTERM);
  server.Proc().Signal(SIGTERM);  // a second signal changes nothing
  auto status = server.Proc().Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);

  const std::string log = server.Log();
  const char* steps[] = {
      "Start to Exit!", "Flush Pending Indexes!", "Stop Search Engine!", "Close Storage!", "Close MDNS!", "Eixt!"};
  std::size_t at = 0;
  for (const char* step : steps) {
    std::string line = std::string("Received System Signal: (terminated), ") + step;
    std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find(line, found + 1), std::string::npos) << "twice: " << line;
    at = found;
  }
  EXPECT_THAT(log, HasSubstr("start web server at : " + std::to_string(server.Port())));
}

TEST(Serving, SecondInstanceOnTheSamePortEndsWithStatusOne) {
  TempDir dirA, dirB;
  zelk::testing::Standin platform(DefaultScenario());
  Server first(dirA, WithPlatform(platform));
  ASSERT_TRUE(first.WaitReady());
  ServerOptions options = WithPlatform(platform);
  options.port = first.Port();
  Server second(dirB, options);
  auto status = second.Proc().Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(second.Proc().Stdout(),
              HasSubstr("[Error]: listen tcp :" + std::to_string(first.Port()) + " bind: address already in use, "));
  // The first keeps serving.
  auto r = first.Tcp().Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
}

TEST(Serving, MissingMetaDirectoryFailsStartUpAfterTheUserLookup) {
  TempDir dir;
  zelk::testing::Standin platform(DefaultScenario());
  ServerOptions options = WithPlatform(platform);
  options.withMeta = false;
  Server server(dir, options);
  auto status = server.Proc().Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string log = server.Log();
  EXPECT_THAT(log, HasSubstr("zelk rpc init success"));
  EXPECT_THAT(log, HasSubstr("got server panic error: zelk-appname & zelk-username & meta must be set"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("start web server at")));
}

TEST(Platform, ResolvesTheUserThroughTheBroker) {
  TempDir dir;
  zelk::testing::Standin platform(DefaultScenario());
  Server server(dir, WithPlatform(platform));
  ASSERT_TRUE(server.WaitReady()) << server.Log();
  EXPECT_THAT(server.Log(), HasSubstr("zelk rpc init success"));
  auto asks = platform.JournalWhere("req", "com.zelk.usersrv.getUserId");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["params"]["user"], "admin");
}

TEST(Platform, AgreesALastingCacheDirectoryWithTheMediaService) {
  TempDir dir;
  nlohmann::json scenario = DefaultScenario();
  scenario["mediasrv"] = {{"tcp", false}, {"answers", {{"media.getCacheDir", {{"cacheDir", "/tmp/mediasrv"}}}}}};
  zelk::testing::Standin platform(scenario);
  Server server(dir, WithPlatform(platform));
  ASSERT_TRUE(server.WaitReady()) << server.Log();
  // The media service still caches under /tmp: it is told the metadata
  // directory, which is remembered as the default.
  ASSERT_TRUE(testsupport::Eventually([&] { return !platform.JournalWhere("req", "media.setConfig").empty(); }, 30s));
  auto set = platform.JournalWhere("req", "media.setConfig");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_THAT(set[0]["body"].get<std::string>(), HasSubstr(dir / "meta"));
  // Logged once the service's answer came, after it noted the request.
  const std::string success = "set mediasrv config success: " + (dir / "meta");
  EXPECT_TRUE(testsupport::Eventually([&] { return server.Log().find(success) != std::string::npos; }, 30s))
      << server.Log();
}

// Start-up stops with status 1 whenever the platform user cannot be resolved.
TEST(Platform, UnresolvedUserFailsStartUp) {
  struct Case {
    std::string name;
    bool runPlatform;
    std::string username;
    nlohmann::json faults;
    std::string logged;
  } cases[] = {
      {"NoBroker", false, "admin", nullptr, "got server panic error: "},
      {"UnknownUser", true, "nobody", nullptr, "username:nobody error: "},
      {"AnswerWithoutUid",
       true,
       "admin",
       {{"com.zelk.usersrv.getUserId",
         {{"answer", {{"result", "succ"}, {"errno", 0}, {"errmsg", ""}, {"data", nlohmann::json::object()}}}}}},
       "username:admin error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    nlohmann::json scenario = DefaultScenario();
    if (!c.faults.is_null()) scenario["faults"] = c.faults;
    std::optional<zelk::testing::Standin> platform;
    ServerOptions options;
    if (c.runPlatform) {
      platform.emplace(scenario);
      options = WithPlatform(*platform);
    }
    options.username = c.username;
    Server server(dir, options);
    auto status = server.Proc().Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(server.Log(), HasSubstr(c.logged));
    EXPECT_THAT(server.Log(), ::testing::Not(HasSubstr("start web server at")));
  }
}

}  // namespace
}  // namespace zelk::e2e
