// Rescrape: one catalogue item, or every episode of a folder, season or show,
// identified anew from a source and id the user chose (or the scan chose when
// it turns the plain videos of a season into episodes), as a background task
// of type "TaskRescrap", at most one per library.
//
// Every user's play records and watched state survive a rescrape: they stay
// on the item, or move to the item it was folded into. The metadata service
// is asked before anything is written, so an item it cannot answer for keeps
// its identity, tags and people; each rebuild is one builder transaction,
// which also clears what the rebuild replaces (the item's tags, people links
// and downloaded subtitles), so a failed one keeps them too.
//
// The process builds the manager (BoundManager) before the service layer
// whose season rescrape uses it; the functions below reach it. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/service/model/rescrap.h"
#include "internal/service/task_manager/mdb_scoped.h"

namespace zelk::rescrap {

class RescrapTaskManager final : public task_manager::MdbScopedTaskManager {
 public:
  // A manager whose tasks run `rescrap` (one that outlives its manager ends
  // without it).
  static std::shared_ptr<RescrapTaskManager> Make();
  explicit RescrapTaskManager(task_manager::TaskRunFunc run);
  // Drops `task` from the list (only that task: a newer one of the library
  // stays), so the library's next rescrape is accepted at once.
  void Forget(const task_manager::MdbScopedTask& task);
};

// The manager filed in `registry` (null: none) under "TaskRescrap" and bound
// for the functions below while this lives.
class BoundManager : public task_manager::FiledManager<RescrapTaskManager> {
 public:
  explicit BoundManager(task_manager::GlobalManager* registry);
};

// The manager bound now; null when none is.
RescrapTaskManager* Manager();

// Starts a rescrape of req.ItemGuid (an item, or a folder id of the folder
// view) in its library, or in `libraryGuid` when given. -6 for an item
// without library or an unknown folder id; -14 "Task duplicate" while the
// library has one running; -4 "Internal Error" without a manager.
Expected<std::string> CreateTask(const model::ReScrapReq& req, const task_manager::WaitGroupPtr& wg,
                                 const std::string& libraryGuid = "");

// Starts a rescrape and waits for its end (the scan's season rescrape).
Status RescrapAndWait(const model::ReScrapReq& req);

model::Json ReqToJson(const model::ReScrapReq& req);
model::ReScrapReq ReqFromJson(const model::Json& j);

}  // namespace zelk::rescrap
