#include "internal/pkg/cloudsubtitle/cloudsubtitle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "infra/zelkhttp/client.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "support/standin.h"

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

// The subtitle service and a name server for "subs.test", played by the
// stand-in program: one per suite, since starting it costs a fraction of a
// second. Every test leaves its faults consumed.
class SubtitleServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "Language" in another case: the client matches names regardless of case.
    const nlohmann::json s1 = {{"zelk_id", "S1"},
                               {"file_hashes", {"abc"}},
                               {"Language", "zh"},
                               {"ratings", 8.5},
                               {"hd", true},
                               {"title", "T"},
                               {"subtitle_files", {{{"file_id", 9}, {"sub_format", "srt"}}}}};
    const std::string cue = "1\n00:00:01,000 --> 00:00:02,000\nhi ";
    standin_ = new testing::Standin(
        {{"subtitle",
          {{"salt", kSalt},
           {"key", kSubKey},
           {"subtitles", {s1}},
           {"downloads", {{"S1", {{"srt", cue + "srt"}, {"*", cue}}}}}}},
         {"dns", {{"servers", {{{"name", "subs"}, {"zones", {{"subs.test", {{"A", {"127.0.0.1"}}}}}}}}}}}});
    std::ifstream port(standin_->Root() + "/subtitle.port");
    port >> port_;
    std::ifstream dns(standin_->Root() + "/dns-ports.json");
    dnsServer_ = "127.0.0.1:" + std::to_string(nlohmann::json::parse(dns)["subs"].get<int>());
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { UseClient(kSubKey, kSalt, 5s); }

  // Points the subtitle clients at the stand-in, signing with `key` and `salt`.
  void UseClient(const std::string& key, const std::string& salt, std::chrono::milliseconds timeout) {
    httpcli::Settings s;
    s.subtitleUrl = "http://subs.test:" + std::to_string(port_) + "/v1";
    s.subtitleKey = key;
    s.serviceSalt = salt;
    s.timeout = timeout;
    s.adjust = [](zelkhttp::Options& o) {
      o.DnsServers = [] { return Expected<zelkhttp::ServerList>(zelkhttp::ServerList{dnsServer_}); };
    };
    restClients_.reset();
    restClients_.emplace(s);
  }
  // The requests the subtitle service saw, oldest first.
  static std::vector<nlohmann::json> Requests() {
    std::vector<nlohmann::json> out;
    for (auto& j : standin_->JournalWhere("service", "subtitle")) {
      if (j.contains("target")) out.push_back(j);
    }
    return out;
  }
  static nlohmann::json LastRequest() {
    auto all = Requests();
    return all.empty() ? nlohmann::json::object() : all.back();
  }
  static std::string LastTarget() { return LastRequest().value("target", ""); }

  static inline testing::Standin* standin_ = nullptr;
  static inline int port_ = 0;
  static inline std::string dnsServer_;
  // The REST clients the fixture built, bound for the package-level calls.
  std::optional<httpcli::BoundClients> restClients_;
};

TEST_F(SubtitleServiceTest, SearchAndMatch) {
  auto items = SearchSubtitle({.FileHash = "abc", .EpisodeNumber = -1, .Language = "zh"});
  EXPECT_EQ(LastTarget(), "/v1/search?file_hash=abc&language=zh");
  EXPECT_EQ(LastRequest().value("signOk", false), true);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ZelkId, "S1");
  EXPECT_EQ(items[0].Language, "zh");
  EXPECT_DOUBLE_EQ(items[0].Ratings, 8.5);
  EXPECT_TRUE(items[0].Hd);
  ASSERT_EQ(items[0].SubtitleFiles.size(), 1u);
  EXPECT_EQ(items[0].SubtitleFiles[0].SubFormat, "srt");
  // The query is signed as decoded text: a space and non-ASCII bytes too.
  EXPECT_TRUE(SearchSubtitle({.Query = "no such title 字幕"}).empty());
  EXPECT_EQ(LastRequest().value("signOk", false), true);

  // A non-zero code still gives its data; a failure status gives nothing,
  // whatever its body carries.
  standin_->SetFaults(
      {{"subtitle:/match", {{"code", 7}, {"times", 1}}},
       {"subtitle:/search", {{"status", 500}, {"body_raw", R"({"code":1,"data":[{"zelk_id":"x"}]})"}, {"times", 1}}}});
  EXPECT_EQ(MatchSubtitle({.FileHash = "abc"}).size(), 1u);
  EXPECT_EQ(LastRequest().value("fault", ""), "code");
  EXPECT_TRUE(SearchSubtitle({.Query = "boom"}).empty());
  EXPECT_EQ(LastRequest().value("fault", ""), "status,body_raw");
}

