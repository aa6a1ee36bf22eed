/*
 * Decides whether paths may be read or written, from the folders granted to the app and from the
 * platform's access check, and also deletes files, reads birth times and lists authorized folders.
 * GetAuthPath supplies the grants and GrantsCover judges a path against them; DelFile passes
 * CheckPathWrite first. Read checks accept cached grants, while write checks on cloud mounts ask
 * for them again. GetAppAuthorizedDir stands apart, with its own lock, cache entry and bounded
 * wait.
 */
#include "internal/pkg/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include "infra/keylock/keylock.h"
#include "infra/platformpath/platformpath.h"
#include "infra/syncx/singleflight.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/util/dirs.h"
#include "internal/util/paths.h"

namespace zelk::file {
namespace {

using namespace std::chrono_literals;
using Grants = std::vector<AppAuthPathResultItem>;
using Dirs = std::vector<AppAuthorizedDirResp>;

constexpr char kAuthPathKey[] = "app_auth_path";
constexpr char kAuthorizedDirKey[] = "GetAppAuthorizedDir";
constexpr zelkcache::Lifetime kAuthPathLifetime = 5s;
constexpr zelkcache::Lifetime kAuthorizedDirLifetime = 300s;
// Shorter than the lifetime of a real answer, so that a new request is tried sooner after a
// time-out.
constexpr zelkcache::Lifetime kAuthorizedDirTimeoutLifetime = 60s;

// The cleaned path with its longest existing ancestor replaced by that
// ancestor's real path; "" when nothing of it exists.
std::string ResolveExisting(const std::string& path) {
  // If /vol1/link points to /vol2/real, then /vol1/link/new/a.txt moves "a.txt" and "new" to the
  // tail before the link resolves, and the result is /vol2/real/new/a.txt.
  std::string head = util::CleanPath(path);
  std::string tail;
  for (;;) {
    if (std::string real = util::RealPath(head); !real.empty()) {
      return tail.empty() ? real : util::CleanPath(real + "/" + tail);
    }
    auto [dir, base] = util::GetFileDirAndName(head);
    // Without this stop the loop would not end once there is no parent left to try.
    if (base.empty() || dir == head) return {};
    tail = tail.empty() ? base : base + "/" + tail;
    head = dir;
  }
}

bool LexicallyCovered(const Grants& grants, std::uint8_t minPerm, const std::string& path, bool resolveGrants) {
  for (const AppAuthPathResultItem& grant : grants) {
    if (grant.Perm < minPerm || grant.Path.empty()) continue;
    std::string folder = grant.Path;
    if (resolveGrants) {
      // A grant that cannot be resolved is compared as it is written.
      if (std::string real = ResolveExisting(folder); !real.empty()) folder = real;
    }
    if (util::IsSubdirectoryOf(path, folder)) return true;
  }
  return false;
}

syncx::Bound<GrantLoads> boundGrantLoads;

Expected<Grants> LoadGrants() {
  auto answer = appstoreclient::AppCenterClient().GetAuthPath(kAuthPathAppName, true);
  if (!answer) {
    zlog::Error("get app auth path error : {}", answer.error().Error());
    return Fail(zelkerror::ZelkRpcError);
  }
  if (answer->Code != 0) {
    zlog::Error("get app auth path error code : {}", answer->Code);
    return Fail(zelkerror::ZelkRpcError);
  }
  // The list is cached before it is moved out in the return. Failures are not cached, so the next
  // call asks again.
  zelkcache::Set(kAuthPathKey, answer->Result.List, kAuthPathLifetime);
  return std::move(answer->Result.List);
}

// An empty result means "load": either the caller declined the cache or it had no entry.
std::optional<Grants> CachedGrants(bool useCache) {
  if (!useCache) return std::nullopt;
  return zelkcache::Get<Grants>(kAuthPathKey);
}

}  // namespace

Expected<Grants> GrantLoads::GetAuthPath(bool useCache) {
  if (auto cached = CachedGrants(useCache)) return std::move(*cached);
  // Concurrent loads use one flight key, so they can share a single request.
  return flights_.Do(kAuthPathKey, LoadGrants);
}

GrantLoadsBinding BindGrantLoads(GrantLoads& loads) {
  return {boundGrantLoads, loads};
}

Expected<Grants> GetAuthPath(bool useCache) {
  if (GrantLoads* loads = boundGrantLoads.Get()) return loads->GetAuthPath(useCache);
  // With no GrantLoads bound the steps are the same, but each caller makes its own request.
  if (auto cached = CachedGrants(useCache)) return std::move(*cached);
  return LoadGrants();
}

bool GrantsCover(const Grants& grants, std::uint8_t minPerm, const std::string& path) {
  // The path must be covered twice, first as written and then by its real location. With only
  // /vol1/a granted, a link /vol1/a/x to /vol2/b passes here and is refused below. When nothing of
  // the path exists, this first check alone decides.
  if (path.empty() || !LexicallyCovered(grants, minPerm, path, false)) return false;
  const std::string real = ResolveExisting(path);
  return real.empty() || LexicallyCovered(grants, minPerm, real, true);
}

Expected<bool> CheckPathRead(std::int64_t /*uid*/, const std::string& path) {
  auto grants = GetAuthPath(true);
  if (!grants) return Fail(grants.error());
  return GrantsCover(*grants, kReadPerm, path);
}

Status CheckPathReadWithCache(const std::string& path) {
  if (path.empty()) return Fail(zelkerror::AuthPermissionError);
  if (zelkcache::PathCanRead(path)) return {};
  zlog::Debug("CheckPathReadWithCache start, path {}", path);
  auto allowed = CheckPathRead(config::Platform().Uid, path);
  zlog::Debug("CheckPathReadWithCache end, path {}", path);
  if (!allowed) return Fail(allowed.error());
  if (!*allowed) return Fail(zelkerror::AuthPermissionError);
  // Only a permitted path is remembered; refusals and errors are checked again on the next call.
  zelkcache::SetPathCanRead(path);
  return {};
}

bool CheckPathWrite(std::int64_t uid, const std::string& path) {
  if (path.empty()) return false;
  const std::string cleaned = util::CleanPath(path);
  // Cloud-drive mounts are not the platform's to judge: their grants are.
  if (util::IsSubdirectoryOf(cleaned, platformpath::Path("/vol02"))) {
    // The cache is bypassed for writes, and grants that cannot be loaded count as a refusal.
    auto grants = GetAuthPath(false);
    return grants && GrantsCover(*grants, kWritePerm, cleaned);
  }
  // Any error from the platform means no write access; the caller cannot tell a refusal from a
  // failed call.
  if (auto allowed = zelkrpc::ZelkAccessStat(static_cast<std::uint32_t>(uid), cleaned, 2, 0, 0); !allowed) {
    zlog::Error("CheckAclWrite nasUid {}, path: {} err: {}", uid, cleaned, allowed.error().Text());
    return false;
  }
  return true;
}

void DelFile(const std::string& path) {
  if (path.empty() || util::PathNotExist(path)) return;
  if (!CheckPathWrite(config::Platform().Uid, path)) return;
  zlog::Info("DelFile: delete file {}", path);
  ::unlink(util::CleanPath(path).c_str());
}

// There are three outcomes: none when statx fails, the clock's epoch when the file system reports
// no birth time, and otherwise the time itself. Callers must not take the epoch for a real date.
std::optional<std::chrono::system_clock::time_point> GetBirthTime(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0) {
    zlog::Error("File Get Birth Time error: {}", std::strerror(errno));
    return std::nullopt;
  }
  // statx can succeed without filling in the birth time; the returned mask tells whether it did.
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::chrono::system_clock::time_point{};
  return std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(stx.stx_btime.tv_sec) + std::chrono::nanoseconds(stx.stx_btime.tv_nsec))};
}

