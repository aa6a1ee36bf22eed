#include "main/start.h"

#include <cstdio>

#include "infra/diag/diag.h"
#include "infra/memtrim/memtrim.h"
#include "infra/settings/settings.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "main/shutdown.h"

namespace zelk::startup {
namespace {

void Check(const Status& s) {
  if (!s) throw StartupFailure(s.error().Text());
}

// Whoever started the server by hand sees why it stopped without opening the
// log; the log keeps the details (the stack).
void ReportStartupFailure(std::string reason) {
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  std::fprintf(stderr, "zelk-media: start-up failed: %s (log: %s)\n", reason.c_str(),
               config::GetLogFilePath("zelk-media.log").c_str());
  std::fflush(stderr);
}

}  // namespace

StartupFailure::StartupFailure(const std::string& message)
    : std::runtime_error(message), stack_(workerpool::CurrentStack(8192)) {}

void ZelkRpcInit(const config::FlagParams& flags, StartupHooks& hooks) {
  auto log = zlog::Entry().WithField("func", "zelkRpcInit");
  log.Info("start zelk rpc init");
  settings::Set("infra.zelk-rpc.appid", std::string("com.zelk.media"));
  // The broker's app key is a deployment secret (secrets.yaml).
  settings::Set("infra.zelk-rpc.appkey", config::Get().Secret("zelk_rpc_appkey"));
  settings::Set("infra.zelk-rpc.service-ids",
                std::vector<std::string>{"com.zelk.main", "com.zelk.sysinfo", "com.zelk.filestor", "com.zelk.usersrv"});
  Check(hooks.rpcDefaultInit());
  auto uid = hooks.rpcGetUserId(flags.ZelkUsername);
  if (!uid) {
    zlog::Error("username:{} error: {}", flags.ZelkUsername, uid.error().Text());
    throw StartupFailure(uid.error().Text());
  }
  config::SetPlatform(config::PlatformIdentity{*uid, flags.ZelkUsername, flags.ZelkAppName});
  log.Info("zelk rpc init success");
}

void EnsureMediasrvCacheDir(const std::string& metaDir, StartupHooks& hooks) {
  auto answer = hooks.mediasrvGetCacheDir();
  if (!answer || answer->empty()) return;
  const std::string& cacheDir = *answer;
  if (cacheDir.starts_with("/tmp/")) {
    std::string chosen;
    if (auto v = hooks.metaGet("mediasrv_cache_dir")) {
      chosen = *v;
    } else if (auto d = hooks.metaGet("defaultmetadir")) {
      chosen = *d;
    } else {
      if (auto s = hooks.metaCreate("defaultmetadir", metaDir); !s) {
        zlog::Error("create default meta dir error: {}", s.error().Text());
      }
      chosen = metaDir;
    }
    if (chosen.empty()) {
      zlog::Error("no cache dir for mediasrv");
      return;
    }
    auto set = hooks.mediasrvSetCacheDir;
    workerpool::WorkerPool().Submit([set, chosen] {
      if (auto s = set(chosen); !s) {
        zlog::Error("set mediasrv config error: {}", s.error().Text());
      } else {
        zlog::Info("set mediasrv config success: {}", chosen);
      }
    });
    return;
  }
  if (!hooks.metaGet("mediasrv_cache_dir")) {
    if (auto s = hooks.metaCreate("mediasrv_cache_dir", cacheDir); !s) {
      zlog::Error("create mediasrv cache dir error: {}", s.error().Text());
    }
  }
}

int Start(const config::FlagParams& flags, StartupHooks& hooks) {
  if (auto s = config::Init(flags); !s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 2;
  }
  try {
    const auto& cfg = config::Get();
    // The unbounded worker pool cannot be capped; the bounded pools of
    // processor-bound work (index document builders, the permission walk)
    // size themselves from the limit.
    zlog::Debug("set max proc {}", cfg.MaxProcs);
    workerpool::SetProcessorLimit(static_cast<std::size_t>(cfg.MaxProcs));
    Check(hooks.loadRegionTable());
    Check(hooks.storageInit());
    Check(hooks.upgradeInit());
    Check(hooks.activityInit());
    Check(hooks.processCacheInit(cfg.CacheMinutes));
    Check(hooks.scanServiceInit(cfg.Scrap.ItemScrapConcurrent, cfg.FileMonitorLimit));
    Check(hooks.startImageListener(cfg.Scrap.ImageScrapConcurrent));
    Check(hooks.subtitleInit());
    Check(hooks.nightlyInit());
    Check(hooks.updateScrap());
    Check(hooks.httpClientInit());
    Check(hooks.appStoreClientInit());
    ZelkRpcInit(flags, hooks);
    if (flags.ZelkAppName.empty() || flags.ZelkUsername.empty() || flags.Meta.empty()) {
      throw StartupFailure("zelk-appname & zelk-username & meta must be set");
    }
    EnsureMediasrvCacheDir(flags.Meta, hooks);
    hooks.transcodeDirInit();

    auto identity = hooks.serverIdentity();
    workerpool::WorkerPool().Submit([mdns = hooks.mdnsInit, identity] {
      mdns(identity ? identity->name : std::string(), identity ? identity->guid : std::string());
    });
    workerpool::WorkerPool().Submit(hooks.openSearchIndex);

    StartShutdownWatcher(hooks);
    // What the start-up and each later burst of work freed goes back to the
    // system once the server is quiet.
    memtrim::StartProcessTrimmer();

    httpserver::Engine engine;
    engine.mode = cfg.RunMode == "release" || cfg.RunMode.empty() ? "release"
                  : cfg.RunMode == "test"                         ? "test"
                                                                  : "debug";
    engine.maxMultipartMemory = std::size_t{4294967296};
    if (engine.mode == "test") {
      diag::Start(
          16060, [] { zlog::Info("start debug port at : 16060"); },
          [](const std::string& e) { zlog::Error("start debug port error : {}\n", e); });
    }
    Check(hooks.jellyfinInit(engine));
    zlog::Info("start web server at : {}", cfg.Port);
    hooks.loadUserAgentWhitelist();
    return hooks.route(engine);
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

}  // namespace zelk::startup
