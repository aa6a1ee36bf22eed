/*
 * Checks that raw inotify records become events with the right path, name and order, and that the
 * watch table and the reading thread keep their rules. The fixture replaces the kernel with a
 * pipe: KernelRecord builds the bytes, a test writes them to one end, and the watcher reads the
 * other. A test either calls ReadSingleEvent on its own thread or starts the reading thread, not
 * both, because the read buffer has no lock. The last case uses a real inotify instance.
 */
#include "internal/pkg/zelknotify/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace zelk::zelknotify {
namespace {

using namespace std::chrono_literals;

// Records come from the read end of a pipe; watches get made-up numbers.
class PipeDescriptor final : public NotifyDescriptor {
 public:
  // Both ends are non-blocking, so a read from the empty pipe fails at once instead of hanging the
  // caller; the waiting is left to the watcher's poll.
  PipeDescriptor() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  ~PipeDescriptor() override {
    ::close(readFd_);
    ::close(writeFd_);
  }
  int ReadFd() const override { return readFd_; }
  // Numbers start at 1 and are not given twice, even when the same folder is started again, so a
  // number retired by a removal cannot come back for another folder.
  Expected<int> AddWatch(const std::string&, std::uint32_t) override { return nextWd_++; }
  Status RemoveWatch(int) override { return {}; }
  int WriteFd() const { return writeFd_; }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  int nextWd_ = 1;
};

// The kernel pads names to a multiple of 16 bytes, with at least one NUL.
std::string KernelRecord(int wd, std::uint32_t mask, std::string_view name, std::uint32_t cookie = 0) {
  // A 5-byte name gets 11 NULs and a 16-byte name gets 16 more, since no padding would leave it
  // without a terminator. An empty name gets none, which leaves the bare 16-byte header.
  std::size_t padding = 0;
  if (!name.empty()) padding = 16 - name.size() % 16;
  return EncodeRecord({wd, mask, cookie, 0}, name, padding);
}

TEST(DecodeRecord, NamesOfEveryLengthBackToBack) {
  std::string bytes;
  std::vector<std::string> names;
  // Watch number, cookie and name length carry the same value, so a record read at the wrong place
  // shows up as a mismatch. The lengths cross each padding step: 15 gives a 32-byte record, 16
  // gives 48.
  for (std::size_t len = 0; len <= 255; ++len) {
    names.push_back(std::string(len, static_cast<char>('a' + len % 26)));
    bytes += KernelRecord(static_cast<int>(len), IN_CREATE, names.back(), static_cast<std::uint32_t>(len));
  }
  std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  for (std::size_t len = 0; len <= 255; ++len) {
    auto rec = DecodeRecord(rest);
    ASSERT_TRUE(rec) << len;
    EXPECT_EQ(rec->Raw.Wd, static_cast<int>(len));
    EXPECT_EQ(rec->Raw.Cookie, len);
    EXPECT_EQ(rec->Name, names[len]);
    EXPECT_EQ(rec->Size % 16, 0u);
    // Size must cover header, name and padding, because the next header is expected exactly there.
    rest = rest.subspan(rec->Size);
  }
  EXPECT_TRUE(rest.empty());
}

TEST(DecodeRecord, TruncatedRecordsAreRefused) {
  const std::string full = KernelRecord(3, IN_CREATE, "movie.mkv");
  const std::string longName = EncodeRecord({3, IN_CREATE, 0, 0}, std::string(4097, 'x'));
  // The full record has 32 bytes. The cuts leave 15, one short of the header, and 31, one short of
  // the padded name. The last input is passed whole, but its 4097-byte name is refused with the
  // same error.
  for (const std::string& bytes : {full.substr(0, 15), full.substr(0, full.size() - 1), longName}) {
    auto rec = DecodeRecord(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().Text(), "incomplete event read");
  }
}

class WatcherPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = std::make_unique<PipeDescriptor>();
    // Taken before the move, because the watcher becomes the owner; the pointer is good only while
    // the watcher holds its descriptor.
    pipe_ = fake.get();
    // The callback reads libraries_ at each call, so a test can change the folders after the
    // watcher was made.
    auto w = Watcher::NewWatcher({std::move(fake), [this] { return libraries_; }});
    ASSERT_TRUE(w);
    watcher_ = std::move(*w);
  }
  // Adds and starts a folder of the temporary tree; answers its watch number.
  int Watch(const std::string& name) {
    std::filesystem::create_directories(tmp_ / name);
    EXPECT_TRUE(watcher_->AddDescriptor(tmp_ / name, 0x3C8));
    EXPECT_TRUE(watcher_->Start(tmp_ / name));
    return watcher_->GetDescriptorByPath(tmp_ / name)->Wd;
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(pipe_->WriteFd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  testsupport::TempDir tmp_;
  PipeDescriptor* pipe_ = nullptr;
  std::vector<std::string> libraries_;
  // Declared last so that it is destroyed first, while the list its callback reads still exists.
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherPipeTest, SeveralRecordsOfOneReadDecodeInOrder) {
  const int a = Watch("a");
  // One write of 32 + 16 + 32 + 16 = 96 bytes, so a single read can take all four records and the
  // later calls must go on inside the buffer.
  Write(KernelRecord(a, IN_CREATE, "x.mkv") + KernelRecord(a, IN_IGNORED, "") +
        KernelRecord(a, IN_CLOSE_WRITE, "y.mkv\0\0", 0) + KernelRecord(a, IN_DELETE_SELF, ""));
  auto first = watcher_->ReadSingleEvent();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Path, tmp_ / "a/x.mkv");
  EXPECT_EQ((*first)->Name, "x.mkv");
  auto ignored = watcher_->ReadSingleEvent();
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(*ignored);
  auto second = watcher_->ReadSingleEvent();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Name, "y.mkv");
  EXPECT_EQ((*second)->ID, (*first)->ID + 2);  // the IN_IGNORED record counts
  auto self = watcher_->ReadSingleEvent();
  ASSERT_TRUE(self && *self);
  EXPECT_EQ((*self)->Name, "");
  EXPECT_EQ((*self)->Path, tmp_ / "a");
  EXPECT_TRUE((*self)->IsRootDeletion((tmp_ / "a")));
  EXPECT_EQ(watcher_->GetEventCount(), 4u);
}

