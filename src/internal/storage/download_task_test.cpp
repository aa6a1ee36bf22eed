/*
 * Exercises creating, reading, listing, updating and deleting download tasks on a library opened
 * in a temporary directory. A fake clock replaces real time, so each test moves it by hand and
 * compares stored milliseconds exactly. The operations take no library argument: they work on the
 * one the fixture opened, which must stay open until the test ends.
 */
#include "internal/storage/download_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/storage/storage.h"

namespace zelk::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DownloadTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own directory, so test processes
    // running side by side do not open the same database.
    root_ = fs::temp_directory_path() / ("download_task_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    clockBinding_.emplace(clock::BindClock(clock_));
    auto library = OpenLibrary({.file = (root_ / "library.db").string()});
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    library_ = std::move(*library);
  }
  void TearDown() override {
    // Reverse of SetUp: the library closes while its clock is still bound and its directory still
    // exists.
    library_.reset();
    clockBinding_.reset();
    fs::remove_all(root_);
  }

  // Status and Type keep their zero defaults, a transcoding in progress; the times stay 0 until
  // CreateDownloadTask stamps them.
  static DownloadTask Transcoding(std::string guid) {
    return DownloadTask{.Guid = std::move(guid),
                        .MediaGuid = "m1",
                        .UserGuid = "u1",
                        .Resolution = "720p",
                        .MediaFile = "/vol1/movie.mkv",
                        .OutputFile = "/meta/download/x.mp4"};
  }

  fs::path root_;
  clock::FakeClock clock_;
  std::unique_ptr<BoundLibrary> library_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
};

TEST_F(DownloadTaskTest, CreateStampsTimesAndReadsBack) {
  // The two times of 7 are there to be overwritten: a create that kept them would fail the checks
  // below.
  DownloadTask done{.Guid = "d1",
                    .MediaGuid = "m1",
                    .UserGuid = "u1",
                    .Resolution = "",
                    .MediaFile = "/vol1/a.mkv",
                    .OutputFile = "",
                    .Status = DownloadTaskDone,
                    .Type = 1,
                    .CreateTime = 7,
                    .UpdateTime = 7};
  ASSERT_TRUE(CreateDownloadTask(done).has_value());
  EXPECT_EQ(done.CreateTime, clock::NowMillis()) << "the caller's record gets the times";
  EXPECT_EQ(done.UpdateTime, clock::NowMillis());

  auto read = GetDownloadTask("d1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Status, DownloadTaskDone);
  EXPECT_EQ(read->Type, 1);
  EXPECT_EQ(read->MediaFile, "/vol1/a.mkv");
  EXPECT_EQ(read->CreateTime, clock::NowMillis());
  EXPECT_FALSE(GetDownloadTask("missing"));

  auto again = Transcoding("d1");
  EXPECT_FALSE(CreateDownloadTask(again).has_value()) << "the guid is the key";
}

TEST_F(DownloadTaskTest, ExpiredListIsCappedAndExcludesTheLimit) {
  const std::int64_t start = clock::NowMillis();
  // 250 tasks share the time start, 50 more than one pass returns. at-limit follows at start + 1
  // and fresh at start + 2, so a limit of start + 1 must yield 200 of the first group and neither
  // of the others.
  for (int i = 0; i < 250; ++i) {
    auto t = Transcoding("old-" + std::to_string(i));
    ASSERT_TRUE(CreateDownloadTask(t).has_value());
  }
  clock_.Advance(1ms);
  auto atLimit = Transcoding("at-limit");
  ASSERT_TRUE(CreateDownloadTask(atLimit).has_value());
  const std::int64_t limit = clock::NowMillis();
  clock_.Advance(1ms);
  auto fresh = Transcoding("fresh");
  ASSERT_TRUE(CreateDownloadTask(fresh).has_value());

  const auto expired = GetExpireDownloadTaskList(limit);
  EXPECT_EQ(expired.size(), 200u);
  EXPECT_TRUE(
      std::all_of(expired.begin(), expired.end(), [&](const DownloadTask& t) { return t.CreateTime == start; }));
  // No task is older than start itself, so the strict comparison leaves nothing.
  EXPECT_EQ(GetExpireDownloadTaskList(start).size(), 0u);
}

TEST_F(DownloadTaskTest, UpdateAddsUpdateTimeAndMissingTasksAreNoError) {
  auto t = Transcoding("t1");
  ASSERT_TRUE(CreateDownloadTask(t).has_value());
  // Without this step the old and the new update_time would be equal, and the checks could not
  // tell an update from none.
  clock_.Advance(5s);

  std::map<std::string, db::Value> empty;
  ASSERT_TRUE(UpdateDownloadTask("t1", empty).has_value());
  // The map is changed in place: the caller finds the added key after the call.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(db::AsInt(empty.at("update_time")), clock::NowMillis());
  EXPECT_EQ(GetDownloadTask("t1")->UpdateTime, clock::NowMillis());

  std::map<std::string, db::Value> done{{"status", db::Value(DownloadTaskDone)}};
  ASSERT_TRUE(UpdateDownloadTask("t1", done).has_value());
  EXPECT_EQ(GetDownloadTask("t1")->Status, DownloadTaskDone);
  EXPECT_EQ(GetDownloadTask("t1")->CreateTime, t.CreateTime);

  std::map<std::string, db::Value> bad{{"no_such_column", db::Value(std::int64_t{1})}};
  EXPECT_FALSE(UpdateDownloadTask("t1", bad).has_value());

  std::map<std::string, db::Value> any{{"status", db::Value(DownloadTaskDone)}};
  EXPECT_TRUE(UpdateDownloadTask("missing", any).has_value());
  EXPECT_TRUE(DelDownloadTask("missing").has_value());
  ASSERT_TRUE(DelDownloadTask("t1").has_value());
  EXPECT_FALSE(GetDownloadTask("t1"));
}

}  // namespace
}  // namespace zelk::storage
