#include "internal/handler/mdb_admin.h"
#include "infra/textx/textx.h"
#include "internal/handler/request.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "infra/clock/clock.h"
#include "infra/syncx/wait_group.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/config/config.h"
#include "internal/handler/mdb_jobs.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/tasktype/tasktype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/mdb/mdb.h"
#include "internal/service/removal/removal.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/setting/setting.h"
#include "internal/service/task_manager/task_manager.h"
#include "internal/storage/commit.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/library.h"
#include "internal/storage/media_file.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/util/dirs.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::handler {
namespace {

using model::Result;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kDefaultSkipFilesize = 3;
constexpr std::int64_t kMaxSkipFilesize = 1024;

Result MdbFail(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

// ---- request decoding ----------------------------------------------------------------

// Each reader leaves the field alone when the key is absent or null, and
// fails when it holds a value of another type.
bool MdbReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool MdbReadInt(const nlohmann::json& j, const char* key, std::optional<std::int64_t>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// ---- helpers -----------------------------------------------------------------------

void MdbWithTrailingSlash(std::vector<std::string>& folders) {
  for (auto& f : folders) {
    if (!f.ends_with('/')) f += '/';
  }
}

// A folder as the stored list and a request are compared: "/a" (a piece
// left by a name holding ",") and "/a/" are one folder.
std::string MdbFolderKey(std::string_view folder) {
  while (folder.ends_with('/')) folder.remove_suffix(1);
  return std::string(folder) + '/';
}

// A library folder must name a folder plainly (setting::PlainLibraryFolder:
// the stored list is joined with ",", and "." or ".." steps would make the
// stored text mean another place than it says) and stay apart from the
// server's own metadata folder also with links resolved: neither inside it
// (whose images must never be catalogued as media) nor holding it (whose
// databases and files would become streamable and deletable through library
// routes).
bool AcceptableLibraryFolder(const std::string& folder) {
  if (folder.find(',') != std::string::npos) {
    zlog::Warn("library folder \"{}\" refused: it holds \",\", which separates the stored folders", folder);
    return false;
  }
  const std::string meta = setting::GetMetaDir();
  if (!setting::PlainLibraryFolder(folder, meta)) return false;
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
  return meta.empty() || (!util::RealPathInside(meta, trimmed, true) && !util::RealPathInside(trimmed, meta, true));
}

// The files of a library become streamable and deletable through the API,
// so its folders must lie inside what the platform lets this application
// read (the app center's grants, links resolved): -1 for a folder outside;
// a failed grant lookup is answered as that failure.
std::optional<Result> RefuseUnauthorisedFolder(const std::string& folder) {
  auto allowed = file::CheckPathRead(config::Platform().Uid, folder);
  if (!allowed) {
    zlog::Error("check library folder {} error : {}", folder, allowed.error().Text());
    return model::NewZelkError(allowed.error().Code(), allowed.error().Text());
  }
  if (!*allowed) {
    zlog::Warn("library folder {} lies outside the authorised folders", folder);
    return MdbFail(zelkerror::InvalidParams);
  }
  return std::nullopt;
}

bool SkipFilesizeOk(std::int64_t v) {
  return static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(kMaxSkipFilesize);
}

Result MdbScanTaskResult(const Expected<std::string>& created) {
  if (created) return model::Success(true);
  if (created.error().Code() == zelkerror::TaskDuplicate.Code) return MdbFail(zelkerror::TaskDuplicate);
  zlog::Error("create scan task error: {}", created.error().Text());
  return MdbFail(zelkerror::InternalError);
}

Expected<std::string> MdbCreateScanTask(const std::string& library, std::vector<std::string> folders,
                                        Json description) {
  task_manager::MdbScopedTaskData data;
  data.ScrapDirList = std::move(folders);
  data.Description = std::move(description);
  return library_task::CreateScanTask(library, std::move(data), nullptr);
}

std::optional<storage::Item> MdbLibraryItem(const std::string& guid) {
  auto item = storage::GetItem(guid);
  if (!item || item->Type != itemtype::MediaDB) return std::nullopt;
  return item;
}

// Every media file of the library below `folder` goes with its item.
void removeDirItem(const std::string& folder, const std::string& library) {
  std::string below = folder;
  if (!below.ends_with('/')) below += '/';
  for (const auto& media : storage::GetItemMediaByPathPrefix(below, library)) {
    if (auto s = cleaner::ClearItemAllData(media.ItemGuid, 0, 0); !s) {
      zlog::Error("remove items below {}: {}", folder, s.error().Text());
    }
  }
}

}  // namespace

Expected<MdbInfoReq> DecodeMdbInfoReq(const nlohmann::json& j) {
  const auto bad = [] { return Fail(zelkerror::InvalidParams); };
  if (!j.is_object()) return bad();
  MdbInfoReq r;
  std::optional<std::int64_t> subtitle;
  if (!MdbReadText(j, "guid", r.Guid) || !MdbReadText(j, "name", r.Name) || !MdbReadText(j, "category", r.Category) ||
      !ReadJsonTexts(j, "dir_list", r.DirList) || !MdbReadText(j, "lan", r.Lan) ||
      !MdbReadInt(j, "auto_scrap_subtitle", subtitle) || !MdbReadText(j, "subtitle_lan", r.SubtitleLan) ||
      !MdbReadInt(j, "view_type", r.ViewType) || !MdbReadInt(j, "auto_progress_thumb", r.AutoProgressThumb) ||
      !MdbReadInt(j, "skip_filesize", r.SkipFilesize)) {
    return bad();
  }
  r.AutoScrapSubtitle = subtitle.value_or(0);
  if (auto it = j.find("include_adult"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad();
    r.IncludeAdult = it->get<bool>();
  }
  return r;
}

// Administrators see every library with its folders; anybody else only the
// libraries they may open, without where they lie on the NAS.
bool MdbSeesEverything(const std::string& userGuid) {
  const auto user = storage::GetUserByGuid(userGuid);
  return user && user->IsAdmin == 1;
}

Result GetMdbList(const std::string& userGuid) {
  storage::SqlLimitReq order;
  order.OrderText = "sort_num ASC, create_time ASC";
  order.Columns = {"guid", "type", "lan", "path", "title", "sort_num"};
  auto libraries = storage::GetALlMediaDB(&order);
  const bool everything = MdbSeesEverything(userGuid);
  if (!everything) {
    const std::vector<std::string> open = mdb::GetUserAccessItemGuid(userGuid, "");
    std::erase_if(libraries, [&](const storage::Item& lib) { return std::ranges::find(open, lib.Guid) == open.end(); });
  }
  if (libraries.empty()) return model::Success(nullptr);
  std::vector<model::MdbInfo> list(libraries.size());
  auto done = std::make_shared<syncx::WaitGroup>();
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    const auto& lib = libraries[i];
    auto& entry = list[i];
    entry.Guid = lib.Guid;
    entry.Name = lib.Title;
    entry.Lan = lib.Lan;
    if (everything) entry.DirList = setting::SplitLibraryFolders(lib.Path);
    entry.SortNum = lib.SortNum;
    done->Add();
    // Each job writes its own entry only; the list outlives them (Wait below).
    // A stopped pool refuses it: it runs here then, or the wait never ends.
    auto fill = [&entry, done] {
      try {
        entry.Posters = mdb::GetMediaDBPosters(entry.Guid);
        if (auto cfg = storage::GetMediaDBConfig(entry.Guid)) {
          entry.Category = cfg->Category;
          entry.AutoScrapSubtitle = cfg->AudoScrapSubtitle;
          entry.SubtitleLan = cfg->SubtitleLan;
          entry.ViewType = cfg->ViewType;
          entry.AutoProgressThumb = cfg->AutoProgressThumb;
        }
        if (auto last = storage::GetLastItemByAncestor(entry.Guid)) entry.LastUpdateTime = last->UpdateTime;
      } catch (const std::exception& e) {
        zlog::Error("handle(GetMdbList) recover error : {}", e.what());
      }
      done->Done();
    };
    if (!workerpool::WorkerPool().Submit(fill)) fill();
  }
  done->Wait();
  Json data = Json::array();
  for (const auto& e : list) data.push_back(e.ToJson());
  return model::Success(std::move(data));
}

Result GetMDBDetail(const std::string& guid, const std::string& userGuid) {
  const auto lib = MdbLibraryItem(guid);
  if (!lib) return MdbFail(zelkerror::NotFound);
  const bool everything = MdbSeesEverything(userGuid);
  // A library the user may not open is answered as one that does not exist.
  if (!everything) {
    const std::vector<std::string> open = mdb::GetUserAccessItemGuid(userGuid, guid);
    if (std::ranges::find(open, guid) == open.end()) return MdbFail(zelkerror::NotFound);
  }
  model::MdbInfo info;
  info.Guid = lib->Guid;
  info.Name = lib->Title;
  info.Lan = lib->Lan;
  if (everything) info.DirList = setting::SplitLibraryFolders(lib->Path);
  if (auto cfg = storage::GetMediaDBConfig(guid)) {
    info.Category = cfg->Category;
    info.AutoScrapSubtitle = cfg->AudoScrapSubtitle;
    info.SubtitleLan = cfg->SubtitleLan;
    info.IncludeAdult = cfg->IncludeAdult;
    info.ViewType = cfg->ViewType;
    info.AutoProgressThumb = cfg->AutoProgressThumb;
    info.SkipFilesize = cfg->SkipFilesize;
  }
  return model::Success(info.ToJson());
}

Result CreateMdb(mdbadmin::LibraryJobs& jobs, const std::string& userGuid, MdbInfoReq req) {
  if (req.DirList.empty() || req.Name.empty()) return MdbFail(zelkerror::InvalidParams);
  for (const auto& dir : req.DirList) {
    if (!AcceptableLibraryFolder(dir)) return MdbFail(zelkerror::InvalidParams);
    // Before the existence test, so nothing is told about places outside.
    if (auto refused = RefuseUnauthorisedFolder(dir)) return *refused;
    if (util::PathNotExist(dir)) return MdbFail(zelkerror::FileNotExist);
  }
  if (storage::GetItemByTitle(req.Name, itemtype::MediaDB.Name())) return MdbFail(zelkerror::DuplicateRecord);
  MdbWithTrailingSlash(req.DirList);
  if (req.SkipFilesize && !SkipFilesizeOk(*req.SkipFilesize)) return MdbFail(zelkerror::InvalidParams);

  const std::int64_t now = clock::NowMillis();
  storage::Item item;
  item.Guid = util::GenerateGuid();
  item.Type = itemtype::MediaDB;
  item.Path = textx::JoinSkippingLeadingEmpty(req.DirList, ",");
  item.Lan = req.Lan;
  item.Title = req.Name;
  item.CreateTime = now;
  item.UpdateTime = now;
  const storage::MediadbConfig settings{.ItemGuid = item.Guid,
                                        .SubtitleLan = req.SubtitleLan,
                                        .AudoScrapSubtitle = req.AutoScrapSubtitle,
                                        .Category = req.Category,
                                        .CreateTime = now,
                                        .UpdateTime = now,
                                        .IncludeAdult = req.IncludeAdult,
                                        .ViewType = req.ViewType.value_or(0),
                                        .AutoProgressThumb = req.AutoProgressThumb.value_or(0),
                                        .SkipFilesize = req.SkipFilesize.value_or(kDefaultSkipFilesize)};
  const storage::ItemUser creator{
      .UserGuid = userGuid, .ItemGuid = item.Guid, .IsAdmin = 1, .CreateTime = now, .UpdateTime = now};
  const std::string guid = item.Guid;
  // The pins are written with the library: one left unpinned would be
  // pinned wherever its folders lead when it is first met.
  if (auto s = setting::PinLibraryFolders(
          guid, req.DirList,
          [&](storage::SysMetadata pins) { return storage::CreateMediaDB(item, settings, creator, std::move(pins)); });
      !s) {
    zlog::Error("library {} not created: {}", guid, s.error().Text());
    return MdbFail(zelkerror::InternalError);
  }
  clearItemUserCacheByUserGuid(userGuid);

  jobs.Run("CreateMdb 1", [guid, folders = req.DirList] {
    service::UpdateScrap();
    zlog::Info("create mdb and create scan task {}, path: {}", guid, textx::JoinSkippingLeadingEmpty(folders, ","));
    (void)MdbCreateScanTask(guid, folders, nullptr);
  });
  return model::Success(Json{{"guid", guid}});
}

Result UpdateMdb(mdbadmin::LibraryJobs& jobs, MdbInfoReq req) {
  const auto lib = MdbLibraryItem(req.Guid);
  if (!lib) {
    // Only libraries are changed here; another item is no library to change.
    return MdbFail(storage::GetItem(req.Guid) ? zelkerror::InvalidParams : zelkerror::NotFound);
  }
  if (req.DirList.empty() || req.Name.empty()) return MdbFail(zelkerror::InvalidParams);
  for (const auto& dir : req.DirList) {
    if (!AcceptableLibraryFolder(dir)) return MdbFail(zelkerror::InvalidParams);
  }
  MdbWithTrailingSlash(req.DirList);
  const auto cfg = storage::GetMediaDBConfig(req.Guid);
  if (cfg && req.SkipFilesize && !SkipFilesizeOk(*req.SkipFilesize)) return MdbFail(zelkerror::InvalidParams);

  db::ChangeSet set{{"lan", db::Value(req.Lan)}};
  if (req.Name != lib->Title) {
    if (auto other = storage::GetItemByTitle(req.Name, itemtype::MediaDB.Name()); other && other->Guid != lib->Guid) {
      return MdbFail(zelkerror::DuplicateRecord);
    }
    set["title"] = db::Value(req.Name);
  }
  // Only what is read as a folder is compared: a stored piece that is none
  // (the root left by a name holding ",") is dropped without removing
  // anything below it.
  const auto stored = setting::SplitLibraryFolders(lib->Path);
  const auto keys = [](const std::vector<std::string>& folders) {
    std::set<std::string> out;
    for (const auto& f : folders) out.insert(MdbFolderKey(f));
    return out;
  };
  const std::set<std::string> storedSet = keys(stored);
  const std::set<std::string> newSet = keys(req.DirList);
  std::vector<std::string> added, removed;
  for (const auto& f : req.DirList) {
    if (!storedSet.contains(MdbFolderKey(f)) && std::find(added.begin(), added.end(), f) == added.end())
      added.push_back(f);
  }
  for (const auto& f : stored) {
    if (!newSet.contains(MdbFolderKey(f))) removed.push_back(f);
  }
  // Folders kept as they are were judged when they were added.
  for (const auto& f : added) {
    if (auto refused = RefuseUnauthorisedFolder(f)) return *refused;
  }
  const bool dirsChanged = !added.empty() || !removed.empty();
  if (dirsChanged) {
    if (auto* scans = library_task::ScanTaskManager(); scans != nullptr && scans->IsRunning(req.Guid))
      return MdbFail(zelkerror::TaskDuplicate);
  }
  // The list is stored as given also when only pieces no reader takes go.
  if (const std::string joined = textx::JoinSkippingLeadingEmpty(req.DirList, ","); joined != lib->Path) {
    set["path"] = db::Value(joined);
  }
  // A save accepts where the folders lead now, with the folders it stores:
  // new folders without pins, or pins of folders no longer stored, would
  // leave the library refused or pinned wherever it leads when next met.
  if (auto s = setting::PinLibraryFolders(
          req.Guid, req.DirList,
          [&](storage::SysMetadata pins) { return storage::SaveLibrary(req.Guid, set, std::move(pins)); });
      !s) {
    zlog::Error("library {} not saved: {}", req.Guid, s.error().Text());
    return MdbFail(zelkerror::InternalError);
  }

  const std::int64_t now = clock::NowMillis();
  if (cfg) {
    std::map<std::string, db::Value> changes{{"subtitle_lan", db::Value(req.SubtitleLan)},
                                             {"auto_scrap_subtitle", db::Value(req.AutoScrapSubtitle)},
                                             {"category", db::Value(req.Category)},
                                             {"include_adult", db::Value(std::int64_t{req.IncludeAdult ? 1 : 0})}};
    if (req.ViewType) changes["view_type"] = db::Value(*req.ViewType);
    if (req.AutoProgressThumb) changes["auto_progress_thumb"] = db::Value(*req.AutoProgressThumb);
    if (req.SkipFilesize) changes["skip_filesize"] = db::Value(*req.SkipFilesize);
    (void)storage::UpdateMediaConfig(req.Guid, changes);
  } else {
    (void)storage::CreateMediaConfig(storage::MediadbConfig{.ItemGuid = req.Guid,
                                                            .SubtitleLan = req.SubtitleLan,
                                                            .AudoScrapSubtitle = req.AutoScrapSubtitle,
                                                            .Category = req.Category,
                                                            .CreateTime = now,
                                                            .UpdateTime = now});
  }
  mdbcache::MdbInfoList::ClearCache();
  mdbcache::Single::ClearCache(req.Guid);
  service::UpdateScrapItemMap();
  zlog::Entry().WithField("dirHaveDiff", dirsChanged).Info("edit mdb and handle diff ? ");

  if (dirsChanged) {
    jobs.Run("UpdateMdb 1", [guid = req.Guid, added, removed] {
      service::UpdateScrap();
      auto top = util::FilterTopLevelPaths(added);
      std::sort(top.begin(), top.end(), std::greater<>());
      (void)MdbCreateScanTask(guid, top, nullptr);
      for (const auto& folder : removed) {
        const bool underAdded =
            std::any_of(top.begin(), top.end(), [&](const std::string& a) { return util::IsParent(a, folder); });
        if (!underAdded) removeDirItem(folder, guid);
      }
      zlog::Info("update mdb and create scan task {}, path: {}", guid, textx::JoinSkippingLeadingEmpty(top, ","));
      cleaner::ClearMediaDBSumCacheByAncestorGuid(guid);
    });
  }
  return model::Success(true);
}

Result RemoveMdb(mdbadmin::LibraryJobs& jobs, const std::string& guid) {
  if (!MdbLibraryItem(guid)) {
    return MdbFail(storage::GetItem(guid) ? zelkerror::InvalidParams : zelkerror::NotFound);
  }
  if (auto s = storage::DelMediaConfig(guid); !s) return MdbFail(zelkerror::InternalError);
  jobs.Run("RemoveMdb items", [guid] {
    // Every page is read before anything is cleared: clearing shifts the pages.
    std::vector<std::string> items;
    constexpr std::int64_t kPage = 200;
    for (std::int64_t page = 1;; ++page) {
      storage::SqlLimitReq limit{.Page = page, .PageSize = kPage};
      const auto links = storage::GetItemAncestorsByAncestorGuid(guid, &limit);
      if (!links) break;
      for (const auto& l : *links) items.push_back(l.ItemGuid);
      if (static_cast<std::int64_t>(links->size()) < kPage) break;
    }
    // The rows its scans keep go first, with all that hangs on them, and
    // again once the items went: a scan stopping meanwhile leaves its own.
    const auto dropKept = [&guid] {
      if (auto s = removal::DropKeptOfLibrary(guid); !s)
        zlog::Error("remove library {} kept media: {}", guid, s.error().Text());
    };
    dropKept();
    for (const auto& item : items) {
      if (auto s = cleaner::ClearItemAllData(item, 0, 0); !s) {
        zlog::Error("remove library item {}: {}", item, s.error().Text());
      }
    }
    dropKept();
  });
  (void)task_manager::StopTask(tasktype::TaskItemScrap, guid);
  (void)storage::RemoveItemByGuid(guid);
  (void)storage::DelMediaConfig(guid);
  (void)storage::DelMediaDelete(guid);
  setting::ForgetLibraryFolders(guid);
  if (auto* scans = library_task::ScanTaskManager(); scans == nullptr || !scans->StopTask(guid)) {
    zlog::Info("task {} not found", guid);
  }
  jobs.Run("RemoveMdb caches", [guid] {
    service::UpdateScrap();
    // Reads the access rows, so before they go.
    clearItemUserCacheByAncestorGuid(guid);
    cleaner::ClearMediaDBSumCacheByAncestorGuid(guid);
    (void)storage::DelItemUserByAncestorGuid(guid);
  });
  return model::Success(true);
}

Result ScanMdb(const std::string& guid, const std::vector<std::string>& dirList) {
  const auto lib = MdbLibraryItem(guid);
  if (!lib) return MdbFail(zelkerror::InvalidParams);
  const auto folders = setting::SplitLibraryFolders(lib->Path);
  std::vector<std::string> scan;
  Json description = nullptr;
  if (!dirList.empty()) {
    // Whole path elements of the cleaned entry decide, so "lib/../../etc"
    // is not inside "lib".
    for (const auto& dir : dirList) {
      if (dir.empty() || std::find(scan.begin(), scan.end(), dir) != scan.end()) continue;
      const bool inside =
          std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return util::IsParent(f, dir); });
      if (inside) scan.push_back(dir);
    }
    description = Json{{"scan_type", 1}};
  } else {
    scan = folders;
  }
  // Every folder leading elsewhere than where the library was saved: the
  // scan would skip them all, so it is refused rather than answered done.
  // A library folder that does not resolve at all (a volume not mounted) is
  // no such refusal.
  const auto refused = [&folders](const std::string& dir) {
    return std::ranges::any_of(folders,
                               [&dir](const std::string& f) {
                                 return util::IsParent(f, dir) && !util::RealPath(util::CleanPath(f)).empty();
                               }) &&
           setting::InRefusedLibraryFolder(dir);
  };
  if (!scan.empty() && std::ranges::all_of(scan, refused)) {
    zlog::Error(
        "scan of library \"{}\" refused: its folders are not where the library was saved; save the library again to "
        "accept where they lead now",
        lib->Title);
    return MdbFail(zelkerror::AuthPermissionError);
  }
  zlog::Info("direct scan mdb {}, path: {}", guid, textx::JoinSkippingLeadingEmpty(scan, ","));
  return MdbScanTaskResult(MdbCreateScanTask(guid, scan, std::move(description)));
}

