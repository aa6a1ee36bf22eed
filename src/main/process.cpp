#include "main/process.h"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "infra/diag/diag.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/common/image.h"
#include "main/shutdown.h"
#include "main/start.h"

namespace zelk::startup {
namespace {

// Whoever started the server by hand sees why it stopped without opening the
// log; the log keeps the details (the stack).
void ReportStartupFailure(std::string reason) {
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  std::fprintf(stderr, "zelk-media: start-up failed: %s (log: %s)\n", reason.c_str(),
               config::GetLogFilePath("zelk-media.log").c_str());
  std::fflush(stderr);
}

// The value of a step that answers one; throws StartupFailure as CheckStep
// does when the step failed.
template <class T>
T CheckedStep(Expected<T> r) {
  if (!r) CheckStep(Fail(r.error()));
  return std::move(*r);
}

}  // namespace

// Freed in the order handed over; a step still running holds these.
struct Process::Leftovers {
  std::vector<std::shared_ptr<void>> objects;
  std::function<void()> freed;
  ~Leftovers() {
    for (auto& object : objects) object.reset();
    if (freed) freed();
  }
};

namespace {

// The forwards stop reaching `object` when it would have gone, whether or not
// it is kept for a step let go.
template <typename T>
void Unbind(T& object) {
  if constexpr (requires { object.Unbind(); }) object.Unbind();
}

}  // namespace

template <typename T>
void Process::Free(Held<T>& member) {
  if (!member) return;
  if (letGo_) {
    Unbind(*member);
    leftovers_->objects.push_back(member.HandOver());
  } else {
    member.reset();
  }
}

template <typename T>
void Process::Free(std::unique_ptr<T>& member) {
  if (!member) return;
  if (letGo_) {
    Unbind(*member);
    leftovers_->objects.push_back(std::shared_ptr<T>(std::move(member)));
  } else {
    member.reset();
  }
}

void Process::DropWithin(std::string name, std::shared_ptr<void> object) {
  if (!object) return;
  workerpool::OwnedThread drop(std::move(name), options_.joinBound,
                               [object = std::move(object), leftovers = leftovers_](std::stop_token) mutable {
                                 object.reset();
                                 leftovers.reset();
                               });
  if (!drop.StopAndJoin()) letGo_ = true;
}

Process::Process(ProcessOptions options) : options_(std::move(options)), leftovers_(std::make_shared<Leftovers>()) {
  if (!options_.exit) options_.exit = [](int status) { ExitProcess(status); };
  leftovers_->freed = options_.leftoversFreed;
}

Process::~Process() {
  // The web front, built last, goes first: nothing is served from here on.
  listeners_.Stop();
  Free(testListener_);
  Free(interfaceAddresses_);
  Free(signSettings_);
  // Joined within the bound: a stop wakes its wait.
  Free(discovery_);
  StopWorkerPool();
  // The handler layer.
  jellyfinCachesBound_.reset();
  Free(jellyfinCaches_);
  // Writes what is still noted.
  Free(lastAccess_);
  Free(handlers_);
  Free(trimmer_);
  if (signalWatcher_ && signalWatcher_->Running()) {
    // The watcher sees its stop requested when the wake-up comes, and returns
    // without an exit.
    signalWatcher_->RequestStop();
    WakeTerminationWaiter(signalWatcher_->NativeHandle());
    signalWatcher_->StopAndJoin();
  }
  // Ends the relayed answers still running.
  Free(mediaRelay_);
  // Withdraws the announcement, if any is still up.
  Free(advertiser_);
  DropWithin("StopNightly", std::shared_ptr<task::BoundNightly>(std::move(nightly_)));
  // The subtitle fetches use the REST clients and the library database.
  StopSubtitleFetcher();
  // Drops waiting retries and waits for the downloads running, which use
  // the REST clients, as running scrapes do: those go after the service
  // layer, though built later.
  Free(images_);
  Free(globalScan_);
  Free(libraryTasks_);
  StopServices();
  Free(restClients_);
  StopTaskManagers();
  Free(grantLoads_);
  Free(itemService_);
  Free(jobBook_);
  Free(directLinks_);
  Free(cloudStorage_);
  StopIndexJob();
  Free(indexService_);
  Free(mediaIndex_);
  Free(catalogueLoads_);
  Free(itemCache_);
  Free(libraryCaches_);
  Free(rebuildMark_);
  Free(installationKey_);
  Free(settings_);
  // pkg clients and caches, which whatever stopped above used to its end.
  Free(rpcClient_);
  Free(oauthClient_);
  Free(appCenter_);
  Free(processCache_);
  Free(files_);
  Free(network_);
  // Storage, opened first, goes last but for the jobs' pool and the locks:
  // the library waits for a job still running before it closes.
  Free(activityStore_);
  Free(library_);
  workerPoolBinding_.reset();
  // Its drop holds the leftovers too: a job still running reaches them.
  DropWithin("DropWorkerPool", std::shared_ptr<workerpool::Pool>(std::move(workerPool_)));
  Free(namedLocks_);
  Free(debugListener_);
  Free(mediaEndpoint_);
  Free(platform_);
  Free(config_);
  if (letGo_) leftovers_->objects.push_back(std::move(sqlLog_));
  leftovers_.reset();
}

int Process::Run(const config::FlagParams& flags) {
  auto loaded = config::Init(flags, *sqlLog_);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Text().c_str());
    return 2;
  }
  config_.emplace(std::move(*loaded));
  if (const std::int64_t port = config_->Get().DebugPort; port != 0) {
    debugListener_ = std::make_unique<diag::Listener>(
        port,
        [port] {
          std::printf("start debug port at : %lld\n", static_cast<long long>(port));
          std::fflush(stdout);
        },
        nullptr, options_.joinBound);
  }
  mediaEndpoint_.emplace(mediasrv::EndpointSettings{.streamSocket = config_->Get().Scrap.StreamSocket,
                                                    .streamUrl = config_->Get().Scrap.StreamUrl});
  try {
    RunSteps(flags);
    const auto& cfg = config::Get();
    httpserver::Engine engine;
    engine.mode = cfg.RunMode == "release" || cfg.RunMode.empty() ? "release"
                  : cfg.RunMode == "test"                         ? "test"
                                                                  : "debug";
    engine.maxMultipartMemory = std::size_t{4294967296};
    if (engine.mode == "test") {
      testListener_ = std::make_unique<diag::Listener>(
          16060, [] { zlog::Info("start debug port at : 16060"); },
          [](const std::string& e) { zlog::Error("start debug port error : {}\n", e); }, options_.joinBound);
    }
    StartupHooks& hooks = options_.hooks;
    // The handler layer, before the routes that hand it to their handlers.
    handler::HandlerOptions handlerOptions;
    handlerOptions.settings = handler::SettingsFromConfig(cfg);
    handlerOptions.settings.multipartMemory = engine.maxMultipartMemory;
    handlerOptions.cleaner = handler::CacheCleaner::Options{};
    handlers_.emplace(std::move(handlerOptions));
    lastAccess_.emplace();
    jellyfinCaches_.emplace();
    jellyfinCachesBound_.emplace(*jellyfinCaches_);
    CheckStep(hooks.jellyfinInit(engine, *handlers_));
    if (hooks.startDiscovery) discovery_ = hooks.startDiscovery(cfg.Port, options_.joinBound);
    zlog::Info("start web server at : {}", cfg.Port);
    signSettings_.emplace(web::SignSettingsFromConfig(cfg, config::SignSettingsOf(cfg)));
    interfaceAddresses_.emplace();
    hooks.loadUserAgentWhitelist(*handlers_);
    // Armed as the routes are registered: its first quiet period begins as
    // serving does.
    handlers_->StartCleaner();
    return hooks.route(engine, *handlers_, listeners_);
  } catch (const StartupFailure& e) {
    zlog::Error("got server panic error: {}\n{}", e.what(), e.Stack());
    ReportStartupFailure(e.what());
  } catch (...) {
    const std::string reason = workerpool::DescribeCurrentException();
    zlog::Error("got server panic error: {}\n{}", reason, workerpool::CurrentStack(8192));
    ReportStartupFailure(reason);
  }
  // A failed start is not a success: the platform's supervisor must see it.
  return 1;
}

