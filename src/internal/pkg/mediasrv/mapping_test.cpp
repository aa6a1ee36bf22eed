#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/pkg/mediasrv/mediasrv.h"
#include "internal/pkg/mediasrv/standin_fixture.h"

namespace zelk::mediasrv {
namespace {

using nlohmann::json;

class MappingTest : public StandinTest {
 protected:
  // Sets the whole fault table, so planting an answer for one command also removes what was
  // planted for another.
  void Answer(const std::string& command, json answer) {
    standin_->SetFaults({{"mediasrv." + command, {{"answer", std::move(answer)}}}});
  }
  // Disturbs the exchange instead of choosing its answer: a delay in seconds, a dropped connection
  // or an HTTP status.
  void Fault(const std::string& command, json fault) { standin_->SetFaults({{"mediasrv." + command, fault}}); }
};

TEST_F(MappingTest, RefusalsAndFailuresMapToTheirResults) {
  // Each command words its refusal in its own way: the same errno 3 and errmsg x read "errno 3
  // errmsg x" here and "3 - x" for a thumbnail below.
  Answer("media.quit", {{"result", "fail"}, {"errno", 3}, {"errmsg", "x"}});
  auto quit = Quit("/media/p", 1);
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().Text(), "errno 3 errmsg x");

  Answer("media.query", {{"result", "fail"}, {"errno", 7}});
  auto probe = GetStreamsByPath({.Req = "media.query", .Reqid = "r", .File = "/f"});
  EXPECT_FALSE(probe.result);
  EXPECT_EQ(probe.errNo, 7);

  // For thumbnails only "fail" refuses, so an empty result is accepted.
  Answer("media.addVideoThumbExtract", {{"result", ""}});
  EXPECT_TRUE(AddVideoThumb("/f", "/o.jpg", 1, "zelk_thumb"));
  Answer("media.addVideoThumbExtract", {{"result", "fail"}, {"errno", 3}, {"errmsg", "x"}});
  auto thumb = AddVideoThumb("/f", "/o.jpg", 1, "zelk_thumb");
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().Text(), "3 - x");

  // The service's errno becomes the error's code unchanged, and its result text follows a fixed
  // prefix.
  Answer("media.cpuSetting", {{"result", "t"}, {"errno", 65280}});
  auto cpu = SetCpu(true);
  ASSERT_FALSE(cpu);
  EXPECT_TRUE(cpu.error().IsZelk());
  EXPECT_EQ(cpu.error().Code(), 65280);
  EXPECT_EQ(cpu.error().Text(), "[mediasrv err]: t");

  // A nonzero errno outweighs "succ": the cacheDir in the answer is ignored and the caller gets
  // "". The same holds for the CPU query after it.
  Answer("media.getCacheDir", {{"result", "succ"}, {"errno", 65280}, {"cacheDir", "/vol1"}});
  EXPECT_EQ(GetCacheDir(), "");
  Answer("media.cpuInfo", {{"result", "succ"}, {"errno", 65280}});
  EXPECT_FALSE(GetCpuInfo());

  // An answer that refuses gives -5002 with the service's errno and text. The late answer further
  // down gives -5001, so a caller can tell a refusal from a failed exchange.
  Answer("media.setConfig", {{"result", "busy"}, {"errno", 9}});
  auto refused = SetConfigByPath("/vol2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsBiz());
  EXPECT_EQ(refused.error().Code(), -5002);
  EXPECT_EQ(refused.error().Text(), "9 - busy");

  limit_ = milliseconds(300);
  Fault("media.setConfig", {{"delay_s", 1.5}});
  auto late = SetConfigByPath("/vol2");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code(), -5001);

  // SetGpu reports through a plain number where 0 is success, so a lost connection needs a nonzero
  // value of its own.
  Fault("media.gpuSetting", {{"drop", true}});
  EXPECT_NE(SetGpu({.Sequence = 1, .Enable = true}), 0) << "a failed exchange must not read as success";

  Fault("media.transcodeSubtitle", {{"status", 500}});
  auto convert = ConvertSubtitle("/s.ass", "/o.srt");
  EXPECT_FALSE(convert.ok);
  EXPECT_EQ(convert.percent, -1);
}

TEST_F(MappingTest, TaskFamiliesFollowProgress) {
  // Steps 30, 60, 100 per file.
  std::vector<std::pair<bool, std::int64_t>> batch;
  for (int i = 0; i < 3; ++i) {
    auto p = BatchExtraSubtitle("/f.mkv", {});
    batch.emplace_back(p.ok, p.percent);
  }
  EXPECT_EQ(batch, (std::vector<std::pair<bool, std::int64_t>>{{true, 30}, {true, 60}, {true, 100}}));
  Answer("media.getMultiSubtitle", {{"result", "fail"}});
  auto failed = BatchExtraSubtitle("/f.mkv", {});
  EXPECT_EQ(std::make_pair(failed.ok, failed.percent), std::make_pair(false, std::int64_t{-1}));

  TranscodingTaskReq task{.File = "/f.mkv", .Resolution = "720p", .Output = standin_->Root() + "/o.mp4"};
  ASSERT_TRUE(AddTranscodingTask(task));
  auto q1 = QueryTranscodingTask(task);
  ASSERT_TRUE(q1);
  EXPECT_EQ(q1->Percent, 30);
  // The second poll, at step 60, is needed only to move the task on; the third reaches 100 and
  // reports "succ".
  EXPECT_TRUE(QueryTranscodingTask(task));
  auto q3 = QueryTranscodingTask(task);
  EXPECT_EQ(q3->Result, "succ");
  // Cancelling also works on a finished task and removes it. A later query then answers "fail",
  // and a second cancel finds no task.
  ASSERT_TRUE(CancelTranscodingTask(task));
  EXPECT_EQ(QueryTranscodingTask(task)->Result, "fail");
  auto again = CancelTranscodingTask(task);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "404: no such task");

  const std::string image = standin_->Root() + "/thumbs/a.jpg";
  ASSERT_TRUE(AddVideoThumb("/f.mkv", image, 5, "zelk_thumb"));
  EXPECT_TRUE(std::filesystem::exists(image));
  EXPECT_TRUE(CancelAllVideoThumb("zelk_thumb"));
}

