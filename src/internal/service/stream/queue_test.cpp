/*
 * Tests the request queue with probes that the test itself holds and releases, so the order and
 * number of running probes can be observed. Each test builds its own Builder with short polling
 * times, submits requests, waits with Eventually for a known state and then opens the gate. The
 * keys recorded by the fake probe show what started and in which order. The last test uses a probe
 * that keeps a copy of the request, to check that packing loses nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/service/stream/stream.h"
#include "support/eventually.h"

namespace zelk::stream {
namespace {

using std::chrono::milliseconds;

// A probe that records what it was asked and holds every probe until the
// test opens the gate.
class FakeProbe {
 public:
  // Called from several pool threads at once, so all state is under mu_. The wait releases the
  // lock, which lets other probes enter and be counted while this one is held.
  Outcome operator()(QueryTaskReq& req) {
    std::unique_lock lock(mu_);
    started_.push_back(RequestKey(req));
    ++running_;
    most_ = std::max(most_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || steps_ > 0; });
    // Uses up the step that woke it: one Step frees one probe although notify_all wakes them all.
    // Once the gate is open, steps no longer matter.
    if (!open_) --steps_;
    --running_;
    if (req.ItemMedia.Path.starts_with("/bad")) return zelkerror::BrokenFile;
    return std::nullopt;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Lets one held probe finish.
  void Step() {
    std::lock_guard lock(mu_);
    ++steps_;
    cv_.notify_all();
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int steps_ = 0;
  int running_ = 0;
  int most_ = 0;
  std::vector<std::string> started_;
};

QueryTaskReq Req(const std::string& path, std::int64_t priority = kScanPriority) {
  return QueryTaskReq{.ItemMedia = {.Guid = path, .ItemGuid = "i", .Path = path}, .Priority = priority};
}

// Polls every 5 ms instead of the default 1000 and 300, so a submitter facing a full queue notices
// room almost at once.
Builder::Options Fast(std::size_t capacity = kQueueCapacity, std::size_t window = kWindow) {
  return {.capacity = capacity,
          .window = window,
          .idlePoll = milliseconds(5),
          .taskFullPoll = milliseconds(5),
          .waitFullPoll = milliseconds(5)};
}

TEST(StreamQueue, ConcurrencyIdenticalPendingRequestsAreOneProbe) {
  FakeProbe probe;
  // Wrapped in a lambda because FakeProbe holds a mutex and cannot be copied into the
  // std::function. It is declared before the builder, so it outlives the probes the builder's
  // destructor waits for.
  Builder builder([&](QueryTaskReq& r) { return probe(r); }, Fast());
  ASSERT_TRUE(builder.SubmitTask(Req("/a.mkv")));
  ASSERT_TRUE(testsupport::Eventually([&] { return probe.Started().size() == 1; }));
  // Running: the same path and priority is refused without error, and a
  // waiter for it returns at once; another priority is a request of its own.
  EXPECT_TRUE(builder.SubmitTask(Req("/a.mkv")));
  // Returns although the gate is still closed, which shows that a duplicate does not wait for the
  // running probe.
  EXPECT_EQ(builder.SubmitAndWait(Req("/a.mkv")), std::nullopt);
  EXPECT_TRUE(builder.SubmitTask(Req("/a.mkv", kPlayPriority)));
  ASSERT_TRUE(testsupport::Eventually([&] { return probe.Started().size() == 2; }));
  probe.Open();
  ASSERT_TRUE(testsupport::Eventually([&] { return builder.Running() == 0 && !builder.Pending("/a.mkv|20"); }));
  EXPECT_EQ(probe.Started(), (std::vector<std::string>{"/a.mkv|20", "/a.mkv|40"}));

  // Finished: the same request is accepted again.
  EXPECT_EQ(builder.SubmitAndWait(Req("/a.mkv")), std::nullopt);
  // Two held probes and the new one; the refused duplicates never reached the probe.
  EXPECT_EQ(probe.Started().size(), 3u);
}

TEST(StreamQueue, ConcurrencyWaiterGetsTheProbesOutcome) {
  FakeProbe probe;
  Builder builder([&](QueryTaskReq& r) { return probe(r); }, Fast());
  // Held: the waiter gives up at its time-out and the probe goes on.
  EXPECT_EQ(builder.SubmitAndWait(Req("/bad.mkv"), milliseconds(50)), zelkerror::QueryStreamTimeout);
  EXPECT_TRUE(builder.Pending("/bad.mkv|20"));
  probe.Open();
  // Needed before asking again: while the key is pending, the next call would be skipped and
  // return none instead of BrokenFile.
  ASSERT_TRUE(testsupport::Eventually([&] { return !builder.Pending("/bad.mkv|20"); }));
  EXPECT_EQ(builder.SubmitAndWait(Req("/bad.mkv"), milliseconds(5000)), zelkerror::BrokenFile);
  EXPECT_EQ(builder.SubmitAndWait(Req("/good.mkv")), std::nullopt);
}

TEST(StreamQueue, ConcurrencyPlayRequestsOvertakeAFullQueueOfScans) {
  FakeProbe probe;
  // One probe at a time and room for three, so the queue fills up.
  Builder builder([&](QueryTaskReq& r) { return probe(r); }, Fast(3, 1));
  ASSERT_TRUE(builder.SubmitTask(Req("/running.mkv")));
  // The first request must have left the heap, or the three scans below would not all fit in a
  // capacity of three.
  ASSERT_TRUE(testsupport::Eventually([&] { return probe.Started().size() == 1; }));
  for (const char* p : {"/s1.mkv", "/s2.mkv", "/s3.mkv"}) ASSERT_TRUE(builder.SubmitTask(Req(p)));
  EXPECT_EQ(builder.Queued(), 3u);

  // The play request waits for room, then leaves before every scan.
  std::atomic<bool> played{false};
  std::thread player([&] {
    EXPECT_EQ(builder.SubmitAndWait(Req("/play.mkv", kPlayPriority), milliseconds(10000)), std::nullopt);
    played = true;
  });
  // Gives the player time to reach the full queue. The count stays at three because its request is
  // not in the heap yet.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(builder.Queued(), 3u);
  EXPECT_FALSE(played);
  // One probe ends: s1 starts and the play request takes its place.
  probe.Step();
  // The player can enter only after s1 is popped, so s1 always starts first. The heap falls to two
  // and the play request brings it back to three.
  ASSERT_TRUE(testsupport::Eventually([&] { return probe.Started().size() == 2 && builder.Queued() == 3; }));
  probe.Open();
  player.join();
  ASSERT_TRUE(testsupport::Eventually([&] { return probe.Started().size() == 5; }));
  EXPECT_EQ(probe.Started(),
            (std::vector<std::string>{"/running.mkv|20", "/s1.mkv|20", "/play.mkv|40", "/s2.mkv|20", "/s3.mkv|20"}));
  EXPECT_EQ(probe.Most(), 1);
}

TEST(StreamQueue, ConcurrencyAtMostTheWindowRunsAndAThrowingProbeFreesItsSlot) {
  FakeProbe probe;
  std::atomic<int> thrown{0};
  Builder builder(
      [&](QueryTaskReq& r) -> Outcome {
        // Throws before the fake probe is reached, so this request does not show up in Started.
        if (r.ItemMedia.Path == "/throw.mkv") {
          ++thrown;
          throw std::runtime_error("boom");
        }
        return probe(r);
      },
      Fast(kQueueCapacity, 4));
  EXPECT_EQ(builder.SubmitAndWait(Req("/throw.mkv")), zelkerror::InternalError);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(builder.SubmitTask(Req("/f" + std::to_string(i))));
  ASSERT_TRUE(testsupport::Eventually([&] { return probe.Started().size() == 4; }));
  // Time for a fifth probe to start if the window did not hold; the count must still be four.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(probe.Started().size(), 4u);
  EXPECT_EQ(builder.Running(), 4u);
  probe.Open();
  ASSERT_TRUE(testsupport::Eventually([&] { return probe.Started().size() == 10 && builder.Running() == 0; }));
  EXPECT_EQ(probe.Most(), 4);
  EXPECT_EQ(thrown, 1);
}

// Every field of a request, to compare two.
auto Fields(const QueryTaskReq& r) {
  // QueryRes is left out, as a promise has no value to compare; the test below checks it
  // separately.
  const storage::ItemMedia& m = r.ItemMedia;
  return std::tuple(m.Guid, m.ItemGuid, m.Dir, m.Path, m.Size, m.CanPlay, m.Type, m.ModTime, m.FileHash, m.CreateTime,
                    m.UpdateTime, m.FileBirthTime, m.RecognitionStatus, m.ProgressThumbHashDir, m.ProgressThumbErrno,
                    m.CloudStorageType, m.MountPath, m.Fid, m.PickCode, m.ContentHash, r.AutoScrapSubtitle, r.Lan,
                    r.Priority, r.TryTime);
}

TEST(StreamQueue, AProbeGetsTheRequestAsItWasQueued) {
  // The numbers 1 to 12 and the texts all differ, so two swapped slots would show. The empty Dir
  // and the zero byte inside the four-byte Fid check that lengths are kept and that no text is cut
  // at a terminator.
  const QueryTaskReq sent{.ItemMedia = {.Guid = "m-1",
                                        .ItemGuid = "i-1",
                                        .Dir = "",
                                        .Path = "/vol1/films/A Film (2001)/a.mkv",
                                        .Size = 1,
                                        .CanPlay = 2,
                                        .Type = 3,
                                        .ModTime = 4,
                                        .FileHash = "hash",
                                        .CreateTime = 5,
                                        .UpdateTime = 6,
                                        .FileBirthTime = 7,
                                        .RecognitionStatus = 8,
                                        .ProgressThumbHashDir = "thumbs/ab",
                                        .ProgressThumbErrno = 9,
                                        .CloudStorageType = 10,
                                        .MountPath = "/mnt/cloud",
                                        .Fid = std::string("f\0id", 4),
                                        .PickCode = "pick",
                                        .ContentHash = "content"},
                          .AutoScrapSubtitle = true,
                          .Lan = "zh-CN",
                          .Priority = 11,
                          .TryTime = 12};
  // The probe writes `got` on a pool thread while the test thread reads it.
  std::mutex mu;
  std::vector<QueryTaskReq> got;
  Builder builder(
      [&](QueryTaskReq& r) {
        std::lock_guard lock(mu);
        got.push_back(r);
        return Outcome{};
      },
      Fast());
  ASSERT_TRUE(builder.SubmitTask(sent));
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 1;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(Fields(got[0]), Fields(sent));
  EXPECT_FALSE(got[0].QueryRes);
}

}  // namespace
}  // namespace zelk::stream