Result SortMdb(const std::vector<MdbSortDetail>& list) {
  std::vector<storage::MdbSortDetail> details;
  details.reserve(list.size());
  for (const auto& e : list) details.push_back({.Guid = e.Guid, .SortNum = e.SortNum});
  if (auto s = storage::BatchUpdateSortNum(details); !s) {
    zlog::Error("update sort_num error: {}", s.error().Text());
    return MdbFail(zelkerror::InternalError);
  }
  mdbcache::MdbInfoList::ClearCache();
  return model::Success(true);
}

void clearItemUserCacheByUserGuid(const std::string& userGuid) {
  mdbcache::MdbInfoList::DelMdbInfoListByUserGuid(userGuid);
  mdb::DelUserAccessCache(userGuid);
  zelkcache::Delete("userinfo-" + userGuid);
  mdbcache::Sum::DelSumByUserGuid(userGuid);
}

void clearItemUserCacheByAncestorGuid(const std::string& libraryGuid) {
  for (const auto& row : storage::GetItemUsersByUserGuid("", libraryGuid)) {
    const std::string key = mdb::UserAccessKey(row.UserGuid, "");
    zelkcache::Delete(key);
    zlog::Debug("delete cache key : {}", key);
  }
  mdbcache::MdbInfoList::ClearCache();
}

}  // namespace zelk::handler
