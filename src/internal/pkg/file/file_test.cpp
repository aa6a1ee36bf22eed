#include "internal/pkg/file/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "infra/platformpath/platformpath.h"
#include "infra/workerpool/pool.h"
#include "infra/zelkrpc/test_scenario.h"
#include "infra/zelkrpc/zelkrpc.h"
#include "internal/config/config.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kAuthRoute[] = "appcenter:/rpc/v1/sysconfig/app/auth-path";

TEST(GrantsCover, WholePathElementsOfCleanedAndResolvedPaths) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.Path() / "Films/sub");
  fs::create_directories(tmp.Path() / "Films2");
  fs::create_directories(tmp.Path() / "private");
  fs::create_symlink(tmp.Path() / "private", tmp.Path() / "Films/out");
  fs::create_symlink(tmp.Path() / "Films", tmp.Path() / "alias");
  const std::string t = tmp.Path().string();
  const std::vector<AppAuthPathResultItem> grants = {
      {t + "/Films/", 4, false, 0}, {t + "/Low", 3, false, 0}, {"/vol1/1000/Films", 6, false, 0}};
  struct Case {
    std::string path;
    std::uint8_t perm;
    bool covered;
  };
  const Case cases[] = {
      {t + "/Films", 4, true},                 // the folder itself; the grant's trailing "/" ignored
      {t + "/Films/a.mkv", 4, true},           // below it, not existing yet
      {t + "/Films/sub/", 4, true},            //
      {t + "/Films2/a.mkv", 4, false},         // a sibling sharing the prefix
      {t + "/Films/../private/x", 4, false},   // ".." out of the grant
      {t + "/Films/out/x.mkv", 4, false},      // a link inside the grant pointing out
      {t + "/Films/out/new/y.mkv", 4, false},  // ... also below a missing part
      {t + "/alias/a.mkv", 4, false},          // a link to the grant is not the grant
      {t + "/Films/a.mkv", 6, false},          // not enough permission
      {t + "/Low/a.mkv", 3, true},
      {"/vol1/1000/Films/a.mkv", 6, true},  // absent from disk: judged by the text
      {"/vol1/1000/Films2/a.mkv", 4, false},
      {"/vol1/1000/films/a.mkv", 4, false},  // case matters
      {"", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrantsCover(grants, c.perm, c.path), c.covered) << c.path << " perm " << int(c.perm);
  }
  // A granted folder that is itself a link covers what lies in its target.
  EXPECT_TRUE(GrantsCover({{t + "/alias", 4, false, 0}}, 4, t + "/alias/sub/a.mkv"));
  EXPECT_TRUE(GrantsCover({{"/", 4, false, 0}}, 4, t + "/private/x"));
}

TEST(BirthTime, OfAFileAndOfNothing) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.Path() / "a", "x");
  const auto before = std::chrono::system_clock::now() - 1min;
  auto born = GetBirthTime(tmp / "a");
  ASSERT_TRUE(born);
  // Zero on a file system that keeps no birth time, else a recent time.
  if (*born != std::chrono::system_clock::time_point{}) {
    EXPECT_GT(*born, before);
  }
  EXPECT_FALSE(GetBirthTime(tmp / "missing"));
}

// The checks against the platform stand-in: the app center's grants, the
// file-storage service's authorised directories and its access check.
class PathAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = new testsupport::TempDir();
    fs::create_directories(lib_->Path() / "Films");
    fs::create_directories(lib_->Path() / "Films2");
    json scenario = testing::PlatformScenario();
    scenario["appcenter"] = {{"apps", {{kAuthPathAppName, json::array({{{"path", *lib_ / "Films"}, {"perm", 4}}})}}}};
    standin_ = new testing::Standin(scenario);
    platformBinding_ = new testing::PlatformBinding(*standin_);
    rpc_ = new zelkrpc::BoundClient(
        {.appId = testing::kTestAppId, .appKey = testing::kTestAppKey, .serviceIds = testing::kServiceIds});
    ASSERT_TRUE(rpc_->ApplyPermission());
    platform_ =
        new config::BoundPlatform(config::PlatformIdentity{.Uid = 1000, .Username = "admin", .AppName = "media-app"});
  }
  static void TearDownTestSuite() {
    delete platform_;
    delete rpc_;
    delete platformBinding_;
    delete standin_;
    delete lib_;
  }
  void SetUp() override { standin_->SetFaults(json::object()); }
  static std::size_t Calls(const std::string& key, const std::string& value) {
    return standin_->JournalWhere(key, value).size();
  }
  static std::size_t GrantCalls() { return Calls("service", "appcenter"); }

  // A process cache of the test's own, which keeps the grants, and the grant
  // loads the checks share, as the process binds them.
  zelkcache::BoundProcessCache cache_;
  BoundGrantLoads grantLoads_;
  static testsupport::TempDir* lib_;
  static testing::Standin* standin_;
  static testing::PlatformBinding* platformBinding_;
  static zelkrpc::BoundClient* rpc_;
  static config::BoundPlatform* platform_;
};
testsupport::TempDir* PathAccessTest::lib_ = nullptr;
testing::PlatformBinding* PathAccessTest::platformBinding_ = nullptr;
zelkrpc::BoundClient* PathAccessTest::rpc_ = nullptr;
config::BoundPlatform* PathAccessTest::platform_ = nullptr;
testing::Standin* PathAccessTest::standin_ = nullptr;

