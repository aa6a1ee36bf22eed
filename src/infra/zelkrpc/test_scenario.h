// Test helper: the scenario most platform RPC tests start from.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zelk::testing {

inline const std::string kTestAppId = "com.zelk.media";
inline const std::string kTestAppKey = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
// Each id has an entry under services in PlatformScenario, so a client that applied for this list
// can call any service the scenario describes.
inline const std::vector<std::string> kServiceIds = {"com.zelk.main", "com.zelk.sysinfo", "com.zelk.filestor",
                                                     "com.zelk.usersrv"};

// Braced lists of name and value pairs become JSON objects here. A list holding a single object is
// wrapped in json::array, which keeps it an array however the braces are read.
inline nlohmann::json PlatformScenario() {
  using nlohmann::json;
  json users = {{"admin", 1000}, {"alice", 1001}, {"bob", 1002}};
  // user0 to user63 get uids 2000 to 2063, so user7 is 2007. A test can work out the expected uid
  // from the name, and a reply that reached the wrong caller shows as a wrong number.
  for (int i = 0; i < 64; ++i) users["user" + std::to_string(i)] = 2000 + i;
  return {{"rpc",
           {{"app_key", kTestAppKey},
            {"services",
             {{"com.zelk.usersrv", {{"users", users}}},
              {"com.zelk.sysinfo",
               {{"vols", json::array({{{"index", 1},
                                       {"sysname", "md0"},
                                       {"state", 0},
                                       {"uuid", "u-1"},
                                       {"size", 4000000000000LL},
                                       {"used", 1000},
                                       {"voltype", 2}}})},
                {"denied", {{"/vol1/ro", 1}, {"/vol1/gone", 2}, {"/vol1/badf", 9}, {"/vol1/other", 5}}}}},
              {"com.zelk.filestor",
               {{"dirs",
                 {{"media-app", json::array({{{"path", "/vol1/1000/Movies"},
                                              {"storageType", 1},
                                              {"uname", "admin"},
                                              {"address", ""},
                                              {"comment", "c"},
                                              {"type", 0},
                                              {"proto", ""},
                                              {"username", ""},
                                              {"port", 0},
                                              {"cloudStorageType", 0}}})}}}}},
              {"com.zelk.main", {{"tokens", {{"AQIDBA==", {{"uid", 1000}, {"isAdmin", 1}, {"name", "admin"}}}}}}}}}}}};
}

}  // namespace zelk::testing
