// The start-up sequence driven with recording hooks.
#include "main/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "infra/settings/settings.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "support/tempdir.h"

namespace zelk::startup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;

// Hooks that record the order of the steps; `failAt` makes one step fail.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> steps;
  std::string failAt;
  std::string sentUsername = "<none>";

  Status Step(const std::string& name) {
    std::lock_guard lock(mu);
    steps.push_back(name);
    if (name == failAt) return Fail(name + " failed");
    return {};
  }

  StartupHooks Hooks() {
    StartupHooks h = DefaultHooks();
    h.loadRegionTable = [this] { return Step("region"); };
    h.storageInit = [this] { return Step("storage"); };
    h.upgradeInit = [this] { return Step("upgrade"); };
    h.activityInit = [this] { return Step("activity"); };
    h.processCacheInit = [this](std::int64_t) { return Step("cache"); };
    h.scanServiceInit = [this](std::int64_t, std::int64_t) { return Step("scan"); };
    h.startImageListener = [this](std::int64_t n) { return Step("image:" + std::to_string(n)); };
    h.subtitleInit = [this] { return Step("subtitle"); };
    h.nightlyInit = [this] { return Step("nightly"); };
    h.updateScrap = [this] { return Step("updateScrap"); };
    h.httpClientInit = [this] { return Step("httpcli"); };
    h.appStoreClientInit = [this] { return Step("appstore"); };
    h.rpcDefaultInit = [this] { return Step("rpc"); };
    h.rpcGetUserId = [this](const std::string& name) -> Expected<std::int64_t> {
      sentUsername = name;
      if (auto s = Step("uid"); !s) return Fail(s.error());
      return 1000;
    };
    h.mediasrvGetCacheDir = [this]() -> Expected<std::string> {
      Step("mediasrvCacheDir");
      return std::string();
    };
    h.transcodeDirInit = [this] { Step("transcode"); };
    h.jellyfinInit = [this](httpserver::Engine&) { return Step("jellyfin"); };
    h.loadUserAgentWhitelist = [this] { Step("ua"); };
    h.route = [this](httpserver::Engine&) {
      Step("route");
      return 0;
    };
    h.mdnsInit = [](const std::string&, const std::string&) {};
    h.openSearchIndex = [] {};
    return h;
  }
};

config::FlagParams Flags(const std::string& root) {
  config::FlagParams f;
  f.RootDir = root;
  f.ZelkAppName = "app";
  f.ZelkUsername = "admin";
  f.Meta = root + "/meta";
  return f;
}

TEST(StartSequence, RunsEveryStepInOrder) {
  TempDir root;
  Recorder r;
  StartupHooks hooks = r.Hooks();
  EXPECT_EQ(Start(Flags(root.Path().string()), hooks), 0);
  EXPECT_THAT(r.steps, ElementsAre("region", "storage", "upgrade", "activity", "cache", "scan", "image:15", "subtitle",
                                   "nightly", "updateScrap", "httpcli", "appstore", "rpc", "uid", "mediasrvCacheDir",
                                   "transcode", "jellyfin", "ua", "route"));
  EXPECT_EQ(workerpool::ProcessorLimit(), 8u);  // -mac-proc not given: 8
  EXPECT_EQ(config::Platform().Uid, 1000);
  EXPECT_EQ(config::Platform().Username, "admin");
  EXPECT_EQ(config::Platform().AppName, "app");
  EXPECT_EQ(settings::GetString("infra.zelk-rpc.appid"), "com.zelk.media");
  EXPECT_THAT(settings::GetStringSlice("infra.zelk-rpc.service-ids"),
              ElementsAre("com.zelk.main", "com.zelk.sysinfo", "com.zelk.filestor", "com.zelk.usersrv"));
}

TEST(StartSequence, AFailingStepStopsStartUpWithStatusOne) {
  TempDir root;
  Recorder r;
  r.failAt = "storage";
  StartupHooks hooks = r.Hooks();
  EXPECT_EQ(Start(Flags(root.Path().string()), hooks), 1);
  EXPECT_THAT(r.steps, ElementsAre("region", "storage"));
  const std::string log = ReadFile(root / "logs/zelk-media.log");
  EXPECT_THAT(log, HasSubstr("got server panic error: storage failed"));
}