TEST_F(SubtitleServiceTest, DetailAndDownload) {
  auto item = GetSubtitleByZelkId("S1");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Title, "T");
  EXPECT_EQ(LastTarget(), "/v1/detail/S1");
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
  EXPECT_EQ(LastRequest().value("id", ""), "../x?y=");
  EXPECT_EQ(LastRequest().value("signOk", false), true);
}

// A service that refuses the signature answers 401: not decoded, so an empty
// list or an empty item, and the status as the download's error.
TEST_F(SubtitleServiceTest, BadSignatureIsRefused) {
  struct Case {
    const char* name;
    std::string key;
    std::string salt;
  } cases[] = {
      {"other key", "BBBBBBBB-2222-3333-4444-555555555555", kSalt},
      {"other salt", kSubKey, "TstSalt0123456789ABCDEFGHIJKLX"},
  };
  for (const auto& c : cases) {
    UseClient(c.key, c.salt, 5s);
    const auto before = Requests().size();
    EXPECT_TRUE(SearchSubtitle({.FileHash = "abc", .Language = "zh"}).empty()) << c.name;
    auto item = GetSubtitleByZelkId("S1");
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->ZelkId, "") << c.name;
    auto bytes = DownloadSubtitle("S1", "srt");
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error().Text(), "error code : 401") << c.name;

    auto seen = Requests();
    ASSERT_EQ(seen.size(), before + 3) << c.name;
    for (std::size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].value("signOk", true), false) << c.name << " " << seen[i].dump();
      EXPECT_EQ(seen[i].value("signError", ""), "mismatch") << c.name;
    }
  }

  // Without the header at all.
  zelkhttp::Options plain;
  plain.Timeout = 5s;
  zelkhttp::Request req{"GET", "http://127.0.0.1:" + std::to_string(port_) + "/v1/detail/S1", {}, ""};
  auto resp = zelkhttp::GetHttpClient(plain)->RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(LastRequest().value("signError", ""), "missing");
}

// A slow or dropped answer is a failed exchange: none for the detail, an
// empty list for a search, an error for a download; nothing is retried.
TEST_F(SubtitleServiceTest, FailedExchanges) {
  UseClient(kSubKey, kSalt, 400ms);
  standin_->SetFaults({{"subtitle:/detail/S1", {{"delay_s", 2}, {"times", 1}}},
                       {"subtitle:/download", {{"delay_s", 2}, {"times", 1}}},
                       {"subtitle:/search", {{"drop", true}, {"times", 1}}}});
  const auto before = Requests().size();
  EXPECT_FALSE(GetSubtitleByZelkId("S1"));
  auto bytes = DownloadSubtitle("S1", "srt");
  ASSERT_FALSE(bytes);
  EXPECT_FALSE(bytes.error().Text().starts_with("error code")) << bytes.error().Text();
  EXPECT_TRUE(SearchSubtitle({.FileHash = "abc"}).empty());
  EXPECT_EQ(Requests().size(), before + 3);

  // The faults were one-off: the same calls succeed again.
  auto item = GetSubtitleByZelkId("S1");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->ZelkId, "S1");
  EXPECT_EQ(SearchSubtitle({.FileHash = "abc"}).size(), 1u);
}

}  // namespace
}  // namespace zelk::cloudsubtitle
