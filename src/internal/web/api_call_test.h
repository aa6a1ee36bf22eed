// Test helper: one call of the application API over HTTP, as a client makes
// it. Used by the route tests of this package.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace zelk::web::apitest
