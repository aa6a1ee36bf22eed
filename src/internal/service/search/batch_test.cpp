#include "internal/service/search/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/service/search/recording_index_test.h"

namespace zelk::search {
namespace {

using namespace std::chrono_literals;

ZelkIndex Doc(std::string id) {
  return ZelkIndex{.ID = std::move(id)};
}

using testing::kQuiet;

class BatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::RecordingIndex> index_ = std::make_shared<testing::RecordingIndex>();
  clock::FakeClock clock_;
  BatchCollector batch_{BatchOptions{.clock = &clock_}, [this] { return index_; }};

  void Advance(std::chrono::milliseconds d) {
    clock_.Advance(d);
    batch_.Poke();
  }
};

TEST_F(BatchTest, OneDocumentIsWrittenAfterTheDelay) {
  batch_.addToBatch(Doc("a"));
  Advance(499ms);
  EXPECT_FALSE(index_->WaitWritten(1, kQuiet));
  Advance(1ms);
  ASSERT_TRUE(index_->WaitWritten(1));
  EXPECT_EQ(index_->BatchSizes(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(batch_.Pending(), 0u);
}

TEST_F(BatchTest, TheDelayCountsFromTheFirstPendingDocument) {
  batch_.addToBatch(Doc("a"));
  Advance(300ms);
  batch_.addToBatch(Doc("b"));  // does not re-arm the timer
  Advance(200ms);
  ASSERT_TRUE(index_->WaitWritten(2));
  EXPECT_EQ(index_->BatchSizes(), (std::vector<std::size_t>{2}));

  // The next document starts a new delay.
  batch_.addToBatch(Doc("c"));
  Advance(499ms);
  EXPECT_FALSE(index_->WaitWritten(3, kQuiet));
  Advance(1ms);
  ASSERT_TRUE(index_->WaitWritten(3));
}

TEST_F(BatchTest, AHundredDocumentsAreWrittenAtOnceAndTheRestLater) {
  for (int i = 0; i < 100; ++i) batch_.addToBatch(Doc("d" + std::to_string(i)));
  ASSERT_TRUE(index_->WaitWritten(100));  // the clock stands still
  for (int i = 100; i < 150; ++i) batch_.addToBatch(Doc("d" + std::to_string(i)));
  EXPECT_FALSE(index_->WaitWritten(101, kQuiet));
  Advance(500ms);
  ASSERT_TRUE(index_->WaitWritten(150));
  EXPECT_EQ(index_->BatchSizes(), (std::vector<std::size_t>{100, 50}));
}

TEST_F(BatchTest, FlushBatchWritesWhatIsPendingNow) {
  batch_.flushBatch();  // nothing pending: nothing written
  EXPECT_EQ(index_->BatchCalls(), 0);
  batch_.addToBatch(Doc("a"));
  batch_.addToBatch(Doc("b"));
  batch_.flushBatch();
  EXPECT_EQ(index_->WrittenIds(), (std::vector<std::string>{"a", "b"}));
  // The timer went with the flush: nothing more is written when it would
  // have expired.
  Advance(500ms);
  EXPECT_FALSE(index_->WaitWritten(3, kQuiet));
  EXPECT_EQ(index_->BatchCalls(), 1);
}

TEST_F(BatchTest, ARefusedBatchIsRetriedOneDocumentAtATime) {
  index_->FailBatches(true);
  index_->Refuse("b");
  for (const char* id : {"a", "b", "c"}) batch_.addToBatch(Doc(id));
  batch_.flushBatch();
  std::vector<std::string> singles;
  for (const auto& d : index_->Singles()) singles.push_back(d.ID);
  EXPECT_EQ(singles, (std::vector<std::string>{"a", "c"}));  // "b" is dropped
  EXPECT_TRUE(index_->Batches().empty());
  EXPECT_EQ(batch_.Pending(), 0u);
}

TEST_F(BatchTest, AClockSetBackDoesNotHoldDocuments) {
  batch_.addToBatch(Doc("a"));
  Advance(-1h);
  ASSERT_TRUE(index_->WaitWritten(1));
}

// Documents that arrive before the index is open wait for it, however many
// flushes come first; the first flush after it opened writes them, the
// newest of each id only.
TEST_F(BatchTest, DocumentsWaitUntilTheIndexIsOpen) {
  index_->SetReady(false);
  for (int i = 0; i < 150; ++i) batch_.addToBatch(Doc("d" + std::to_string(i % 120)));
  batch_.addToBatch(ZelkIndex{.ID = "d7", .Name = "newest"});
  Advance(500ms);
  batch_.flushBatch();
  Advance(500ms);
  EXPECT_FALSE(index_->WaitWritten(1, kQuiet));
  EXPECT_EQ(index_->BatchCalls(), 0);
  EXPECT_EQ(batch_.Pending(), 120u) << "one document per id waits";

  index_->SetReady(true);
  Advance(500ms);  // the retry timer
  ASSERT_TRUE(index_->WaitWritten(120));
  auto written = index_->Written();
  EXPECT_EQ(written.size(), 120u);
  EXPECT_EQ(std::count_if(written.begin(), written.end(), [](const ZelkIndex& d) { return d.ID == "d7"; }), 1);
  EXPECT_EQ(written.back(), (ZelkIndex{.ID = "d7", .Name = "newest"}));
  EXPECT_EQ(batch_.Pending(), 0u);
}

// The ids of `added` once each, in the order of their last additions.
std::vector<std::string> ByLastAddition(const std::vector<std::string>& added) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (std::find(added.begin() + static_cast<std::ptrdiff_t>(i) + 1, added.end(), added[i]) == added.end())
      out.push_back(added[i]);
  }
  return out;
}

// The wait may hold the whole catalogue for as long as the index stays
// closed: a retry takes in what arrived since the last one, each document
// once, and leaves what already waits alone; the log says once what waits
// and why.
TEST_F(BatchTest, ARetryWhileTheIndexIsClosedReworksNoWaitingDocument) {
  index_->SetReady(false);
  std::vector<std::string> added;
  const auto add = [&](std::string id, std::string name = "") {
    added.push_back(id);
    batch_.addToBatch(ZelkIndex{.ID = std::move(id), .Name = std::move(name)});
  };
  // Fewer than a batch, and the test clock stands still: only the flushes
  // below look at the index.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 90; ++i) add("d" + std::to_string(i % 60));
  batch_.flushBatch();
  EXPECT_EQ(batch_.HeldMoves(), 90u);
  for (int retry = 0; retry < 5; ++retry) batch_.flushBatch();
  EXPECT_EQ(batch_.HeldMoves(), 90u) << "a retry moved waiting documents again";
  EXPECT_EQ(batch_.Pending(), 60u);

  add("d5", "newer");
  add("d200");
  batch_.flushBatch();
  EXPECT_EQ(batch_.HeldMoves(), 92u) << "only the two arrivals join the wait";
  EXPECT_EQ(batch_.Pending(), 61u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "the search index is not open (it has not been opened): 60 documents wait for it";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("the search index is not open", log.find(line) + 1), std::string::npos) << "said again:\n" << log;

  add("d9", "newest");  // after the last retry
  index_->SetReady(true);
  batch_.flushBatch();
  EXPECT_EQ(index_->BatchCalls(), 1);
  EXPECT_EQ(index_->WrittenIds(), ByLastAddition(added));
  const auto written = index_->Written();
  const auto nameOf = [&](const std::string& id) {
    return std::find_if(written.begin(), written.end(), [&](const ZelkIndex& d) { return d.ID == id; })->Name;
  };
  EXPECT_EQ(nameOf("d5"), "newer");
  EXPECT_EQ(nameOf("d9"), "newest");
  EXPECT_EQ(batch_.Pending(), 0u);
}

TEST(BatchStopTest, StopEndsTheFlusherAndKeepsPendingDocuments) {
  auto index = std::make_shared<testing::RecordingIndex>();
  BatchCollector batch(BatchOptions{.flushDelay = 1ms}, [&] { return index; });
  batch.Stop();
  batch.addToBatch(Doc("a"));
  EXPECT_FALSE(index->WaitWritten(1, kQuiet));
  EXPECT_EQ(batch.Pending(), 1u);
  batch.flushBatch();  // the shutdown flush
  EXPECT_EQ(index->WrittenIds(), (std::vector<std::string>{"a"}));
}

// A flush that starts while another is inside the index writes after it:
// the newer document of an id is the one written last.
TEST(BatchConcurrencyTest, ALaterFlushNeverOvertakesAnEarlierOne) {
  auto index = std::make_shared<testing::RecordingIndex>();
  BatchCollector batch(BatchOptions{.flushDelay = 1h}, [&] { return index; });
  index->HoldBatches(true);
  batch.addToBatch(ZelkIndex{.ID = "x", .Name = "old"});
  std::jthread first([&] { batch.flushBatch(); });
  ASSERT_TRUE(index->WaitInBatch(1));
  batch.addToBatch(ZelkIndex{.ID = "x", .Name = "new"});
  std::jthread second([&] { batch.flushBatch(); });
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(index->BatchCalls(), 1) << "the second flush waits for the first";
  index->HoldBatches(false);
  first.join();
  second.join();
  auto written = index->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written.back().Name, "new");
}

