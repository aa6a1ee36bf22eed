// Task and schedule administration: the running-task list the apps poll,
// the need-check list of a data check and the user's decision on it,
// stopping a task, the per-task detail list, the two scheduled jobs with
// their last run, and the switch of the nightly jobs. Each operation answers
// a Result envelope. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/handler/state.h"
#include "internal/model/model.h"

namespace zelk::handler {

// The running tasks (status 2) and those waiting for the user's decision,
// ordered by type priority, then newest start first, then guid. Cached 3 s
// for one version of the task list (a task created, finished or stopped is
// seen at once); concurrent misses share one computation.
model::Result GetRunningTask(HandlerState& state);
// The order of that list (stable: types of equal priority keep their order).
void SortRunningTasks(std::vector<model::TaskInfo>& list);
// The need-check list of the library's data check: {"use_less_list": [...]}.
model::Result GetUselessList(const std::string& mdbGuid);
// removeType 1 confirms the removal of the need-check list, 2 dismisses it.
model::Result RemoveUseless(const std::string& userGuid, const std::string& mdbGuid, std::int64_t removeType);
model::Result StopTask(const std::string& guid, const std::string& type);
model::Result GetTaskDetailList(const std::string& guid, const std::string& type, std::int64_t page,
                                std::int64_t pageSize);
// The nightly global scan and subtitle-extraction jobs with their last run.
model::Result GetScheduleList();
// The nightly switch: "1" on, "2" off; {"task_switch": value}. Changes of
// the switch take the state's task-switch lock, one at a time.
model::Result SetTaskSwitch(HandlerState& state, const std::string& taskSwitch);
model::Result GetTaskSwitch();

}  // namespace zelk::handler
