/*
 * Two table-driven tests cover how a client's authorization text is found and split. The first
 * passes literal texts to ParseAuthHeaderText and compares the whole AuthHeader it returns. The
 * second builds a request from header pairs and checks which text AuthHeaderText picks out of it.
 * Neither test runs a route or the login check, so whether a token is valid plays no part here.
 */
#include "internal/jellyfin/middleware.h"

#include <gtest/gtest.h>

namespace zelk::jellyfin {
namespace {

// The row with a comma but no blank shows the splitting rule: the text is cut only at ", ", giving
// Client="A",Device="B" and Token="t". The first "=" ends the key Client, and only the outermost
// quotes are dropped, so Device stays inside Client's value and the Device field is empty.
TEST(JellyfinHeaderTest, FieldsOfTheAuthorizationText) {
  const std::string fields =
      R"(Client="Jellyfin Web", Device="Firefox", DeviceId="dev-1", Version="10.10.3", Token="tok")";
  const AuthHeader all{
      .Token = "tok", .Version = "10.10.3", .DeviceId = "dev-1", .Client = "Jellyfin Web", .Device = "Firefox"};
  struct Case {
    const char* name;
    std::string header;
    std::string embyToken;
    // Fields a row does not name stay empty and are compared as well, so a value landing in the
    // wrong field fails the row.
    AuthHeader want;
  } cases[] = {
      {"MediaBrowser prefix", "MediaBrowser " + fields, "", all},
      {"Emby prefix", "Emby " + fields, "", all},
      {"both prefixes", "MediaBrowser Emby " + fields, "", all},
      {"no prefix", fields, "", all},
      {"a comma without a blank runs on",
       R"(MediaBrowser Client="A",Device="B", Token="t")",
       "",
       {.Token = "t", .Client = R"(A",Device="B)"}},
      {"empty token takes X-Emby-Token",
       R"(MediaBrowser Client="A", Token="")",
       "from-header",
       {.Token = "from-header", .Client = "A"}},
      {"absent token takes X-Emby-Token",
       R"(MediaBrowser Client="A")",
       "from-header",
       {.Token = "from-header", .Client = "A"}},
      {"field token wins over X-Emby-Token", R"(MediaBrowser Token="field")", "from-header", {.Token = "field"}},
      {"Emby Client replaces Client",
       R"(MediaBrowser Client="Other", Emby Client="Theater")",
       "",
       {.Client = "Theater"}},
      {"Emby Client replaces a later Client",
       R"(MediaBrowser Token="t", Emby Client="Theater", Client="Other")",
       "",
       {.Token = "t", .Client = "Theater"}},
      // A leading "Emby " is taken for the prefix.
      {"Emby Client first", R"(Emby Client="Theater", Device="d")", "", {.Client = "Theater", .Device = "d"}},
      {"empty Emby Client keeps Client", R"(MediaBrowser Client="Other", Emby Client="")", "", {.Client = "Other"}},
      {"keys are case-sensitive", R"(MediaBrowser token="t", deviceid="d", DeviceId="D")", "", {.DeviceId = "D"}},
      {"later duplicates win", R"(MediaBrowser DeviceId="a", DeviceId="b")", "", {.DeviceId = "b"}},
      {"only the enclosing quotes go", R"(MediaBrowser Device=""My "big" TV"")", "", {.Device = R"(My "big" TV)"}},
      {"the first = splits", R"(MediaBrowser Token="a=b==")", "", {.Token = "a=b=="}},
      {"percent-encoding is kept", R"(MediaBrowser Device="Living%20Room")", "", {.Device = "Living%20Room"}},
      {"unquoted values and parts without =",
       R"(MediaBrowser Version=1.2, junk, Client=x)",
       "",
       {.Version = "1.2", .Client = "x"}},
      {"prefix without its blank is a key", R"(MediaBrowserClient="x")", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseAuthHeaderText(c.header, c.embyToken);
    // The assertion stops the test before the dereference below, which is undefined for a result
    // holding an error.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << got->Token << "|" << got->Version << "|" << got->DeviceId << "|" << got->Client << "|"
                            << got->Device;
  }
  // The token argument does not rescue an empty text: the parser still fails, and a request
  // carrying only a token has to be accepted by its caller.
  auto missing = ParseAuthHeaderText("", "from-header");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "X-Emby-Authorization is missing");
}

TEST(JellyfinHeaderTest, WhichRequestHeaderIsRead) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // Empty means no header was accepted. For a lower-case "mediabrowser" the expected text still
    // begins with "MediaBrowser", so the scheme comes back in one spelling whatever the client
    // wrote.
    std::string want;
  } cases[] = {
      {"X-Emby-Authorization", {{"X-Emby-Authorization", "Emby Token=\"a\""}}, "Emby Token=\"a\""},
      {"Authorization with the scheme", {{"Authorization", "MediaBrowser Token=\"a\""}}, "MediaBrowser Token=\"a\""},
      {"the scheme in any case", {{"Authorization", "mediabrowser Token=\"a\""}}, "MediaBrowser Token=\"a\""},
      {"X-Emby-Authorization first",
       {{"Authorization", "MediaBrowser Token=\"b\""}, {"X-Emby-Authorization", "Emby Token=\"a\""}},
       "Emby Token=\"a\""},
      {"another scheme is not read", {{"Authorization", "Bearer abc"}}, ""},
      {"the application API's token is not read", {{"Authorization", "0123456789abcdef"}}, ""},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request and response are new for each row, so headers of one row cannot leak into the next.
    httpserver::Request req;
    httpserver::Response res;
    for (const auto& [k, v] : c.headers) req.headers.emplace(k, v);
    httpserver::Context ctx(req, res, httpserver::Listener::Test);
    EXPECT_EQ(AuthHeaderText(ctx), c.want);
  }
}

}  // namespace
}  // namespace zelk::jellyfin