TEST(StartSequence, UserLookupRunsBeforeTheFlagCheck) {
  TempDir root;
  Recorder r;
  StartupHooks hooks = r.Hooks();
  config::FlagParams flags = Flags(root.Path().string());
  flags.ZelkUsername = "";
  EXPECT_EQ(Start(flags, hooks), 1);
  // The empty name still went to the user service, and nothing after ran.
  EXPECT_EQ(r.sentUsername, "");
  EXPECT_EQ(r.steps.back(), "uid");
  EXPECT_THAT(ReadFile(root / "logs/zelk-media.log"),
              HasSubstr("got server panic error: zelk-appname & zelk-username & meta must be set"));
}

TEST(StartSequence, UnknownPlatformUserFailsStartUp) {
  TempDir root;
  Recorder r;
  r.failAt = "uid";
  StartupHooks hooks = r.Hooks();
  EXPECT_EQ(Start(Flags(root.Path().string()), hooks), 1);
  EXPECT_EQ(r.steps.back(), "uid");
  EXPECT_THAT(ReadFile(root / "logs/zelk-media.log"), HasSubstr("username:admin error: uid failed"));
}

// The media service's cache directory decision, with fake metadata keys.
struct MediaCase {
  std::string name;
  std::string answer;
  std::map<std::string, std::string> keys;
  std::string wantSent;  // empty: nothing sent
  std::map<std::string, std::string> wantKeys;
};

class MediasrvCacheDir : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediasrvCacheDir, Decides) {
  const MediaCase& c = GetParam();
  std::map<std::string, std::string> keys = c.keys;
  std::mutex mu;
  std::string sent;
  bool sentDone = false;
  std::condition_variable cv;
  StartupHooks h = DefaultHooks();
  h.mediasrvGetCacheDir = [&]() -> Expected<std::string> { return c.answer; };
  h.metaGet = [&](const std::string& k) -> std::optional<std::string> {
    auto it = keys.find(k);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
  h.metaCreate = [&](const std::string& k, const std::string& v) -> Status {
    keys[k] = v;
    return {};
  };
  h.mediasrvSetCacheDir = [&](const std::string& d) -> Status {
    std::lock_guard lock(mu);
    sent = d;
    sentDone = true;
    cv.notify_all();
    return {};
  };
  EnsureMediasrvCacheDir("/vol1/meta", h);
  std::unique_lock lock(mu);
  if (!c.wantSent.empty()) {
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return sentDone; }));
  }
  EXPECT_EQ(sent, c.wantSent);
  EXPECT_EQ(keys, c.wantKeys);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MediasrvCacheDir,
    ::testing::Values(
        MediaCase{"TmpWithConfiguredKey",
                  "/tmp/mediasrv",
                  {{"mediasrv_cache_dir", "/vol1/cache"}},
                  "/vol1/cache",
                  {{"mediasrv_cache_dir", "/vol1/cache"}}},
        MediaCase{"TmpWithDefaultMetaDir",
                  "/tmp/mediasrv",
                  {{"defaultmetadir", "/vol2/meta"}},
                  "/vol2/meta",
                  {{"defaultmetadir", "/vol2/meta"}}},
        MediaCase{"TmpWithNeither", "/tmp/mediasrv", {}, "/vol1/meta", {{"defaultmetadir", "/vol1/meta"}}},
        MediaCase{"LastingDirIsRemembered", "/vol3/cache", {}, "", {{"mediasrv_cache_dir", "/vol3/cache"}}},
        MediaCase{"LastingDirKeepsExistingKey",
                  "/vol3/other",
                  {{"mediasrv_cache_dir", "/vol3/cache"}},
                  "",
                  {{"mediasrv_cache_dir", "/vol3/cache"}}},
        MediaCase{"EmptyAnswerDoesNothing", "", {}, "", {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelk::startup
