// The process object: owns what the server runs for its whole life, builds it
// in start-up order and stops it in reverse.
//
// Run is the start-up sequence (configuration, then every step of the hooks
// table in order, then serving). The threads the process starts itself (the
// index job, the signal watcher, the memory trimmer, the diagnostic
// listeners) are members; Exit is the
// orderly exit a termination signal starts, and the destructor stops what is
// still running, in reverse order. Every wait for a thread is bounded
// (joinBound): a thread caught in a call with its own long time-out (a probe
// may wait 25 s, a play-link call 40 s) never holds the exit back.
//
// Thread safety: Run is called once, from one thread; Exit runs on the
// watcher's thread (or a test's); the destructor must not run while Exit does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "infra/diag/diag.h"
#include "infra/keylock/keylock.h"
#include "infra/memtrim/memtrim.h"
#include "infra/middleware/middleware.h"
#include "infra/middleware/sign.h"
#include "infra/workerpool/owned_thread.h"
#include "infra/workerpool/pool.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/config/config.h"
#include "internal/handler/last_access.h"
#include "internal/handler/state.h"
#include "internal/jellyfin/discovery.h"
#include "internal/jellyfin/svc/caches.h"
#include "internal/manager/manager.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/cloudstorage/directlink_cache.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/mdns/mdns.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "internal/pkg/oauth/oauth.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelktask/zelktask.h"
#include "internal/service/activity/activity.h"
#include "internal/service/rescrap/rescrap.h"
#include "internal/service/search/index_service.h"
#include "internal/service/services.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/service/video/thumb.h"
#include "internal/storage/storage.h"
#include "internal/upgrade/upgrade.h"
#include "internal/util/file.h"
#include "internal/util/network.h"
#include "internal/web/route.h"
#include "main/held.h"
#include "main/hooks.h"

namespace zelk::startup {

struct ProcessOptions {
  StartupHooks hooks;
  // The longest the exit or the destructor waits for each thread it stops.
  std::chrono::milliseconds joinBound{std::chrono::seconds(3)};
  // Ends the process once Exit ran; null: ExitProcess.
  std::function<void(int status)> exit = nullptr;
  // Whether Run starts the thread that turns the first termination signal
  // into Exit (off for tests that call Exit themselves).
  bool watchSignals = true;
  memtrim::Options trim;
  // Called once what the destructor frees is gone: at its end, or, when a
  // stop step was let go, as the last such step ends (tests wait for it).
  std::function<void()> leftoversFreed = nullptr;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  // Stops, in reverse start-up order, what Run started and is still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Configuration first (its failure answers 2), then every later step in
  // order. Answers the process exit status: 1 for a start-up failure after
  // the configuration, else whatever serving ends with.
  int Run(const config::FlagParams& flags);

  // The orderly exit for the signal named `signalName`: stops the service
  // layer and the index job it feeds and flushes the pending indexes, closes the search index, the library
  // database and DNS-SD, logging each step, then ends the process with
  // status 0 (options.exit).
  void Exit(const std::string& signalName);

 private:
  void RunSteps(const config::FlagParams& flags);
  void StartSignalWatcher();
  void StopIndexJob();
  void StopServices();
  void StopTaskManagers();
  void StopWorkerPool();
  void StopSubtitleFetcher();
  // Drops `object` on a thread of its own, waiting for that at most the
  // bound: a stop caught in a long call is let go, the thread then owning the
  // object, and what the destructor frees from then on waits for it.
  void DropWithin(std::string name, std::shared_ptr<void> object);
  // Frees `member`, or, once a stop step was let go, hands it to the
  // leftovers.
  template <typename T>
  void Free(Held<T>& member);
  template <typename T>
  void Free(std::unique_ptr<T>& member);

  ProcessOptions options_;
  // What the destructor would free while a stop step let go past its bound
  // may still reach it; shared with every such step (and the index job), and
  // freed, in the order the destructor handed it over, once the last of them
  // ends. letGo_ is set (by the stopping thread) once a step was let go.
  struct Leftovers;
  std::shared_ptr<Leftovers> leftovers_;
  bool letGo_ = false;

  // Configuration, outliving everything below: the record Init built (bound
  // for the forwards src/main reads), the log of failed library statements
  // (opened by Init, kept beside the library), the media service's endpoint,
  // and the platform identity from the platform RPC step on.
  Held<config::BoundConfig> config_;
  std::shared_ptr<zlog::Logger> sqlLog_ = zlog::Logger::Make("zelk-sql");
  Held<mediasrv::BoundEndpoint> mediaEndpoint_;
  Held<config::BoundPlatform> platform_;
  // The diagnostic listener `debug_port` asks for, from the configuration
  // step on; stopped last.
  std::unique_ptr<diag::Listener> debugListener_;

