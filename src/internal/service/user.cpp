/*
 * Answers from the per-user cache or builds the list anew: accessible guids first, then their
 * library rows, then posters and settings filled in on the worker pool.
 */
#include "internal/service/user.h"

#include "infra/syncx/wait_group.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "internal/manager/manager.h"
#include "internal/service/mdb/mdb.h"
#include "internal/storage/library.h"

namespace zelk::service::user {
namespace {

// Without a config row the category and view type keep their defaults.
void Fill(mdbcache::MediaDbInfo& entry) {
  entry.Posters = mdb::GetMediaDBPosters(entry.Guid);
  if (auto config = storage::GetMediaDBConfig(entry.Guid)) {
    entry.Category = config->Category;
    entry.ViewType = config->ViewType;
  }
}

}  // namespace

std::pair<std::vector<mdbcache::MediaDbInfo>, stream::Outcome> GetMediaDBList(const std::string& userGuid) {
  if (!manager::IsSysInitialized()) return {{}, zelkerror::Uninitialized};
  // An empty answer counts as a miss and leads to a rebuild.
  if (auto cached = mdbcache::MdbInfoList::GetMdbInfoListByUserGuid(userGuid); !cached.empty())
    return {std::move(cached), std::nullopt};

  std::vector<mdbcache::MediaDbInfo> list;
  if (const std::vector<std::string> guids = mdb::GetUserAccessItemGuid(userGuid, ""); !guids.empty()) {
    for (const auto& library : storage::GetMediaDB(guids))
      list.push_back(mdbcache::MediaDbInfo{.Guid = library.Guid, .Title = library.Title});
  }
  // Posters read image files: the libraries are filled side by side, each
  // task writing only its own entry.
  syncx::WaitGroup wg;
  // The jobs hold references into list and to wg, so list must not grow and this function must not
  // return before Wait. Add comes before Submit so that Wait cannot pass early.
  for (auto& entry : list) {
    wg.Add();
    if (!workerpool::WorkerPool().Submit([&entry, &wg] {
          workerpool::RunGuarded("GetMediaDBList", [&] { Fill(entry); });
          wg.Done();
        })) {
      // A refused job is done here instead, keeping Add and Done in balance.
      Fill(entry);
      wg.Done();
    }
  }
  wg.Wait();
  if (!list.empty()) mdbcache::MdbInfoList::SetMdbInfoListByUserGuid(userGuid, list);
  return {std::move(list), std::nullopt};
}

}  // namespace zelk::service::user