TEST_F(WatcherPipeTest, LossesAreErrorsAndLeftoversOfRemovedWatchesAreNot) {
  const int a = Watch("a");
  const int b = Watch("b");
  // The number of b stays known as retired after this, which separates its late records from those
  // of a number the table never had, such as a + 100 below.
  ASSERT_TRUE(watcher_->RemoveDescriptor(tmp_ / "b"));
  struct Case {
    std::string bytes;
    std::string error;  // empty: no event and no error
  } cases[] = {
      {KernelRecord(b, IN_CREATE, "late.mkv"), ""},
      // A record racing the removal can trail the watch's IN_IGNORED.
      {KernelRecord(b, IN_IGNORED, ""), ""},
      {KernelRecord(b, IN_CLOSE_WRITE, "late.mkv"), ""},
      {KernelRecord(-1, IN_Q_OVERFLOW, ""), "descriptor for event not found: event queue overflow"},
      {KernelRecord(a + 100, IN_CREATE, "x.mkv"), "descriptor for event not found"},
      {KernelRecord(a, IN_CREATE, "x.mkv").substr(0, 20), "incomplete event read"},
  };
  for (const auto& c : cases) {
    // Each input is written and read alone, so the truncated one, 20 bytes of 32, cannot be
    // completed by the bytes of a following record.
    Write(c.bytes);
    auto r = watcher_->ReadSingleEvent();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // A failed record was consumed: the next one decodes.
  Write(KernelRecord(a, IN_DELETE, "gone.mkv"));
  auto next = watcher_->ReadSingleEvent();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->Name, "gone.mkv");
}

