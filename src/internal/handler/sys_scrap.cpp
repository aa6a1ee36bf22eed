// Manual identification: resetting what the recognition decided, searching
// the metadata service, rescraping with a chosen match, and taking paths off
// the deleted-path list.
#include "internal/handler/sys_scrap.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "infra/jsonx/jsonx.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/handler/sys_internal.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/rescrap/rescrap.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/scan_6_bus_process.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/local.h"
#include "internal/service/tag/tag.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/library.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"
#include "internal/util/file.h"

namespace zelk::handler {

// Serves the administrator's requests to reset, search, rescrape and undelete. Each handler
// decodes a JSON object, answers InvalidParams when it cannot, and passes the values to an
// operation whose result becomes the envelope. A reset removes the item's records and hands each
// file's path, with its library's guid, to HandBackFile, so the files are identified again from
// scratch. Taking a path off the deleted list checks the path against the library's folders first,
// then removes the record, and only then sends a file event or creates a scan task. The code keeps
// no state of its own; what has to last lives in storage.
void ReadJson(jsonx::Reader& r, ScrapSearchReq& q) {
  r.Field("source", q.Source)
      .Field("source_keyword", q.SourceKeyword)
      .Field("lan", q.Lan)
      .Field("item_guid", q.ItemGuid);
}

namespace {

using Json = nlohmann::ordered_json;

void HandBackFile(const FileHandBack& handBack, const std::string& path, const std::string& libraryGuid) {
  if (handBack) return handBack(path, libraryGuid);
  service::ResetFile(path, libraryGuid);
}

bool IsPlayableType(const itemtype::ItemType& type) {
  return type == itemtype::Episode || type == itemtype::Movie || type == itemtype::Video;
}

// The media files of the item go back to the scrape pipeline as new files;
// nothing is deleted on disk and nothing is recorded as removed.
void resetItemToVideoOrDirectory(const FileHandBack& handBack, const storage::Item& item) {
  if (IsPlayableType(item.Type)) {
    const auto medias = storage::GetItemMediasByItemGuid(item.Guid);
    // Files and library are read before the delete because their paths and guid are still needed
    // for handing back. When either is missing the item is left untouched.
    const auto ancestor = storage::GetItemAncestorByItemGuid(item.Guid);
    if (medias.empty() || !ancestor) return;
    // A failed delete is only logged, and the files are handed back all the same.
    if (auto s = cleaner::mediaSvc::DeleteItem(item.Guid, 0, 0); !s) {
      zlog::Error("reset item {} delete error : {}", item.Guid, s.error().Text());
    }
    for (const auto& m : medias) HandBackFile(handBack, m.Path, ancestor->AncestorGuid);
    return;
  }
  // Any other type is a container: the children are reset depth first, so a show reaches its
  // episodes through its seasons, and each container is deleted only after its children have been
  // visited. A child guid that no longer loads is skipped.
  for (const auto& childGuid : storage::GetItemGuidByParentGuid(item.Guid)) {
    if (auto child = storage::GetItem(childGuid)) resetItemToVideoOrDirectory(handBack, *child);
  }
  if (auto s = cleaner::mediaSvc::DeleteItem(item.Guid, 0, 0); !s) {
    zlog::Error("reset item {} delete error : {}", item.Guid, s.error().Text());
  }
}

Json ScrapSearchItemInfo(const clouditem::SearchItem& s) {
  const bool tv = s.type == "tv";
  Json j{{"source", s.source},
         {"source_id", s.sourceId},
         {"title", s.name},
         {"type", tv ? "TV" : "Movie"},
         {"poster_link", s.posterPath}};
  // Both kinds share the key first_air_date: a movie released on 1999-03-31 gets that date there,
  // taken from releaseDate. An empty date leaves the key out instead of sending an empty string.
  const std::string& first = tv ? s.firstAirDate : s.releaseDate;
  if (!first.empty()) j["first_air_date"] = first;
  if (!s.lastAirDate.empty()) j["last_air_date"] = s.lastAirDate;
  j["number_of_seasons"] = s.NumberOfSeasons;
  Json genres = Json::array();
  for (const auto& g : s.genres) genres.push_back(g.id);
  j["genres"] = std::move(genres);
  Json countries = Json::array();
  for (const auto& c : s.productionCountries) {
    // Countries without a code are dropped; the array itself is sent even when nothing remains.
    if (!c.iso_3166_1.empty()) countries.push_back(c.iso_3166_1);
  }
  j["production_countries"] = std::move(countries);
  return j;
}

// The path with "." and ".." resolved by text, or empty when it climbs above
// the root or is not absolute: the library check must see where the path
// really points.
std::string CleanAbsolutePath(const std::string& path) {
  if (path.empty() || path.front() != '/') return {};
  // Worked example: "/vol1/a/./b/../c/" collects vol1, a and b, drops b again at "..", adds c, and
  // comes out as "/vol1/a/c". Only the text is looked at, so symbolic links stay unresolved and
  // the path need not exist.
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string p = part.string();
    // A trailing slash makes std::filesystem::path yield an empty last part, which is skipped here
    // like the root and ".".
    if (p == "/" || p.empty() || p == ".") continue;
    if (p == "..") {
      // With "/a/../.." the first ".." removes a and the second finds nothing left, so the path is
      // refused.
      if (parts.empty()) return {};
      parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  // The root itself comes back as "/", since an empty string is kept for refusal.
  return out.empty() ? "/" : out;
}

}  // namespace

model::Result ResetItem(const std::string& guid, const std::vector<std::string>& mediaGuids,
                        const FileHandBack& handBack) {
  auto item = storage::GetItem(guid);
  if (!item || item->Type == itemtype::Directory || item->Type == itemtype::Video) return SysFail(zelkerror::NotFound);
  auto count = storage::CountByItemGuid(guid);
  const std::int64_t total = count ? *count : 0;
  // For an item with three files, naming two goes on to the partial reset below, while naming
  // three or none takes the whole item.
  if (mediaGuids.empty() || static_cast<std::int64_t>(mediaGuids.size()) >= total) {
    resetItemToVideoOrDirectory(handBack, *item);
    return model::Success(true);
  }
  auto ancestor = storage::GetItemAncestorByItemGuid(guid);
  if (!ancestor) return SysFail(zelkerror::NotFound);
  // Every named file is looked up before the first one is deleted, so a single wrong guid refuses
  // the request with nothing changed.
  std::vector<storage::ItemMedia> medias;
  for (const auto& mediaGuid : mediaGuids) {
    // Only the item's own files: a guid of another item's file must not
    // take that file away from its item.
    auto media = storage::GetItemMediaByGuidAndItemGuid(mediaGuid, guid);
    if (!media) return SysFail(zelkerror::NotFound);
    medias.push_back(std::move(*media));
  }
  if (medias.empty()) return SysFail(zelkerror::NotFound);
  // What hangs on the media guid goes along with the file's row, and the hand-back comes last, so
  // the file is not offered as new before the removal of its old records has been tried.
  for (const auto& m : medias) {
    (void)storage::DelStreamByMediaGuid(m.Guid);
    subtitle::RemoveConverted(m.Guid);
    (void)storage::DelItemMedia(m.Guid);
    HandBackFile(handBack, m.Path, ancestor->AncestorGuid);
  }
  // The item lives on with fewer files, so its tags are computed again in the background. The guid
  // is captured by value because the task may run after this call has returned.
  workerpool::WorkerPool().Submit([guid] {
    tag::RebuildMatchTag(guid);
    tag::RebuildStreamTag(guid);
  });
  return model::Success(true);
}

model::Result ScrapSearch(const std::string& userGuid, const ScrapSearchReq& req) {
  (void)userGuid;
  // Adult titles are searched only when an item is given and its library's settings include them;
  // a search without an item leaves them out.
  bool includeAdult = false;
  if (!req.ItemGuid.empty()) {
    auto ancestor = storage::GetItemAncestorByItemGuid(req.ItemGuid);
    if (!ancestor) return SysFail(zelkerror::InternalError);
    auto config = service::GetMediaDBConfigByGuid(ancestor->AncestorGuid);
    if (!config) return SysFail(zelkerror::InvalidParams);
    includeAdult = config->IncludeAdult;
  }
  auto found = clouditem::Search(req.SourceKeyword, req.Source, req.Lan, "", includeAdult);
  if (!found) {
    zlog::Error("scrap search error : {}", found.error().Text());
    // Null data lets the client tell a failed search from one without matches, which gives an
    // empty array.
    return model::Success(nullptr);
  }
  Json list = Json::array();
  for (const auto& s : *found) list.push_back(ScrapSearchItemInfo(s));
  return model::Success(std::move(list));
}

Expected<bool> RemoveFromBlackByPath(const std::string& libraryGuid, const std::string& rawPath) {
  if (libraryGuid.empty() || rawPath.empty()) return std::unexpected(Error(zelkerror::InvalidParams));
  // Checked before anything changes: a refused request leaves the list as
  // it was.
  const std::string path = CleanAbsolutePath(rawPath);
  auto libraries = storage::GetMediaDB({libraryGuid});
  if (path.empty() || libraries.empty()) return std::unexpected(Error(zelkerror::InvalidParams));
  // The cleaned path is compared, so "/vol1/lib/../other" counts as "/vol1/other" and fails for a
  // library in "/vol1/lib". The same cleaned path is used for the record and the disk below.
  if (util::File::GetParentDirFromList(setting::SplitLibraryFolders(libraries.front().Path), path).empty()) {
    return std::unexpected(Error(zelkerror::InvalidParams));
  }
  // The record goes before the event or the scan is started, so neither begins while the path is
  // still listed.
  if (auto s = storage::RemoveBlackRecord(libraryGuid, path); !s) {
    return std::unexpected(Error::Zelk(zelkerror::InternalError.Code, s.error().Text()));
  }
  // The error_code overload reports failures without throwing, and a path that cannot be examined
  // is answered like a missing one. Links are followed, so a link to a folder counts as a folder.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::unexpected(Error(zelkerror::NotFound));
  if (!std::filesystem::is_directory(status)) {
    (void)service::SendFileEvent(model::NewFNotifyMsg(model::fileevent::Created, path));
    return true;
  }
  zlog::Info("remove from black and rescan dir {}", path);
  task_manager::MdbScopedTaskData data;
  // The scan is limited to this folder instead of covering the whole library.
  data.ScrapDirList = {path};
  if (auto r = library_task::CreateScanTask(libraryGuid, std::move(data), nullptr); !r) {
    return std::unexpected(Error::Zelk(zelkerror::InternalError.Code, r.error().Text()));
  }
  return true;
}

// ---- request handlers ---------------------------------------------------------

void ScrapSearchHandler(httpserver::Context& c) {
  ScrapSearchReq req;
  auto body = BodyJSON(c);
  if (!body || !body->is_object() || !jsonx::Decode(*body, req)) return SysAnswer(c, SysFail(zelkerror::InvalidParams));
  const UserInfo* user = CurrentUser(c);
  SysAnswer(c, ScrapSearch(user ? user->Guid : std::string(), req));
}

void ReScrapItemHandler(httpserver::Context& c) {
  auto body = BodyJSON(c);
  if (!body || !body->is_object()) return SysAnswer(c, SysFail(zelkerror::InvalidParams));
  model::ReScrapReq req;
  // Fields of the wrong type make the JSON library throw; caught here, that becomes InvalidParams
  // instead of leaving the handler.
  try {
    req = rescrap::ReqFromJson(*body);
  } catch (const nlohmann::json::exception&) {
    return SysAnswer(c, SysFail(zelkerror::InvalidParams));
  }
  // Item and library are checked before the task is created, which needs the library's guid.
  if (!storage::GetItem(req.ItemGuid)) return SysAnswer(c, SysFail(zelkerror::NotFound));
  auto ancestor = storage::GetItemAncestorByItemGuid(req.ItemGuid);
  if (!ancestor) return SysAnswer(c, SysFail(zelkerror::InternalError));
  if (auto r = rescrap::CreateTask(req, nullptr, ancestor->AncestorGuid); !r) {
    handledErr(c, r.error());
    return;
  }
  // The answer nests one success envelope in another: the inner one, as JSON, is the payload of
  // the outer.
  SysAnswer(c, model::Success(model::Success(true).ToJson()));
}

void ResetItemHandler(httpserver::Context& c, const FileHandBack& handBack) {
  auto body = BodyJSON(c);
  std::vector<std::string> mediaGuids;
  if (!body || !body->is_object()) return SysAnswer(c, SysFail(zelkerror::InvalidParams));
  jsonx::Reader r(*body);
  r.Field("media_guids", mediaGuids);
  if (!r.Result()) return SysAnswer(c, SysFail(zelkerror::InvalidParams));
  SysAnswer(c, ResetItem(c.Param("guid"), mediaGuids, handBack));
}

void RemoveFromBlackByPathHandler(httpserver::Context& c) {
  auto body = BodyJSON(c);
  std::string library;
  std::string path;
  if (body && body->is_object()) {
    jsonx::Reader r(*body);
    r.Field("mdb_guid", library).Field("path", path);
    // Clearing the library sends a badly typed field to the check below, so a bad body, a wrong
    // type and an empty value get the same answer.
    if (!r.Result()) library.clear();
  }
  if (library.empty() || path.empty()) return SysAnswer(c, SysFail(zelkerror::InvalidParams));
  auto done = RemoveFromBlackByPath(library, path);
  // The error keeps its own code, so the client can tell a refused path from one that is gone.
  if (!done) return SysAnswer(c, model::NewZelkError(done.error().Code(), done.error().Text()));
  SysAnswer(c, model::Success(*done));
}

}  // namespace zelk::handler
