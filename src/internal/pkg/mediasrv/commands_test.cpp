#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/pkg/mediasrv/mediasrv.h"
#include "internal/pkg/mediasrv/standin_fixture.h"

namespace zelk::mediasrv {
namespace {

using std::chrono::seconds;

// One row of the table. The call is wrapped in a function so that nothing is sent while the table
// is built, and the same row can run under either endpoint setting.
struct CommandCase {
  const char* command;
  std::function<void()> call;
  milliseconds timeout;  // as chosen with stream_url empty
  bool untimed;          // moves to stream_url when that is set
  const char* body;      // exact request text; "<id>" stands for a new request id
};

// At namespace scope, so the captureless lambdas below can use it. It is written to the wire as
// index 2, filename "/o/a.srt" and guid "g1".
const std::vector<SubtitleOutputFile> kOutputs = {{2, "/o/a.srt", "g1"}};

// Builds the rows anew for each test. The rows capture tr by copy and therefore stay valid after
// this function has returned.
std::vector<CommandCase> Cases() {
  // Req and Reqid are left empty on purpose: the command name and the id in the expected bodies
  // must then come from the called function. The unset DirectLinkInfo must not show up in the body
  // at all.
  auto tr = [] {
    return TranscodingTaskReq{.Req = "",
                              .Reqid = "",
                              .File = "/f.mkv",
                              .Resolution = "720p",
                              .Output = "/o.mp4",
                              .IsDirectLink = false,
                              .DirectLinkInfo = std::nullopt};
  };
  const auto untimed = kUntimedSocketTimeout;
  // The bodies fix details that are easy to change by accident. An empty reqid stays in the text
  // as "", a reqid given by the caller ("abc") is passed on, and GetStreamsByPath writes
  // directLinkInfo as null where QueryMedia leaves it out. The last argument of Record and Quit
  // decides isDirect: 2 gives true in the first, 1 gives false in the second.
  return {
      {"media.query", [] { QueryMedia("/f.mkv"); }, untimed, true,
       R"({"req":"media.query","reqid":"<id>","file":"/f.mkv"})"},
      {"media.query", [] { GetStreamsByPath({.Req = "media.query", .Reqid = "abc", .File = "/f.mkv"}); }, untimed, true,
       R"({"req":"media.query","reqid":"abc","file":"/f.mkv","isDirectLink":false,"directLinkInfo":null,"detectKeyFrameInterval":false})"},
      {"media.record", [] { (void)Record("/media/p/index.m3u8", "", "", 2); }, seconds(10), false,
       R"({"req":"media.record","reqid":"","isDirect":true,"playLink":"/media/p/index.m3u8","timestamp":1700000000})"},
      {"media.quit", [] { (void)Quit("/media/p/index.m3u8", 1); }, untimed, true,
       R"({"req":"media.quit","reqid":"","isDirect":false,"playLink":"/media/p/index.m3u8","timestamp":1700000000})"},
      {"media.getMultiSubtitle", [] { BatchExtraSubtitle("/f.mkv", kOutputs); }, untimed, true,
       R"({"req":"media.getMultiSubtitle","reqid":"","file":"/f.mkv","output":[{"index":2,"filename":"/o/a.srt","guid":"g1"}]})"},
      {"media.cancelSubtitleExtract", [] { BatchCancelExtraSubtitle("/f.mkv", kOutputs); }, untimed, true,
       R"({"req":"media.cancelSubtitleExtract","reqid":"","file":"/f.mkv","output":[{"index":2,"filename":"/o/a.srt","guid":"g1"}]})"},
      {"media.transcodeSubtitle", [] { ConvertSubtitle("/s.ass", "/o.srt"); }, untimed, true,
       R"({"req":"media.transcodeSubtitle","reqid":"","file":"/s.ass","subtitleIndex":0,"output":"/o.srt"})"},
      {"media.addSubtitleExtract", [] { (void)AddSubtitleExtract("/f.mkv", "golbal_subtitle_extra", kOutputs); },
       seconds(5), false,
       R"({"req":"media.addSubtitleExtract","reqid":"<id>","customType":"golbal_subtitle_extra","file":"/f.mkv","output":[{"index":2,"filename":"/o/a.srt","guid":"g1"}]})"},
      {"media.querySubtitleExtract", [] { (void)QuerySubtitleExtract("/f.mkv", "golbal_subtitle_extra", kOutputs); },
       seconds(5), false,
       R"({"req":"media.querySubtitleExtract","reqid":"<id>","customType":"golbal_subtitle_extra","file":"/f.mkv","output":[{"index":2,"filename":"/o/a.srt","guid":"g1"}]})"},
      {"media.cancelAllSubtitleExtract", [] { (void)CancelAllSubtitleExtract("golbal_subtitle_extra"); }, seconds(5),
       false, R"({"req":"media.cancelAllSubtitleExtract","reqid":"<id>","customType":"golbal_subtitle_extra"})"},
      {"media.addVideoThumbExtract", [] { (void)AddVideoThumb("/f.mkv", "/t.jpg", 12, "zelk_thumb"); }, seconds(30),
       false,
       R"({"req":"media.addVideoThumbExtract","reqid":"<id>","file":"/f.mkv","output":"/t.jpg","timestamp":12,"customType":"zelk_thumb"})"},
      {"media.queryVideoThumbExtract", [] { (void)QueryVideoThumb("/f.mkv", "/t.jpg", 12, "zelk_thumb"); }, seconds(30),
       false,
       R"({"req":"media.queryVideoThumbExtract","reqid":"<id>","file":"/f.mkv","output":"/t.jpg","timestamp":12,"customType":"zelk_thumb"})"},
      {"media.cancelAllVideoThumbExtract", [] { (void)CancelAllVideoThumb("zelk_thumb"); }, seconds(30), false,
       R"({"req":"media.cancelAllVideoThumbExtract","reqid":"<id>","customType":"zelk_thumb"})"},
      {"media.addTranscodingTask",
       [tr] {
         // A named object for the call to work on, made afresh on each run so that an id from an
         // earlier run cannot leak into this one.
         auto r = tr();
         (void)AddTranscodingTask(r);
       },
       seconds(20), false,
       R"({"req":"media.addTranscodingTask","reqid":"<id>","file":"/f.mkv","resolution":"720p","output":"/o.mp4","isDirectLink":false})"},
      {"media.queryTranscodingTask",
       [tr] {
         auto r = tr();
         (void)QueryTranscodingTask(r);
       },
       seconds(20), false,
       R"({"req":"media.queryTranscodingTask","reqid":"<id>","file":"/f.mkv","resolution":"720p","output":"/o.mp4","isDirectLink":false})"},
      {"media.cancelTranscodingTask",
       [tr] {
         auto r = tr();
         (void)CancelTranscodingTask(r);
       },
       untimed, true,
       R"({"req":"media.cancelTranscodingTask","reqid":"<id>","file":"/f.mkv","resolution":"720p","output":"/o.mp4","isDirectLink":false})"},
      {"media.gpuInfo", [] { GetGpuInfo(); }, untimed, true, R"({"req":"media.gpuInfo","reqid":"<id>","file":""})"},
      {"media.gpuSetting", [] { SetGpu({.Sequence = 0, .Enable = true}); }, untimed, true,
       R"({"req":"media.gpuSetting","reqid":"<id>","enable":true})"},
      {"media.cpuInfo", [] { GetCpuInfo(); }, seconds(5), false,
       R"({"req":"media.cpuInfo","reqid":"","isDirect":false,"playLink":"","timestamp":0})"},
      {"media.cpuSetting", [] { (void)SetCpu(true); }, seconds(5), false,
       R"({"req":"media.cpuSetting","reqid":"<id>","allowDecoding":true})"},
      {"media.queryConfig", [] { QueryConfig(); }, untimed, true,
       R"({"req":"media.queryConfig","reqid":"<id>","isDirect":false,"playLink":"","timestamp":0})"},
      {"media.setConfig", [] { (void)SetConfigByPath("/vol2"); }, seconds(5), false,
       R"({"req":"media.setConfig","reqid":"<id>","config":{"cacheDir":"/vol2"}})"},
      {"media.getCacheDir", [] { GetCacheDir(); }, seconds(5), false, R"({"req":"media.getCacheDir","reqid":"<id>"})"},
      {"media.version", [] { GetVersion(); }, seconds(5), false,
       R"({"req":"media.version","reqid":"","isDirect":false,"playLink":"","timestamp":0})"},
  };
}

class CommandsTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    clockBinding_.emplace(clock::BindClock(clock_));
  }
  // Undoes SetUp in reverse: the binding is released while clock_ still exists, and only then does
  // the base fixture shut down.
  void TearDown() override {
    clockBinding_.reset();
    StandinTest::TearDown();
  }
  // Declared before the binding that refers to it, so it is also destroyed after it. The tests
  // never move it, which is why Record and Quit both carry the timestamp 1700000000.
  clock::FakeClock clock_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
};

