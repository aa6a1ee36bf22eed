// For route tests: the application API as the server serves it (every route
// group on one engine) over fresh library and activity databases, on an
// ephemeral loopback port.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "infra/httpserver/server.h"
#include "internal/config/config.h"
#include "internal/handler/state.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/oauth/oauth.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "internal/web/route.h"

namespace zelk::testing {

// An active user in the library database, its password stored as the server
// stores it; answers its guid, unique in this process.
inline std::string AddApiUser(const std::string& name, const std::string& password, std::int64_t isAdmin,
                              std::int64_t permission = 2) {
  auto hashed = encrypt::HashPassword(password);
  EXPECT_TRUE(hashed.has_value());
  static std::atomic<int> n{0};
  const std::string guid = fmt::format("{:032x}", ++n + 1000 * ::getpid());
  auto s = storage::CreateUser({.Guid = guid,
                                .Username = name,
                                .Passwd = hashed ? *hashed : std::string(),
                                .IsAdmin = isAdmin,
                                .MediaPermission = permission,
                                .Status = storage::UserStatusActive});
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return guid;
}

class ApiServer {
 public:
  // Opens the databases under `dir` (database/library.db and
  // database/activity.db); check Ready() before use. `alsoRegister` adds
  // the routes of another API on the same engine; `host` is the address
  // served on. The handlers share a state of their own, built with
  // `handlerOptions`; the OAuth client and the process cache are built from
  // `config`, as the process builds its own. The activity store takes
  // `activityOptions` (its file is the one above).
  explicit ApiServer(const std::filesystem::path& dir,
                     const std::function<void(httpserver::Router&, handler::HandlerState&)>& alsoRegister = {},
                     const std::string& host = "127.0.0.1", handler::HandlerOptions handlerOptions = {},
                     const config::ConfigData& config = {}, activity::Options activityOptions = {})
      : oauth_(oauth::ClientFromConfig(config)), state_(std::move(handlerOptions)) {
    // The test's own process cache, when it bound one, keeps what it seeded.
    if (zelkcache::Process() == nullptr)
      processCache_.emplace(zelkcache::CacheOptions{.cacheMinutes = config.CacheMinutes});
    auto library = storage::OpenLibrary({.file = dir / "database/library.db"});
    if (!library.has_value()) return;
    library_ = std::move(*library);
    activityOptions.DsnText = dir / "database/activity.db";
    auto store = activity::Open(std::move(activityOptions));
    if (!store.has_value()) return;
    activity_ = std::move(*store);
    httpserver::Group v = web::RegisterBaseRoutes(router_, dir.string());
    web::RegisterApiRoutes(v, state_);
    if (alsoRegister) alsoRegister(router_, state_);
    auto tcp = httpserver::HttpListener::BindTcp(router_, host, 0);
    if (!tcp.has_value()) return;
    tcp_ = std::move(*tcp);
    thread_ = std::thread([this] { (void)tcp_->Serve(); });
  }
  ApiServer(const std::filesystem::path& dir, const config::ConfigData& config)
      : ApiServer(dir, {}, "127.0.0.1", {}, config) {}
  ~ApiServer() {
    if (tcp_) tcp_->Stop();
    if (thread_.joinable()) thread_.join();
    activity_.reset();
    library_.reset();
  }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  bool Ready() const { return tcp_ != nullptr; }
  int Port() const { return tcp_->Port(); }
  const httpserver::Router& Router() const { return router_; }
  handler::HandlerState& State() { return state_; }
  task_manager::GlobalManager& Tasks() { return tasks_.Get(); }

 private:
  // The task registry the task routes read, as the process binds its own;
  // task managers a test builds file themselves in it.
  task_manager::BoundTaskRegistry tasks_;
  // The process cache and the OAuth client, as the process binds them from
  // its configuration.
  std::optional<zelkcache::BoundProcessCache> processCache_;
  oauth::BoundOauth oauth_;
  // Before the listener: the handlers use them until serving ended.
  std::unique_ptr<storage::BoundLibrary> library_;
  std::unique_ptr<activity::BoundStore> activity_;
  handler::HandlerState state_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::HttpListener> tcp_;
  std::thread thread_;
};

}  // namespace zelk::testing
