// Test helper: a small web server on a free loopback port, answering GETs
// with a handler the test gives and remembering the headers of the last
// request. Header-only; needs httplib.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace zelk::testsupport {

class LoopbackWeb {
 public:
  explicit LoopbackWeb(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    server_.Get(R"(/.*)", [this, answer = std::move(answer)](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        last_ = req.headers;
      }
      answer(req, res);
    });
    // Clients under test may keep their connections; stop waits out idle ones.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackWeb() {
    server_.stop();
    thread_.join();
  }
  LoopbackWeb(const LoopbackWeb&) = delete;
  LoopbackWeb& operator=(const LoopbackWeb&) = delete;

  int Port() const { return port_; }
  httplib::Headers Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  httplib::Headers last_;  // guarded by mu_
};

}  // namespace zelk::testsupport
