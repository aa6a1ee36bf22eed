#include "internal/service/rescrap/rescrap.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/tasktype/tasktype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/episode/episode.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/model/item_scrap.h"
#include "internal/service/movie/movie.h"
#include "internal/service/nfo/nfo.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_6_bus_process.h"
#include "internal/service/scan_7_scrape.h"
#include "internal/service/search/search.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/local.h"
#include "internal/service/tag/tag.h"
#include "internal/service/video/thumb.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/item_rewrite.h"
#include "internal/storage/media_file.h"
#include "internal/storage/person.h"
#include "internal/storage/play_record.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"
#include "internal/util/text.h"

namespace zelk::rescrap {

namespace {

using task_manager::MdbScopedTask;

// Holds the process's rescrape lock: two episodes of one show rebuilt at
// once (in two libraries' tasks) could each build the show's season.
struct RebuildLock {
  RebuildLock() { service::LockScrap(); }
  ~RebuildLock() { service::UnLockScrap(); }
  RebuildLock(const RebuildLock&) = delete;
  RebuildLock& operator=(const RebuildLock&) = delete;
};

// The manager the package functions reach; set and cleared by a
// BoundManager, never an owner.
syncx::Bound<RescrapTaskManager> boundManager;

bool Cancelled(const MdbScopedTask& task) {
  if (!task.IsCompleted() && !task.StopToken().stop_requested()) return false;
  zlog::Info("task {} cancelled", task.Guid());
  return true;
}

bool IsSingle(const itemtype::ItemType& t) {
  return t == itemtype::Episode || t == itemtype::Movie || t == itemtype::Video;
}

// The item's parent checks: a parent (and for an episode its season's show)
// left without children goes.
void CheckParents(const storage::Item& item, const std::string& libraryGuid) {
  if (IsSingle(item.Type)) {
    auto [parent, grand] = storage::GetParentAndGrandParentItemByItem(&item);
    if (parent) (void)cleaner::CheckParentDelete(parent->Guid);
    if (grand) (void)cleaner::CheckParentDelete(grand->Guid);
  } else if (!item.ParentGuid.empty() && item.ParentGuid != libraryGuid) {
    (void)cleaner::CheckParentDelete(item.ParentGuid);
  }
}

// A downloaded subtitle: a subtitle file of its own fetched by zelk id.
bool Downloaded(const storage::MediaStream& s) {
  return s.CodecType == "subtitle" && s.IsExternal == 1 && !s.ZelkId.empty();
}

// What a rescrape clears once the answer is in hand, since the rebuild
// gives new ones: the item's tags and people links and its downloaded
// subtitles. The rows go in the rebuild's own transaction (see
// ItemScrapParams), so a failed rebuild keeps them; what lies outside the
// database follows afterwards (CleanUpAfterRebuild).
struct CleanSlate {
  std::string itemGuid{};
  std::vector<std::string> people{};  // cited by the item before
  std::vector<storage::MediaStream> downloaded{};