TEST_F(CommandsTest, EveryCommandSendsItsBytesWithItsTimeout) {
  // Matches a generated id only, 32 lowercase hex digits. "abc" and "" do not match and stay in
  // the text, so a row also fails when an id is generated where none should be, or the other way
  // round.
  const std::regex newId("\"reqid\":\"([0-9a-f]{32})\"");
  for (const auto& c : Cases()) {
    // The record grows over the whole loop, so the count before the call is needed to prove that
    // this call sent exactly one request.
    const auto before = Commands().size();
    c.call();
    auto commands = Commands();
    // Has to stop the test: without a new entry, back() would return the request of the row before
    // and every later check would judge the wrong one.
    ASSERT_EQ(commands.size(), before + 1) << c.body;
    const auto& got = commands.back();
    // Compared as text and not as parsed JSON, so the order of the members and the presence of
    // empty ones count too.
    std::string body = got["body"];
    body = std::regex_replace(body, newId, "\"reqid\":\"<id>\"");
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(got["listener"], "unix") << c.body;
    EXPECT_EQ(got["path"], "/api/v1/media");
    EXPECT_EQ(got["headers"].value("Content-Type", ""), "application/json") << c.body;
    // Looked up by command name, so rows that share a name, such as the two for media.query, are
    // judged by the choice made for the latest call.
    EXPECT_EQ(Chosen()[c.command], c.timeout) << c.body;
  }
}

