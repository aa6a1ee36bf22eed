#include "main/hooks.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

#include "infra/workerpool/pool.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zelkrpc/api.h"
#include "infra/zelkrpc/zelkrpc.h"
#include "infra/zlog/zlog.h"
#include "internal/common/image.h"
#include "internal/handler/state.h"
#include "internal/jellyfin/discovery.h"
#include "internal/jellyfin/route.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/mdns/mdns.h"
#include "internal/pkg/mediasrv/service_settings.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelkregion/zelkregion.h"
#include "internal/service/activity/activity.h"
#include "internal/service/checker/checker.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/model/media_jobs.h"
#include "internal/service/removal/removal.h"
#include "internal/service/rescrap/rescrap.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/scan_6_bus_handlers.h"
#include "internal/service/scan_6_bus_process.h"
#include "internal/service/scan_7_scrape.h"
#include "internal/service/search/search.h"
#include "internal/service/services.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/remote.h"
#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/service/task/global_scan.h"
#include "internal/service/task/task.h"
#include "internal/service/video/thumb.h"
#include "internal/storage/secret_store.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/upgrade/upgrade.h"
#include "internal/web/route.h"
#include "main/pipeline.h"

namespace zelk::startup {

namespace {

// A seam for the end-to-end tests, off unless ZELK_TEST_HOLD_KEPT_ROW names a
// folder: once the scan's pairing kept a row for the scan's end, the server
// writes "kept" there and holds that scan step until "go" appears (at most
// 60 s), so that a test outside the process can read the lists, or kill the
// server, while the row waits.
common::ScanHooks HeldKeptRowHooks() {
  const char* folder = std::getenv("ZELK_TEST_HOLD_KEPT_ROW");
  if (folder == nullptr || *folder == '\0') return {};
  zlog::Warn("test seam on: a kept row holds its scan step (ZELK_TEST_HOLD_KEPT_ROW={})", folder);
  return {.afterRowKept = [dir = std::filesystem::path(folder)](const std::string& mediaGuid) {
    std::ofstream(dir / "kept") << mediaGuid << "\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!std::filesystem::exists(dir / "go", ec) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }};
}

}  // namespace

StartupHooks DefaultHooks() {
  StartupHooks h;
  h.loadRegionTable = []() -> Status {
    zelkregion::initRegionMap();
    return {};
  };
  h.storageInit = [](zlog::Logger& sqlLog) {
    const auto& c = config::Get();
    return storage::OpenLibrary(storage::LibraryOptions{.file = c.DB.Dsn,
                                                        .maxActive = c.DB.MaxActive,
                                                        .sqlLog = &sqlLog,
                                                        .listLimit = c.ListLimit,
                                                        .extraSubtitleMaxFilesize = c.Scrap.ExtraSubtitleMaxFilesize});
  };
  h.secretStore = [] { return storage::NewSecretStore(); };
  h.upgradeInit = [] {
    // The upgrade steps delete orphaned parents through the catalogue's own
    // check.
    const auto& c = config::Get();
    return upgrade::Init(upgrade::Options{.checkParentDelete = UpgradeParentCheck(),
                                          .defaultMetaDir = c.DefaultMetaDir,
                                          .rootDir = c.RootDir,
                                          .logDir = c.LogDir});
  };
  h.activityInit = [] {
    const auto& c = config::Get();
    zlog::Info("db driver is {}, {}", c.ActivityDB.Driver, c.ActivityDB.Dsn);
    return activity::Open(activity::Options{
        .DsnText = c.ActivityDB.Dsn, .MaxActive = c.ActivityDB.MaxActive, .TokenExpire = c.User.TokenExpire});
  };
  h.processCacheInit = [](std::int64_t cacheMinutes) {
    return std::make_unique<zelkcache::BoundProcessCache>(zelkcache::CacheOptions{.cacheMinutes = cacheMinutes});
  };
  h.runBuildIndex = [] { search::RunBuildIndex(); };
  h.stopBuildIndex = [] { search::StopBuildIndex(); };
  h.scanServiceInit = [](std::int64_t scrapConcurrency,
                         std::int64_t watchLimit) -> Expected<std::unique_ptr<service::Services>> {
    service::ServicesOptions options;
    options.bus.scrapConcurrency = scrapConcurrency;
    options.watchLimit = watchLimit;
    options.hooks = HeldKeptRowHooks();
    // The bus scrapes with the service layer's own scrape, which deletes
    // stale rows through the cleaner, and hands removals and moves to the
    // removal package; a season whose episodes are recognised has its plain
    // videos rescraped as rescrape tasks.
    return std::make_unique<service::Services>(
        std::move(options),
        service::ServicesDeps{.scrape = removal::ScrapSteps(),
                              .removers = CatalogueRemovers(),
                              .rescrape = rescrap::RescrapAndWait,
                              .monitor = ScanFollowUps(),
                              .mediaJobs = {.thumbs = video::NewVideoThumbs(), .subtitles = ProcessSubtitles()}});
  };
  h.libraryTasksInit = [] {
    return std::make_unique<library_task::BoundLibraryTasks>(
        library_task::Options{
            // The scan chooses its queue itself; a stopped scan stops waiting on a full one.
            .sink =
                [](model::FNotifyMsg msg, bool /*webdav*/) {
                  const std::stop_token stop = msg.Ctx;
                  return service::SendScanEvent(std::move(msg), stop);
                },
            .blackList = [](const std::string& path) { return dirblacklist::IsDirBlackList(path); },
            .timings = {},
            .checkHooks = {},
            // The scan's pairings keep the rows they displace until it ends.
            .scanBounds = {.begins =
                               [](const std::string& library) {
                                 checker::pairing::ScanBegins(library, CatalogueRemovers().DropDisplaced);
                               },
                           .ends = checker::pairing::ScanEnds}},
        task_manager::TaskRegistry());
  };
  h.globalScanInit = [] {
    // The global scan drives the library tasks through the package functions,
    // which refuse once those are gone: its job may outlive its owner.
    return std::make_unique<task::BoundGlobalScan>(
        task::LibraryScans{
            .createScanTask =
                [](const std::string& library, const std::vector<std::string>& folders, task_manager::WaitGroupPtr wg) {
                  task_manager::MdbScopedTaskData data;
                  data.ScrapDirList = folders;
                  return library_task::CreateScanTask(library, std::move(data), std::move(wg));
                },
            .stopStarted =
                [](const task_manager::WaitGroupPtr& wg) {
                  // The scans first: one that ends meanwhile lists its data
                  // check before it is marked done, so the check is found next.
                  if (auto* scans = library_task::ScanTaskManager()) (void)scans->StopTasksWaitedBy(wg);
                  if (auto* checks = library_task::DataCheckManager()) (void)checks->StopTasksWaitedBy(wg);
                }},
        task_manager::TaskRegistry());
  };
  h.startImageListener = [](const common::Images::Options& options) {
    return std::make_unique<common::Images>(options);
  };
  h.subtitleInit = [](std::int64_t concurrent) { return std::make_unique<subtitle::BoundFetcher>(concurrent); };
  h.nightlyInit = []() -> Expected<std::unique_ptr<task::BoundNightly>> {
    return std::make_unique<task::BoundNightly>(
        task::NightlyOptions{.subtitleScanAll = [] { subtitle_extra::ScanAll(); }});
  };
  h.updateScrap = []() -> Status {
    service::UpdateScrap();
    return {};
  };
  h.httpClientInit = [] { return std::make_unique<httpcli::BoundClients>(httpcli::SettingsFromConfig(config::Get())); };
  // Nothing sets the socket's setting: the client dials the default one.
  h.appStoreClientInit = [] { return appstoreclient::Init(); };
  h.rpcDefaultInit = [](const zelkrpc::ClientOptions& options) -> Expected<std::unique_ptr<zelkrpc::BoundClient>> {
    auto client = std::make_unique<zelkrpc::BoundClient>(options);
    if (auto s = client->ApplyPermission(); !s) return Fail(s.error());
    return client;
  };
  h.rpcGetUserId = [](const std::string& name) { return zelkrpc::ComZelkUsersrvApi().GetUserID(name); };
  h.mediasrvGetCacheDir = []() -> Expected<std::string> { return mediasrv::GetCacheDir(); };
  h.mediasrvSetCacheDir = [](const std::string& dir) { return mediasrv::SetConfigByPath(dir); };
  h.metaGet = [](const std::string& key) -> std::optional<std::string> {
    if (!storage::IsOpen()) return std::nullopt;
    if (auto row = storage::GetSysMetadata(key)) return row->Value;
    return std::nullopt;
  };
  h.metaCreate = [](const std::string& key, const std::string& value) -> Status {
    if (!storage::IsOpen()) return Fail("library database is not open");
    return storage::CreateSysMetadata(storage::SysMetadata{.Key = key, .Value = value});
  };
  h.transcodeDirSource = [] {
    return []() -> std::optional<std::string> {
      if (auto config = mediasrv::QueryConfig()) return config->CacheDir;
      return std::nullopt;
    };
  };
  h.transcodeDirInit = [] {
    workerpool::WorkerPool().Submit([] {
      if (const std::string dir = setting::GetTranscodeDir(); !dir.empty()) {
        zlog::Info("transcode dir: {}", dir);
      } else {
        zlog::Info("transcode dir unknown: the media service gave no configuration");
      }
    });
  };
  h.serverIdentity = []() -> std::optional<ServerIdentity> {
    if (!storage::IsOpen()) return std::nullopt;
    if (auto server = storage::GetMediaServer()) return ServerIdentity{server->Name, server->Guid};
    return std::nullopt;
  };
  h.mdnsInit = [](const std::string& name, const std::string& guid) {
    // Demos and tests on a shared network must not announce themselves to it.
    if (const char* v = std::getenv("ZELK_DNSSD"); v != nullptr && std::string_view(v) == "off") {
      zlog::Info("dnssd announcement off (ZELK_DNSSD=off)");
      return;
    }
    mdns::Init(name, guid);
  };
  h.openSearchIndex = [] {
    indexmgr::Init(setting::GetSearchIndexDir());
    // An index made by an older analysis lacks terms that searches look for:
    // it is rebuilt once, through the mark an upgrade step would set, so
    // that a rebuild cut short is run again at the next start.
    if (indexmgr::IndexOutdated()) {
      if (auto s = upgrade::MarkIndexRebuildRequired("an older search index analysis"); !s) {
        zlog::Error("mark index rebuild: {}", s.error().Text());
      }
    }
    // The rebuild an upgrade step asked for, now or at an earlier start.
    if (auto s = upgrade::ExecuteIndexRebuildIfRequired({}); !s) {
      zlog::Error("Failed to execute delayed index rebuild: {}", s.error().Text());
    }
    // A rebuild cut short (a crash, a power cut) left the index emptied and
    // marked: run it again.
    if (indexmgr::RebuildPending()) (void)search::RebuildIndex();
  };
  h.jellyfinInit = [](httpserver::Engine& engine, handler::HandlerState& state) {
    return jellyfin::Init(engine, state);
  };
  h.startDiscovery = [](std::int64_t httpPort, std::chrono::milliseconds joinBound) {
    // Players on the LAN find the server from now on; the routes exist already.
    return std::make_unique<auto_discovery::Responder>(auto_discovery::ServerOptions(httpPort), joinBound);
  };
  h.loadUserAgentWhitelist = [](handler::HandlerState& state) {
    state.UserAgents().MergeWhiteList(config::Get().RootDir);
  };
  h.route = [](httpserver::Engine& engine, handler::HandlerState& state, web::Listeners& listeners) {
    return web::Route(engine, state, listeners, config::Get());
  };
  h.searchFlush = [] { search::FlushPendingIndexes(); };
  h.searchCloseAll = [] { indexmgr::CloseAll(); };
  h.storageClose = [](storage::Library* library) {
    if (library != nullptr) library->Close();
  };
  h.mdnsClose = [] { mdns::Close(); };
  return h;
}

}  // namespace zelk::startup
