// Starts the real server binary on a temporary root, as the platform would.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace zelk::e2e {

inline std::string ServerBinary() { return ZELK_MEDIA_BIN_PATH; }

struct ServerOptions {
  std::vector<std::string> extraArgs;
  bool withPlatformFlags = true;
  int port = 0;  // 0: a free one
};

class Server {
 public:
  explicit Server(const testsupport::TempDir& dir, ServerOptions options = {}) : dir_(dir) {
    port_ = options.port ? options.port : testsupport::FreePort();
    std::vector<std::string> argv = {ServerBinary(), "-root", Root(), "-port", std::to_string(port_)};
    if (options.withPlatformFlags) {
      for (std::string a : {"-zelk-appname", "zelk-media-test", "-zelk-username", "admin", "-meta"}) argv.push_back(a);
      argv.push_back(dir_ / "meta");
    }
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    std::filesystem::create_directories(Root());
    process_ = std::make_unique<testsupport::Process>(argv, dir_.Path().string(),
                                                      std::map<std::string, std::string>{{"ZELK_PLATFORM_ROOT", PlatformRoot()}});
  }

  std::string Root() const { return dir_ / "root"; }
  std::string PlatformRoot() const { return dir_ / "platform"; }
  std::string UnixSocket() const { return PlatformRoot() + "/var/run/zelk_media.sock"; }
  std::string LogPath() const { return Root() + "/logs/zelk-media.log"; }
  std::string Log() const { return testsupport::ReadFile(LogPath()); }
  int Port() const { return port_; }
  testsupport::Process& Proc() { return *process_; }

  // Waits until both listeners answer.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return testsupport::WaitUntil(
        [&] {
          struct stat st{};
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
  int port_;
  std::unique_ptr<testsupport::Process> process_;
};

}  // namespace zelk::e2e