Expected<Dirs> GetAppAuthorizedDir(bool useCache, std::chrono::milliseconds wait) {
  const config::PlatformIdentity& platform = config::Platform();
  if (platform.AppName.empty() || platform.Uid == 0) return Fail(zelkerror::AuthPermissionError);
  const std::string key = kAuthorizedDirKey + platform.AppName;
  // The lock is held while waiting for the answer, so callers for the same app queue here and do
  // not each send a request.
  keylock::Handle lock = keylock::LockNamed(key);
  // Read after the lock, so callers that waited find the fresh entry.
  if (useCache) {
    // An entry left by a time-out holds no list and is returned as an empty one, so cached callers
    // get success with no folders until it expires.
    if (auto cached = zelkcache::Get<std::optional<Dirs>>(key)) return cached->value_or(Dirs{});
  }
  // The call runs apart and hands its one answer over; a late answer after a
  // time-out is simply dropped with the promise.
  auto answer = std::make_shared<std::promise<Expected<Dirs>>>();
  std::future<Expected<Dirs>> result = answer->get_future();
  const bool submitted = workerpool::WorkerPool().Submit([answer, app = platform.AppName, uid = platform.Uid] {
    answer->set_value(zelkrpc::ComZelkFilestorApi().GetAppAuthorizedDir(app, uid));
  });
  if (!submitted) {
    // The pool stopped (the process is ending): the promise would be broken.
    zlog::Error("GetAppAuthorizedDir not started: the worker pool stopped");
    return Fail(zelkerror::ZelkRpcError);
  }
  if (result.wait_for(wait) != std::future_status::ready) {
    zelkcache::Set(key, std::optional<Dirs>(), kAuthorizedDirTimeoutLifetime);
    zlog::Error("GetAppAuthorizedDir timeout");
    return Fail(zelkerror::Timeout);
  }
  Expected<Dirs> dirs = result.get();
  if (!dirs) {
    zlog::Error("GetAppAuthorizedDir error from rpc: {}", dirs.error().Text());
    return Fail(zelkerror::ZelkRpcError);
  }
  // Only a real answer reaches this line, so an RPC error leaves the cache unchanged.
  zelkcache::Set(key, std::optional<Dirs>(*dirs), kAuthorizedDirLifetime);
  return dirs;
}

}  // namespace zelk::file
