// The one-time initialisation and the "/sys" routes around it.
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/clock/clock.h"
#include "infra/jsonx/jsonx.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/handler/settings.h"
#include "internal/handler/sys.h"
#include "internal/handler/sys_internal.h"
#include "internal/handler/token.h"
#include "internal/handler/users.h"
#include "internal/manager/manager.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/mdns/mdns.h"
#include "internal/pkg/mediasrv/service_settings.h"
#include "internal/pkg/oauth/oauth.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/search/search.h"
#include "internal/service/setting/setting.h"
#include "internal/service/system/hyinfo.h"
#include "internal/storage/library.h"
#include "internal/storage/server_row.h"
#include "internal/storage/user.h"
#include "internal/util/dirs.h"
#include "internal/util/file.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::handler {

void ReadJson(jsonx::Reader& r, InitReq& q) {
  r.Field("username", q.Username)
      .Field("password", q.Password)
      .Field("server_name", q.ServerName)
      .Field("server_lan", q.ServerLan)
      .Field("server_region", q.ServerRegion)
      .Field("server_metadir", q.ServerMetadir)
      .Field("server_fmonitor", q.ServerFmonitor);
}

namespace {

using Json = nlohmann::ordered_json;

// Held while an initialisation runs; a second one is refused, never queued.
class InitGuard {
 public:
  // The exchange sets the flag and answers its old value in one step, so of two simultaneous calls
  // just one reads false and holds it. The other reads true, gets held_ = false, and its
  // destructor must leave the flag to the holder.
  explicit InitGuard(std::atomic<bool>& initiating) : initiating_(initiating), held_(!initiating.exchange(true)) {}
  ~InitGuard() {
    if (held_) initiating_.store(false);
  }
  InitGuard(const InitGuard&) = delete;
  InitGuard& operator=(const InitGuard&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<bool>& initiating_;
  const bool held_;
};

// The media service follows the new server where it can; none of this may
// stop the initialisation.
void PrepareMediaService(const std::string& metaDir) {
  if (auto gpu = mediasrv::GetGpuInfo(); gpu && !gpu->Gpu.empty()) {
    // Enables the first GPU of the list, named by its own Sequence rather than by its position. A
    // non-zero code is only logged.
    if (auto rc = mediasrv::SetGpu({.Req = {}, .Reqid = {}, .Sequence = gpu->Gpu.front().Sequence, .Enable = true});
        rc != 0) {
      zlog::Debug("set gpu error : {}", rc);
    }
  }
  // The configuration is chosen by volume number, so a folder whose path yields none ends here;
  // the GPU choice above stays.
  auto vol = util::File::ExtractVolNumber(metaDir);
  if (!vol) {
    zlog::Error("init sys get metadir vol index error : {}", vol.error().Text());
    return;
  }
  if (auto s = setting::SetConfigByVolIndex(*vol); !s) {
    zlog::Error("init sys mediasrv set config error : {}", s.error().Text());
  }
}

// What the running process keeps about the server, brought in line with the
// row that was just committed.
void AdoptNewServer(const std::string& callerGuid) {
  zelkcache::Delete(manager::kInitializedKey);
  DropUserInfoCache(callerGuid);
  setting::RefreshDir();
  // The server row is already committed, so a failure here can only be logged.
  if (auto s = search::SetIndexDir(); !s) zlog::Error("init sys set index dir error : {}", s.error().Text());
  if (const std::string transcode = setting::GetTranscodeDir();
      !transcode.empty() && !dirblacklist::IsDirBlackList(transcode)) {
    dirblacklist::Default().AddDir(transcode);
  }
  service::UpdateMetaDirBlackList();
}

}  // namespace

// Answers `dir` exactly as given when it is acceptable and "" when it is not; InitSys takes "" as
// a refusal. The cleaned and real paths below serve the checks only.
std::string ParseMetaDirInput(const std::string& dir) {
  // Relative paths and ".." would make the server's own deletions (cache
  // clean-ups, item materials) act somewhere nobody chose.
  if (dir.empty() || dir.front() != '/') return {};
  // Compared element by element, so "/vol1/a..b" passes while "/vol1/../etc" is refused.
  for (const auto& part : std::filesystem::path(dir)) {
    if (part == "..") return {};
  }
  // The server sets the folder's permissions up and deletes in it: "/" or a
  // top-level folder (a system folder, a volume's root) would have it change
  // modes across the system. Judged by the text and by the real path.
  std::error_code ec;
  const std::string cleaned = util::CleanPath(dir);
  // Resolves links in the part of the path that exists, so the folder need not have been made yet.
  // If resolving fails, the loop below judges the cleaned text alone.
  const std::string real = std::filesystem::weakly_canonical(cleaned, ec).string();
  for (const std::string& path : {cleaned, ec ? cleaned : real}) {
    // Looks for a second slash: "/vol1" has none and is refused, "/vol1/meta" has one at index 5
    // and passes. Both spellings must pass, so a link "/vol1/x" that leads to "/etc" is refused by
    // its real path.
    if (path.find('/', 1) == std::string::npos) return {};
  }
  // Nor may it overlap a library: library routes would stream and delete the
  // server's own files, and the scan would catalogue them.
  storage::SqlLimitReq columns;
  // Only these two columns are asked for, so the loop should not rely on other fields of the
  // items.
  columns.Columns = {"guid", "path"};
  for (const storage::Item& library : storage::GetALlMediaDB(&columns)) {
    for (const std::string& folder : setting::SplitLibraryFolders(library.Path)) {
      // Tested in both directions, since either folder may contain the other: "/vol1/films/meta"
      // lies inside a library "/vol1/films", and "/vol1/data" would enclose a library
      // "/vol1/data/tv".
      if (util::RealPathInside(cleaned, folder, true) || util::RealPathInside(folder, cleaned, true)) return {};
    }
  }
  return dir;
}

// The refusals come first, then the media service is prepared, then both rows are written in one
// step, and only after that does the running process change. The guard lives until return, so the
// flag covers all of it.
model::Result InitSys(const std::string& callerGuid, const InitReq& req, std::atomic<bool>& initiating) {
  InitGuard guard(initiating);
  if (!guard.Held()) return SysFail(zelkerror::ServerInitiating);
  const bool hasServer = storage::GetMediaServer().has_value();
  const bool hasAdmin = storage::GetAdminUser().has_value();
  // Server and administrator together mean the system is set up; a server alone is answered as
  // invalid parameters. An administrator without a server gets past both lines and is refused
  // further down with an internal error.
  if (hasServer && hasAdmin) return SysFail(zelkerror::DuplicateRecord);
  if (hasServer) return SysFail(zelkerror::InvalidParams);

  // An empty folder in the request means the configured default, which has to pass the same
  // checks.
  const std::string metaDir =
      ParseMetaDirInput(req.ServerMetadir.empty() ? Settings().defaultMetaDir : req.ServerMetadir);
  // A refused path is turned into a failed Status, so it shares the log line and the answer with a
  // folder that cannot be made. CheckAndMkdir is never called with an empty path.
  Status made = metaDir.empty() ? Status(Fail("not a full path")) : util::CheckAndMkdir(metaDir);
  if (!made) {
    zlog::Error("check and make the input metadir error : {}", made.error().Text());
    return SysFail(zelkerror::ServerMetaDirMissing);
  }
  if (auto admin = storage::GetAdminUser()) {
    zlog::Error("Service Error: Cant exist admin before init : {}", admin->Guid);
    return SysFail(zelkerror::InternalError);
  }
  // Only the hash goes into the user row. Hashing comes before the media service is touched, so a
  // failure here changes nothing there.
  auto hashed = encrypt::HashPassword(req.Password);
  if (!hashed) {
    zlog::Error("encrypt password error : {}", hashed.error().Text());
    return SysFail(zelkerror::InternalError);
  }
  // The guid is generated here because the announcement after the commit needs the same one as the
  // row.
  storage::MediaServer server{.Guid = util::GenerateGuid(),
                              .Name = req.ServerName,
                              .Lan = req.ServerLan,
                              .MetaDir = metaDir,
                              .FileMonitor = req.ServerFmonitor,
                              .Region = req.ServerRegion};
  PrepareMediaService(metaDir);

  const std::int64_t now = clock::NowMillis();
  // The columns to write for the caller's user, keyed by column name. The name and password are
  // those of the request, and both times share one `now`, so they start out equal.
  const std::map<std::string, db::Value> admin = {
      {"username", db::Value(req.Username)},
      {"passwd", db::Value(*hashed)},
      {"is_admin", db::Value(std::int64_t{1})},
      {"media_permission", db::Value(storage::MediaPermissionAll)},
      {"status", db::Value(storage::UserStatusActive)},
      {"create_time", db::Value(now)},
      {"update_time", db::Value(now)},
  };
  if (auto s = storage::CreateServerWithAdmin(server, callerGuid, admin); !s) {
    zlog::Error("update user error : {}", s.error().Text());
    return SysFail(zelkerror::InternalError);
  }
  // Only a committed server is adopted: a failed initialisation must leave
  // the running process as it found it.
  AdoptNewServer(callerGuid);
  // Announced on the worker pool, so the answer does not wait for it. Name and guid are copied
  // into the task because `server` is gone once this function returns.
  workerpool::WorkerPool().Submit([name = server.Name, guid = server.Guid] { AnnounceServer(name, guid); });
  return model::Success(true);
}

void InitSysHandler(httpserver::Context& c, std::atomic<bool>& initiating) {
  InitReq req;
  auto body = BodyJSON(c);
  // A body that is not JSON hands its error on, so one test of `decoded` covers both failures. It
  // also guards the dereference of `body` on the next line.
  Status decoded = body ? jsonx::Decode(*body, req) : Status(std::unexpected(body.error()));
  // Decoding alone is not taken as proof of an object; other JSON must not go on with the fields
  // at their defaults.
  if (decoded && !body->is_object()) decoded = Fail("not an object");
  if (!decoded) {
    // Not the decoder's text: it may quote the password.
    zlog::Error("init bind req error : {}", body ? "not an object of the expected keys" : "not JSON");
    return SysAnswer(c, SysFail(zelkerror::InvalidParams));
  }
  const TokenCheck check = CheckTokenValid(getToken(c));
  // Both conditions are needed: the user is dereferenced from here on.
  if (check.Status != loginstatus::Valid || !check.User) return SysAnswer(c, SysFail(zelkerror::AuthFailed));
  c.Set("User", *check.User);
  // A taken name is refused unless it is the caller's own: "anna" may keep "anna", but may not ask
  // for an existing "bob".
  if (auto existing = storage::GetUserByUsername(req.Username); existing && check.User->Username != req.Username) {
    return SysAnswer(c, SysFail(zelkerror::UserExist));
  }
  const model::Result result = InitSys(check.User->Guid, req, initiating);
  if (result.Code == 0) {
    // The caller's tokens were checked as a plain user's; their next request
    // must see the administrator.
    for (const auto& t : activity::GetUserTokenByGuid(check.User->Guid)) DropTokenUser(t.Token);
  }
  SysAnswer(c, result);
}

// ---- start-up configuration, keys, versions --------------------------------

std::string RefererOrigin(const std::string& referer, bool* ok) {
  *ok = true;
  // Read as unsigned char so that bytes from 0x80 up do not turn negative and fall under the 0x20
  // test; they are let through.
  for (unsigned char ch : referer) {
    if (ch < 0x20 || ch == 0x7f || ch == ' ') {
      *ok = false;
      return {};
    }
  }
  std::string scheme;
  std::string host;
  if (auto sep = referer.find("://"); sep != std::string::npos && sep > 0) {
    const std::string head = referer.substr(0, sep);
    // A scheme starts with a letter and goes on with letters, digits, "+", "-" or "."; "1http" is
    // refused.
    const bool schemeOk = std::isalpha(static_cast<unsigned char>(head[0])) &&
                          head.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                              std::string::npos;
    if (!schemeOk) {
      *ok = false;
      return {};
    }
    scheme = head;
    const std::string rest = referer.substr(sep + 3);
    // Cuts at the first "/", "?" or "#" and keeps the port: "nas:5666/a?b" becomes "nas:5666".
    // With none of them, find_first_of gives npos and the whole rest is the host.
    host = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials are no part of an origin.
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  }
  // Text without a scheme also ends here with `ok` still true, so an empty Referer gives "://".
  return scheme + "://" + host;
}

void GetSysConfig(httpserver::Context& c) {
  const std::string referer = c.Header("Referer");
  bool parsed = true;
  std::string origin = RefererOrigin(referer, &parsed);
  // A bad Referer does not fail the route; only the url is left empty.
  if (!parsed) {
    zlog::Error("parse referer error {} : invalid referer", referer);
    origin.clear();
  }
  Json data;
  data["DefaultImg"] = Json{{"bg_all", "/sys_type_all.png"},
                            {"bg_movie", "/sys_type_movie.png"},
                            {"bg_tv", "/sys_type_tv.png"},
                            {"bg_others", "/sys_type_others.png"}};
  data["nas_oauth"] = Json{{"url", origin}, {"app_id", oauth::GetZelkOauthConfig().AppId}};
  // The name and guid keys are sent in either state, as empty strings before the initialisation,
  // so the front end tells the states apart by "initialized".
  const auto server = manager::IsSysInitialized();
  data["initialized"] = server.has_value();
  data["region"] = "";
  data["server_name"] = server ? server->Name : "";
  data["server_guid"] = server ? server->Guid : "";
  SysAnswer(c, model::Success(std::move(data)));
}

void GetSysConfigByKey(httpserver::Context& c) {
  auto row = storage::GetSysMetadata(c.Param("name"));
  if (!row) return SysAnswer(c, SysFail(zelkerror::InvalidParams));
  // An unknown key and a private one get different codes; the value leaves only when Private is 0.
  if (row->Private != 0) return SysAnswer(c, SysFail(zelkerror::PermissionError));
  SysAnswer(c, model::Success(row->Value));
}

void GetSysVersion(httpserver::Context& c) {
  // The version is joined into one text here, such as "1.2.3"; GetMediaVersion sends the same
  // three numbers as separate fields.
  const auto v = mediasrv::GetVersion().Version;
  SysAnswer(c, model::Success(Json{{"version", Settings().version},
                                   {"mediasrvVersion", fmt::format("{}.{}.{}", v.Major, v.Minor, v.Patch)}}));
}

void GetMediaVersion(httpserver::Context& c) {
  const auto v = mediasrv::GetVersion().Version;
  SysAnswer(
      c, model::Success(Json{{"mediasrvVersion", Json{{"major", v.Major}, {"minor", v.Minor}, {"patch", v.Patch}}}}));
}

void GetHyInfo(httpserver::Context& c) {
  auto info = system::GetHyInfo();
  if (!info) {
    zlog::Error("get hy info err: {}", info.error().Text());
    // The failure shows only in the log; the client is answered with code 0 and an empty message.
    return SysAnswer(c, model::NewZelkError(0, ""));
  }
  SysAnswer(c, model::Success(system::ToJson(*info)));
}

void GetSys(httpserver::Context& c) {
  // Asked for once, on the first request, and kept for the later ones.
  static const pid_t pid = ::getpid();
  c.String(200, std::to_string(pid));
}

}  // namespace zelk::handler
