// Test fixture of the system and administration routes: a library database
// with users and (optionally) the server row, the API's routes on an
// ephemeral port, and calls that answer the envelope. The signature check is
// off (it has tests of its own).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/config/config.h"
#include "internal/handler/users.h"
#include "internal/manager/manager.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "internal/util/text.h"
#include "internal/web/api_test_server.h"
#include "internal/web/route.h"
#include "support/tempdir.h"

namespace zelk::web {

class SysFixture : public ::testing::Test {
 protected:
  // The catalogue caches and shared reads, as the server's process binds its
  // own.
  mdbcache::BoundCaches libraryCaches_;
  item::BoundCache itemCache_;
  manager::BoundLoads catalogueLoads_;

  // The signature check's settings, bound while the fixture's server serves.
  std::optional<middleware::BoundSignSettings> sign_;
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  // Called before the routes are served; tests adjust the configuration.
  virtual void Configure(config::ConfigData& /*cfg*/) {}
  // Whether the fixture makes the server row (an initialised system).
  virtual bool Initialised() const { return true; }
  // The address the routes are served on.
  virtual std::string BindHost() const { return "127.0.0.1"; }

  void SetUp() override {
    ::setenv("ZELK_DNSSD", "off", 1);
    clock_.Set(std::chrono::system_clock::now());
    clockBinding_.emplace(clock::BindClock(clock_));
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    cfg.ListLimit = 500;
    cfg.Version = "0.8.58";
    cfg.DefaultMetaDir = dir_ / "meta";
    Configure(cfg);
    sign_.emplace(middleware::SignSettings{.enabled = false, .frontendKey = {}, .frontendSalt = {}});
    for (const char* key : {manager::kInitializedKey, manager::kServerInfoKey}) zelkcache::Delete(key);

    handlerOptions_.settings = handler::SettingsFromConfig(cfg);
    server_ = std::make_unique<testing::ApiServer>(dir_.Path(), nullptr, BindHost(), handlerOptions_, cfg);
    ASSERT_TRUE(server_->Ready());
    adminGuid_ = AddUser("admin", "admin-pw", Initialised() ? 1 : 0);
    aliceGuid_ = AddUser("alice", "alice-pw", 0);
    if (Initialised()) {
      ASSERT_TRUE(storage::CreateMediaServer({.Guid = "server-1", .Name = "nas", .MetaDir = dir_ / "meta"}));
    }
  }

  void TearDown() override {
    server_.reset();
    clockBinding_.reset();
  }

  std::string AddUser(const std::string& name, const std::string& password, std::int64_t isAdmin,
                      std::int64_t status = storage::UserStatusActive) {
    auto hashed = encrypt::HashPassword(password);
    EXPECT_TRUE(hashed.has_value());
    // Fresh guids: cached answers keyed by a user's guid outlive a test.
    const std::string guid = util::GenerateGuid();
    auto s = storage::CreateUser({.Guid = guid,
                                  .Username = name,
                                  .Passwd = *hashed,
                                  .IsAdmin = isAdmin,
                                  .MediaPermission = 2,
                                  .Status = status});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return guid;
  }

  struct Answer {
    int status = 0;
    std::string body;
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  };

  // The raw answer of a call; "token" authorises it when non-empty.
  Answer Raw(const std::string& method, const std::string& path, const std::string& body = {},
             const std::string& token = {}, const std::map<std::string, std::string>& headers = {},
             const std::string& host = "127.0.0.1") {
    httplib::Client client(host, server_->Port());
    client.set_read_timeout(30);
    httplib::Headers h(headers.begin(), headers.end());
    if (!token.empty()) h.emplace("Authorization", token);
    httplib::Result r = method == "GET"      ? client.Get(path, h)
                        : method == "PUT"    ? client.Put(path, h, body, "application/json")
                        : method == "DELETE" ? client.Delete(path, h, body, "application/json")
                                             : client.Post(path, h, body, "application/json");
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return {r->status, r->body};
  }

  // The envelope of a call answered with HTTP 200.
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                      const std::string& token = {}) {
    Answer a = Raw(method, path, body.is_null() ? "" : body.dump(), token);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return a.Json();
  }

  std::string LoginAs(const std::string& name, const std::string& password) {
    nlohmann::json r = Call("POST", "/v/api/v1/login", {{"username", name}, {"password", password}});
    EXPECT_EQ(r["code"], 0) << r.dump();
    return r["data"].value("token", "");
  }

  testsupport::TempDir dir_;
  clock::FakeClock clock_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  std::string adminGuid_, aliceGuid_;
  // The handlers' options of the server SetUp builds (a derived fixture sets them first).
  handler::HandlerOptions handlerOptions_;
  std::unique_ptr<testing::ApiServer> server_;
};

}  // namespace zelk::web