void Process::RunSteps(const config::FlagParams& flags) {
  const auto& cfg = config::Get();
  StartupHooks& hooks = options_.hooks;
  // The unbounded worker pool cannot be capped; the bounded pools of
  // processor-bound work (index document builders, the permission walk)
  // size themselves from the limit.
  zlog::Debug("set max proc {}", cfg.MaxProcs);
  workerpool::SetProcessorLimit(static_cast<std::size_t>(cfg.MaxProcs));
  namedLocks_.emplace();
  workerPool_ = std::make_unique<workerpool::Pool>(workerpool::WorkerPoolOptions());
  workerPoolBinding_.emplace(workerpool::BindWorkerPool(*workerPool_));
  CheckStep(hooks.loadRegionTable());
  library_ = CheckedStep(hooks.storageInit(*sqlLog_));
  settings_.emplace(
      setting::SettingsOptions{.transcodeDir = hooks.transcodeDirSource ? hooks.transcodeDirSource() : nullptr});
  if (auto store = hooks.secretStore ? hooks.secretStore() : nullptr) installationKey_.emplace(std::move(store));
  rebuildMark_.emplace();
  CheckStep(hooks.upgradeInit());
  activityStore_ = CheckedStep(hooks.activityInit());
  network_.emplace();
  files_.emplace();
  processCache_ = hooks.processCacheInit(cfg.CacheMinutes);
  libraryCaches_.emplace();
  itemCache_.emplace();
  catalogueLoads_.emplace();
  mediaIndex_.emplace();
  indexService_.emplace();
  // Holds the leftovers while it runs: it reaches what the destructor
  // frees after its stop.
  indexJob_.emplace("RunBuildIndex", options_.joinBound,
                    [run = hooks.runBuildIndex, leftovers = leftovers_](std::stop_token) { run(); });
  cloudStorage_.emplace(cloudstorage::DefaultEnvironment(cfg));
  directLinks_.emplace(cloudstorage::DirectLinkCache::Options{});
  jobBook_.emplace();
  itemService_.emplace(clouditem::ItemServiceOptions{.rootDir = cfg.RootDir});
  grantLoads_.emplace();
  taskRegistry_.emplace();
  rescrapes_ = std::make_unique<rescrap::BoundManager>(&taskRegistry_->Get());
  subtitleExtracts_ = std::make_unique<subtitle_extra::BoundManager>(&taskRegistry_->Get());
  thumbs_ = std::make_unique<video::BoundThumbs>(&taskRegistry_->Get());
  auto services = hooks.scanServiceInit(cfg.Scrap.ItemScrapConcurrent, cfg.FileMonitorLimit);
  if (!services) CheckStep(Fail(services.error()));
  services_ = std::move(*services);
  if (services_) servicesBinding_.emplace(*services_);
  if (hooks.libraryTasksInit) libraryTasks_ = hooks.libraryTasksInit();
  if (hooks.globalScanInit) globalScan_ = hooks.globalScanInit();
  images_ =
      hooks.startImageListener({.concurrency = cfg.Scrap.ImageScrapConcurrent, .fallbackDns = cfg.Scrap.DnsFallback});
  subtitleFetcher_ = hooks.subtitleInit(cfg.Scrap.SubtitleScrapConcurrent);
  auto nightly = hooks.nightlyInit();
  if (!nightly) CheckStep(Fail(nightly.error()));
  nightly_ = std::move(*nightly);
  CheckStep(hooks.updateScrap());
  restClients_ = hooks.httpClientInit();
  if (hooks.appStoreClientInit) appCenter_ = hooks.appStoreClientInit();
  oauthClient_.emplace(oauth::ClientFromConfig(cfg));
  rpcClient_ = ZelkRpcInit(flags, hooks, platform_);
  if (flags.ZelkAppName.empty() || flags.ZelkUsername.empty() || flags.Meta.empty()) {
    throw StartupFailure("zelk-appname & zelk-username & meta must be set");
  }
  EnsureMediasrvCacheDir(flags.Meta, hooks);
  hooks.transcodeDirInit();

  auto identity = hooks.serverIdentity();
  mdns::Options advertised;
  advertised.port = static_cast<int>(cfg.Port);
  advertiser_.emplace(std::move(advertised));
  workerpool::WorkerPool().Submit([mdns = hooks.mdnsInit, identity] {
    mdns(identity ? identity->name : std::string(), identity ? identity->guid : std::string());
  });
  workerpool::WorkerPool().Submit(hooks.openSearchIndex);

  mediaRelay_.emplace();
  if (options_.watchSignals) StartSignalWatcher();
  trimmer_.emplace(options_.trim);
}

