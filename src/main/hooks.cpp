#include "main/hooks.h"

#include "infra/zlog/zlog.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelkregion/zelkregion.h"
#include "internal/web/route.h"

namespace zelk::startup {

Status SkipStep(const char* step) {
  zlog::Info("{} skipped: not built in this version", step);
  return {};
}

StartupHooks DefaultHooks() {
  StartupHooks h;
  h.loadRegionTable = []() -> Status {
    zelkregion::initRegionMap();
    return {};
  };
  h.storageInit = [] { return SkipStep("library database"); };
  h.upgradeInit = [] { return SkipStep("database upgrade"); };
  h.activityInit = [] { return SkipStep("activity database"); };
  h.processCacheInit = [](std::int64_t cacheMinutes) -> Status {
    zelkcache::Init(cacheMinutes);
    return {};
  };
  h.scanServiceInit = [] { return SkipStep("scan service"); };
  h.startImageListener = [](std::int64_t) { return SkipStep("image download listener"); };
  h.subtitleInit = [] { return SkipStep("subtitle listeners"); };
  h.nightlyInit = [] { return SkipStep("nightly schedule"); };
  h.updateScrap = [] { return SkipStep("library map and folder monitor"); };
  h.httpClientInit = [] { return SkipStep("signed HTTP clients"); };
  h.appStoreClientInit = [] { return SkipStep("app-center client"); };
  h.rpcDefaultInit = [] { return SkipStep("platform RPC client"); };
  h.rpcGetUserId = [](const std::string&) -> Expected<std::int64_t> {
    SkipStep("platform user lookup");
    return 0;
  };
  h.mediasrvGetCacheDir = []() -> Expected<std::string> {
    SkipStep("media service cache directory");
    return std::string();
  };
  h.mediasrvSetCacheDir = [](const std::string&) { return SkipStep("media service configuration"); };
  h.metaGet = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  h.metaCreate = [](const std::string&, const std::string&) { return SkipStep("metadata key"); };
  h.serverIdentity = []() -> std::optional<ServerIdentity> { return std::nullopt; };
  h.mdnsInit = [](const std::string&, const std::string&) { SkipStep("DNS-SD announcement"); };
  h.openSearchIndex = [] { SkipStep("search index"); };
  h.jellyfinInit = [](httpserver::Engine&) { return SkipStep("Jellyfin API"); };
  h.loadUserAgentWhitelist = [] { SkipStep("User-Agent white-list"); };
  h.route = [](httpserver::Engine& engine) { return web::Route(engine); };
  h.searchFlush = [] {};
  h.searchCloseAll = [] {};
  h.storageClose = [] {};
  h.mdnsClose = [] {};
  return h;
}

}  // namespace zelk::startup
