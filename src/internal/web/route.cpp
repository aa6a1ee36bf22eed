#include "internal/web/route.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "infra/middleware/middleware.h"
#include "infra/middleware/sign.h"
#include "infra/platformpath/platformpath.h"
#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/handler/middleware.h"
#include "internal/handler/token.h"
#include "internal/model/model.h"
#include "internal/util/paths.h"
#include "internal/web/static_files.h"

namespace zelk::web {
namespace {

void PrintFailure(const char* kind, const std::string& address, const std::string& error) {
  std::printf("[Error]: listen %s %s bind: address already in use, %s\n", kind, address.c_str(), error.c_str());
  std::fflush(stdout);
}

}  // namespace

namespace {

void Fallback(httpserver::Context& c, const std::string& staticRoot) {
  // A preflight needs no route of its own: every "/v" path answers it.
  handler::Options(c);
  if (c.IsAborted()) return;
  if (c.Path().starts_with("/v/api")) return ApiFallback(c);
  c.SetHeader("Cache-Control", "no-cache");
  const std::string folder = (std::filesystem::path(staticRoot) / "static").string();
  if (!ServeFile(c, folder, folder + "/index.html")) {
    c.String(404, "404 page not found");
  }
}

}  // namespace

void ApiFallback(httpserver::Context& c) {
  c.JSON(501, nlohmann::ordered_json{{"message", "Not Implemented, please update."}});
}

httpserver::Group RegisterBaseRoutes(httpserver::Router& router, const std::string& staticRoot) {
  httpserver::Group v = router.Root().Sub("/v", {handler::Cors, handler::Options, middleware::ExceptionHandler});
  // The front end's static folders; a file that is not there gets the fallback.
  static constexpr std::pair<const char*, const char*> kFolders[] = {
      {"/assets", "static/assets"}, {"/font", "static/font"},     {"/subtitle", "static/subtitle"},
      {"/video", "static/video"},   {"/static", "static/static"},
  };
  for (const auto& [prefix, folder] : kFolders) {
    const std::string dir = (std::filesystem::path(staticRoot) / folder).string();
    v.GET(std::string(prefix) + "/*filepath", {[dir, staticRoot](httpserver::Context& c) {
            // Names that would leave the folder come back empty.
            const std::string file = util::JoinInside(dir, c.Param("filepath"));
            if (file.empty() || !ServeFile(c, dir, file)) Fallback(c, staticRoot);
          }});
  }
  router.Add("GET", "/", {[](httpserver::Context& c) { c.Redirect(301, "/v"); }},
             {.bodyLimit = 0, .runs = httpserver::Runs::Inline});
  router.NoRoute({[staticRoot](httpserver::Context& c) { Fallback(c, staticRoot); }});
  return v;
}

int Serve(httpserver::Engine& engine, const ServeOptions& options, Listeners& listeners) {
  const std::string tcpAddress = options.host + ":" + std::to_string(options.port);
  // Both listeners share one set of threads; it stops when serving ends.
  auto runtime = httpserver::Runtime::ForProcessors(options.processors, options.limits);
  auto tcp = httpserver::HttpListener::BindTcp(engine.router, options.host.empty() ? "::" : options.host,
                                               static_cast<int>(options.port), runtime);
  if (!tcp) {
    PrintFailure("tcp", tcpAddress, tcp.error().Text());
    return 1;
  }
  if (options.onTcpBound) options.onTcpBound((*tcp)->Port());
  zlog::Info("http engine on [{}]:{}: {} I/O threads, {} handler threads, at most {} connections",
             (*tcp)->BoundAddress(), (*tcp)->Port(), runtime->IoThreads(), runtime->HandlerThreads(),
             runtime->MaxConnections());
  auto unixSocket = httpserver::HttpListener::BindUnix(engine.router, options.unixPath, 0666, runtime);
  if (!unixSocket) {
    PrintFailure("unix", options.unixPath, unixSocket.error().Text());
    return 2;
  }
  // Both are used here without the lock: only this call gives them back.
  httpserver::HttpListener& tcpListener = **tcp;
  httpserver::HttpListener& unixListener = **unixSocket;
  {
    std::lock_guard lock(listeners.mu_);
    listeners.tcp_ = std::move(*tcp);
    listeners.unix_ = std::move(*unixSocket);
    if (listeners.stopRequested_) {
      tcpListener.Stop();
      unixListener.Stop();
    }
  }
  int status = 0;
  std::mutex statusMu;
  std::thread unixThread([&] {
    if (auto s = unixListener.Serve(); !s) {
      PrintFailure("unix", options.unixPath, s.error().Text());
      {
        std::lock_guard lock(statusMu);
        if (status == 0) status = 2;
      }
      tcpListener.Stop();
    }
  });
  if (auto s = tcpListener.Serve(); !s) {
    PrintFailure("tcp", tcpAddress, s.error().Text());
    {
      std::lock_guard lock(statusMu);
      if (status == 0) status = 1;
    }
    unixListener.Stop();
  }
  unixThread.join();
  // Closed as serving ends (outside the lock, which Stop takes).
  std::unique_ptr<httpserver::HttpListener> tcpDone;
  std::unique_ptr<httpserver::HttpListener> unixDone;
  {
    std::lock_guard lock(listeners.mu_);
    tcpDone = std::move(listeners.tcp_);
    unixDone = std::move(listeners.unix_);
  }
  return status;
}

void Listeners::Stop() {
  std::lock_guard lock(mu_);
  stopRequested_ = true;
  if (tcp_) tcp_->Stop();
  if (unix_) unix_->Stop();
}

middleware::SignSettings SignSettingsFromConfig(const config::ConfigData& cfg, const config::SignSettings& sign) {
  return middleware::SignSettings{.enabled = sign.Enabled,
                                  .frontendKey = sign.FrontendKey,
                                  .frontendSalt = cfg.Secret("frontend_salt"),
                                  .ageWindow = std::chrono::minutes(10)};
}

namespace {

// The answer of the login status check.
std::string StatusAnswer(bool valid) {
  return httpserver::JsonText(model::Success(nlohmann::ordered_json{{"valid", valid}}).ToJson());
}

}  // namespace

void RegisterSessionRoutes(const httpserver::Group& v) {
  httpserver::Group user = v.Sub("/api/v1/user", {middleware::ValidateFrontendSign, handler::CheckLogin});
  // Every wait of this chain is either absent or a cache miss that moves the
  // request to the pool (the signature check reads only a body already read;
  // CheckLogin answers from the cache, queues its records and hands the
  // last-access write to its writer), so it runs on the I/O thread.
  user.Handle("POST", "/status/check", {[](httpserver::Context& c) {
                // Clients poll this route: its two answers are rendered once.
                static const std::string kValid = StatusAnswer(true);
                static const std::string kInvalid = StatusAnswer(false);
                // CheckLogin has just called this token Valid.
                if (handler::CurrentUser(c)) return c.JSONText(200, kValid);
                const auto check = handler::CheckTokenWhereRunning(c, handler::getToken(c));
                if (!check) return;
                c.JSONText(200, check->Status == loginstatus::Valid ? kValid : kInvalid);
              }},
              {.bodyLimit = 0, .runs = httpserver::Runs::Inline});
}

namespace {

// The engine's limits from the configuration; what it leaves out keeps the
// engine's default.
httpserver::ServerOptions Limits(const config::WebConfig& w) {
  httpserver::ServerOptions o;
  auto set = [](auto& field, std::int64_t value) {
    if (value > 0) field = static_cast<std::remove_reference_t<decltype(field)>>(value);
  };
  set(o.maxConnections, w.MaxConnections);
  set(o.maxRequestLine, w.MaxRequestLine);
  set(o.maxHeaderBytes, w.MaxHeaderBytes);
  set(o.maxHeaderCount, w.MaxHeaderCount);
  set(o.maxBody, w.MaxBody);
  set(o.minBodyBytesPerSecond, w.MinBodyBytesPerSecond);
  if (w.HeaderTimeoutMs > 0) o.headerTimeout = std::chrono::milliseconds(w.HeaderTimeoutMs);
  if (w.KeepAliveTimeoutMs > 0) o.keepAliveTimeout = std::chrono::milliseconds(w.KeepAliveTimeoutMs);
  if (w.WriteTimeoutMs > 0) o.writeTimeout = std::chrono::milliseconds(w.WriteTimeoutMs);
  return o;
}

}  // namespace

void RegisterApiRoutes(const httpserver::Group& v, handler::HandlerState& state) {
  // Diagnostics come before every other group, and only in run mode "test".
  if (state.Options().settings.runMode == "test") RegisterTestRoutes(v);
  // Item lists, watched marks, filter panels.
  itemRoute(v);
  RegisterItemWatchedRoutes(v);
  itemDeleteRoute(v);
  tagRoute(v);
  // Continue-watching and the play group.
  playListRoute(v);
  RegisterPlayRoutes(v);
  // Item detail, seasons, episodes, people, favourites and item files.
  RegisterItemDetailRoutes(v);
  RegisterStreamRoutes(v, state);
  // Search and the library overviews.
  searchRoute(v, state);
  // Initialisation, start-up configuration, versions, images.
  RegisterSysRoutes(v, state);
  mediaImageRoutes(v, state);
  mediadbRoute(v);
  // Users, logins and login codes.
  RegisterSessionRoutes(v);
  RegisterUserRoutes(v, state);
  subtitleRoute(v, state);
  // Server settings.
  RegisterServerRoutes(v, state);
  // Library, task and schedule administration.
  mdbRoute(v, state);
  taskRoute(v, state);
  // Media bytes and the media-service pass-through.
  mediaRoute(v, state);
  RegisterMediaProxyRoute(v);
  // Manual identification.
  RegisterScrapRoutes(v, state);
  downloadRoute(v, state);
  // The folder views and the web playlist relay.
  fileViewRoute(v);
  wpRoute(v, state);
}

int Route(httpserver::Engine& engine, handler::HandlerState& state, Listeners& listeners,
          const config::ConfigData& cfg) {
  httpserver::Group v = RegisterBaseRoutes(engine.router, cfg.StaticDir);
  RegisterApiRoutes(v, state);
  ServeOptions options;
  options.port = cfg.Port;
  options.processors = cfg.MaxProcs;
  options.limits = Limits(cfg.Web);
  options.unixPath = platformpath::Path("/var/run/zelk_media.sock");
  // The run directory exists on the platform; under a test root it may not.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(options.unixPath).parent_path(), ec);
  return Serve(engine, options, listeners);
}

}  // namespace zelk::web