TEST_F(PathAccessTest, ReadCheckAdmitsTheGrantedFolderOnly) {
  const std::string inside = *lib_ / "Films/a.mkv";
  const std::size_t before = GrantCalls();
  EXPECT_TRUE(CheckPathReadWithCache(inside));
  EXPECT_TRUE(CheckPathReadWithCache(*lib_ / "Films"));
  EXPECT_EQ(GrantCalls(), before + 1);  // one grant list for both within 5 s
  EXPECT_EQ(standin_->JournalWhere("service", "appcenter").back()["query"],
            json({{"appName", kAuthPathAppName}, {"notCheckPermission", "true"}}));

  for (const std::string& outside :
       {*lib_ / "Films2/a.mkv", *lib_ / "Films/../Films2/a.mkv", std::string("/etc/passwd"), std::string()}) {
    auto refused = CheckPathReadWithCache(outside);
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error(), Error(zelkerror::AuthPermissionError)) << outside;
  }

  // An admitted path is remembered for 180 s: asked again even after the
  // grant list expired, nobody is asked.
  zelkcache::Delete("app_auth_path");
  const std::size_t remembered = GrantCalls();
  EXPECT_TRUE(CheckPathReadWithCache(inside));
  EXPECT_EQ(GrantCalls(), remembered);
}

TEST_F(PathAccessTest, GrantListFailuresAreRpcErrorsAndNotCached) {
  struct Case {
    const char* name;
    json fault;
  };
  const Case cases[] = {
      {"non-zero code", {{"body_raw", R"({"code":3,"msg":"no app","data":null})"}}},
      {"HTTP 500", {{"status", 500}}},
      {"not JSON", {{"body_raw", "<html>"}}},
      {"dropped", {{"drop", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["times"] = 1;
    standin_->SetFaults({{kAuthRoute, fault}});
    auto failed = CheckPathRead(1000, *lib_ / "Films/a.mkv");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error(zelkerror::ZelkRpcError));
    // Nothing cached: the next check asks again and is admitted.
    auto again = CheckPathRead(1000, *lib_ / "Films/a.mkv");
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    zelkcache::Delete("app_auth_path");
  }
}

TEST_F(PathAccessTest, GrantLoadConcurrency) {
  standin_->SetFaults({{kAuthRoute, {{"delay_s", 0.3}, {"times", 1}}}});
  const std::size_t before = GrantCalls();
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (auto ok = CheckPathRead(1000, *lib_ / "Films/b.mkv"); ok && *ok) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 8);
  EXPECT_EQ(GrantCalls(), before + 1);
}

TEST_F(PathAccessTest, WriteCheckAsksTheGrantsOnTheCloudMountAndThePlatformElsewhere) {
  const std::string mount = platformpath::Path("/vol02");
  const json grants = {{"list", json::array({{{"path", mount + "/drive"}, {"perm", 6}},
                                             {{"path", mount + "/ro"}, {"perm", 5}},
                                             {{"path", mount}, {"perm", 6}}})}};
  const json answer = {{"body_raw", json({{"code", 0}, {"msg", ""}, {"data", grants}}).dump()}};
  standin_->SetFaults({{kAuthRoute, answer}});
  EXPECT_TRUE(CheckPathWrite(1000, mount + "/drive/a.mkv"));
  EXPECT_TRUE(CheckPathWrite(1000, mount + "/"));  // the mount root itself, by the grants
  const std::size_t platformBefore = Calls("req", "com.zelk.sysinfo.zelkAccessStat");
  standin_->SetFaults(
      {{kAuthRoute,
        {{"body_raw",
          json({{"code", 0}, {"msg", ""}, {"data", {{"list", json::array({grants["list"][1]})}}}}).dump()}}}});
  EXPECT_FALSE(CheckPathWrite(1000, mount + "/ro/a.mkv"));  // permission 5 reads only
  EXPECT_EQ(Calls("req", "com.zelk.sysinfo.zelkAccessStat"), platformBefore);

  // Elsewhere the platform decides (the stand-in refuses the paths it lists).
  EXPECT_TRUE(CheckPathWrite(1000, "/vol1/1000/Movies/a.mkv"));
  EXPECT_FALSE(CheckPathWrite(1000, "/vol1/ro"));
  // Cleaned before anyone judges it: a path that steps out of the mount with
  // ".." is the platform's to judge, under its cleaned name.
  EXPECT_TRUE(CheckPathWrite(1000, mount + "/drive/../../elsewhere/x"));
  auto last = standin_->JournalWhere("req", "com.zelk.sysinfo.zelkAccessStat").back();
  EXPECT_EQ(last["params"]["file"], platformpath::Path("/elsewhere/x"));
}

TEST_F(PathAccessTest, DelFileDeletesOnlyWhatTheServerMayWrite) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.Path() / "a.nfo", "x");
  DelFile(tmp / "a.nfo");
  EXPECT_FALSE(fs::exists(tmp.Path() / "a.nfo"));

  testsupport::WriteFile(tmp.Path() / "b.nfo", "x");
  standin_->SetFaults({{"com.zelk.sysinfo.zelkAccessStat", {{"error", {{"errno", 1}}}, {"times", 1}}}});
  DelFile(tmp / "b.nfo");
  EXPECT_TRUE(fs::exists(tmp.Path() / "b.nfo"));
}

