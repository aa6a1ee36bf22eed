// The playlist rewrite and the relay's address rule, which decide what a
// player fetches through the server and what the server may connect to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "internal/handler/subtitle_api.h"
#include "internal/handler/wp_relay.h"

namespace zelk::handler {
namespace {

// Base address for both rewrite tests. Relative lines resolve against its directory "/live/":
// "seg1.ts" lands in "/live/seg1.ts", "/root/a.ts" replaces the whole path, and "../up.ts" climbs
// to "/up.ts".
constexpr char kList[] = "https://cdn.example.com/live/main.m3u8";

// The target is percent-encoded whole, so its own "?", "&" and "=" stay inside the single
// originalUrl value: "?k=1" must arrive as "%3Fk%3D1", or the relay would read the rest as
// parameters of its own. A query doesn't hide the extension either: "seg2.ts?token=ab&x=1" still
// counts as a segment.
TEST(WpRelayTest, PlaylistLinesPointBackAtTheRelay) {
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {"seg1.ts", "/v/api/v1/wp/download?originalUrl=https%3A%2F%2Fcdn.example.com%2Flive%2Fseg1.ts"},
      {"hd/index.m3u8", "/v/api/v1/wp/m3u8?originalUrl=https%3A%2F%2Fcdn.example.com%2Flive%2Fhd%2Findex.m3u8"},
      {"/root/a.ts", "/v/api/v1/wp/download?originalUrl=https%3A%2F%2Fcdn.example.com%2Froot%2Fa.ts"},
      {"../up.ts", "/v/api/v1/wp/download?originalUrl=https%3A%2F%2Fcdn.example.com%2Fup.ts"},
      // An absolute line is wrapped as it stands.
      {"http://other.example/x/seg.ts", "/v/api/v1/wp/download?originalUrl=http%3A%2F%2Fother.example%2Fx%2Fseg.ts"},
      {"https://other.example/v.m3u8?k=1",
       "/v/api/v1/wp/m3u8?originalUrl=https%3A%2F%2Fother.example%2Fv.m3u8%3Fk%3D1"},
      // A query of a relative line is kept.
      {"seg2.ts?token=ab&x=1",
       "/v/api/v1/wp/download?originalUrl=https%3A%2F%2Fcdn.example.com%2Flive%2Fseg2.ts%3Ftoken%3Dab%26x%3D1"},
      // Neither a playlist nor a segment: left alone.
      {"init.m4s", "init.m4s"},
      {"key.key", "key.key"},
      {"", ""},
      {"#EXTINF:6.0,", "#EXTINF:6.0,"},
  };
  // Each line goes in as a whole playlist without a final newline, and the exact comparison also
  // proves that none is added.
  for (const auto& k : cases) {
    EXPECT_EQ(modifyM3u8(kList, k.line), k.want) << k.line;
  }
  // Lines keep their order and separators.
  EXPECT_EQ(modifyM3u8(kList, "#EXTM3U\n\nseg1.ts\n"),
            "#EXTM3U\n\n/v/api/v1/wp/download?originalUrl=https%3A%2F%2Fcdn.example.com%2Flive%2Fseg1.ts\n");
}

// The attribute name matches in either case and with either quote, but a rewritten one comes out
// as URI="...": uri='init.ts' changes both. The key's address is neither playlist nor segment, so
// its tag stays as it was.
TEST(WpRelayTest, UriAttributesOfTagsAreRewritten) {
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {R"(#EXT-X-KEY:METHOD=AES-128,URI="k.key")", R"(#EXT-X-KEY:METHOD=AES-128,URI="k.key")"},
      {R"(#EXT-X-MEDIA:TYPE=AUDIO,URI="audio/a.m3u8")",
       R"(#EXT-X-MEDIA:TYPE=AUDIO,URI="/v/api/v1/wp/m3u8?originalUrl=https%3A%2F%2Fcdn.example.com%2Flive%2Faudio%2Fa.m3u8")"},
      {R"(#EXT-X-MAP:uri='init.ts')",
       R"(#EXT-X-MAP:URI="/v/api/v1/wp/download?originalUrl=https%3A%2F%2Fcdn.example.com%2Flive%2Finit.ts")"},
      // Two attributes both get the first one's address.
      {R"(#X:URI="a.m3u8",OTHER=1,URI="b.m3u8")",
       R"(#X:URI="/v/api/v1/wp/m3u8?originalUrl=https%3A%2F%2Fcdn.example.com%2Flive%2Fa.m3u8",OTHER=1,URI="/v/api/v1/wp/m3u8?originalUrl=https%3A%2F%2Fcdn.example.com%2Flive%2Fa.m3u8")"},
  };
  for (const auto& k : cases) {
    auto got = rewriteURIsInTagLine(kList, k.line);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << k.line;
    EXPECT_EQ(*got, k.want) << k.line;
  }
}

TEST(WpRelayTest, HeaderMapsParseOrFailWithTheirReason) {
  auto none = parseWpHeaders("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto two = parseWpHeaders(R"({"Referer":["https://a/"],"X-A":["1","2"]})");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->at("X-A"), (std::vector<std::string>{"1", "2"}));
  // One malformed input per level: cut-off JSON, an array in place of the object, a bare text in
  // place of a list, and a number inside a list.
  for (const char* bad : {"{", "[]", R"({"A":"text"})", R"({"A":[1]})"}) {
    EXPECT_FALSE(parseWpHeaders(bad).has_value()) << bad;
  }
}

sockaddr_storage Address(const char* text) {
  sockaddr_storage s{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
    s.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr) == 1) {
    s.ss_family = AF_INET6;
  }
  return s;
}

TEST(WpRelayTest, AddressesOfThisMachineAndLinkLocalAreRefused) {
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", false},
      {"127.8.9.10", false},
      {"0.0.0.0", false},
      {"169.254.169.254", false},
      {"224.0.0.1", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.1.1", false},
      {"93.184.216.34", true},
      {"2606:2800:220:1::1", true},
      {"::ffff:93.184.216.34", true},
  };
  for (const auto& k : cases) {
    const sockaddr_storage s = Address(k.address);
    EXPECT_EQ(WpAddressAllowed(reinterpret_cast<const sockaddr*>(&s)), k.allowed) << k.address;
  }
  // A family that is neither IPv4 nor IPv6 is refused as well.
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(WpAddressAllowed(&unix));
}

// The last suffix of the final path element decides, in lower case only: "x.srt.bak" and the
// directory in "/a.srt/b" give nothing, while "/d/.idx", a name that is all extension, gives
// "idx".
TEST(SubtitleApiTest, OnlyAcceptedExtensionsCount) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b/Movie.zh.srt", "srt"},
      {"x.ass", "ass"},
      {"x.SRT", ""},
      {"x.txt", ""},
      {"/a.srt/b", ""},
      {"noext", ""},
      {"x.srt.bak", ""},
      {"/d/.idx", "idx"},
  };
  for (const auto& k : cases) EXPECT_EQ(checkFileExt(k.path), k.want) << k.path;
}

}  // namespace
}  // namespace zelk::handler
