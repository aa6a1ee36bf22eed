// The library overviews and the index rebuild; the search itself is in
// search_list.cpp.
#include <atomic>
#include <mutex>

#include "infra/syncx/wait_group.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/handler/search_list.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/mdb/mdb.h"
#include "internal/service/search/search.h"
#include "internal/service/user.h"
#include "internal/storage/favorite.h"
#include "internal/storage/item_list.h"

namespace zelk::handler {
namespace {

// An empty title is left out of the object rather than sent as ""; the other members are there
// whatever their value.
model::Json MediaDbJson(const mdbcache::MediaDbInfo& m) {
  model::Json j{{"guid", m.Guid}};
  if (!m.Title.empty()) j["title"] = m.Title;
  j["posters"] = m.Posters;
  j["category"] = m.Category;
  j["view_type"] = m.ViewType;
  return j;
}

// Every count below is built here, so that the per-library numbers and the totals leave out the
// same grouped videos.
model::ItemListReq SumCountReq(std::vector<itemtype::ItemType> types) {
  model::ItemListReq req;
  req.Tags.Type = std::move(types);
  req.ExcludeGroupedVideo = 1;
  return req;
}

}  // namespace

// `accepted` closes the gap between taking the request and the service reporting a rebuild of its
// own. The exchange reads and sets the flag in one step, so of two requests arriving together one
// gets false and goes on, and the other gets true and is refused. When IsRebuilding() already
// holds, the flag isn't touched.
model::Result RebuildSearchIndex(const std::shared_ptr<std::atomic<bool>>& accepted) {
  if (search::IsRebuilding() || accepted->exchange(true)) {
    return model::NewZelkError(kIndexRebuildingCode, "index is rebuilding");
  }
  zlog::Info("rebuild search index....");
  // A failure is logged by the search service; the rebuild still starts.
  (void)search::DelAllIndex();
  // The job holds its own copy of the shared pointer, so the flag exists for as long as the job
  // does, and it is lowered only once the guarded rebuild has returned.
  auto run = [accepted] {
    workerpool::RunGuarded("RebuildIndex", [] { (void)search::RebuildIndex(); });
    accepted->store(false);
  };
  // A job the pool refused will not run to lower the flag. Left set, it would have every later
  // request refused as rebuilding.
  if (!workerpool::WorkerPool().Submit(run)) {
    accepted->store(false);
    return model::NewZelkError(zelkerror::InternalError.Code, zelkerror::InternalError.Msg);
  }
  return model::Success(true);
}

model::Result GetSearchIndexStatus(const std::atomic<bool>& accepted) {
  const bool rebuilding = accepted.load() || search::IsRebuilding();
  return model::Success(model::Json{{"rebuilding", rebuilding}});
}

model::Result GetMediaDBList(const std::string& userGuid) {
  auto [list, outcome] = service::user::GetMediaDBList(userGuid);
  if (outcome) return model::NewZelkError(outcome->Code, outcome->Msg);
  model::Json data = model::Json::array();
  for (const auto& m : list) data.push_back(MediaDbJson(m));
  return model::Success(std::move(data));
}

// A cached sum is answered as it is. Otherwise each readable library is counted in a pool job, and
// the totals follow on this thread once the jobs have ended.
model::Result GetMediaDBSum(const std::string& userGuid) {
  if (auto cached = mdbcache::Sum::GetByUserGuid(userGuid)) return model::Success(model::Json(*cached));
  const std::vector<std::string> readable = mdb::GetUserAccessItemGuid(userGuid, "");
  mdbcache::Sum::Counts sum;
  std::mutex sumMu;
  sum["favorite"] =
      storage::CountAllUserAccessFavorite(storage::FavoriteQuery{.UserGuid = userGuid, .LibraryGuids = readable});
  const model::ItemListReq countReq =
      SumCountReq({itemtype::TV, itemtype::Movie, itemtype::Video, itemtype::Directory});

  // Counts outside the lock and takes it only to store the number. When the folder listing fails,
  // `n` stays empty and the library gets no entry, rather than a 0.
  auto countLibrary = [&](const std::string& guid) {
    std::optional<std::int64_t> n;
    auto library = mdbcache::Single::GetByGuid(guid);
    if (library && library->Category == "Others" && library->ViewType == 0) {
      // Folder-view libraries count the entries of their root.
      if (auto root = file_view::GetList(file_view::ListQuery{.MdbGuid = guid})) n = root->Total;
    } else {
      n = storage::CountItemguidByCon({guid}, {}, countReq, false);
    }
    if (!n) return;
    std::lock_guard lock(sumMu);
    sum[guid] = *n;
  };
  syncx::WaitGroup wg;
  for (const auto& guid : readable) {
    wg.Add();
    auto job = [&wg, &countLibrary, guid] {
      workerpool::RunGuarded("GetMediaDBSum", [&] { countLibrary(guid); });
      wg.Done();
    };
    // A job the pool refuses runs on this thread, so that each Add() meets its Done() and the wait
    // below ends.
    if (!workerpool::WorkerPool().Submit(job)) job();
  }
  // The jobs refer to locals of this function, so it may not return before they end. From here on
  // nothing else writes `sum`, and the lock is no longer needed.
  wg.Wait();

  // The totals are counted over all readable libraries at once, not added up from the entries
  // above, where a folder-view library counts the entries of its root.
  sum["total"] = storage::CountItemguidByCon(readable, {}, countReq, true);
  sum["movie"] = storage::CountItemguidByCon(readable, {}, SumCountReq({itemtype::Movie}), true);
  sum["tv"] = storage::CountItemguidByCon(readable, {}, SumCountReq({itemtype::TV}), true);
  sum["video"] = storage::CountItemguidByCon(readable, {}, SumCountReq({itemtype::Video, itemtype::Directory}), true);
  mdbcache::Sum::SetByUserGuid(userGuid, sum);
  return model::Success(model::Json(sum));
}

}  // namespace zelk::handler
