#include "internal/web/route.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/platformpath/platformpath.h"
#include "infra/zlog/zlog.h"
#include "infra/middleware/middleware.h"
#include "infra/middleware/sign.h"
#include "internal/config/config.h"
#include "internal/model/model.h"
#include "internal/util/paths.h"
#include "internal/web/middleware.h"
#include "internal/web/static_files.h"
#include "internal/web/token.h"

namespace zelk::web {
namespace {

std::mutex listenersMu;
// Guarded by listenersMu: what Serve is serving, for StopServing.
httpserver::HttpListener* tcpListener = nullptr;
httpserver::HttpListener* unixListener = nullptr;
bool stopRequested = false;

void PrintFailure(const char* kind, const std::string& address, const std::string& error) {
  std::printf("[Error]: listen %s %s bind: address already in use, %s\n", kind, address.c_str(), error.c_str());
  std::fflush(stdout);
}

}  // namespace

namespace {

void Fallback(httpserver::Context& c, const std::string& staticRoot) {
  // A preflight needs no route of its own: every "/v" path answers it.
  Options(c);
  if (c.IsAborted()) return;
  if (c.Path().starts_with("/v/api")) {
    c.JSON(501, nlohmann::ordered_json{{"message", "Not Implemented, please update."}});
    return;
  }
  c.SetHeader("Cache-Control", "no-cache");
  if (!ServeFile(c, (std::filesystem::path(staticRoot) / "static" / "index.html").string())) {
    c.String(404, "404 page not found");
  }
}

}  // namespace

httpserver::Group RegisterBaseRoutes(httpserver::Router& router, const std::string& staticRoot) {
  httpserver::Group v = router.Root().Sub("/v", {Cors, Options, middleware::ExceptionHandler});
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
            if (file.empty() || !ServeFile(c, file)) Fallback(c, staticRoot);
          }});
  }
  router.Add("GET", "/", {[](httpserver::Context& c) { c.Redirect(301, "/v"); }});
  router.NoRoute({[staticRoot](httpserver::Context& c) { Fallback(c, staticRoot); }});
  return v;
}

int Serve(httpserver::Engine& engine, const ServeOptions& options) {
  const std::string tcpAddress = options.host + ":" + std::to_string(options.port);
  auto tcp = httpserver::HttpListener::BindTcp(engine.router, options.host.empty() ? "0.0.0.0" : options.host,
                                               static_cast<int>(options.port));
  if (!tcp) {
    PrintFailure("tcp", tcpAddress, tcp.error().Text());
    return 1;
  }
  if (options.onTcpBound) options.onTcpBound((*tcp)->Port());
  auto unixSocket = httpserver::HttpListener::BindUnix(engine.router, options.unixPath, 0666);
  if (!unixSocket) {
    PrintFailure("unix", options.unixPath, unixSocket.error().Text());
    return 2;
  }
  {
    std::lock_guard lock(listenersMu);
    tcpListener = tcp->get();
    unixListener = unixSocket->get();
    if (stopRequested) {
      tcpListener->Stop();
      unixListener->Stop();
    }
  }
  int status = 0;
  std::mutex statusMu;
  std::thread unixThread([&] {
    if (auto s = (*unixSocket)->Serve(); !s) {
      PrintFailure("unix", options.unixPath, s.error().Text());
      {
        std::lock_guard lock(statusMu);
        if (status == 0) status = 2;
      }
      (*tcp)->Stop();
    }
  });
  if (auto s = (*tcp)->Serve(); !s) {
    PrintFailure("tcp", tcpAddress, s.error().Text());
    {
      std::lock_guard lock(statusMu);
      if (status == 0) status = 1;
    }
    (*unixSocket)->Stop();
  }
  unixThread.join();
  {
    std::lock_guard lock(listenersMu);
    tcpListener = nullptr;
    unixListener = nullptr;
  }
  return status;
}

void StopServing() {
  std::lock_guard lock(listenersMu);
  stopRequested = true;
  if (tcpListener) tcpListener->Stop();
  if (unixListener) unixListener->Stop();
}

void ApplySignSettings() {
  const auto& sign = config::GetSignSettings();
  middleware::SetSignSettings(middleware::SignSettings{.enabled = sign.Enabled,
                                                       .frontendKey = sign.FrontendKey,
                                                       .frontendSalt = config::Get().Secret("frontend_salt"),
                                                       .ageWindow = std::chrono::minutes(10)});
}

void RegisterSessionRoutes(const httpserver::Group& v) {
  httpserver::Group user = v.Sub("/api/v1/user", {middleware::ValidateFrontendSign, CheckLogin});
  user.POST("/status/check", {[](httpserver::Context& c) {
              const bool valid = CheckTokenValid(getToken(c)).Status == loginstatus::Valid;
              c.JSON(200, model::Success(nlohmann::ordered_json{{"valid", valid}}).ToJson());
            }});
}

int Route(httpserver::Engine& engine) {
  const auto& cfg = config::Get();
  ApplySignSettings();
  httpserver::Group v = RegisterBaseRoutes(engine.router, cfg.StaticDir);
  RegisterSessionRoutes(v);
  ServeOptions options;
  options.port = cfg.Port;
  options.unixPath = platformpath::Path("/var/run/zelk_media.sock");
  // The run directory exists on the platform; under a test root it may not.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(options.unixPath).parent_path(), ec);
  return Serve(engine, options);
}

}  // namespace zelk::web
