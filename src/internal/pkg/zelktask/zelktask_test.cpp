#include "internal/pkg/zelktask/zelktask.h"

#include <gtest/gtest.h>

namespace zelk::zelktask {
namespace {

TEST(ZelkTaskTest, UnknownJobsAndTasksChangeNothing) {
  SetJobStatus("", taskstatus::Succeeded);
  SetJobStatus("never-recorded", taskstatus::Succeeded);
  EXPECT_FALSE(GetZelkTaskByGuid("never-recorded").has_value());
}

TEST(ZelkTaskTest, JobsCountOnTheirTaskUntilItCompletes) {
  ZelkTask task;
  task.TotalCount = 3;
  task.TaskGuid = "t1";
  PutTask(task);
  for (const char* job : {"j1", "j2", "j3"}) PutJob(job, ZelkJob{"t1", taskstatus::Running});

  SetJobStatus("j1", taskstatus::Running);  // still running: kept, nothing counted
  SetJobStatus("j1", taskstatus::Succeeded);
  SetJobStatus("j1", taskstatus::Succeeded);  // forgotten after its final status
  SetJobStatus("j2", taskstatus::Failed);
  auto partway = GetZelkTaskByGuid("t1");
  ASSERT_TRUE(partway.has_value());
  EXPECT_EQ(partway->SuccessCount, 1);
  EXPECT_EQ(partway->FailedCount, 1);
  EXPECT_FALSE(partway->Finished);

  SetJobStatus("j3", taskstatus::Succeeded);
  auto done = GetZelkTaskByGuid("t1");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->Finished);
  EXPECT_EQ(done->Status, taskstatus::Failed);
  EXPECT_GT(done->EndTime, 0);
  EXPECT_EQ(done->StatusQueue, (std::deque<ZelkTaskMsg>{{"t1", taskstatus::Failed}}));
}

}  // namespace
}  // namespace zelk::zelktask
