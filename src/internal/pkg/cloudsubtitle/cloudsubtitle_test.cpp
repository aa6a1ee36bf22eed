#include "internal/pkg/cloudsubtitle/cloudsubtitle.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "infra/apisigner/apisigner.h"
#include "infra/clock/clock.h"
#include "internal/config/config.h"
#include "internal/pkg/httpcli/httpcli.h"

namespace zelk::cloudsubtitle {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSalt = "TstSalt0123456789ABCDEFGHIJKLM";
constexpr const char* kSubKey = "AAAAAAAA-2222-3333-4444-555555555555";

TEST(SubtitleParamsTest, OnlySetParameters) {
  struct Case {
    const char* name;
    SubtitleSearchReq req;
    std::string want;
  } cases[] = {
      {"hash and language", {.FileHash = "h1", .Language = "zh"}, "file_hash=h1&language=zh"},
      {"zero and negative numbers", {.TmdbId = 0, .SeasonNumber = 0, .EpisodeNumber = -1, .Query = "x"}, "query=x"},
      {"all",
       {"h", 7, "tt1", 2, 3, "a b", "en", "2020"},
       "episode_number=3&file_hash=h&imdb_id=tt1&language=en&query=a+b&season_number=2&tmdb_id=7&year=2020"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::EncodeQuery(GetParamsFromReq(c.req)), c.want) << c.name;
}

// The subtitle service on a loopback port; refuses a bad signature with 401.
class SubtitleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto signedOnly = [this](auto handler) {
      return [this, handler](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mu_);
          targets_.push_back(req.target);
        }
        if (!apisigner::Check({"GET", req.target, ""}, req.get_header_value("authx"), {kSubKey, kSalt},
                              clock::NowMillis())) {
          res.status = 401;
          return;
        }
        handler(req, res);
      };
    };
    server_.Get("/v1/search", signedOnly([](const httplib::Request& req, httplib::Response& res) {
                  if (req.get_param_value("query") == "boom") {
                    res.status = 500;
                    res.set_content(R"({"code":1,"data":[{"zelk_id":"x"}]})", "application/json");
                    return;
                  }
                  res.set_content(R"({"msg":"","code":0,"data":[{"zelk_id":"S1","Language":"zh","ratings":8.5,
                                  "hd":true,"subtitle_files":[{"file_id":9,"sub_format":"srt"}]}]})",
                                  "application/json");
                }));
    server_.Get("/v1/match", signedOnly([](const httplib::Request&, httplib::Response& res) {
                  res.set_content(R"({"code":7,"data":[{"zelk_id":"M1"}]})", "application/json");
                }));
    server_.Get(R"(/v1/detail/(.*))", signedOnly([](const httplib::Request& req, httplib::Response& res) {
                  if (req.matches[1] == "S1") {
                    res.set_content(R"({"code":0,"data":{"zelk_id":"S1","title":"T"}})", "application/json");
                  } else {
                    res.set_content(R"({"code":404,"msg":"none"})", "application/json");
                  }
                }));
    server_.Get(R"(/v1/download/(.*))", signedOnly([](const httplib::Request& req, httplib::Response& res) {
                  if (req.matches[1] != "S1") {
                    res.status = 404;
                    return;
                  }
                  res.set_content("1\n00:00:01,000 --> 00:00:02,000\nhi " + req.get_param_value("sub_format"),
                                  "application/octet-stream");
                }));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);

    config::ConfigData cfg;
    cfg.Scrap.SubtitleUrl = "http://subs.test:" + std::to_string(port_) + "/v1";
    config::SetForTesting(cfg);
    httpcli::Settings s;
    s.subtitleKey = kSubKey;
    s.serviceSalt = kSalt;
    s.timeout = 5s;
    s.adjust = [](zelkhttp::Options& o) {
      o.DnsServers = [] { return Expected<zelkhttp::ServerList>(zelkhttp::ServerList{"127.0.0.1:1"}); };
      o.DnsQuery = [](const std::string&, const std::string&, bool v6) {
        return v6 ? std::vector<std::string>{} : std::vector<std::string>{"127.0.0.1"};
      };
    };
    httpcli::InitForTesting(s);
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string LastTarget() {
    std::lock_guard lock(mu_);
    return targets_.empty() ? "" : targets_.back();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

TEST_F(SubtitleServiceTest, SearchAndMatch) {
  auto items = SearchSubtitle({.FileHash = "abc", .EpisodeNumber = -1, .Language = "zh"});
  EXPECT_EQ(LastTarget(), "/v1/search?file_hash=abc&language=zh");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ZelkId, "S1");
  EXPECT_EQ(items[0].Language, "zh");
  EXPECT_TRUE(items[0].Hd);
  ASSERT_EQ(items[0].SubtitleFiles.size(), 1u);
  EXPECT_EQ(items[0].SubtitleFiles[0].SubFormat, "srt");

  // A non-zero code still gives its data; a failure status gives nothing.
  EXPECT_EQ(MatchSubtitle({.FileHash = "abc"}).size(), 1u);
  EXPECT_TRUE(SearchSubtitle({.Query = "boom"}).empty());
}

TEST_F(SubtitleServiceTest, DetailAndDownload) {
  auto item = GetSubtitleByZelkId("S1");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Title, "T");
  auto empty = GetSubtitleByZelkId("nope");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ZelkId, "");

  auto bytes = DownloadSubtitle("S1", "srt");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_TRUE(bytes->ends_with("hi srt"));
  EXPECT_EQ(LastTarget(), "/v1/download/S1?sub_format=srt");
  EXPECT_TRUE(DownloadSubtitle("S1", "").has_value());
  EXPECT_EQ(LastTarget(), "/v1/download/S1?sub_format=");

  auto missing = DownloadSubtitle("S2", "srt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "error code : 404");

  // A crafted id stays one path segment.
  EXPECT_FALSE(DownloadSubtitle("../x?y=", "srt"));
  EXPECT_EQ(LastTarget(), "/v1/download/..%2Fx%3Fy%3D?sub_format=srt");
}

}  // namespace
}  // namespace zelk::cloudsubtitle
