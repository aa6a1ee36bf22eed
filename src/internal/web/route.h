// The application API's front: its routes on the shared engine, and the two
// listeners (TCP and the unix socket) that serve the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "infra/errors/errors.h"
#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "internal/config/config.h"
#include "internal/handler/state.h"

namespace zelk::web {

// The "/v" group with its always-on middleware (CORS, preflight, recovery),
// the static folders of the front end under `staticRoot`, the root redirect
// and the fallback for paths no route knows: JSON 501 under "/v/api", else
// the front end's index page. Answers the "/v" group for the API's routes.
httpserver::Group RegisterBaseRoutes(httpserver::Router& router, const std::string& staticRoot);

// The request-signature check's settings from the configuration (off when
// the log level is "debug"); the process binds them before serving.
middleware::SignSettings SignSettingsFromConfig(const config::ConfigData& cfg, const config::SignSettings& sign);

// The session routes under "/api/v1/user" that need nothing beyond the
// login check: POST "/status/check" answers {"valid": true} for a live token.
void RegisterSessionRoutes(const httpserver::Group& v);

struct ServeOptions {
  std::int64_t port = 8005;
  std::string host;      // empty: every address, IPv6 and IPv4
  std::string unixPath;  // the server's own unix socket
  // Called with the TCP port once it is bound; for tests and logs.
  std::function<void(int)> onTcpBound;
  // Sizes the engine's threads (see httpserver::Runtime::ForProcessors).
  std::int64_t processors = 2;
  httpserver::ServerOptions limits;
};

// The two listeners Serve serves the engine on, kept while it serves. Their
// owner (the process) keeps this for as long as anything may serve through
// it, and stops them through it. Thread-safe.
class Listeners {
 public:
  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Stops what is served now; a later Serve through this object stops as soon
  // as it bound its listeners.
  void Stop();

 private:
  friend int Serve(httpserver::Engine& engine, const ServeOptions& options, Listeners& listeners);

  std::mutex mu_;
  // Guarded by mu_; set by Serve while it serves.
  std::unique_ptr<httpserver::HttpListener> tcp_;
  std::unique_ptr<httpserver::HttpListener> unix_;
  bool stopRequested_ = false;
};

// Serves the engine on TCP, then (once the port is bound) on the unix
// socket, until both stop; `listeners` keeps both meanwhile. Answers the
// process exit status: 0 when serving ended normally, 1 for a TCP failure,
// 2 for a unix-socket failure, after printing the failure to standard output.
int Serve(httpserver::Engine& engine, const ServeOptions& options, Listeners& listeners);

// Item detail and favourite marks, seasons, episodes, people and credits,
// favourites, and the media files of an item or folder.
void RegisterItemDetailRoutes(const httpserver::Group& v);

// The user, login and user-administration routes.
void RegisterUserRoutes(const httpserver::Group& v, handler::HandlerState& state);
// The item-delete route (DELETE "/api/v1/item/:guid", administrators only).
void itemDeleteRoute(const httpserver::Group& v);
// The library administration routes under "/api/v1/mdb".
void mdbRoute(const httpserver::Group& v, handler::HandlerState& state);
// The task and schedule administration routes under "/api/v1/task".
void taskRoute(const httpserver::Group& v, handler::HandlerState& state);
// The system routes under "/api/v1/sys" (initialisation, start-up
// configuration, versions, process id).
void RegisterSysRoutes(const httpserver::Group& v, handler::HandlerState& state);
// The server settings and folder pickers under "/api/v1/server".
void RegisterServerRoutes(const httpserver::Group& v, handler::HandlerState& state);
// Manual identification under "/api/v1/scrap".
void RegisterScrapRoutes(const httpserver::Group& v, handler::HandlerState& state);
// The diagnostic routes of run mode "test" under "/api/v1/test"; they answer
// only callers on this machine (IsLocalPeer), anybody else the fallback.
void RegisterTestRoutes(const httpserver::Group& v);
// Whether the caller came over the unix socket or from a loopback address.
bool IsLocalPeer(const httpserver::Context& c);
// The fallback's answer to an unknown path under "/v/api": 501 with a JSON
// message.
void ApiFallback(httpserver::Context& c);
// POST and DELETE "/api/v1/item/watched": watched marks.
void RegisterItemWatchedRoutes(const httpserver::Group& v);
// The "/api/v1/play" group: play decision, links, progress, skips.
void RegisterPlayRoutes(const httpserver::Group& v);
// The "/api/v1/stream" group: stream lists and the on-demand stream.
void RegisterStreamRoutes(const httpserver::Group& v, handler::HandlerState& state);
// POST "/api/v1/media/p", the media-service pass-through, with its access checks.
void RegisterMediaProxyRoute(const httpserver::Group& v);

// Image parameters of the image routes: "w" and "h" (0 when absent; else
// whole numbers of 0 or more), "q" (-1 when absent, 0 or not a number), and
// the route parameter `paramName`, which must not be empty or end in "/".
struct ImgParams {
  int Width = 0;
  int Height = 0;
  int Quality = -1;
  std::string File;
};
Expected<ImgParams> getImgParams(const httpserver::Context& c, const std::string& paramName);

// Route builders of the groups, each on the "/v" group.
// "/media/*path" and "/api/v1/media".
void mediaRoute(const httpserver::Group& v, handler::HandlerState& state);
// The image routes of "/api/v1/sys".
void mediaImageRoutes(const httpserver::Group& v, handler::HandlerState& state);
void subtitleRoute(const httpserver::Group& v, handler::HandlerState& state);  // "/api/v1/subtitle"
// "/api/v1/download".
void downloadRoute(const httpserver::Group& v, handler::HandlerState& state);
void wpRoute(const httpserver::Group& v, handler::HandlerState& state);  // "/api/v1/wp"

// Every route group of the application API on the "/v" group, in the order
// of the route table; a group joins here once its handlers exist, so the
// whole table is registered in this one place. The handlers use `state`
// while the routes serve; its run mode "test" adds the diagnostic routes.
void RegisterApiRoutes(const httpserver::Group& v, handler::HandlerState& state);

// The route groups of the catalogue browsing: tag filters and genres, text
// search with the index rebuild, and the library overviews.
void tagRoute(const httpserver::Group& v);
// The item list, the continue-watching row and the folder views.
void itemRoute(const httpserver::Group& v);
void playListRoute(const httpserver::Group& v);
void fileViewRoute(const httpserver::Group& v);
void searchRoute(const httpserver::Group& v, handler::HandlerState& state);
void mediadbRoute(const httpserver::Group& v);

// Registers the application routes and serves through `listeners`, with the
// front's folder, port and limits of `cfg`; the start-up's last step. `state`
// and `listeners` outlive the serving.
int Route(httpserver::Engine& engine, handler::HandlerState& state, Listeners& listeners,
          const config::ConfigData& cfg);

}  // namespace zelk::web
