// Recording hooks and flags for driving the start-up sequence in tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/common/image.h"
#include "internal/service/services.h"
#include "main/hooks.h"

namespace zelk::startup::fixture {

// Hooks that record the order of the steps; `failAt` makes one step fail.
struct Recorder {
  // Guards steps and the job flags, since the index job and the code that stops it may run on
  // different threads; cv waits on it.
  std::mutex mu;
  std::vector<std::string> steps;
  // Compared with the whole step name, so an image step needs its number too, as in "image:4". It
  // has no effect on steps whose result the hook drops, such as "cache", "subtitle" or "flush".
  std::string failAt;
  // The start value tells "never asked for a user id" apart from "asked with an empty name".
  std::string sentUsername = "<none>";
  zelkrpc::ClientOptions rpcOptions;
  // The platform identity the routes were served with.
  config::PlatformIdentity servedAs;

  // The fake index job: runs until stopBuildIndex, or, when `jobIgnoresStop`,
  // until the test calls ReleaseIndexJob (a job caught in a long call).
  std::condition_variable cv;
  // Set this before the job starts: it picks the flag the job waits for, and changing it wakes
  // nobody.
  bool jobIgnoresStop = false;
  bool jobStopped = false;
  bool jobReleased = false;
  bool jobReturned = false;

  // The service layer the scan step answers (empty: none).
  std::function<std::unique_ptr<service::Services>()> buildServices;

  // The flag is tested before the first sleep, so a stop that comes before the job starts still
  // ends it. The flags are not reset, so one Recorder serves one run of the job.
  void RunIndexJob() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return jobIgnoresStop ? jobReleased : jobStopped; });
    jobReturned = true;
    cv.notify_all();
  }
  // The stop is recorded even when jobIgnoresStop is set; the job then wakes, finds jobReleased
  // false and goes on waiting.
  void StopIndexJob() {
    std::lock_guard lock(mu);
    steps.push_back("stopIndex");
    jobStopped = true;
    cv.notify_all();
  }
  void ReleaseIndexJob() {
    std::lock_guard lock(mu);
    jobReleased = true;
    cv.notify_all();
  }
  // False means the job was still running after 30 seconds, so a hang becomes a failed check and
  // does not block the test run.
  bool WaitIndexJobReturned() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return jobReturned; });
  }
  // Waits for a step recorded from another thread.
  bool WaitStep(const std::string& name) {
    // Steps stay in the list, so a step recorded before this call returns true at once; false
    // means 30 seconds passed without it.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::find(steps.begin(), steps.end(), name) != steps.end(); });
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads still add
  // steps.
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }

  // Records the step before deciding its result, so a failing step is in the list too: with failAt
  // "rpc", "rpc" is recorded and the error reads "rpc failed".
  Status Step(const std::string& name) {
    std::lock_guard lock(mu);
    steps.push_back(name);
    cv.notify_all();
    if (name == failAt) return Fail(name + " failed");
    return {};
  }

  // The hooks capture this Recorder by pointer, so it must outlive them and any thread that runs
  // them.
  StartupHooks Hooks() {
    // A hook not replaced below keeps its default behaviour.
    StartupHooks h = DefaultHooks();
    h.loadRegionTable = [this] { return Step("region"); };
    h.storageInit = [this](zlog::Logger&) -> Expected<std::unique_ptr<storage::BoundLibrary>> {
      if (auto s = Step("storage"); !s) return Fail(s.error());
      // Success with a null pointer: the step counts as done, but there is no library behind it.
      return nullptr;
    };
    h.upgradeInit = [this] { return Step("upgrade"); };
    h.activityInit = [this]() -> Expected<std::unique_ptr<activity::BoundStore>> {
      if (auto s = Step("activity"); !s) return Fail(s.error());
      return nullptr;
    };
    h.processCacheInit = [this](std::int64_t cacheMinutes) {
      (void)Step("cache");
      // Builds a real cache from the given minutes, unlike the neighbouring hooks, which hand back
      // null.
      return std::make_unique<zelkcache::BoundProcessCache>(zelkcache::CacheOptions{.cacheMinutes = cacheMinutes});
    };
    h.scanServiceInit = [this](std::int64_t, std::int64_t) -> Expected<std::unique_ptr<service::Services>> {
      if (auto s = Step("scan"); !s) return Fail(s.error());
      // Runs after the step is recorded and not at all when "scan" is made to fail.
      return buildServices ? buildServices() : nullptr;
    };
    h.startImageListener = [this](const common::Images::Options& options) -> std::unique_ptr<common::Images> {
      (void)Step("image:" + std::to_string(options.concurrency));
      return nullptr;
    };
    h.subtitleInit = [this](std::int64_t) -> std::unique_ptr<subtitle::BoundFetcher> {
      (void)Step("subtitle");
      return nullptr;
    };
    h.nightlyInit = [this]() -> Expected<std::unique_ptr<task::BoundNightly>> {
      if (auto s = Step("nightly"); !s) return Fail(s.error());
      return nullptr;
    };
    h.updateScrap = [this] { return Step("updateScrap"); };
    h.httpClientInit = [this]() -> std::unique_ptr<httpcli::BoundClients> {
      (void)Step("httpcli");
      return nullptr;
    };
    h.appStoreClientInit = [this]() -> std::unique_ptr<appstoreclient::BoundAppCenterClient> {
      (void)Step("appstore");
      return nullptr;
    };
    h.rpcDefaultInit =
        [this](const zelkrpc::ClientOptions& options) -> Expected<std::unique_ptr<zelkrpc::BoundClient>> {
      // Stored before the step is recorded, so a test that has seen "rpc" can read the options
      // even if that step failed.
      rpcOptions = options;
      if (auto s = Step("rpc"); !s) return Fail(s.error());
      return nullptr;
    };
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
    h.jellyfinInit = [this](httpserver::Engine&, handler::HandlerState&) { return Step("jellyfin"); };
    h.loadUserAgentWhitelist = [this](handler::HandlerState&) { Step("ua"); };
    h.route = [this](httpserver::Engine&, handler::HandlerState&, web::Listeners&) {
      Step("route");
      servedAs = config::Platform();
      return 0;
    };
    // These two leave no trace in steps, although mdnsClose does.
    h.mdnsInit = [](const std::string&, const std::string&) {};
    h.openSearchIndex = [] {};
    // Starting the job records no step; its visible mark in the list is "stopIndex".
    h.runBuildIndex = [this] { RunIndexJob(); };
    h.stopBuildIndex = [this] { StopIndexJob(); };
    h.searchFlush = [this] { Step("flush"); };
    h.searchCloseAll = [this] { Step("closeAll"); };
    h.storageClose = [this](storage::Library*) { Step("storageClose"); };
    h.mdnsClose = [this] { Step("mdnsClose"); };
    return h;
  }
};

// Fields not set here keep their defaults. Root "/tmp/x" gives Meta "/tmp/x/meta"; no directory is
// created.
inline config::FlagParams Flags(const std::string& root) {
  config::FlagParams f;
  f.RootDir = root;
  f.ZelkAppName = "app";
  f.ZelkUsername = "admin";
  f.Meta = root + "/meta";
  return f;
}

}  // namespace zelk::startup::fixture
