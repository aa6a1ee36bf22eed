// The system routes of the application API: the one-time initialisation,
// the front end's start-up configuration, metadata keys, versions, the
// platform's remote-access state, the process id, the server settings and
// the folder pickers. The handlers are request handlers for the route
// builders of package web; the operations below them are here for tests.
//
// Everything is thread-safe. Only one initialisation runs at a time (a
// second is answered -3590 at once) and settings updates run one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "infra/httpserver/context.h"
#include "internal/manager/manager.h"
#include "internal/model/model.h"

namespace zelk::handler {

// The body of PUT "/sys/init".
struct InitReq {
  std::string Username{};
  std::string Password{};
  std::string ServerName{};
  std::string ServerLan{};
  std::string ServerRegion{};
  std::string ServerMetadir{};
  std::int64_t ServerFmonitor = 0;
};

// The body of POST "/server/info" (and the answer of GET "/server/info"):
// the server information record with the request's letter-case-lenient keys.
using MediaServerInfoReq = manager::MediaServerInfo;

// Makes the caller the administrator of a new server row: both in one
// transaction, so a failure leaves neither. -3590 while another
// initialisation runs (`initiating` is set while one does), -9 once the
// system is set up, -19 for a metadata folder that is not a full path or
// cannot be made.
model::Result InitSys(const std::string& callerGuid, const InitReq& req, std::atomic<bool>& initiating);

// Applies a settings update; see the route. Errors are answered as their
// ZelkError; the media service's changes made before a failure stay.
// Updates run one at a time: each holds `updateMu` from start to end.
model::Result UpdateServer(const MediaServerInfoReq& req, std::mutex& updateMu);

// The request handlers of the "/sys" routes.
void GetSysVersion(httpserver::Context& c);
void GetMediaVersion(httpserver::Context& c);
void GetHyInfo(httpserver::Context& c);
void GetSysConfig(httpserver::Context& c);
void GetSysConfigByKey(httpserver::Context& c);
void InitSysHandler(httpserver::Context& c, std::atomic<bool>& initiating);
// The process id as plain text.
void GetSys(httpserver::Context& c);

// The request handlers of the "/server" routes.
void GetServerInfo(httpserver::Context& c);
void GetAllVolsInfo(httpserver::Context& c);
void UpdateServerInfo(httpserver::Context& c, std::mutex& updateMu);
void GetGpuList(httpserver::Context& c);
void GetAppAuthorizedDir(httpserver::Context& c);
void GetFileList(httpserver::Context& c);
void GetOauthStatus(httpserver::Context& c);

}  // namespace zelk::handler