  void Into(model::ItemScrapParams& params) const {
    params.ClearTagsAndPeople = true;
    params.DropStreams.clear();
    for (const auto& s : downloaded) params.DropStreams.push_back(s.Guid);
  }
};

// After the rebuild: a downloaded subtitle whose row is gone loses its file
// (a file of its own in the metadata folder), and the people no item cites
// any more go with their index entries. A fold into another item (a
// transaction of its own) leaves the downloaded rows on the moved media
// files: they go now.
void CleanUpAfterRebuild(const CleanSlate& slate, const std::string& guidAfter) {
  const bool folded = !guidAfter.empty() && guidAfter != slate.itemGuid;
  for (const auto& s : slate.downloaded) {
    if (storage::GetMediaStreamByGuid(s.Guid)) {
      if (!folded) continue;
      if (auto r = storage::DelStreamByGuid(s.Guid); !r) {
        zlog::Error("remove downloaded subtitle {}: {}", s.Guid, r.error().Text());
        continue;
      }
    }
    subtitle::RemoveConverted(s.MediaGuid, s.Guid);
    if (s.Ext1 == 1 && !s.FilePath.empty()) {
      zlog::Debug("delete external file {} ", s.FilePath);
      setting::metaUtil::DelFile(s.FilePath);
    }
  }
  for (const auto& person : slate.people) {
    // A person whose credits cannot be counted stays: a failed count is no
    // proof that nothing names them.
    if (auto credits = storage::CountItemPersonExcludeItemGuid("", person); !credits || *credits >= 1) continue;
    (void)storage::DelPerson(person);
    (void)search::DelIndexByGuid(person);
  }
}

// The item's poster frame, when that is its poster now: a rescrape keeps it
// until the new identity brings a picture of its own. Empty otherwise.
std::string PosterFrameInUse(const std::string& itemGuid) {
  storage::SqlLimitReq columns{.Columns = {"posters"}};
  const auto row = storage::GetItemColumns(itemGuid, &columns);
  const std::string frame = video::PosterFrameRelativePath(itemGuid);
  return row && row->Posters == frame ? frame : std::string();
}

// Puts the poster frame back when the rebuilt row has no poster (the
// builders write the whole row from the new answer).
void KeepPosterFrame(const std::string& itemGuid, const std::string& frame) {
  if (frame.empty()) return;
  storage::SqlLimitReq columns{.Columns = {"posters", "still_path"}};
  const auto row = storage::GetItemColumns(itemGuid, &columns);
  if (!row || !row->Posters.empty()) return;
  db::ChangeSet set{{"posters", db::Value(frame)}};
  if (row->StillPath.empty()) set.emplace("still_path", db::Value(frame));
  if (auto r = storage::UpdateItem(itemGuid, set); !r)
    zlog::Error("keep poster frame of {}: {}", itemGuid, r.error().Text());
}

// Play records follow the item when a builder folded it into another.
void FollowFold(const std::string& oldGuid, const std::string& newGuid) {
  if (newGuid.empty() || newGuid == oldGuid) return;
  zlog::Debug("update rescrap item guid {} -> {}", oldGuid, newGuid);
  if (auto r = storage::UpdateUserPlayItemGuid(oldGuid, newGuid); !r)
    zlog::Error("move play records {} -> {}: {}", oldGuid, newGuid, r.error().Text());
}

void reScrapSingleItem(MdbScopedTask& task, const storage::Item& item, const model::MediaDBConfig& config,
                       const model::ReScrapReq& req) {
  zlog::Debug("rescrap single item {}, req {}", item.Guid, ReqToJson(req).dump());
  model::ItemScrapParams params{
      .AncestorGuid = config.Guid, .ItemGuid = item.Guid, .Lan = config.Lan, .MediaDB = config};
  auto [streams, tags] = tag::GetStreamListAndTagListByGuid(item.Guid);
  std::vector<storage::MediaStream> kept;
  CleanSlate slate{.itemGuid = item.Guid, .people = storage::GetPersonGuidListByItemGuid(item.Guid)};
  for (auto& s : streams) (Downloaded(s) ? slate.downloaded : kept).push_back(std::move(s));
  params.StreamList = &kept;
  params.StreamTagList = &tags;
  const auto medias = storage::GetItemMediasByItemGuid(item.Guid);
  if (!medias.empty()) params.FileHash = medias.front().FileHash;
  const std::string frame = PosterFrameInUse(item.Guid);
  if (req.IsAuto) params.FileHash.clear();

  if (req.Type == itemtype::Movie.Name()) {
    auto [result, adult] =
        movie::ReScrapMovieBySourceId(req.SourceId, config.Lan, req.Source, config.Guid, params.FileHash);
    if (!result) {
      // Nothing to rebuild from: the item keeps what it has.
      zlog::Error("rescrap movie {}: no answer for {} {}", item.Guid, req.Source, req.SourceId);
    } else if (adult && !config.IncludeAdult) {
      zlog::Info("rescrap single item movie, adult content, ignore it: {}", item.Guid);
      // The identity stays; what the rescrape clears goes all the same.
      slate.Into(params);
      if (auto r = storage::CommitRewrite({.clearTagsAndPeople = {item.Guid}, .dropStreams = params.DropStreams}); !r)
        zlog::Error("clear tags and people of {}: {}", item.Guid, r.error().Text());
      CleanUpAfterRebuild(slate, item.Guid);
    } else {
      slate.Into(params);
      movie::SaveItemToMovie(*result, params, true);
      if (params.ItemGuid == item.Guid) KeepPosterFrame(item.Guid, frame);
      CleanUpAfterRebuild(slate, params.ItemGuid);
      FollowFold(item.Guid, params.ItemGuid);
    }
  } else {
    clouditem::NfoReq hints{
        .Season = -1, .Episode = -1, .Type = "Episode", .Source = req.Source, .SourceId = req.SourceId};
    if (req.ScrapTVType == "MultiEpisode") {
      hints.Season = req.SeasonNumber;
    } else if (req.ScrapTVType != "MultiSeasonMultiEpisode") {
      hints.Season = req.SeasonNumber;
      hints.Episode = req.EpisodeNumber;
    }
    if (!medias.empty()) {
      const std::filesystem::path path(medias.front().Path);
      params.Dir = path.parent_path().string();
      params.Filename = path.filename().string();
      params.Path = medias.front().Path;
      if (hints.Season < 0 || hints.Episode < 0) {
        const auto nfo = nfo::GetNfoInfoFromFile(params.Dir, params.Filename);
        if (hints.Season < 0 && nfo.Season >= 0) {
          zlog::Debug("nfo info season number, set it {}", nfo.Season);
          hints.Season = nfo.Season;
        }
        if (hints.Episode < 0 && nfo.Episode >= 0) hints.Episode = nfo.Episode;
      }
    }
    auto show = clouditem::RequestTVDetail({.SourceId = req.SourceId, .Language = config.Lan, .Source = req.Source});
    if (!show || !show->tv) {
      // An unknown show rebuilds nothing; the item stays as it was.
      zlog::Error("can not find tv item : {} {}", req.SourceId, req.Source);
    } else {
      if (hints.Season == -1 && show->tv->number_of_seasons == 1) hints.Season = 1;
      const auto result = service::ScrapByFileHashAndPath(params.FileHash, params.Dir, params.Filename, config.Lan,
                                                          hints, config.IncludeAdult);
      const RebuildLock rebuild;
      // The builders start the item from a bare row and clear what the
      // rescrape clears, all in their own transaction: a failure keeps the
      // old row, tags, people and subtitles.
      slate.Into(params);
      if (result && result->CleanData && result->Episode) {
        episode::SaveItemToEpisode(*result, params, true);
      } else {
        episode::SaveItemToUnknownEpisode(req.SourceId, req.Source, hints.Season, hints.Episode, params);
      }
      if (params.ItemGuid == item.Guid) KeepPosterFrame(item.Guid, frame);
      CleanUpAfterRebuild(slate, params.ItemGuid);
      FollowFold(item.Guid, params.ItemGuid);
    }
  }
  CheckParents(item, config.Guid);
  task.IncreaseSuccessCount(1);
}

// Clears and rescrapes each child; false when the task was stopped.
bool RescrapChildren(MdbScopedTask& task, const std::vector<storage::Item>& children,
                     const model::MediaDBConfig& config, const model::ReScrapReq& req) {
  task.IncreaseTotalCount(static_cast<std::int64_t>(children.size()));
  for (const auto& child : children) {
    if (Cancelled(task)) return false;
    reScrapSingleItem(task, child, config, req);
  }
  return true;
}

Status reScrapFileView(MdbScopedTask& task, const std::string& folder, const model::ReScrapReq& req) {
  auto files = file_view::GetMediaFileInfoInAllSubLevel(task.Guid(), folder);
  if (!files) return Fail(zelkerror::NotFound);
  task.IncreaseTotalCount(static_cast<std::int64_t>(files->size()));
  for (const auto& file : *files) {
    if (Cancelled(task)) return {};
    auto count = storage::CountByItemGuid(file.ItemGuid);
    if (!count) continue;
    std::optional<storage::Item> target;
    if (*count == 1) {
      target = storage::GetItem(file.ItemGuid);
    } else {
      // The file shares its item with others: it gets an item of its own.
      const std::int64_t now = clock::NowMillis();
      storage::Item split{.Guid = util::GenerateShortUuid(), .FetchStatus = 3, .CreateTime = now, .UpdateTime = now};
      const std::string guid = split.Guid;
      if (auto r = storage::SplitMediaOntoNewItem(
              std::move(split), {.ItemGuid = guid, .AncestorGuid = task.Guid(), .CreateTime = now, .UpdateTime = now},
              file.MediaGuid);
          !r) {
        zlog::Error("split {}: {}", file.FilePath, r.error().Text());
        continue;
      }
      target = storage::GetItem(guid);
    }
    if (!target) continue;
    auto config = service::GetMediaDBConfigByGuid(task.Guid());
    if (!config) continue;
    reScrapSingleItem(task, *target, *config, req);
  }
  return {};
}

void Run(MdbScopedTask& task) {
  const model::ReScrapReq req = ReqFromJson(task.Data.ReScrapReq);
  // A folder of the folder view is a folder record, not a catalogue item.
  const bool folder = req.ItemGuid.starts_with("fv_");
  const auto fv = folder ? file_view::GetMdbGuidAndPathByFileViewGuid(req.ItemGuid)
                         : Expected<std::pair<std::string, std::string>>{};
  auto item = folder ? std::optional<storage::Item>{} : storage::GetItem(req.ItemGuid);
  if (folder ? !fv : !item) {
    zlog::Error("item {} not found", req.ItemGuid);
    return;
  }
  if (req.Source.empty() || req.SourceId.empty()) {
    zlog::Error("can't rescrap because source_id or source is empty");
    return;
  }
  auto config = service::GetMediaDBConfigByGuid(task.Guid());
  if (!config) {
    zlog::Error("media db config not found for item {}", req.ItemGuid);
    return;
  }
  if (folder) {
    if (auto r = reScrapFileView(task, fv->second, req); !r) zlog::Error("reScrapFileView error: {}", r.error().Text());
    return;
  }
  if (IsSingle(item->Type)) {
    task.IncreaseTotalCount(1);
    reScrapSingleItem(task, *item, *config, req);
  } else if (item->Type == itemtype::Directory || item->Type == itemtype::Season) {
    RescrapChildren(task, storage::GetItemListByParent(item->Guid, {}), *config, req);
  } else if (item->Type == itemtype::TV) {
    for (const auto& season : storage::GetItemListByParent(item->Guid, {})) {
      if (Cancelled(task)) return;
      if (!RescrapChildren(task, storage::GetItemListByParent(season.Guid, {}), *config, req)) return;
    }
  } else {
    zlog::Error("item {} is not a single item", req.ItemGuid);
  }
}

// The run function of `manager`'s tasks, which it reaches only weakly (it
// holds the function).
void RunRescrap(const std::shared_ptr<MdbScopedTask>& task, const std::weak_ptr<RescrapTaskManager>& manager) {
  zlog::Info("rescrap task_guid={} mdb_guid={} task_type={} req={}", task->Guid(), task->Guid(),
             tasktype::TaskRescrap.Name(), task->Data.ReScrapReq.dump());
  const auto forget = [&] {
    if (auto m = manager.lock()) m->Forget(*task);
  };
  try {
    Run(*task);
  } catch (...) {
    // Leave the list first, or a waiter released by the failure could be
    // refused its next rescrape.
    forget();
    throw;
  }
  // Leave the list before releasing the waiter, so that its next rescrape of
  // the library is accepted at once.
  forget();
  task->SetSuccess();
}

}  // namespace

std::shared_ptr<RescrapTaskManager> RescrapTaskManager::Make() {
  auto self = std::make_shared<std::weak_ptr<RescrapTaskManager>>();
  auto manager =
      std::make_shared<RescrapTaskManager>([self](std::shared_ptr<MdbScopedTask> task) { RunRescrap(task, *self); });
  *self = manager;
  return manager;
}

RescrapTaskManager::RescrapTaskManager(task_manager::TaskRunFunc run)
    : MdbScopedTaskManager(tasktype::TaskRescrap, std::move(run)) {}

void RescrapTaskManager::Forget(const MdbScopedTask& task) {
  std::unique_lock lock(Mu);
  auto it = TaskList.find(task.Guid());
  if (it != TaskList.end() && it->second.get() == &task) TaskList.erase(it);
}

BoundManager::BoundManager(task_manager::GlobalManager* registry)
    : FiledManager(RescrapTaskManager::Make(), boundManager, registry, tasktype::TaskRescrap) {}

RescrapTaskManager* Manager() {
  return boundManager.Get();
}

Expected<std::string> CreateTask(const model::ReScrapReq& req, const task_manager::WaitGroupPtr& wg,
                                 const std::string& libraryGuid) {
  std::string library = libraryGuid;
  if (library.empty() && req.ItemGuid.starts_with("fv_")) {
    auto fv = file_view::GetMdbGuidAndPathByFileViewGuid(req.ItemGuid);
    if (!fv) return std::unexpected(fv.error());
    library = fv->first;
  } else if (library.empty()) {
    auto link = storage::GetItemAncestorByItemGuid(req.ItemGuid);
    if (!link) return Fail(zelkerror::NotFound);
    library = link->AncestorGuid;
  }
  task_manager::MdbScopedTaskData data;
  data.ReScrapReq = ReqToJson(req);
  data.Description = model::Json{{"item_guid", req.ItemGuid}};
  RescrapTaskManager* manager = boundManager.Get();
  if (manager == nullptr) return Fail(zelkerror::InternalError);
  return manager->CreateTask(library, std::move(data), wg);
}

Status RescrapAndWait(const model::ReScrapReq& req) {
  auto wg = std::make_shared<syncx::WaitGroup>();
  wg->Add(1);
  auto r = CreateTask(req, wg);
  if (!r) {
    wg->Done();
    return std::unexpected(r.error());
  }
  wg->Wait();
  return {};
}

model::Json ReqToJson(const model::ReScrapReq& req) {
  return model::Json{{"item_guid", req.ItemGuid},
                     {"title", req.Title},
                     {"source", req.Source},
                     {"source_id", req.SourceId},
                     {"type", req.Type},
                     {"season_number", req.SeasonNumber},
                     {"episode_number", req.EpisodeNumber},
                     {"scrap_tv_type", req.ScrapTVType},
                     {"media_guids", req.MediaGuids},
                     {"is_auto", req.IsAuto}};
}

model::ReScrapReq ReqFromJson(const model::Json& j) {
  model::ReScrapReq req;
  if (!j.is_object()) return req;
  req.ItemGuid = j.value("item_guid", "");
  req.Title = j.value("title", "");
  req.Source = j.value("source", "");
  req.SourceId = j.value("source_id", "");
  req.Type = j.value("type", "");
  req.SeasonNumber = j.value("season_number", std::int64_t{0});
  req.EpisodeNumber = j.value("episode_number", std::int64_t{0});
  req.ScrapTVType = j.value("scrap_tv_type", "");
  req.MediaGuids = j.value("media_guids", std::vector<std::string>{});
  req.IsAuto = j.value("is_auto", false);
  return req;
}

}  // namespace zelk::rescrap
