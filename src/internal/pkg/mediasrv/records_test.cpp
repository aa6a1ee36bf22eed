/*
 * Pins the rules that the media service code shares with the outside: the exact text of requests,
 * the tolerant reading of answers, the hiding of credentials in logs, the path and header rules of
 * the relay, and the rights check on client commands. The tests call plain functions on values
 * built in place, so they need no running service. Larger groups are tables of cases walked by one
 * loop, where a new rule usually means a new row. Failure messages carry the row's name or command
 * to tell the rows apart.
 */
#include <gtest/gtest.h>

#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/proxy_policy.h"
#include "internal/pkg/mediasrv/task_records.h"

namespace zelk::mediasrv {
namespace {

// Comparing dumped text checks the order of members as well as their values. The rows also pin
// which empty values are dropped: the minimal play link loses its encoders, channels 0 and false
// flags but keeps startTimestamp 0 and the -1 indexes, while the probe writes out false and null.
TEST(RecordsTest, RequestsKeepWireOrderAndOmitEmptyMembers) {
  GetPlayLinkReq minimal{.Req = "media.getPlayLink",
                         .Reqid = "r",
                         .File = "/f.mkv",
                         .VideoIndex = -1,
                         .AudioIndex = -1,
                         .SubtitleIndex = -1};
  // The copy sets the members that the minimal request omits, so the two rows together show both
  // sides of each omission.
  GetPlayLinkReq full = minimal;
  full.VideoEncoder = "h264";
  full.Channels = 2;
  full.Quality = PlayQuality{"1080p", 8000};
  full.ForcedSDR = true;
  full.IsDirectLink = true;
  full.DirectLinkInfo = DirectLinkInfo{"A: b\r\n", 10, 4};
  full.KeyFrameInterval = 3;
  TranscodingTaskReq task{.Req = "media.addTranscodingTask",
                          .Reqid = "",
                          .File = "/f",
                          .Resolution = "720p",
                          .Output = "/o",
                          .IsDirectLink = false,
                          .DirectLinkInfo = std::nullopt};
  struct Case {
    const char* name;
    OrderedJson got;
    const char* want;
  } cases[] = {
      {"minimal play link", ToJson(minimal),
       R"({"req":"media.getPlayLink","reqid":"r","file":"/f.mkv","startTimestamp":0,"videoIndex":-1,"audioIndex":-1,"subtitleIndex":-1})"},
      {"full play link", ToJson(full),
       R"({"req":"media.getPlayLink","reqid":"r","file":"/f.mkv","startTimestamp":0,"videoIndex":-1,"videoEncoder":"h264","audioIndex":-1,"channels":2,"subtitleIndex":-1,"quality":{"resolution":"1080p","bitrate":8000},"forcedSDR":true,"isDirectLink":true,"directLinkInfo":{"header":"A: b\r\n","fileSize":10,"rangeSize":4},"keyFrameInterval":3})"},
      {"record without renewal", ToJson(RecordReq{.Req = "media.record", .PlayLink = "/media/x", .Timestamp = 5}),
       R"({"req":"media.record","reqid":"","isDirect":false,"playLink":"/media/x","timestamp":5})"},
      {"record with renewal",
       ToJson(RecordReq{.Req = "media.record", .IsDirect = true, .NewUrl = "http://u", .Header = "H: v\r\n"}),
       R"({"req":"media.record","reqid":"","isDirect":true,"playLink":"","timestamp":0,"newUrl":"http://u","header":"H: v\r\n"})"},
      {"probe without direct link", ToJson(ZelkStreamReq{.Req = "media.query", .Reqid = "q", .File = "/f"}),
       R"({"req":"media.query","reqid":"q","file":"/f","isDirectLink":false,"directLinkInfo":null,"detectKeyFrameInterval":false})"},
      {"gpu sequence 0 omitted", ToJson(SetGpuReq{.Req = "media.gpuSetting", .Reqid = "g", .Enable = true}),
       R"({"req":"media.gpuSetting","reqid":"g","enable":true})"},
      {"gpu sequence kept", ToJson(SetGpuReq{.Req = "media.gpuSetting", .Reqid = "g", .Sequence = 2}),
       R"({"req":"media.gpuSetting","reqid":"g","sequence":2,"enable":false})"},
      {"transcoding without direct link", ToJson(task),
       R"({"req":"media.addTranscodingTask","reqid":"","file":"/f","resolution":"720p","output":"/o","isDirectLink":false})"},
      {"download",
       ToJson(DownloadReq{.Req = "media.download", .Reqid = "d", .PlayLink = "p", .File = "f", .Range = ""}),
       R"({"req":"media.download","reqid":"d","playLink":"p","file":"f","range":""})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run shows each record whose text
  // changed.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

// The answer text differs from the usual keys on purpose: "RESULT" and "playlink" have other
// letter case, "extra" is unknown and errno is null. None of these may make the decode fail.
TEST(RecordsTest, AnswersReadLenientlyAndLogsHideCredentials) {
  GetPlayLinkResult r;
  ASSERT_TRUE(
      jsonx::Decode(nlohmann::json::parse(R"({"RESULT":"succ","playlink":"/media/a","extra":1,"errno":null})"), r));
  EXPECT_EQ(r.Result, "succ");
  EXPECT_EQ(r.PlayLink, "/media/a");
  // The header sits inside the nested directLinkInfo, so this also checks that redaction reaches
  // below the top level.
  GetPlayLinkReq req{.DirectLinkInfo = DirectLinkInfo{"Cookie: secret\r\n", 1, 1}};
  const std::string logged = ForLog(ToJson(req));
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  EXPECT_NE(logged.find("<redacted>"), std::string::npos);
}

// Only the leading "/v" is cut, and a bare "/v" stays whole because nothing would remain. Joining
// must leave exactly one slash whether both sides, neither side or one side brings it.
TEST(RelayRulesTest, PathsAndJoining) {
  EXPECT_EQ(RelayPath("/v/media/a/b.ts"), "/media/a/b.ts");
  EXPECT_EQ(RelayPath("/v"), "/v");
  EXPECT_EQ(RelayPath("/media/a"), "/media/a");
  EXPECT_EQ(SingleJoiningSlash("/base/", "/media/x"), "/base/media/x");
  EXPECT_EQ(SingleJoiningSlash("/base", "media/x"), "/base/media/x");
  EXPECT_EQ(SingleJoiningSlash("/base", "/media/x"), "/base/media/x");
}

// The exact match on the result shows three things at once: names come out in canonical case, the
// later of two Range values wins, and tokens, cookies, Host and Content-Length are left behind.
// The Accept value holds a line break followed by a second header, and it must not appear either.
TEST(ForwardHeadersTest, OnlyTheAllowListCrosses) {
  httpserver::Request req;
  req.headers = {{"user-agent", "player"}, {"Authorization", "tok"}, {"Cookie", "Zelk-MC-token=x"}, {"authx", "sig"},
                 {"Range", "bytes=0-1"},   {"Range", "bytes=5-"},    {"Content-Length", "3"},       {"Host", "h"},
                 {"Accept", "a\r\nX: y"}};
  const auto got = ForwardedHeaders(req);
  EXPECT_EQ(got, (util::Headers{{"User-Agent", "player"}, {"Range", "bytes=5-"}}));
  // The lower-case "content-length" checks that the refusal does not depend on letter case.
  for (const char* h : {"Transfer-Encoding", "content-length", "Connection", "Content-Type", "Proxy-Authenticate"}) {
    EXPECT_FALSE(RelayableAnswerHeader(h)) << h;
  }
  EXPECT_TRUE(RelayableAnswerHeader("Content-Range"));
}

// Each refused file row fails at a different step. "/etc/passwd" is well formed but outside the
// library; the ".." path starts with "/vol1/lib/" and would satisfy mayAccessFile, so only the
// segment check stops it; out.mkv passes both and is refused by handOver. The "theirs" row adds a
// permitted file to show that an unknown guid is not rescued by it.
TEST(ProxyPolicyTest, CommandsByCallerRights) {
  ProxyCaller user{.admin = false,
                   .mediaPath = [](const std::string& g) -> std::optional<std::string> {
                     if (g == "mine") return "/vol1/lib/a.mkv";
                     return std::nullopt;
                   },
                   .mayAccessFile = [](const std::string& p) { return p.starts_with("/vol1/lib/"); },
                   // The name handed over is the resolved one; a link out is refused there.
                   .handOver = [](const std::string& p) -> Expected<std::string> {
                     if (p == "/vol1/lib/out.mkv") return Fail(zelkerror::AuthPermissionError);
                     return "/vol1/real/" + p.substr(p.rfind('/') + 1);
                   }};
  // Only the flag differs from user, so a different outcome for the same command comes from the
  // administrator right alone.
  ProxyCaller admin = user;
  admin.admin = true;
  struct Case {
    const char* command;
    // The rows refer to user and admin instead of copying them, so both must be declared before
    // the table and outlive it.
    const ProxyCaller& caller;
    bool allowed;
    const char* file;  // expected "file" after the check, when allowed
    // Rows that leave this out expect the general refusal; the hand-over's own refusal is the one
    // that sets -16.
    std::int64_t code = -5;
  } cases[] = {
      {R"({"req":"media.getPlayLink","file":"/vol1/lib/a.mkv"})", user, true, "/vol1/real/a.mkv"},
      {R"({"req":"media.download","file":"/vol1/lib/out.mkv"})", user, false, "", -16},
      {R"({"req":"media.getPlayLink","file":"/etc/passwd"})", user, false, ""},
      {R"({"req":"media.download","file":"/vol1/lib/../../etc/x"})", user, false, ""},
      {R"({"req":"media.download","file":"vol1/lib/a.mkv"})", user, false, ""},
      {R"({"req":"media.query","mediaGuid":"mine"})", user, true, "/vol1/real/a.mkv"},
      {R"({"req":"media.query","mediaGuid":"theirs","file":"/vol1/lib/a.mkv"})", user, false, ""},
      {R"({"req":"media.query"})", user, false, ""},
      {R"({"req":"media.quit","playLink":"/media/x"})", user, true, ""},
      {R"({"req":"media.cpuSetting","allowDecoding":false})", user, false, ""},
      {R"({"req":"media.cpuSetting","allowDecoding":false})", admin, true, ""},
      {R"({"req":"media.setConfig","config":{"cacheDir":"/vol2"}})", admin, true, ""},
      {R"({"req":"media.addTranscodingTask","file":"/vol1/lib/a.mkv","output":"/etc/x"})", admin, false, ""},
      {R"({"req":"media.getMultiSubtitle","file":"/vol1/lib/a.mkv"})", user, false, ""},
      {R"([1,2])", admin, false, ""},
  };
  for (const auto& c : cases) {
    auto got = AuthorizeProxyCommand(OrderedJson::parse(c.command), c.caller);
    // ASSERT ends the test here, since the lines below read either the error or the value and need
    // to know which one is present.
    ASSERT_EQ(got.has_value(), c.allowed) << c.command;
    if (!got) {
      EXPECT_EQ(got.error().Code(), c.code) << c.command;
      // Any code other than -5 is taken to be the hand-over refusal, so a row with a third code
      // needs this line extended.
      EXPECT_EQ(got.error().Text(), c.code == -5 ? "Permission Error" : "Auth Permission Error");
    } else if (*c.file) {
      // Allowed rows with an empty expected file, such as media.quit, skip this branch. For guid
      // rows the guid must be gone, as only the resolved name is sent.
      EXPECT_EQ(got->value("file", ""), c.file) << c.command;
      EXPECT_FALSE(got->contains("mediaGuid"));
    }
  }
}

}  // namespace
}  // namespace zelk::mediasrv