TEST_F(MappingTest, TransportFailuresOnAMissingSocket) {
  // Points the client at a socket path where nobody listens, so every call below fails before
  // there is an answer to map.
  UseStreamUrl(false, standin_->Root() + "/nobody.sock");
  EXPECT_EQ(GetStreamsByPath({.Req = "media.query", .Reqid = "r", .File = "/f"}).errNo, 10000);
  httpserver::Request req;
  httpserver::Response res;
  httpserver::Context ctx(req, res, httpserver::Listener::Test);
  auto link = GetPlayLinkV2(ctx, {});
  EXPECT_EQ(link.Result, "");
  EXPECT_EQ(link.PlayLink, "");
  EXPECT_FALSE(QueryMedia("/f"));
  EXPECT_EQ(GetCacheDir(), "");
  EXPECT_EQ(GetVersion().Version.Major, 0);
  EXPECT_EQ(SetConfigByPath("/vol1").error().Code(), -5001);
  // The percent is 0 here, whereas a refused answer to the same call gives -1.
  EXPECT_EQ(BatchExtraSubtitle("/f", {}).percent, 0);
  // Dereferencing the temporary pointer gives an lvalue to pass, and the object lives until the
  // end of the statement.
  EXPECT_FALSE(CancelTranscodingTask(*std::make_unique<TranscodingTaskReq>()));
}

TEST_F(MappingTest, ProbeAnswersComeFromFfprobeForRealFiles) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string file = standin_->Root() + "/bars.mkv";
  // One second of a 160x120 test picture with a sine tone, so the probe has to find one video and
  // one audio stream in a Matroska file.
  const std::string cmd =
      "/usr/bin/ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi "
      "-i sine=frequency=440 -t 1 -c:v mpeg4 -c:a aac -y " +
      file;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto probe = GetStreamsByPath({.Req = "media.query", .Reqid = "r", .File = file});
  ASSERT_TRUE(probe.result);
  EXPECT_EQ(probe.errNo, 0);
  ASSERT_TRUE(probe.result->StreamInfo);
  // Must stop the test on a mismatch, because the next line reads element 0.
  ASSERT_EQ(probe.result->StreamInfo->Video.size(), 1u);
  EXPECT_EQ(probe.result->StreamInfo->Video[0].Width, 160);
  EXPECT_EQ(probe.result->StreamInfo->Audio.size(), 1u);
  EXPECT_NE(probe.result->ContainerFormat.find("matroska"), std::string::npos);
}

// Starts 30 callers against a gate of 20. With answers delayed by 2 s, about 20 run first and the
// other 10 follow, so the whole takes about 4 s and stays clear of the 20 s limit.
TEST_F(MappingTest, ConcurrencyBatchGateHoldsTwentySlots) {
  limit_ = std::chrono::seconds(20);  // slow machines: no call may time out here
  // Long enough that the callers overlap even when threads start slowly.
  Fault("media.getMultiSubtitle", {{"delay_s", 2.0}});
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 30; ++i) {
    // i is captured by value because the loop changes it while the threads run; done is shared and
    // therefore atomic.
    threads.emplace_back([&, i] {
      BatchExtraSubtitle("/f" + std::to_string(i), {});
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 30);
  int most = 0;
  // Each recorded command carries the number of calls in flight at that moment. The highest must
  // not pass 20, and the lower bound of 10 shows that the calls overlapped without demanding that
  // all slots fill on a slow machine.
  for (const auto& c : Commands()) most = std::max(most, c.value("inflight", 0));
  EXPECT_LE(most, 20);
  EXPECT_GE(most, 10) << "the calls did not run side by side";

  // Failing calls give their slots back.
  Fault("media.getMultiSubtitle", {{"status", 500}});
  threads.clear();
  // 25 failures are more than the 20 slots. If a failed call kept its slot, the gate would be used
  // up after 20 and the remaining threads would never get through.
  for (int i = 0; i < 25; ++i) threads.emplace_back([] { EXPECT_FALSE(BatchExtraSubtitle("/g", {}).ok); });
  for (auto& t : threads) t.join();
  // An empty table brings back normal answers, so the last call proves that a slot is free and
  // usable.
  standin_->SetFaults(json::object());
  EXPECT_TRUE(BatchExtraSubtitle("/h", {}).ok);
}

}  // namespace
}  // namespace zelk::mediasrv
