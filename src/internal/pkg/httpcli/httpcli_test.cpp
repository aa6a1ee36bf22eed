/*
 * Exercises the REST clients against an HTTP server on the loopback address, and the base URLs
 * without any server. The fixture starts the server, then binds clients whose name lookups are
 * answered in process, so the tests go through the same package-level functions as other callers.
 * The handlers cover a good answer, an error status, a non-JSON type, broken JSON and a signature
 * check.
 */
#include "internal/pkg/httpcli/httpcli.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <thread>

#include "infra/apisigner/apisigner.h"
#include "infra/clock/clock.h"
#include "internal/config/config.h"

namespace zelk::httpcli {
namespace {

using namespace std::chrono_literals;

// The client signs with this salt and the key below, and the /echo handler checks with the same
// pair.
constexpr const char* kSalt = "TstSalt0123456789ABCDEFGHIJKLM";
constexpr const char* kItemKey = "11111111-2222-3333-4444-555555555555";

// `code` starts at -1 so that a decoded 0 can be told from a field that was never filled.
struct Record {
  std::string name;
  std::int64_t code = -1;
};
void ReadJson(jsonx::Reader& r, Record& rec) {
  r.Field("name", rec.name).Field("code", rec.code);
}

TEST(DecodableTest, StatusAndContentType) {
  struct Case {
    long status;
    const char* type;
    bool want;
  } cases[] = {
      {200, "application/json", true},
      {201, "application/json; charset=utf-8", true},
      {200, "text/json", true},
      {200, "application/problem+json", true},
      {200, "Application/JSON", true},
      {200, "text/plain", false},
      {200, "", false},
      {500, "application/json", false},
      {302, "application/json", false},
      {404, "application/json", false},
  };
  // All rows share this line, so the status and type are printed to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(Decodable(c.status, c.type), c.want) << c.status << " " << c.type;
}

class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      // The key is "Name" where ReadJson asks for "name", and "extra" has no field; DecodeRule
      // still expects "a", so this answer covers both.
      res.set_content(R"({"Name":"a","code":0,"extra":1})", "application/json");
    });
    server_.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      // The body is valid JSON of the right type, so only the status can keep it from being
      // decoded.
      res.status = 500;
      res.set_content(R"({"name":"x","code":5})", "application/json");
    });
    server_.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"x"})", "text/plain");
    });
    server_.Get("/bad", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":)", "application/json");
    });
    server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      // Checks the signature over the target as received, query included: what was signed must
      // match what was sent. The result comes back as `code`, 0 or 401, and the target as `name`.
      const bool ok = apisigner::Check({"GET", req.target, ""}, req.get_header_value("authx"), {kItemKey, kSalt},
                                       clock::NowMillis());
      res.set_content(nlohmann::json{{"name", req.target}, {"code", ok ? 0 : 401}}.dump(), "application/json");
    });
    // Binding before the thread starts means the port is known here and listen_after_bind has a
    // socket to serve.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);

    Settings s;
    s.itemKey = kItemKey;
    s.serviceSalt = kSalt;  // no subtitle key
    s.timeout = 5s;
    s.adjust = [](zelkhttp::Options& o) {
      o.DnsServers = [] { return Expected<zelkhttp::ServerList>(zelkhttp::ServerList{"127.0.0.1:1"}); };
      o.DnsQuery = [](const std::string&, const std::string&, bool v6) {
        return v6 ? std::vector<std::string>{} : std::vector<std::string>{"127.0.0.1"};
      };
    };
    restClients_.reset();
    restClients_.emplace(s);
  }
  void TearDown() override {
    // stop() makes the listening call return, without which join() would wait forever; destroying
    // a thread that was not joined would terminate the process.
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) { return "http://meta.test:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // The REST clients the fixture built, bound for the package-level calls.
  std::optional<BoundClients> restClients_;
};

TEST_F(RestClientTest, DecodeRule) {
  struct Case {
    const char* path;
    bool ok;
    std::string name;  // "-" : left as it was
  } cases[] = {
      {"/ok", true, "a"},
      {"/fail", true, "-"},
      {"/text", true, "-"},
      {"/bad", false, "-"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so a "-" afterwards means this answer wrote nothing.
    Record rec{"-", -1};
    auto s = ItemClient().Get(Url(c.path), std::nullopt, rec);
    EXPECT_EQ(s.has_value(), c.ok) << c.path;
    EXPECT_EQ(rec.name, c.name) << c.path;
  }
}

TEST_F(RestClientTest, SignedQueryInNameOrder) {
  Record rec;
  // The names are given as lan, a and expected as a, lan; the space in "zh CN" arrives as "+".
  ASSERT_TRUE(ItemClient().Get(Url("/echo"), QueryParams{{"lan", {"zh CN"}}, {"a", {"1"}}}, rec));
  EXPECT_EQ(rec.name, "/echo?a=1&lan=zh+CN");
  EXPECT_EQ(rec.code, 0);  // the signature checked out
}

TEST_F(RestClientTest, RawAndMissingKey) {
  auto raw = ItemRawClient().Raw("GET", Url("/fail"), std::nullopt);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 500);
  EXPECT_EQ(raw->body, R"({"name":"x","code":5})");
  // The subtitle key is missing: its calls fail, nothing is sent.
  Record rec;
  // /ok would answer 200 with JSON, so the failure has to come from the client's side.
  EXPECT_FALSE(SubtitleClient().Get(Url("/ok"), std::nullopt, rec));
  EXPECT_FALSE(SubtitleRawClient().Raw("GET", Url("/ok"), std::nullopt));
}

// The metadata and subtitle packages put the bound clients' base URLs before
// their routes: the configuration's, as the process builds its clients, and
// a later binding's only while it lives.
TEST(ServiceUrlTest, TheBoundClientsNameTheServices) {
  // Holds only while no earlier test has left a binding alive.
  EXPECT_EQ(ItemUrl(), "");
  EXPECT_EQ(SubtitleUrl(), "");
  config::ConfigData cfg;
  cfg.Scrap.ItemUrl = "http://items.test:1";
  cfg.Scrap.SubtitleUrl = "http://subs.test:2/v1";
  {
    BoundClients process(SettingsFromConfig(cfg));
    EXPECT_EQ(ItemUrl(), "http://items.test:1");
    EXPECT_EQ(SubtitleUrl(), "http://subs.test:2/v1");
    {
      // Sets no subtitle URL: the inner binding replaces the whole set, so SubtitleUrl() turns
      // empty and does not fall through to the outer one.
      Settings own;
      own.itemUrl = "http://127.0.0.1:9";
      BoundClients test(own);
      EXPECT_EQ(ItemUrl(), "http://127.0.0.1:9");
      EXPECT_EQ(SubtitleUrl(), "");
    }
    // The outer binding is in force again once the inner one has ended.
    EXPECT_EQ(ItemUrl(), "http://items.test:1");
  }
  EXPECT_EQ(ItemUrl(), "");
}

}  // namespace
}  // namespace zelk::httpcli