void Process::StartSignalWatcher() {
  // Made with the termination signals blocked, so that it inherits the mask
  // it waits with even where the caller did not block them (tests).
  TerminationSignalsBlocked blocked;
  signalWatcher_.emplace("shutdown", options_.joinBound, [this](std::stop_token stop) {
    const int sig = WaitTerminationSignal();
    if (stop.stop_requested()) return;  // the destructor's wake-up
    Exit(SignalName(sig));
  });
}

void Process::StopIndexJob() {
  if (!indexJob_ || !indexJob_->Running()) return;
  // Ends the job's receiving; the job then returns and is joined.
  options_.hooks.stopBuildIndex();
  if (!indexJob_->StopAndJoin()) letGo_ = true;
}

void Process::StopSubtitleFetcher() {
  if (!subtitleFetcher_) return;
  // A fetch may be caught in a download: as the service layer, the fetcher
  // stops on a thread of its own, waited for at most the bound.
  DropWithin("StopSubtitleFetcher", std::shared_ptr<subtitle::BoundFetcher>(std::move(subtitleFetcher_)));
}

void Process::StopServices() {
  // The forwards answer as if no layer were built from here on.
  servicesBinding_.reset();
  if (!services_) return;
  // The bus joins its scrapes, and a scrape may be caught in a probe.
  DropWithin("StopServices", std::shared_ptr<service::Services>(std::move(services_)));
}

