#include "infra/apisigner/apisigner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <regex>
#include <string>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"

namespace zelk::apisigner {
namespace {

constexpr std::string_view kSalt = "TstSalt0123456789ABCDEFGHIJKLM";
constexpr std::string_view kKey = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
constexpr std::string_view kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Vectors worked out independently of this code (md5 over the texts the
// scheme prescribes).
TEST(ApiSignerTest, GoldenVectors) {
  // GET with unordered, repeated parameters: digest over "a=1&b=2".
  RequestView get{"GET", "https://meta.test/v1/search?b=2&a=1&a=3", ""};
  EXPECT_EQ(ParamDigest(get, false), "ed04c91cf6f6ab5a01a31c0295c5da34");
  EXPECT_EQ(Sign(kSalt, DecodedPath(get.url), 123456, 1700000000123, ParamDigest(get, false), kKey),
            "d69c445bfcd10fdfd9cd7b7df1ef10fb");
  // POST: the raw body.
  RequestView post{"POST", "http://unix/cloud-storage/v1/play/getDirectLink", R"({"fid":"F1","ip":"10.0.0.2"})"};
  EXPECT_EQ(ParamDigest(post, false), "95ee0390ad71ab89ca0eb78f54bd4c42");
  EXPECT_EQ(Sign(kSalt, DecodedPath(post.url), 654321, 1700000000456, ParamDigest(post, false), kKey),
            "363a50a3d2d06f1e68f5c8c45a27b0ce");
}

TEST(ApiSignerTest, DigestRules) {
  struct Case {
    const char* name;
    RequestView request;
    bool checker;
    std::string_view digestOf;  // the text whose md5 the digest must be
  } cases[] = {
      {"sorted, first value", {"GET", "/x?b=2&a=1&a=3", ""}, false, "a=1&b=2"},
      {"writer keeps sign", {"GET", "/x?b=2&a=1&sign=s", ""}, false, "a=1&b=2&sign=s"},
      {"checker drops sign", {"GET", "/x?b=2&a=1&sign=s", ""}, true, "a=1&b=2"},
      {"decoded", {"GET", "/x?q=a+b&z=%C3%A9", ""}, false, "q=a b&z=\xC3\xA9"},
      {"no query", {"GET", "/x", ""}, false, ""},
      {"GET ignores body", {"GET", "/x", "body"}, false, ""},
      {"POST no body", {"POST", "/x?a=1", ""}, false, ""},
      {"PUT body", {"PUT", "/x", "payload"}, false, "payload"},
      {"DELETE body", {"DELETE", "/x", "payload"}, false, "payload"},
      {"lower-case get is not GET", {"get", "/x?a=1", "payload"}, false, "payload"},
  };
  for (const auto& c : cases) {
    RequestView reference{"POST", "/", c.digestOf};
    EXPECT_EQ(ParamDigest(c.request, c.checker), ParamDigest(reference, false)) << c.name;
  }
  EXPECT_EQ(ParamDigest({"GET", "/x", ""}, false), kEmptyMd5);
  EXPECT_EQ(ParamDigest({"POST", "/x", ""}, true), kEmptyMd5);
  // A body longer than the signing texts, digested piece by piece.
  const std::string longBody(1000, 'a');
  EXPECT_EQ(ParamDigest({"POST", "/x", longBody}, true), "cabe45dcc9ae5b66ba86600cca6b8ba8");
}

TEST(ApiSignerTest, DecodedPath) {
  EXPECT_EQ(DecodedPath("https://h:8443/v1/detail/a%20b?x=1#f"), "/v1/detail/a b");
  EXPECT_EQ(DecodedPath("/v1/search?x=1"), "/v1/search");
  EXPECT_EQ(DecodedPath("http://unix"), "/");
}

class ApiSignerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { clockBinding_.emplace(clock::BindClock(clock_)); }
  void TearDown() override { clockBinding_.reset(); }

  std::string Authx(const RequestView& r) { return GenerateAuth(r, kKey, kSalt).value(); }
  bool Passes(const RequestView& r, const std::string& authx, std::int64_t laterMs = 0) {
    return Check(r, authx, {kKey, kSalt, std::chrono::minutes(10)}, clock::NowMillis() + laterMs);
  }

  clock::FakeClock clock_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
};

TEST_F(ApiSignerCheckTest, HeaderForm) {
  std::string authx = Authx({"GET", "/v1/search?a=1", ""});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(authx, m, std::regex("nonce=([1-9][0-9]{5})&timestamp=([0-9]+)&sign=([0-9a-f]{32})")))
      << authx;
  EXPECT_EQ(std::stoll(m[2]), clock::NowMillis());
}

TEST_F(ApiSignerCheckTest, RoundTripAndRefusals) {
  RequestView post{"POST", "/v/api/v1/play?x=1", R"({"a":1})"};
  std::string authx = Authx(post);
  EXPECT_TRUE(Passes(post, authx));

  std::string upper = authx;
  for (std::size_t i = upper.find("sign=") + 5; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_NE(upper, authx);  // a sign made only of digits would not change

  struct Case {
    const char* name;
    RequestView request;
    std::string authx;
    std::int64_t laterMs;
    CheckPair pair;
  } refused[] = {
      {"tampered body", {"POST", post.url, R"({"a":2})"}, authx, 0, {kKey, kSalt}},
      {"tampered path", {"POST", "/v/api/v1/other", post.body}, authx, 0, {kKey, kSalt}},
      {"wrong key", post, authx, 0, {"FFFFFFFF-4E5F-6071-8293-A4B5C6D7E8F9", kSalt}},
      {"wrong salt", post, authx, 0, {kKey, "OtherSalt0123456789ABCDEFGHIJK"}},
      {"stale", post, authx, 10 * 60000 + 1, {kKey, kSalt}},
      {"from the future", post, authx, -(10 * 60000 + 1), {kKey, kSalt}},
      {"sign in upper case", post, upper, 0, {kKey, kSalt}},
      {"empty header", post, "", 0, {kKey, kSalt}},
      {"missing key", post, authx, 0, {"", kSalt}},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Check(c.request, c.authx, c.pair, clock::NowMillis() + c.laterMs)) << c.name;
  }
  // A request without a body signs the digest of nothing, and a body added later breaks it.
  RequestView bare{"POST", "/v/api/v1/user/status/check", ""};
  const std::string bareAuthx = Authx(bare);
  EXPECT_TRUE(Passes(bare, bareAuthx));
  EXPECT_FALSE(Passes({"POST", bare.url, "{}"}, bareAuthx));
  // At the edges of the window it still passes.
  EXPECT_TRUE(Passes(post, authx, 10 * 60000));
  EXPECT_TRUE(Passes(post, authx, -10 * 60000));
}

// Stamps at the ends of the 64-bit range are refused against any clock far
// from them, and the age arithmetic must not overflow doing so (UBSan watches).
TEST_F(ApiSignerCheckTest, TimestampsAtTheIntegerExtremesAreRefused) {
  RequestView get{"GET", "/v/api/v1/item", ""};
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t stamp;
    std::int64_t now;
  } cases[] = {{kMin, clock::NowMillis()}, {kMin, kMax}, {kMin, 0},     {kMin + 1, clock::NowMillis()},
               {kMax, clock::NowMillis()}, {kMax, kMin}, {kMax - 1, 0}, {kMax, -1}};
  for (const auto& [ts, now] : cases) {
    const std::string sign = Sign(kSalt, "/v/api/v1/item", 123456, ts, ParamDigest(get, true), kKey);
    const std::string authx = fmt::format("nonce=123456&timestamp={}&sign={}", ts, sign);
    EXPECT_FALSE(Check(get, authx, {kKey, kSalt, std::chrono::minutes(10)}, now)) << ts << " at " << now;
  }
}