// Uses the same table with a stream URL in place. A command with a timeout of its own must stay on
// the unix socket; one without moves to TCP and gets the stream URL's timeout instead of none.
TEST_F(CommandsTest, StreamUrlMovesOnlyTheUntimedCommands) {
  UseStreamUrl(true);
  for (const auto& c : Cases()) {
    c.call();
    const auto got = Commands().back();
    EXPECT_EQ(got["listener"], c.untimed ? "tcp" : "unix") << c.body;
    // For the other rows the listener is enough here; their timeouts are covered by the test
    // above.
    if (c.untimed) {
      EXPECT_EQ(Chosen()[c.command], kStreamUrlTimeout) << c.body;
    }
  }
  // The play link always uses the socket, with the client's allowed headers only.
  httpserver::Request req;
  // One header from the allow-list and two that carry credentials, so the checks below show both
  // that headers are forwarded and that the filter works.
  req.headers = {{"User-Agent", "player"}, {"Authorization", "secret-token"}, {"Cookie", "Zelk-MC-token=t"}};
  httpserver::Response res;
  httpserver::Context ctx(req, res, httpserver::Listener::Test);
  auto link = GetPlayLinkV2(ctx, {.File = "/f.mkv", .VideoIndex = -1, .AudioIndex = -1, .SubtitleIndex = -1});
  EXPECT_EQ(link.Result, "succ");
  EXPECT_TRUE(link.PlayLink.starts_with("/media/"));
  // Read again after the play link call, since the got inside the loop belonged to the table's
  // rows. The stream URL is still set at this point, which is what makes "unix" worth checking.
  const auto got = Commands().back();
  EXPECT_EQ(got["listener"], "unix");
  EXPECT_EQ(got["headers"].value("User-Agent", ""), "player");
  EXPECT_FALSE(got["headers"].contains("Authorization"));
  EXPECT_FALSE(got["headers"].contains("Cookie"));
  EXPECT_EQ(Chosen()["media.getPlayLink"], kPlayLinkTimeout);
}

}  // namespace
}  // namespace zelk::mediasrv
