// The start-up sequence driven with recording hooks.
#include "main/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "main/startup_fixture_test.h"
#include "support/tempdir.h"

namespace zelk::startup {
namespace {

using fixture::Flags;
using fixture::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;

// The min keeps the iterator inside the vector: five steps give the last two, one step gives just
// that one, and none gives an empty list.
std::vector<std::string> LastTwo(const std::vector<std::string>& steps) {
  return {steps.end() - std::min<std::ptrdiff_t>(2, std::ssize(steps)), steps.end()};
}

TEST(StartSequence, RunsEveryStepInOrder) {
  TempDir root;
  Recorder r;
  StartupHooks hooks = r.Hooks();
  EXPECT_EQ(Start(Flags(root.Path().string()), hooks), 0);
  // The closing "stopIndex" comes from the Process being destroyed inside Start. No "flush" or
  // "closeAll" follows, since those belong to the exit sequence, which is not run here.
  EXPECT_THAT(r.steps, ElementsAre("region", "storage", "upgrade", "activity", "cache", "scan", "image:15", "subtitle",
                                   "nightly", "updateScrap", "httpcli", "appstore", "rpc", "uid", "mediasrvCacheDir",
                                   "transcode", "jellyfin", "ua", "route", "stopIndex"));
  EXPECT_EQ(workerpool::ProcessorLimit(), 8u);  // -mac-proc not given: 8
  // The recorder noted this identity while the process served; it has to be captured then, because
  // it is unbound by the time Start returns.
  EXPECT_EQ(r.servedAs.Uid, 1000);
  EXPECT_EQ(r.servedAs.Username, "admin");
  EXPECT_EQ(r.servedAs.AppName, "app");
  // The identity goes with the process that resolved it.
  EXPECT_EQ(config::Platform().Uid, 0);
  EXPECT_FALSE(r.rpcOptions.disabled);
  EXPECT_EQ(r.rpcOptions.appId, "com.zelk.media");
  EXPECT_THAT(r.rpcOptions.serviceIds,
              ElementsAre("com.zelk.main", "com.zelk.sysinfo", "com.zelk.filestor", "com.zelk.usersrv"));
}

TEST(StartSequence, AFailingStepStopsStartUpWithStatusOne) {
  TempDir root;
  Recorder r;
  r.failAt = "storage";
  StartupHooks hooks = r.Hooks();
  EXPECT_EQ(Start(Flags(root.Path().string()), hooks), 1);
  // The list ends at the failing step: "upgrade" never runs, and there is no "stopIndex" either,
  // unlike the later failures at "uid".
  EXPECT_THAT(r.steps, ElementsAre("region", "storage"));
  const std::string log = ReadFile(root / "logs/zelk-media.log");
  EXPECT_THAT(log, HasSubstr("got server panic error: storage failed"));
}

TEST(StartSequence, UserLookupRunsBeforeTheFlagCheck) {
  TempDir root;
  Recorder r;
  StartupHooks hooks = r.Hooks();
  config::FlagParams flags = Flags(root.Path().string());
  // Only the username is cleared. The lookup hook still succeeds for the empty name, so the status
  // 1 comes from the flag check after it, as the logged message shows.
  flags.ZelkUsername = "";
  EXPECT_EQ(Start(flags, hooks), 1);
  // The empty name still went to the user service, and nothing after ran
  // but the stop of the index job.
  EXPECT_EQ(r.sentUsername, "");
  EXPECT_THAT(LastTwo(r.steps), ElementsAre("uid", "stopIndex"));
  EXPECT_THAT(ReadFile(root / "logs/zelk-media.log"),
              HasSubstr("got server panic error: zelk-appname & zelk-username & meta must be set"));
}

TEST(StartSequence, UnknownPlatformUserFailsStartUp) {
  TempDir root;
  Recorder r;
  r.failAt = "uid";
  StartupHooks hooks = r.Hooks();
  EXPECT_EQ(Start(Flags(root.Path().string()), hooks), 1);
  EXPECT_THAT(LastTwo(r.steps), ElementsAre("uid", "stopIndex"));
  // ZelkRpcInit logs this line itself, with the name that was looked up, before it throws.
  EXPECT_THAT(ReadFile(root / "logs/zelk-media.log"), HasSubstr("username:admin error: uid failed"));
}

// The media service's cache directory decision, with fake metadata keys.
struct MediaCase {
  std::string name;
  std::string answer;
  std::map<std::string, std::string> keys;
  std::string wantSent;  // empty: nothing sent
  // Compared as a whole map, so a key written by mistake fails the case just as a missing one
  // does.
  std::map<std::string, std::string> wantKeys;
};

class MediasrvCacheDir : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediasrvCacheDir, Decides) {
  const MediaCase& c = GetParam();
  // A copy, because the metaCreate hook writes into it while the case itself is const.
  std::map<std::string, std::string> keys = c.keys;
  // Guards sent and sentDone, which the set hook writes on a worker-pool thread. The keys need no
  // lock, as the metadata hooks are called on the test's own thread.
  std::mutex mu;
  std::string sent;
  bool sentDone = false;
  std::condition_variable cv;
  // The four hooks replaced below are the ones EnsureMediasrvCacheDir uses, so no default hook is
  // reached.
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
    // Notified with mu held: the test can see sentDone only after taking mu again, so it cannot
    // return and destroy cv during this call.
    cv.notify_all();
    return {};
  };
  // This directory is the last fallback, so it shows up only in the case where neither key is set.
  EnsureMediasrvCacheDir("/vol1/meta", h);
  std::unique_lock lock(mu);
  // A case that expects nothing to be sent needs no wait: the function returns on those paths
  // without submitting a job, so sent cannot change later.
  if (!c.wantSent.empty()) {
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return sentDone; }));
  }
  EXPECT_EQ(sent, c.wantSent);
  EXPECT_EQ(keys, c.wantKeys);
}

// The cases follow the branches in order. For a "/tmp/" answer the configured key wins, then
// "defaultmetadir"; with neither, "/vol1/meta" is sent and stored under "defaultmetadir", not
// under "mediasrv_cache_dir". A lasting answer is never sent back: "/vol3/cache" is stored when
// the key is absent, while "/vol3/other" leaves the stored "/vol3/cache" in place. The case name
// becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores.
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
