// Whether the server may read or write a path on the NAS: the folders the
// platform grants this application (app-center grant list, file-storage
// authorised directories), the read and write checks built on them, a guarded
// delete, and the birth time of a file.
//
// Coverage: a path is covered by a grant when, both cleaned, it equals the
// grant's folder or lies below it by whole path elements ("/a/b" covers
// "/a/b/x", never "/a/bc" nor "/a/b/../c"). When the path, or its longest
// existing ancestor, exists on disk, its real path (links resolved) must be
// covered as well, so a link inside a granted folder cannot reach outside.
//
// Caches, all in the process cache and all only a cost saving: the grant list
// 5 s ("app_auth_path"), a readable path 180 s ("path_auth_" + path), the
// authorised directories 300 s ("GetAppAuthorizedDir" + application name; 60 s
// without a list after a time-out). A revoked grant can thus still admit a
// path for up to 180 s. Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appcenter/appstoreclient/appstoreclient.h"
#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "infra/syncx/singleflight.h"
#include "infra/zelkrpc/api.h"

namespace zelk::file {

// The application whose app-center grants are asked for.
inline constexpr char kAuthPathAppName[] = "zelk.media";
// Read access needs a permission of at least 4, write access 6.
inline constexpr std::uint8_t kReadPerm = 4;
inline constexpr std::uint8_t kWritePerm = 6;
inline constexpr std::chrono::milliseconds kAuthorizedDirWait = std::chrono::seconds(10);

using appstoreclient::AppAuthPathResultItem;
using zelkrpc::AppAuthorizedDirResp;

// The application API's answer of the authorised-directory route.
struct AppAuthorizedDir {
  bool IsHyOS = false;
  std::vector<AppAuthorizedDirResp> AuthDirList;
};

// The directories the platform's file-storage service authorises for the
// process's application and user. -16 while either is unknown; -7 when the
// platform gives no answer within `wait` (then, for 60 s, a cached call
// answers an empty list); -2000 on a failed call. Calls for one application
// run one at a time.
Expected<std::vector<AppAuthorizedDirResp>> GetAppAuthorizedDir(bool useCache,
                                                                std::chrono::milliseconds wait = kAuthorizedDirWait);

// The loads of the app-center grant list: concurrent loads share one request.
// The process keeps one and binds it for GetAuthPath. Thread-safe.
class GrantLoads {
 public:
  GrantLoads() = default;
  GrantLoads(const GrantLoads&) = delete;
  GrantLoads& operator=(const GrantLoads&) = delete;

  // As GetAuthPath.
  Expected<std::vector<AppAuthPathResultItem>> GetAuthPath(bool useCache);

 private:
  syncx::SingleFlight<Expected<std::vector<AppAuthPathResultItem>>> flights_;
};

// The loads GetAuthPath shares, for as long as the binding lives.
using GrantLoadsBinding = syncx::Bound<GrantLoads>::Binding;
GrantLoadsBinding BindGrantLoads(GrantLoads& loads);

// The loads and their binding, as the process keeps them.
using BoundGrantLoads = syncx::BoundObject<GrantLoads, BindGrantLoads>;

// The app-center grants of kAuthPathAppName; concurrent loads share one
// request through the bound GrantLoads (without one each load asks on its
// own). -2000 when the app center fails or answers a non-zero code.
Expected<std::vector<AppAuthPathResultItem>> GetAuthPath(bool useCache);

// Whether some grant of at least `minPerm` covers `path` (see above).
bool GrantsCover(const std::vector<AppAuthPathResultItem>& grants, std::uint8_t minPerm, const std::string& path);

// Whether the server may read `path` (grant list from the cache). The user id
// is accepted and not used. A failed grant load is the error.
Expected<bool> CheckPathRead(std::int64_t uid, const std::string& path);

// Nothing when the server may read `path`, else -16 "Auth Permission Error"
// (also for an empty path) or the grant load's error. An allowed path is
// remembered for 180 s.
Status CheckPathReadWithCache(const std::string& path);

// Whether the server may write `path`: paths on the cloud-drive mount root
// by the grant list (fresh, permission 6 or more), every other path by the
// platform's access check for `uid`. Failures count as refusals (logged).
bool CheckPathWrite(std::int64_t uid, const std::string& path);

// Deletes the file when it exists and CheckPathWrite allows it; a failed
// removal is ignored.
void DelFile(const std::string& path);

// The file's birth time; the zero time point when the file system keeps
// none; none (logged) when the file cannot be examined.
std::optional<std::chrono::system_clock::time_point> GetBirthTime(const std::string& path);

}  // namespace zelk::file
