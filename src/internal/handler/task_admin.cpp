/*
 * Checks the arguments of the task endpoints, passes the work to the task manager, the data check
 * or the switch row in storage, and wraps the outcome in a Result. Failures of the task services
 * go through TaskErrorResult, which decides what a client may read. The running list is computed
 * at most once per cache key at a time and then cached, and that key follows the task list's
 * version, so operations that change the list must move the version. The job switch is a stored
 * value plus a registration, changed together under one lock.
 */
#include "internal/handler/task_admin.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "infra/syncx/singleflight.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/model/tasktype/tasktype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/task/task.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/storage/server_row.h"

namespace zelk::handler {
namespace {

using model::Result;
using Json = nlohmann::ordered_json;

constexpr char kRunningTaskKey[] = "GetRunningTask";
// Copies made for earlier versions are not deleted here; they lapse after this time.
constexpr std::chrono::seconds kRunningTaskLifetime{3};

Result TaskFail(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

// A business error answers its own code and message; anything else is
// logged and answered -4, so no internal text reaches a client.
Result TaskErrorResult(const Error& e) {
  if (e.IsPlain()) {
    zlog::Error("handler error: {}", e.Text());
    return TaskFail(zelkerror::InternalError);
  }
  return model::NewZelkError(e.Code(), e.Text());
}

// Builds the list from the task manager's tasks: fills in the derived fields, keeps the tasks a
// client should see and sorts them.
std::vector<model::TaskInfo> ComputeRunningTasks() {
  std::vector<model::TaskInfo> list;
  for (auto& t : task_manager::ListAllTask()) {
    // Failed items count as finished: 7 successes and 2 failures give 9.
    t.FinishedCount = t.SuccessCount + t.FailedCount;
    if (!t.Ancestor.empty()) {
      // If the library is not found, the task is still listed, with its name and category as they
      // came.
      if (auto lib = mdbcache::Single::GetByGuid(t.Ancestor)) {
        t.AncestorName = lib->Name;
        t.AncestorCategory = lib->Category;
      }
    }
    // A task waiting for a decision is listed whatever its status, but not offered for cancelling.
    // This has to be set before the task is moved into the list.
    if (t.NeedUserCheck) t.Cancellable = false;
    if (t.Status == taskstatus::Running || t.NeedUserCheck) list.push_back(std::move(t));
  }
  SortRunningTasks(list);
  return list;
}

Json SwitchAnswer(const std::string& value) {
  return Json{{"task_switch", value}};
}

// The type is fixed to TaskItemScrap and the interval to 0; GetScheduleList replaces the type for
// the subtitle job.
Json ScheduleRecord(const char* name, const model::TaskInfo& t) {
  return Json{{"name", name},
              {"type", tasktype::TaskItemScrap.Name()},
              {"interval", 0},
              {"status", t.Status},
              {"total_count", t.TotalCount},
              {"finished_count", t.SuccessCount + t.FailedCount},
              {"last_run_start_time", t.StartTime},
              {"last_run_end_time", t.EndTime}};
}

}  // namespace

void SortRunningTasks(std::vector<model::TaskInfo>& list) {
  // Types of equal priority stay in the order they were first collected;
  // ranking each type by its first appearance keeps the order a strict weak
  // one, which a comparison of unlike types as "equal" would not be.
  std::map<std::string, std::size_t> firstSeen;
  // emplace keeps the first index of a name: for types A, B, A the ranks are A 0 and B 1.
  for (std::size_t i = 0; i < list.size(); ++i) firstSeen.emplace(list[i].Type.Name(), i);
  std::stable_sort(list.begin(), list.end(), [&](const model::TaskInfo& a, const model::TaskInfo& b) {
    // The smaller priority number comes first. Start times are compared only within one type, so a
    // newer task of a later type cannot move ahead.
    if (a.Type.Priority() != b.Type.Priority()) return a.Type.Priority() < b.Type.Priority();
    if (a.Type != b.Type) return firstSeen.at(a.Type.Name()) < firstSeen.at(b.Type.Name());
    if (a.StartTime != b.StartTime) return a.StartTime > b.StartTime;
    // Settles equal start times, so that repeated polls do not swap such tasks.
    return a.Guid < b.Guid;
  });
}

Result GetRunningTask(HandlerState& state) {
  // Keyed by the task list's version: a copy made before a task was created,
  // finished or stopped is never answered after it.
  const std::string key = fmt::format("{}_{}", kRunningTaskKey, task_manager::TaskListVersion());
  auto list = zelkcache::Get<std::vector<model::TaskInfo>>(key);
  if (!list) {
    list = state.RunningTasks().Do(key, [&key] {
      // The key was built before the tasks are listed. If the list changes during the computation,
      // this copy is stored under the old version, and requests that see the new version compute
      // their own.
      auto computed = ComputeRunningTasks();
      zelkcache::Set(key, computed, kRunningTaskLifetime);
      return computed;
    });
  }
  Json data = Json::array();
  for (const auto& t : *list) data.push_back(t.ToJson());
  return model::Success(std::move(data));
}

Result GetUselessList(const std::string& mdbGuid) {
  if (mdbGuid.empty()) return TaskFail(zelkerror::InvalidParams);
  auto* checks = library_task::DataCheckManager();
  // No data check manager is answered as NotFound, here and in RemoveUseless.
  if (checks == nullptr) return TaskFail(zelkerror::NotFound);
  auto entries = checks->ListNeedCheckTask(mdbGuid);
  if (!entries) return TaskErrorResult(entries.error());
  Json list = Json::array();
  for (auto& e : *entries) list.push_back(std::move(e));
  return model::Success(Json{{"use_less_list", std::move(list)}});
}

Result RemoveUseless(const std::string& userGuid, const std::string& mdbGuid, std::int64_t removeType) {
  if (mdbGuid.empty() || removeType == 0) return TaskFail(zelkerror::InvalidParams);
  if (removeType != 1 && removeType != 2) return TaskFail(zelkerror::InvalidParams);
  auto* checks = library_task::DataCheckManager();
  if (checks == nullptr) return TaskFail(zelkerror::NotFound);
  // Both choices act on the library's data check, and this StopTask is the manager's own, not the
  // handler below. The user's guid is passed on only for the removal.
  const Status s = removeType == 1 ? checks->DelMediasByTask(userGuid, mdbGuid) : checks->StopTask(mdbGuid);
  if (!s) return TaskErrorResult(s.error());
  // GetRunningTask has the version in its cache key, so this keeps it from answering a copy made
  // before the decision. It is reached only when the decision succeeded.
  task_manager::TaskListChanged();
  return model::Success(true);
}

Result StopTask(const std::string& guid, const std::string& type) {
  if (guid.empty() || type.empty()) return TaskFail(zelkerror::InvalidParams);
  // The type arrives as text and is turned into a TaskType here; the task manager finds the task
  // by type and guid together.
  if (auto s = task_manager::StopTask(tasktype::TaskType(type), guid); !s) {
    return TaskErrorResult(s.error());
  }
  return model::Success(nullptr);
}

Result GetTaskDetailList(const std::string& guid, const std::string& type, std::int64_t page, std::int64_t pageSize) {
  if (guid.empty() || type.empty() || page == 0 || pageSize == 0) return TaskFail(zelkerror::InvalidParams);
  auto details = task_manager::GetTaskDetailList(tasktype::TaskType(type), guid, page, pageSize);
  if (!details) {
    // This code is taken to mean that the type has no detail manager, so the type is logged. The
    // client's answer is still made by TaskErrorResult.
    if (details.error().Code() == zelkerror::InternalError.Code) {
      zlog::Error("TaskDetailManager not implemented for type: {}", type);
    }
    return TaskErrorResult(details.error());
  }
  Json data = Json::array();
  for (auto& d : *details) data.push_back(std::move(d));
  return model::Success(std::move(data));
}

Result GetScheduleList() {
  auto scan = task_manager::GetTask(tasktype::TaskGlobalScan, "");
  auto subtitle = task_manager::GetTask(tasktype::TaskSubtitleExtra, "");
  // Both jobs have to be found; there is no partial list with one of them.
  if (!scan || !subtitle) return TaskFail(zelkerror::NotFound);
  Json data = Json::array();
  data.push_back(ScheduleRecord("scrap-item", *scan));
  auto extra = ScheduleRecord("extra-subtitle", *subtitle);
  // Overwrites the scan type set by ScheduleRecord. In an ordered_json the key keeps its position,
  // so both records have the same field order.
  extra["type"] = tasktype::TaskSubtitleExtra.Name();
  data.push_back(std::move(extra));
  return model::Success(std::move(data));
}

Result SetTaskSwitch(HandlerState& state, const std::string& taskSwitch) {
  if (taskSwitch != "1" && taskSwitch != "2") return TaskFail(zelkerror::InvalidParams);
  // Held from the read to the registration. Otherwise an "on" and an "off" at the same time could
  // leave the stored value and the registered jobs disagreeing.
  std::lock_guard lock(state.TaskSwitchMu());
  const auto row = storage::GetSysMetadata(task::kGlobalTaskSwitchKey);
  if (!row) return TaskFail(zelkerror::InternalError);
  // Setting the current value again neither writes nor registers the jobs a second time.
  if (row->Value == taskSwitch) return model::Success(SwitchAnswer(taskSwitch));
  if (auto s = storage::UpdateSysMetadataValue(task::kGlobalTaskSwitchKey, taskSwitch); !s) {
    return TaskFail(zelkerror::InternalError);
  }
  // Done after the value is stored, so a failed update leaves the registration as it was.
  if (taskSwitch == "1") {
    task::RegisterFuncWithSwitch();
  } else {
    task::UnRegisterFuncWithSwitch();
  }
  return model::Success(SwitchAnswer(taskSwitch));
}

Result GetTaskSwitch() {
  if (const auto row = storage::GetSysMetadata(task::kGlobalTaskSwitchKey))
    return model::Success(SwitchAnswer(row->Value));
  // The row is created on the worker pool, so the answer does not wait for the write. Its result
  // is ignored: while the row is missing, the next call submits the creation again.
  workerpool::WorkerPool().Submit(
      [] { (void)storage::CreateSysMetadata(storage::SysMetadata{.Key = task::kGlobalTaskSwitchKey, .Value = "1"}); });
  return model::Success(SwitchAnswer("1"));
}

}  // namespace zelk::handler
