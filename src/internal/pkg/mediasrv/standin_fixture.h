// Test fixture: the media service stand-in on a temporary root, with the
// configuration pointing at it and time-outs recorded (and shortened).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "support/standin.h"

namespace zelk::mediasrv {

class StandinTest : public ::testing::Test {
 protected:
  virtual nlohmann::json Section() { return nlohmann::json::object(); }

  void SetUp() override {
    standin_ = std::make_unique<testing::Standin>(nlohmann::json{{"mediasrv", Section()}});
    UseStreamUrl(false);
  }
  void TearDown() override { relay_.reset(); }

  std::string SocketPath() const { return standin_->Root() + "/var/run/mediasrv.socket"; }
  int TcpPort() const {
    int port = 0;
    std::ifstream(standin_->Root() + "/mediasrv.port") >> port;
    return port;
  }
  void UseStreamUrl(bool on, const std::string& socket = {}) {
    EndpointSettings endpoint{.streamSocket = socket.empty() ? SocketPath() : socket};
    if (on) endpoint.streamUrl = "http://127.0.0.1:" + std::to_string(TcpPort());
    UseEndpoint(std::move(endpoint));
  }
  // Binds `endpoint` for the transport, with a relay of its own that reads it.
  void UseEndpoint(EndpointSettings endpoint) {
    relay_.reset();
    endpoint_.reset();
    endpoint_.emplace(std::move(endpoint));
    relay_.emplace();
  }
  // Journalled requests of the media service, in order.
  std::vector<nlohmann::json> Requests() const { return standin_->JournalWhere("service", "mediasrv"); }
  std::vector<nlohmann::json> Commands() const {
    std::vector<nlohmann::json> out;
    for (auto& j : Requests())
      if (j.value("method", "") == "POST") out.push_back(j);
    return out;
  }

  // The time-out the transport chose per command, shortened to `limit_`.
  std::map<std::string, milliseconds> Chosen() {
    std::lock_guard lock(mu_);
    return chosen_;
  }

  std::unique_ptr<testing::Standin> standin_;
  // Declared before the relay that reads it, so that it goes after it.
  std::optional<BoundEndpoint> endpoint_;
  std::optional<BoundMediaRelay> relay_;
  // Tests of time-outs set a short limit; the default only keeps a hung
  // stand-in from stalling the run, with room for a busy machine, where a
  // probe through the stand-in's ffprobe can take seconds.
  milliseconds limit_{20000};
  std::mutex mu_;
  std::map<std::string, milliseconds> chosen_;
  ScopedTimeoutHook hook_{[this](std::string_view command, milliseconds chosen) {
    std::lock_guard lock(mu_);
    chosen_[std::string(command)] = chosen;
    return std::min(chosen, limit_);
  }};
};

}  // namespace zelk::mediasrv