TEST_F(ApiSignerCheckTest, CheckerReadsBasePrefixedNumbers) {
  // A writer that sends its numbers in another base is read as the scheme
  // reads them: 0x.. hex, leading 0 octal, rubbish as 0.
  RequestView get{"GET", "/v/api/v1/item?id=3", ""};
  const std::int64_t ts = clock::NowMillis();
  std::string sign = Sign(kSalt, "/v/api/v1/item", 0x1e240, ts, ParamDigest(get, true), kKey);
  EXPECT_TRUE(Passes(get, fmt::format("nonce=0x1e240&timestamp={}&sign={}", ts, sign)));
  sign = Sign(kSalt, "/v/api/v1/item", 0, ts, ParamDigest(get, true), kKey);
  EXPECT_TRUE(Passes(get, fmt::format("nonce=abc&timestamp={}&sign={}", ts, sign)));
  // A zero fraction is dropped; any other fraction makes the number rubbish.
  sign = Sign(kSalt, "/v/api/v1/item", 12, ts, ParamDigest(get, true), kKey);
  EXPECT_TRUE(Passes(get, fmt::format("nonce=12.0&timestamp={}.000&sign={}", ts, sign)));
  EXPECT_FALSE(Passes(get, fmt::format("nonce=12.5&timestamp={}&sign={}", ts, sign)));
  sign = Sign(kSalt, "/v/api/v1/item", 0, ts, ParamDigest(get, true), kKey);
  EXPECT_TRUE(Passes(get, fmt::format("nonce=12.5&timestamp={}&sign={}", ts, sign)));
  // Numbers past the 64-bit range read as 0; the ends of the range as themselves.
  sign = Sign(kSalt, "/v/api/v1/item", 0, ts, ParamDigest(get, true), kKey);
  EXPECT_TRUE(Passes(get, fmt::format("nonce=9223372036854775808&timestamp={}&sign={}", ts, sign)));
  EXPECT_TRUE(Passes(get, fmt::format("nonce=-0x8000000000000001&timestamp={}&sign={}", ts, sign)));
  sign = Sign(kSalt, "/v/api/v1/item", std::numeric_limits<std::int64_t>::min(), ts, ParamDigest(get, true), kKey);
  EXPECT_TRUE(Passes(get, fmt::format("nonce=-9223372036854775808&timestamp={}&sign={}", ts, sign)));
  sign = Sign(kSalt, "/v/api/v1/item", std::numeric_limits<std::int64_t>::max(), ts, ParamDigest(get, true), kKey);
  EXPECT_TRUE(Passes(get, fmt::format("nonce=0x7fffffffffffffff&timestamp={}&sign={}", ts, sign)));
  // A query parameter named "sign" does not break the checker's digest.
  RequestView withSign{"GET", "/v/api/v1/item?id=3&sign=zz", ""};
  EXPECT_TRUE(Passes(withSign, Authx(get)));
}

