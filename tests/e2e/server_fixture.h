// Starts the real server binary on a temporary root, as the platform would.
#pragma once

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/process.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::e2e {

inline std::string ServerBinary() {
  return ZELK_MEDIA_BIN_PATH;
}

struct ServerOptions {
  std::vector<std::string> extraArgs;
  bool withMeta = true;
  std::string username = "admin";
  int port = 0;                  // 0: a free one
  std::string platformRoot;      // where the stand-ins listen; empty: none run
  bool secretsOwnerOnly = true;  // false: group and others may read secrets.yaml
  std::string extraSecrets;      // YAML appended to secrets.yaml
  std::string binary;            // the server program; empty: the one built
  // Environment variables set for the server besides the platform root's
  // (ZELK_SCRAP_CONCURRENCY, say).
  std::map<std::string, std::string> environment;
};

inline constexpr const char* kAppKey = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// The platform the server runs against in most tests: a broker that knows
// the user "admin" (uid 1000).
inline nlohmann::json DefaultScenario() {
  return {{"rpc",
           {{"app_key", kAppKey},
            {"services",
             {{"com.zelk.usersrv", {{"users", {{"admin", 1000}}}}},
              {"com.zelk.sysinfo", nlohmann::json::object()},
              {"com.zelk.filestor", {{"dirs", nlohmann::json::array()}}},
              {"com.zelk.main", nlohmann::json::object()}}}}}};
}

// Options that run the server against the stand-ins of `standin`.
inline ServerOptions WithPlatform(const zelk::testing::Standin& standin) {
  ServerOptions o;
  o.platformRoot = standin.Root();
  return o;
}

// Runs SQL on the server's library database beside the running server, as
// its own administration would.
inline void LibrarySql(const std::string& root, const std::string& sql) {
  std::string file;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/database")) {
    if (entry.path().extension() == ".db" && entry.path().filename().string().find("activity") == std::string::npos)
      file = entry.path().string();
  }
  ASSERT_FALSE(file.empty());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 15000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

class Server {
 public:
  explicit Server(const testsupport::TempDir& dir, ServerOptions options = {})
      : dir_(dir), platformRoot_(options.platformRoot.empty() ? dir / "platform" : options.platformRoot) {
    port_ = options.port ? options.port : testsupport::FreePort();
    std::vector<std::string> argv = {options.binary.empty() ? ServerBinary() : options.binary, "-root", Root(), "-port",
                                     std::to_string(port_)};
    for (std::string a : {"-zelk-appname", "zelk-media-test", "-zelk-username"}) argv.push_back(a);
    argv.push_back(options.username);
    if (options.withMeta) {
      argv.push_back("-meta");
      argv.push_back(dir_ / "meta");
    }
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    std::filesystem::create_directories(Root());
    // The deployment's secrets, owner-only as the server demands.
    testsupport::WriteFile(Root() + "/secrets.yaml", std::string("zelk_rpc_appkey: ") + kAppKey +
                                                         "\nservice_salt: ServiceSaltOfThirtyCharacters01\n"
                                                         "frontend_salt: FrontSaltOfThirtyCharacters012\n"
                                                         "cloud_storage_key: 22222222-3333-4444-5555-666666666666\n" +
                                                         options.extraSecrets);
    std::filesystem::permissions(Root() + "/secrets.yaml",
                                 options.secretsOwnerOnly
                                     ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                                     : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    std::map<std::string, std::string> environment = options.environment;
    environment["ZELK_PLATFORM_ROOT"] = PlatformRoot();
    process_ = std::make_unique<testsupport::Process>(argv, dir_.Path().string(), std::move(environment));
  }

  std::string Root() const { return dir_ / "root"; }
  std::string PlatformRoot() const { return platformRoot_; }
  std::string UnixSocket() const { return PlatformRoot() + "/var/run/zelk_media.sock"; }
  std::string LogPath() const { return Root() + "/logs/zelk-media.log"; }
  std::string Log() const { return testsupport::ReadFile(LogPath()); }
  int Port() const { return port_; }
  testsupport::Process& Proc() { return *process_; }

  // Waits until both listeners answer.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return testsupport::Eventually(
        [&] {
          struct stat st {};
          return testsupport::TcpPortOpen(port_) && ::stat(UnixSocket().c_str(), &st) == 0;
        },
        timeout);
  }

  httplib::Client Tcp() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }
  httplib::Client Unix() const {
    httplib::Client c(UnixSocket());
    c.set_address_family(AF_UNIX);
    c.set_read_timeout(10);
    return c;
  }

 private:
  const testsupport::TempDir& dir_;
  std::string platformRoot_;
  int port_;
  std::unique_ptr<testsupport::Process> process_;
};

}  // namespace zelk::e2e
