// The start-up sequence reaches every later subsystem through this table, so
// that the sequence itself stays fixed and a test can stand in for any step.
// Blocking hooks signal failure by returning an error (or throwing);
// background hooks are submitted to the worker pool and not awaited.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "appcenter/appstoreclient/appstoreclient.h"
#include "infra/errors/errors.h"
#include "infra/httpserver/server.h"
#include "infra/zelkrpc/zelkrpc.h"
#include "infra/zlog/zlog.h"
#include "internal/common/image.h"
#include "internal/config/config.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/remote.h"
#include "internal/service/task/global_scan.h"
#include "internal/service/task/task.h"
#include "internal/storage/storage.h"

namespace zelk::handler {
class HandlerState;
}  // namespace zelk::handler

namespace zelk::service {
class Services;
}  // namespace zelk::service

namespace zelk::web {
class Listeners;
}  // namespace zelk::web

namespace zelk::auto_discovery {
class Responder;
}  // namespace zelk::auto_discovery

namespace zelk::encrypt {
class SecretStore;
}  // namespace zelk::encrypt

namespace zelk::startup {

struct ServerIdentity {
  std::string name;
  std::string guid;
};

struct StartupHooks {
  // Blocking steps, in start-up order.
  std::function<Status()> loadRegionTable;
  // Storage: opens and binds the library database, which logs its failed
  // statements to `sqlLog`; the process keeps both (null: none).
  std::function<Expected<std::unique_ptr<storage::BoundLibrary>>(zlog::Logger& sqlLog)> storageInit;
  // pkg/infra layer: where the password-encryption key is kept, once the
  // library database is open; the process keeps and binds the key (null:
  // none).
  std::function<std::shared_ptr<encrypt::SecretStore>()> secretStore;
  std::function<Status()> upgradeInit;
  // Storage: opens and binds the activity database, starting its writer and
  // expiry; the process keeps it (null: none).
  std::function<Expected<std::unique_ptr<activity::BoundStore>>()> activityInit;
  // The process cache, its default lifetime from `cache_minutes`; the
  // process keeps and binds it (null: none).
  std::function<std::unique_ptr<zelkcache::BoundProcessCache>(std::int64_t cacheMinutes)> processCacheInit;
  // The index job, run on a thread of the process's own from just before the
  // scan service's step; stopBuildIndex ends it (at the exit, and whenever
  // the process is stopped).
  std::function<void()> runBuildIndex;
  std::function<void()> stopBuildIndex;
  // Builds the service layer (the scrape bus, the season rescrape, the
  // monitor's control) and connects the packages it runs; the process owns
  // and binds what it answers (null: none).
  std::function<Expected<std::unique_ptr<service::Services>>(std::int64_t scrapConcurrency, std::int64_t watchLimit)>
      scanServiceInit;
  // The image store, the download queue and its listener; the process keeps
  // them (null: none).
  std::function<std::unique_ptr<common::Images>(const common::Images::Options& options)> startImageListener;
  // Service layer, task managers: the library tasks (scan, data check,
  // removal), handing their events to the service layer; the process keeps
  // and binds them (null or unset: none).
  std::function<std::unique_ptr<library_task::BoundLibraryTasks>()> libraryTasksInit;
  // The global scan, driving the library tasks (null or unset: none).
  std::function<std::unique_ptr<task::BoundGlobalScan>()> globalScanInit;
  // The remote-subtitle fetcher (at most `concurrent` fetches at once) and
  // the extraction monitor; the process keeps and binds them (null: none).
  std::function<std::unique_ptr<subtitle::BoundFetcher>(std::int64_t concurrent)> subtitleInit;
  // Service layer, task managers: the nightly scheduler; the process keeps
  // and binds it (null: none).
  std::function<Expected<std::unique_ptr<task::BoundNightly>>()> nightlyInit;
  std::function<Status()> updateScrap;
  // The REST clients of the metadata and subtitle services; the process
  // keeps and binds them (null: none).
  std::function<std::unique_ptr<httpcli::BoundClients>()> httpClientInit;
  // The app-center client, on the socket of its setting; the process keeps
  // and binds it (null: none, callers then dial the default socket).
  std::function<std::unique_ptr<appstoreclient::BoundAppCenterClient>()> appStoreClientInit;
  // The platform RPC client, applied for its services; the process keeps and
  // binds it (null: none).
  std::function<Expected<std::unique_ptr<zelkrpc::BoundClient>>(const zelkrpc::ClientOptions& options)> rpcDefaultInit;
  std::function<Expected<std::int64_t>(const std::string& username)> rpcGetUserId;

  // The media service's cache directory and the metadata keys behind it.
  std::function<Expected<std::string>()> mediasrvGetCacheDir;
  std::function<Status(const std::string& dir)> mediasrvSetCacheDir;
  std::function<std::optional<std::string>(const std::string& key)> metaGet;
  std::function<Status(const std::string& key, const std::string& value)> metaCreate;
  // Settings: where the settings store the process builds at the storage
  // step asks for the transcode directory (the media service's configured
  // cache directory; null or unset: nowhere); transcodeDirInit loads it in
  // the background once the media service is set up.
  std::function<setting::TranscodeDirSource()> transcodeDirSource;
  std::function<void()> transcodeDirInit;

  // Background steps.
  std::function<std::optional<ServerIdentity>()> serverIdentity;
  std::function<void(const std::string& name, const std::string& guid)> mdnsInit;
  std::function<void()> openSearchIndex;

  // Routes, registered before serving; their handlers use the handler
  // layer's state, which the process keeps until serving ended.
  std::function<Status(httpserver::Engine&, handler::HandlerState&)> jellyfinInit;
  // Jellyfin API: the LAN discovery responder, once the routes exist; the
  // process keeps it and stops it within `joinBound` (null or unset: none).
  std::function<std::unique_ptr<auto_discovery::Responder>(std::int64_t httpPort, std::chrono::milliseconds joinBound)>
      startDiscovery;
  // Merges the root folder's User-Agent list into the handler state's.
  std::function<void(handler::HandlerState&)> loadUserAgentWhitelist;
  // Registers the application routes and serves through the listeners the
  // process keeps; answers the exit status.
  std::function<int(httpserver::Engine&, handler::HandlerState&, web::Listeners&)> route;

  // Shutdown, in order (after stopBuildIndex).
  std::function<void()> searchFlush;
  std::function<void()> searchCloseAll;  // only when the index manager exists
  // Closes the library database the storage step opened (null: none).
  std::function<void(storage::Library* library)> storageClose;
  std::function<void()> mdnsClose;
};

// The hooks of the server: every step's real subsystem.
StartupHooks DefaultHooks();

}  // namespace zelk::startup