// The header is read as a query string: escapes decoded in names and values,
// the first value of a name taken, a pair with a bad escape skipped.
TEST_F(ApiSignerCheckTest, HeaderFieldsAreReadAsAQueryString) {
  RequestView post{"POST", "/v/api/v1/user/status/check", ""};
  const std::int64_t ts = clock::NowMillis();
  const std::string sign = Sign(kSalt, post.url, 123456, ts, ParamDigest(post, true), kKey);
  std::string escapedSign;
  for (char ch : sign) escapedSign += fmt::format("%{:02x}", static_cast<unsigned char>(ch));
  struct Case {
    const char* name;
    std::string authx;
    bool passes;
  } cases[] = {
      {"plain", fmt::format("nonce=123456&timestamp={}&sign={}", ts, sign), true},
      {"any order, empty pairs", fmt::format("&sign={}&&timestamp={}&nonce=123456&", sign, ts), true},
      {"escaped names", fmt::format("%6Eonce=123456&time%73tamp={}&%73ign={}", ts, sign), true},
      {"escaped sign", fmt::format("nonce=123456&timestamp={}&sign={}", ts, escapedSign), true},
      {"first value wins", fmt::format("nonce=123456&nonce=1&timestamp={}&sign={}&sign=x", ts, sign), true},
      {"later value ignored", fmt::format("nonce=1&nonce=123456&timestamp={}&sign={}", ts, sign), false},
      {"bad escape skipped", fmt::format("nonce=%zz&nonce=123456&timestamp={}&sign={}", ts, sign), true},
      {"bad escape in a name skipped", fmt::format("n%zzonce=1&nonce=123456&timestamp={}&sign={}", ts, sign), true},
      {"plus is a space", fmt::format("nonce=123456&timestamp={}&sign=+{}", ts, sign), false},
      {"no sign", fmt::format("nonce=123456&timestamp={}", ts), false},
      {"sign without value", fmt::format("nonce=123456&timestamp={}&sign", ts), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Passes(post, c.authx), c.passes) << c.name << ": " << c.authx;
}

// Many threads check at once (each keeps its own digest state).
TEST(ApiSignerConcurrencyTest, ChecksOnManyThreadsAgree) {
  RequestView post{"POST", "/v/api/v1/play?x=1", R"({"a":1})"};
  RequestView tampered{"POST", "/v/api/v1/play?x=1", R"({"a":2})"};
  const std::string authx = GenerateAuth(post, kKey, kSalt).value();
  const std::int64_t now = clock::NowMillis();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!Check(post, authx, {kKey, kSalt}, now) || Check(tampered, authx, {kKey, kSalt}, now)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ApiSignerTest, MissingSecretFailsSigning) {
  EXPECT_FALSE(GenerateAuth({"GET", "/x", ""}, "", kSalt).has_value());
  EXPECT_FALSE(GenerateAuth({"GET", "/x", ""}, kKey, "").has_value());
}

}  // namespace
}  // namespace zelk::apisigner