TEST_F(WatcherPipeTest, TableOperations) {
  EXPECT_EQ(watcher_->AddDescriptor(tmp_ / "missing", 1).error().Text(),
            "descriptor could not be created: directory does not exists");
  // Children are added before their parents, so the removal by prefix cannot lean on the order of
  // adding. lib2 shares the letters of lib but does not lie below it, so it must survive.
  Watch("lib/sub/deeper");
  Watch("lib/sub");
  Watch("lib");
  Watch("lib2");
  EXPECT_EQ(watcher_->AddDescriptor(tmp_ / "lib", 1).error().Text(), "descriptor for that directory already exists");
  EXPECT_EQ(watcher_->Start(tmp_ / "lib").error().Text(), "descriptor already running");
  EXPECT_EQ(watcher_->StartAll().error().Text(), "descriptor already running");
  ASSERT_TRUE(watcher_->StopAll());
  EXPECT_EQ(watcher_->GetRunningDescriptors(), 0);
  ASSERT_TRUE(watcher_->StartAll());
  EXPECT_EQ(watcher_->GetRunningDescriptors(), 4);
  // Still 4 after the restart, because stopping and starting again adds no folder.
  EXPECT_EQ(watcher_->GetWatchCount(), 4);
  EXPECT_EQ(watcher_->RemoveDescriptor(tmp_ / "nope").error().Text(), "descriptor not found");

  libraries_ = {tmp_ / "lib/sub"};
  EXPECT_EQ(watcher_->RemoveDescriptorByPathPrefix(tmp_ / "lib").error().Text(),
            "Dont remove descriptor media top dir " + (tmp_ / "lib/sub") + " is subdirectory of " + (tmp_ / "lib"));
  EXPECT_EQ(watcher_->LiveCount(), 4);
  libraries_.clear();
  ASSERT_TRUE(watcher_->RemoveDescriptorByPathPrefix(tmp_ / "lib"));
  EXPECT_EQ(watcher_->ListDescriptors(), std::vector<std::string>{tmp_ / "lib2"});
  EXPECT_EQ(watcher_->GetWatchCount(), 4);  // additions, not live folders
  EXPECT_EQ(watcher_->LiveCount(), 1);
}

// Takes every event and keeps its path. All instances answer the same mask, so a watcher holds at
// most one of them. Handle runs on the reading thread, so a test must lock mu to read the paths.
struct Recorder : EventHandler {
  bool Check(const FsEvent&) override { return true; }
  std::uint32_t GetMask() const override { return 0x3C8; }
  Status Handle(Watcher&, const FsEvent& event) override {
    std::lock_guard lock(mu);
    paths.push_back(event.Path);
    cv.notify_all();
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;
};

TEST_F(WatcherPipeTest, HandlersAreRegisteredOncePerMask) {
  auto h = std::make_shared<Recorder>();
  ASSERT_TRUE(watcher_->RegisterEventHandler(h));
  EXPECT_EQ(watcher_->RegisterEventHandler(std::make_shared<Recorder>()).error().Text(),
            "a handle for this mask already exists");
  EXPECT_EQ(watcher_->UnregisterEventHandler(5).error().Text(), "handle not found: event mask: 5");
  EXPECT_TRUE(watcher_->UnregisterEventHandler(0x3C8));
}

TEST_F(WatcherPipeTest, ConcurrencyReaderReportsOverflowOnceAndStopsPromptly) {
  const int a = Watch("a");
  auto h = std::make_shared<Recorder>();
  ASSERT_TRUE(watcher_->RegisterEventHandler(h));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  // Runs on the reading thread and uses the locals by reference, so they must live until
  // CloseWatcher has joined that thread.
  watcher_->StartWatchAndHandle([&](const Error& e, std::stop_token) {
    std::lock_guard lock(mu);
    errors.push_back(e.Text());
    cv.notify_all();
  });
  // The overflow notice sits between two good records: the first must reach the handler, the
  // second must not, since the loop has ended by then.
  Write(KernelRecord(a, IN_CREATE, "one.mkv") + KernelRecord(-1, IN_Q_OVERFLOW, "") +
        KernelRecord(a, IN_CREATE, "two.mkv"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !errors.empty(); }));
  }
  // Gives a wrong second report, or a delivery of two.mkv, time to show up before the checks.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(errors, std::vector<std::string>{"descriptor for event not found: event queue overflow"});
  }
  {
    std::lock_guard lock(h->mu);
    EXPECT_EQ(h->paths, std::vector<std::string>{tmp_ / "a/one.mkv"});
  }
  // A reader left blocked would hold the close, and the test, past its time-out.
  watcher_->CloseWatcher();
}