  // In start-up order; stopped in reverse by the destructor.
  // Jobs and named locks: the named-lock table and the worker pool the
  // packages' background jobs run on, built first, since locks and jobs
  // reach everything below. The pool stops taking jobs and finishes its own
  // (within the bound) right after the web front stops, while what they
  // reach is still there; it stays bound, refusing work, until the library
  // has closed (which waits for a job still running), then goes, and the
  // table goes last.
  Held<keylock::BoundTable> namedLocks_;
  std::unique_ptr<workerpool::Pool> workerPool_;
  Held<workerpool::WorkerPoolBinding> workerPoolBinding_;
  // Storage: the library database from the storage step on (its pool closed
  // in the exit), and the activity database from its step.
  std::unique_ptr<storage::BoundLibrary> library_;
  std::unique_ptr<activity::BoundStore> activityStore_;
  // Settings: the server row's values and the transcode directory, from the
  // storage step on.
  Held<setting::BoundSettings> settings_;
  // pkg clients and caches (stopped after everything else): the server's
  // network address, the media-file operations (hash permits, drive mounts)
  // and the process cache, from the cache's start-up step on; the OAuth
  // client, with the REST clients; the app-center client the file-access
  // checks ask, from its step on; the platform RPC client, from its step on
  // (a call still running holds it past the exit's bound).
  Held<util::BoundNetwork> network_;
  Held<util::BoundFile> files_;
  std::unique_ptr<zelkcache::BoundProcessCache> processCache_;
  std::unique_ptr<appstoreclient::BoundAppCenterClient> appCenter_;
  Held<oauth::BoundOauth> oauthClient_;
  std::unique_ptr<zelkrpc::BoundClient> rpcClient_;
  // ... except the remote-subtitle fetcher and the extraction monitor, from
  // their step on, which stop with the other workers, before the images.
  std::unique_ptr<subtitle::BoundFetcher> subtitleFetcher_;
  // pkg/infra layer: the password-encryption key, from the storage step on.
  Held<encrypt::BoundInstallationKey> installationKey_;
  // Search: the rebuild mark, from before the upgrade steps that may set it;
  // the media index and the index service, built just before the
  // index job that runs the service, so that they outlive what feeds them;
  // the index opens at the search-index step and closes in the exit.
  Held<upgrade::BoundRebuildMark> rebuildMark_;
  // Scan and caches: the library caches (each user's libraries and counts,
  // the item rows) and the shared reads and save locks of the catalogue
  // records, from the process cache's step on.
  Held<mdbcache::BoundCaches> libraryCaches_;
  Held<item::BoundCache> itemCache_;
  Held<manager::BoundLoads> catalogueLoads_;
  Held<indexmgr::BoundMediaIndex> mediaIndex_;
  Held<search::BoundIndexService> indexService_;
  // The index job runs from the scan service's step on, so that what the
  // builders announce is indexed.
  Held<workerpool::OwnedThread> indexJob_;
  // pkg/infra layer: the cloud-drive access, from before the scan service
  // that reads drive files' attributes, and the direct links handed to
  // players (its sweeper joined as it goes).
  Held<cloudstorage::BoundCloudStorage> cloudStorage_;
  Held<cloudstorage::BoundDirectLinkCache> directLinks_;
  // pkg/infra layer: the job-status book the scrapes report to and the
  // metadata service's last good tables, from before the scan service.
  Held<zelktask::BoundBook> jobBook_;
  Held<clouditem::BoundItemService> itemService_;
  // pkg/infra layer: the shared loads of the app's grant list, and the DNS-SD
  // advertiser (from just before its announcement is started).
  Held<file::BoundGrantLoads> grantLoads_;
  Held<mdns::BoundAdvertiser> advertiser_;
  // Service layer, task managers: the registry the task API reads, and the
  // managers of rescrapes, subtitle extraction and poster frames filed in
  // it, from before the layer that hands them work; each manager is dropped
  // within the bound (its poller may be in a call to the media service).
  Held<task_manager::BoundTaskRegistry> taskRegistry_;
  std::unique_ptr<rescrap::BoundManager> rescrapes_;
  std::unique_ptr<subtitle_extra::BoundManager> subtitleExtracts_;
  std::unique_ptr<video::BoundThumbs> thumbs_;
  // The nightly scheduler, from its step on (after the global scan its job
  // starts).
  std::unique_ptr<task::BoundNightly> nightly_;
  // Service layer: built by hooks.scanServiceInit after the index job it
  // feeds, so that it stops before it; bound for the package-level forwards
  // while it runs (the binding goes first).
  std::unique_ptr<service::Services> services_;
  Held<service::ServicesBinding> servicesBinding_;
  // Service layer, task managers: the library tasks, from after the layer
  // their scans feed, so that they stop before it; the global scan that
  // drives them.
  std::unique_ptr<library_task::BoundLibraryTasks> libraryTasks_;
  std::unique_ptr<task::BoundGlobalScan> globalScan_;
  // pkg/infra layer: the image store, the download queue the builders fill
  // and its listener; the REST clients of the metadata and subtitle services.
  std::unique_ptr<common::Images> images_;
  std::unique_ptr<httpcli::BoundClients> restClients_;
  // pkg/infra layer: the relay of answers from the media service, from just
  // before serving.
  Held<mediasrv::BoundMediaRelay> mediaRelay_;
  Held<workerpool::OwnedThread> signalWatcher_;
  // What the start-up and each later burst of work freed goes back to the
  // system once the server is quiet.
  Held<memtrim::IdleTrimmer> trimmer_;
  // The handler layer: what the request handlers share (library jobs,
  // single-flight tables, the login throttle, the idle cleaner, armed as the
  // routes are registered), the writer of users' last access times and the
  // Jellyfin API's caches (bound for the package functions that reach them),
  // built before the routes.
  Held<handler::HandlerState> handlers_;
  Held<handler::LastAccessWriter> lastAccess_;
  Held<svc::Caches> jellyfinCaches_;
  Held<svc::CachesBinding> jellyfinCachesBound_;
  // Jellyfin API: the LAN discovery responder, from just after its routes.
  std::unique_ptr<auto_discovery::Responder> discovery_;
  // The web front: the request-signature check's settings and the machine's
  // interface addresses (bound for the checks before the routes); the
  // listeners the routes are served on, stopped first.
  Held<middleware::BoundSignSettings> signSettings_;
  Held<middleware::BoundInterfaceAddresses> interfaceAddresses_;
  web::Listeners listeners_;
  // The test run mode's diagnostic listener, with the web front.
  std::unique_ptr<diag::Listener> testListener_;
};

}  // namespace zelk::startup
