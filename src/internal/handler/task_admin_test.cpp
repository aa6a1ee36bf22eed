/*
 * Checks the order SortRunningTasks gives a mixed list, identifying each task by a guid that tells
 * its role.
 */
#include "internal/handler/task_admin.h"

#include <gtest/gtest.h>

namespace zelk::handler {
namespace {

// Sets just the three fields the sort compares; the others keep their defaults.
model::TaskInfo Task(const char* guid, const tasktype::TaskType& type, std::int64_t start) {
  model::TaskInfo t;
  t.Guid = guid;
  t.Type = type;
  t.StartTime = start;
  return t;
}

// The input is shuffled so that each rule shows: "scan-a" and "scan-b" both start at 20 and fall
// back to the guid, while "other-1" (10) stays before "thumb" (99) because its type appears first,
// despite the older start.
TEST(RunningTaskOrder, PriorityThenNewestStartThenGuid) {
  const tasktype::TaskType rescrap = tasktype::TaskRescrap, thumb = tasktype::TaskThumb;
  std::vector<model::TaskInfo> list = {
      Task("check", tasktype::TaskFileExistCheck, 50), Task("other-1", rescrap, 10),
      Task("scan-old", tasktype::TaskItemScrap, 10),   Task("thumb", thumb, 99),
      Task("scan-b", tasktype::TaskItemScrap, 20),     Task("subtitle", tasktype::TaskSubtitleExtra, 1),
      Task("scan-a", tasktype::TaskItemScrap, 20),     Task("useless", tasktype::TaskRemoveUseless, 5),
  };
  SortRunningTasks(list);
  std::vector<std::string> order;
  for (const auto& t : list) order.push_back(t.Guid);
  // Two unknown types share the last priority and keep their collected order.
  EXPECT_EQ(order, (std::vector<std::string>{"scan-a", "scan-b", "scan-old", "check", "useless", "subtitle", "other-1",
                                             "thumb"}));
}

}  // namespace
}  // namespace zelk::handler