TEST_F(PathAccessTest, AuthorisedDirectoriesFailOnceTheWorkerPoolStopped) {
  workerpool::BoundWorkerPool stopped(workerpool::WorkerPoolOptions());
  ASSERT_TRUE(stopped.Get().Stop(0ms));
  const std::size_t calls = Calls("req", "com.zelk.filestor.getAppAuthorizedDir");
  auto dirs = GetAppAuthorizedDir(false);
  ASSERT_FALSE(dirs);
  EXPECT_EQ(dirs.error(), Error(zelkerror::ZelkRpcError));
  EXPECT_EQ(Calls("req", "com.zelk.filestor.getAppAuthorizedDir"), calls);
}

TEST_F(PathAccessTest, AuthorisedDirectories) {
  auto dirs = GetAppAuthorizedDir(false);
  ASSERT_TRUE(dirs) << dirs.error().Text();
  ASSERT_FALSE(dirs->empty());
  EXPECT_EQ((*dirs)[0].Path, "/vol1/1000/Movies");
  const std::size_t calls = Calls("req", "com.zelk.filestor.getAppAuthorizedDir");
  EXPECT_EQ(GetAppAuthorizedDir(true), dirs);  // cached
  EXPECT_EQ(Calls("req", "com.zelk.filestor.getAppAuthorizedDir"), calls);

  // No answer in time: -7, then an empty list from the cache for 60 s, while
  // an uncached call asks again.
  standin_->SetFaults({{"com.zelk.filestor.getAppAuthorizedDir", {{"delay_s", 1.0}, {"times", 1}}}});
  auto late = GetAppAuthorizedDir(false, 100ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Error(zelkerror::Timeout));
  auto empty = GetAppAuthorizedDir(true, 100ms);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(GetAppAuthorizedDir(false));

  standin_->SetFaults({{"com.zelk.filestor.getAppAuthorizedDir", {{"error", {{"errno", 5}}}, {"times", 1}}}});
  auto failed = GetAppAuthorizedDir(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error(zelkerror::ZelkRpcError));

  auto unknown = [] {
    // No platform user resolved: the suite's identity is back after the scope.
    const config::BoundPlatform none(config::PlatformIdentity{.Uid = 0, .Username = "", .AppName = "media-app"});
    return GetAppAuthorizedDir(true);
  }();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), Error(zelkerror::AuthPermissionError));
}

}  // namespace
}  // namespace zelk::file
