// Test helper: one call of the application API over HTTP, as a client makes
// it. Used by the route tests of this package.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/httpserver/server.h"
#include "internal/web/route.h"

namespace zelk::web::apitest {

// The answer body of a call to the engine on 127.0.0.1:`port` ("" when none
// came); a status other than 200 fails the test. "token" authorises the call
// when non-empty; a null body sends none.
inline std::string CallApiRaw(int port, const std::string& method, const std::string& path, const nlohmann::json& body,
                              const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", token);
  const std::string text = body.is_null() ? "" : body.dump();
  httplib::Result r = method == "GET"      ? client.Get(path, h)
                      : method == "PUT"    ? client.Put(path, h, text, "application/json")
                      : method == "DELETE" ? client.Delete(path, h, text, "application/json")
                                           : client.Post(path, h, text, "application/json");
  if (!r) {
    ADD_FAILURE() << method << " " << path << ": no answer";
    return {};
  }
  EXPECT_EQ(r->status, 200) << path << ": " << r->body;
  return r->body;
}

// The answer envelope of a call; an object without members when no JSON came.
inline nlohmann::json CallApi(int port, const std::string& method, const std::string& path,
                              const nlohmann::json& body = nullptr, const std::string& token = {}) {
  nlohmann::json j = nlohmann::json::parse(CallApiRaw(port, method, path, body, token), nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// The application routes (base and API) on a router of their own, served on
// an ephemeral port of 127.0.0.1 until Stop or destruction.
class ApiServer {
 public:
  ApiServer() = default;
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  ~ApiServer() { Stop(); }

  void Start(const std::string& staticRoot) {
    httpserver::Group v = RegisterBaseRoutes(router_, staticRoot);
    RegisterApiRoutes(v);
    auto tcp = httpserver::HttpListener::BindTcp(router_, "127.0.0.1", 0);
    ASSERT_TRUE(tcp.has_value());
    tcp_ = std::move(*tcp);
    thread_ = std::thread([this] { (void)tcp_->Serve(); });
  }
  void Stop() {
    if (tcp_) tcp_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return tcp_ ? tcp_->Port() : 0; }

 private:
  httpserver::Router router_;
  std::unique_ptr<httpserver::HttpListener> tcp_;
  std::thread thread_;
};

}  // namespace zelk::web::apitest
