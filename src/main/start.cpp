/*
 * Runs start-up by handing the hooks to a Process, and supplies two of the platform steps used on
 * the way. Their failures are treated differently: CheckStep and ZelkRpcInit turn an error into a
 * StartupFailure that ends start-up, while EnsureMediasrvCacheDir logs errors or returns quietly,
 * and leaves the slow call to the media service to the worker pool.
 */
#include "main/start.h"

#include <utility>

#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "main/process.h"

namespace zelk::startup {
// The stack is taken in the constructor, at the point of the throw, because unwinding will have
// discarded those frames by the time a handler runs.
StartupFailure::StartupFailure(const std::string& message)
    : std::runtime_error(message), stack_(workerpool::CurrentStack(8192)) {}

void CheckStep(const Status& s) {
  if (!s) throw StartupFailure(s.error().Text());
}

std::unique_ptr<zelkrpc::BoundClient> ZelkRpcInit(const config::FlagParams& flags, StartupHooks& hooks,
                                                  Held<config::BoundPlatform>& platform) {
  auto log = zlog::Entry().WithField("func", "zelkRpcInit");
  log.Info("start zelk rpc init");
  zelkrpc::ClientOptions options;
  options.appId = "com.zelk.media";
  // The broker's app key is a deployment secret (secrets.yaml).
  options.appKey = config::Get().Secret("zelk_rpc_appkey");
  options.serviceIds = {"com.zelk.main", "com.zelk.sysinfo", "com.zelk.filestor", "com.zelk.usersrv"};
  auto client = hooks.rpcDefaultInit(options);
  // CheckStep throws here, so the user lookup below runs only after the client was set up.
  if (!client) CheckStep(Fail(client.error()));
  auto uid = hooks.rpcGetUserId(flags.ZelkUsername);
  if (!uid) {
    zlog::Error("username:{} error: {}", flags.ZelkUsername, uid.error().Text());
    throw StartupFailure(uid.error().Text());
  }
  platform.emplace(config::PlatformIdentity{*uid, flags.ZelkUsername, flags.ZelkAppName});
  log.Info("zelk rpc init success");
  return std::move(*client);
}

void EnsureMediasrvCacheDir(const std::string& metaDir, StartupHooks& hooks) {
  auto answer = hooks.mediasrvGetCacheDir();
  if (!answer || answer->empty()) return;
  const std::string& cacheDir = *answer;
  // The prefix needs the trailing slash: "/tmp/mediasrv" is replaced by a lasting directory, while
  // "/tmpdata" counts as lasting already.
  if (cacheDir.starts_with("/tmp/")) {
    std::string chosen;
    if (auto v = hooks.metaGet("mediasrv_cache_dir")) {
      chosen = *v;
    } else if (auto d = hooks.metaGet("defaultmetadir")) {
      chosen = *d;
    } else {
      // A failed write is only logged; metaDir is still sent for this run.
      if (auto s = hooks.metaCreate("defaultmetadir", metaDir); !s) {
        zlog::Error("create default meta dir error: {}", s.error().Text());
      }
      chosen = metaDir;
    }
    // A key that exists with an empty value ends the search above, so an empty
    // "mediasrv_cache_dir" lands here without "defaultmetadir" being tried.
    if (chosen.empty()) {
      zlog::Error("no cache dir for mediasrv");
      return;
    }
    // The job may run after this function has returned, so it owns copies of the hook and the path
    // rather than references to hooks or chosen.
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
  // Only the first lasting directory is recorded; an existing key is left alone even when the
  // service now answers another path.
  if (!hooks.metaGet("mediasrv_cache_dir")) {
    if (auto s = hooks.metaCreate("mediasrv_cache_dir", cacheDir); !s) {
      zlog::Error("create mediasrv cache dir error: {}", s.error().Text());
    }
  }
}

int Start(const config::FlagParams& flags, StartupHooks& hooks) {
  ProcessOptions options;
  // The process works on its own copy of the hooks. It is destroyed as Start returns, which stops
  // what Run started before the caller gets the status.
  options.hooks = hooks;
  Process process(std::move(options));
  return process.Run(flags);
}

}  // namespace zelk::startup