TEST_F(WatcherPipeTest, ConcurrencyCloseWakesAReaderBlockedOnAnEmptyQueue) {
  Watch("a");
  ASSERT_TRUE(watcher_->RegisterEventHandler(std::make_shared<Recorder>()));
  std::atomic<bool> reported{false};
  watcher_->StartWatchAndHandle([&](const Error&, std::stop_token) { reported = true; });
  std::this_thread::sleep_for(20ms);  // most likely blocked by now; the close must wake it wherever it is
  watcher_->CloseWatcher();
  // The close has joined the reading thread, so no late callback can set the flag after this
  // check. Closing is not a failure and must not be reported as one.
  EXPECT_FALSE(reported);
  EXPECT_FALSE(watcher_->WatchState());
  EXPECT_TRUE(watcher_->ListDescriptors().empty());
}

// Where the reading stands: a handler learns, while it handles a record,
// the position past every record queued then (read ahead into the buffer or
// still in the descriptor), and is told after every record taken, a dropped
// one (IN_IGNORED) too, so that a wait for that position always ends.
TEST_F(WatcherPipeTest, ConcurrencyPositionsCoverRecordsReadAheadAndDropped) {
  const int a = Watch("a");
  struct Positions : EventHandler {
    bool Check(const FsEvent&) override { return true; }
    std::uint32_t GetMask() const override { return 0x3C8; }
    Status Handle(Watcher& w, const FsEvent&) override {
      std::lock_guard lock(mu);
      if (auto at = w.QueuedPosition()) queuedAtFirst = queuedAtFirst ? queuedAtFirst : *at;
      return {};
    }
    void RecordTaken(Watcher& w) override {
      std::lock_guard lock(mu);
      // ReadPosition may be called on the reading thread only, so it is sampled here and the test
      // looks at the copies.
      taken.push_back(w.ReadPosition());
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t queuedAtFirst = 0;
    std::vector<std::uint64_t> taken;
  };
  auto h = std::make_shared<Positions>();
  ASSERT_TRUE(watcher_->RegisterEventHandler(h));
  const std::string first = KernelRecord(a, IN_CREATE, "x.mkv"), dropped = KernelRecord(a, IN_IGNORED, "");
  // Both records are in the pipe before the thread starts. Written later, the second could be
  // absent while the first is handled, and the queued position would be 32 instead of 32 + 16 =
  // 48.
  Write(first + dropped);
  watcher_->StartWatchAndHandle([](const Error& e, std::stop_token) { ADD_FAILURE() << e.Text(); });
  {
    std::unique_lock lock(h->mu);
    ASSERT_TRUE(h->cv.wait_for(lock, 60s, [&] { return h->taken.size() >= 2; })) << h->taken.size();
    EXPECT_EQ(h->queuedAtFirst, first.size() + dropped.size());
    // The dropped record does not reach Handle but still moves the position: 32, then 48.
    EXPECT_EQ(h->taken, (std::vector<std::uint64_t>{first.size(), first.size() + dropped.size()}));
  }
  watcher_->CloseWatcher();
}

TEST(WatcherInotify, RealRecordsReachTheHandlerUnderTheirPaths) {
  testsupport::TempDir tmp;
  auto w = Watcher::NewWatcher({});
  ASSERT_TRUE(w);
  auto& watcher = **w;
  ASSERT_TRUE(watcher.AddDescriptor(tmp.Path(), 0x3C8));
  ASSERT_TRUE(watcher.Start(tmp.Path()));
  testsupport::WriteFile(tmp / "a.mkv", "x");
  std::filesystem::create_directory(tmp / "d");
  std::vector<std::string> seen;
  // The kernel queues the records until this thread reads them, so no reading thread is needed.
  // Only events are counted; if one were missing, ReadSingleEvent would keep waiting.
  while (seen.size() < 3) {
    auto ev = watcher.ReadSingleEvent();
    ASSERT_TRUE(ev) << ev.error().Text();
    if (*ev) seen.push_back((*ev)->Path + ((*ev)->IsDirCreated() ? " dir" : ""));
  }
  // Writing the file gives two records under this mask, hence the same path twice.
  EXPECT_EQ(seen, (std::vector<std::string>{tmp / "a.mkv", tmp / "a.mkv", tmp / "d dir"}));
}

}  // namespace
}  // namespace zelk::zelknotify
