/*
 * Checks how job results add up on a task until it completes, and how the package functions reach
 * the bound book. The first two tests drive a Book directly, while the last goes through a
 * BoundBook whose scope ends the binding.
 */
#include "internal/pkg/zelktask/zelktask.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zelk::zelktask {
namespace {

TEST(ZelkTaskTest, UnknownJobsAndTasksChangeNothing) {
  Book book;
  book.SetJobStatus("", taskstatus::Succeeded);
  book.SetJobStatus("never-recorded", taskstatus::Succeeded);
  EXPECT_FALSE(book.Task("never-recorded").has_value());
}

TEST(ZelkTaskTest, JobsCountOnTheirTaskUntilItCompletes) {
  clock::FakeClock clock;
  Book book({.clock = &clock});
  ZelkTask task;
  task.TotalCount = 3;
  task.TaskGuid = "t1";
  book.PutTask(task);
  // All three jobs name t1, so its total of 3 is reached only once each has given a final status.
  for (const char* job : {"j1", "j2", "j3"}) book.PutJob(job, ZelkJob{"t1", taskstatus::Running});

  book.SetJobStatus("j1", taskstatus::Running);  // still running: kept, nothing counted
  book.SetJobStatus("j1", taskstatus::Succeeded);
  book.SetJobStatus("j1", taskstatus::Succeeded);  // forgotten after its final status
  book.SetJobStatus("j2", taskstatus::Failed);
  // Task returns a copy, so partway keeps the state from before the clock moves and can serve as
  // the baseline below.
  auto partway = book.Task("t1");
  ASSERT_TRUE(partway.has_value());
  EXPECT_EQ(partway->SuccessCount, 1);
  EXPECT_EQ(partway->FailedCount, 1);
  EXPECT_FALSE(partway->Finished);

  clock.Advance(std::chrono::seconds(5));
  book.SetJobStatus("j3", taskstatus::Succeeded);
  auto done = book.Task("t1");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->Finished);
  // Two successes and one failure reach the total; the single failure decides the result.
  EXPECT_EQ(done->Status, taskstatus::Failed);
  // The clock moved 5 s between the reports of j2 and j3, hence 5000 ms.
  EXPECT_EQ(done->EndTime, partway->LastUpdateTime + 5000);
  EXPECT_EQ(done->StatusQueue, (std::deque<ZelkTaskMsg>{{"t1", taskstatus::Failed}}));
}

// The package functions reach the book bound now, and record nothing without
// one.
TEST(ZelkTaskTest, PackageFunctionsUseTheBoundBook) {
  ZelkTask task;
  task.TotalCount = 1;
  task.TaskGuid = "t2";
  {
    BoundBook bound;
    PutTask(task);
    PutJob("j", ZelkJob{"t2", taskstatus::Running});
    SetJobStatus("j", taskstatus::Succeeded);
    auto done = GetZelkTaskByGuid("t2");
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->Finished);
    EXPECT_TRUE(bound.Get().Task("t2").has_value());
  }
  // bound is destroyed by now, so this task is dropped.
  PutTask(task);
  SetJobStatus("j", taskstatus::Succeeded);
  EXPECT_FALSE(GetZelkTaskByGuid("t2").has_value());
}

}  // namespace
}  // namespace zelk::zelktask