void Process::StopWorkerPool() {
  if (!workerPool_) return;
  // A job may be caught in a probe or a play-link call: what it reaches then
  // goes under it, as under the threads stopped within the bound.
  if (!workerPool_->Stop(options_.joinBound)) {
    letGo_ = true;
    zlog::Warn("{} worker-pool jobs still run after the stop's bound", workerPool_->Running());
  }
}

void Process::StopTaskManagers() {
  // In reverse; the pollers of poster frames and subtitle extraction may be
  // in a call to the media service.
  DropWithin("StopThumbs", std::shared_ptr<video::BoundThumbs>(std::move(thumbs_)));
  DropWithin("StopSubtitleExtra", std::shared_ptr<subtitle_extra::BoundManager>(std::move(subtitleExtracts_)));
  DropWithin("StopRescrap", std::shared_ptr<rescrap::BoundManager>(std::move(rescrapes_)));
  Free(taskRegistry_);
}

void Process::Exit(const std::string& name) {
  const StartupHooks& hooks = options_.hooks;
  zlog::Info("Received System Signal: ({}), Start to Exit!", name);
  workerpool::RunGuarded("FlushPendingIndexes", [&] {
    // What the scrapes still announce would come after the flush: the
    // layer stops first, then the job that indexes what it announced.
    StopServices();
    StopIndexJob();
    hooks.searchFlush();
  });
  zlog::Info("Received System Signal: ({}), Flush Pending Indexes!", name);
  if (letGo_) {
    // A stop step let go may still write to the index or the library: both
    // are left to the process's end (the library's journal keeps what was
    // committed).
    zlog::Warn("Received System Signal: ({}), a stop step still runs: the search engine and storage stay open", name);
  } else {
    workerpool::RunGuarded("CloseAll", hooks.searchCloseAll);
    zlog::Info("Received System Signal: ({}), Stop Search Engine!", name);
    workerpool::RunGuarded("storage.Close", [&] { hooks.storageClose(library_ ? &library_->Get() : nullptr); });
    zlog::Info("Received System Signal: ({}), Close Storage!", name);
  }
  workerpool::RunGuarded("mdns.Close", hooks.mdnsClose);
  zlog::Info("Received System Signal: ({}), Close MDNS!", name);
  zlog::Info("Received System Signal: ({}), Eixt!", name);
  options_.exit(0);
}

}  // namespace zelk::startup
