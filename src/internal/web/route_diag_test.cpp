// The diagnostic routes: present only in run mode "test", and then only for
// callers on this machine.
#include "internal/util/network.h"
#include "internal/web/sys_fixture_test.h"

namespace zelk::web {
namespace {

using nlohmann::json;

// Compared byte for byte, so a refused caller can't tell a diagnostic route from an unknown path.
constexpr char kFallback[] = R"({"message":"Not Implemented, please update."})";

// A non-loopback IPv4 address of this machine; empty when it has none.
std::string OwnLanAddress() {
  // The dot picks out IPv4 addresses, and the first one outside 127.* wins.
  for (const auto& nic : util::GetLocalNetInterfaces()) {
    for (const auto& a : nic.addresses) {
      if (a.find('.') != std::string::npos && !a.starts_with("127.")) return a;
    }
  }
  return {};
}

// Leaves the fixture's run mode as it is, which must not be "test" for these checks to hold.
class DiagReleaseTest : public SysFixture {};

TEST_F(DiagReleaseTest, OtherRunModesLeaveThemUnregistered) {
  for (const char* path : {"/v/api/v1/test/monitors", "/v/api/v1/test/menstats"}) {
    Answer a = Raw("GET", path);
    EXPECT_EQ(a.status, 501) << path;
    EXPECT_EQ(a.body, kFallback);
  }
}

class DiagTestModeTest : public SysFixture {
 protected:
  void Configure(config::ConfigData& cfg) override { cfg.RunMode = "test"; }
  // Listens on all interfaces, since the second half of the test calls in through the machine's
  // LAN address.
  std::string BindHost() const override { return "0.0.0.0"; }
};

TEST_F(DiagTestModeTest, LocalCallersNeedNoTokenOthersGetTheFallback) {
  EXPECT_EQ(Raw("GET", "/v/api/v1/test/monitors").body, R"({"msg":"","code":0,"data":[]})");
  json stats = Raw("GET", "/v/api/v1/test/menstats").Json();
  EXPECT_EQ(stats["code"], 0);
  for (const char* key : {"Alloc", "HeapInuse", "NextGC", "LastGC", "PauseTotalNs"}) {
    EXPECT_TRUE(stats["data"][key].is_number_integer()) << key;
  }
  // The 500 cases cover the ways a body is refused: not JSON, a member of the wrong type, and JSON
  // that isn't an object. The last stops /scrap before any scraping starts.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"POST", "/v/api/v1/test/free", "", 200},
      {"POST", "/v/api/v1/test/gc", R"({"path":"/x.mkv","ancestor":"lib"})", 200},
      {"POST", "/v/api/v1/test/gc", "not json", 500},
      {"POST", "/v/api/v1/test/gc", R"({"path":5})", 500},
      {"POST", "/v/api/v1/test/scrap", "[]", 500},
  };
  for (const auto& k : cases) {
    Answer a = Raw(k.method, k.path, k.body);
    EXPECT_EQ(a.status, k.status) << k.path << " " << k.body;
    EXPECT_EQ(a.body, "") << k.path;
  }

  const std::string lan = OwnLanAddress();
  // GTEST_SKIP returns from the test, so it stands after the loopback checks, which need no LAN
  // address.
  if (lan.empty()) GTEST_SKIP() << "no non-loopback address to call from";
  for (const char* path : {"/v/api/v1/test/monitors", "/v/api/v1/test/menstats"}) {
    // The last argument makes the call go by the LAN address, so the server sees a peer that
    // IsLocalPeer turns down.
    Answer a = Raw("GET", path, {}, {}, {}, lan);
    EXPECT_EQ(a.status, 501) << path;
    EXPECT_EQ(a.body, kFallback);
  }
  Answer free = Raw("POST", "/v/api/v1/test/free", {}, {}, {}, lan);
  EXPECT_EQ(free.status, 501);
}

}  // namespace
}  // namespace zelk::web