// A batch that finds the index closed under it waits before what was added
// during its write, and an id of both is written once, with the newer
// document.
TEST(BatchConcurrencyTest, ABatchTheIndexClosedUnderWaitsBeforeLaterDocuments) {
  auto index = std::make_shared<testing::RecordingIndex>();
  BatchCollector batch(BatchOptions{.flushDelay = 1h}, [&] { return index; });
  index->HoldBatches(true);
  for (const char* id : {"a", "x", "b"}) batch.addToBatch(ZelkIndex{.ID = id, .Name = "old"});
  std::jthread first([&] { batch.flushBatch(); });
  ASSERT_TRUE(index->WaitInBatch(1));
  index->SetReady(false);
  index->FailBatches(true);
  batch.addToBatch(ZelkIndex{.ID = "x", .Name = "new"});
  batch.addToBatch(ZelkIndex{.ID = "c", .Name = "new"});
  index->HoldBatches(false);
  first.join();
  batch.flushBatch();  // still closed: the arrivals join the wait
  EXPECT_EQ(batch.Pending(), 4u);
  EXPECT_TRUE(index->Singles().empty()) << "a closed index is no reason to write one by one";

  index->SetReady(true);
  index->FailBatches(false);
  batch.flushBatch();
  EXPECT_EQ(index->WrittenIds(), (std::vector<std::string>{"a", "b", "x", "c"}));
  EXPECT_EQ(index->Written()[2].Name, "new");
}

// Adders, the timer and explicit flushes race; every document is written
// exactly once.
TEST(BatchConcurrencyTest, EveryDocumentIsWrittenOnce) {
  auto index = std::make_shared<testing::RecordingIndex>();
  constexpr int kThreads = 4, kPerThread = 300;
  {
    BatchCollector batch(BatchOptions{.maxBatchSize = 7, .flushDelay = 1ms}, [&] { return index; });
    std::vector<std::jthread> adders;
    for (int t = 0; t < kThreads; ++t) {
      adders.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) batch.addToBatch(Doc(std::to_string(t) + "-" + std::to_string(i)));
      });
    }
    std::jthread flusher([&](std::stop_token stop) {
      while (!stop.stop_requested()) batch.flushBatch();
    });
    adders.clear();
    flusher.request_stop();
    flusher.join();
    batch.Stop();
    batch.flushBatch();
  }
  auto ids = index->WrittenIds();
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace
}  // namespace zelk::search
