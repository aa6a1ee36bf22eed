// A router served over TCP on a free loopback port, on a thread of its own,
// for tests that speak HTTP to it; stops and joins in its destructor.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "infra/httpserver/server.h"

namespace zelk::testsupport {

class ServedRouter {
 public:
  explicit ServedRouter(httpserver::Router& router) {
    auto tcp = httpserver::HttpListener::BindTcp(router, "127.0.0.1", 0);
    EXPECT_TRUE(tcp.has_value());
    if (!tcp) return;
    tcp_ = std::move(*tcp);
    thread_ = std::thread([this] { (void)tcp_->Serve(); });
  }
  ~ServedRouter() {
    if (tcp_) tcp_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;

  int Port() const { return tcp_ ? tcp_->Port() : 0; }

 private:
  std::unique_ptr<httpserver::HttpListener> tcp_;
  std::thread thread_;
};

}  // namespace zelk::testsupport
