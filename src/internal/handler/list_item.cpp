/*
 * Builds the item lists of libraries and folders, the user's play list, and the folder views for
 * users and for administration. GetItemList has two sources, the file view for libraries of
 * category "Others" and a storage page for the rest; both fill the same result, which then gets
 * the user's watched and favourite state. GetPlayList starts from play records and adds item
 * details to each. The readable libraries are worked out before the user's lists are read, and an
 * empty set ends the call early.
 */
#include "internal/handler/list_item.h"

#include <algorithm>
#include <unordered_map>

#include "infra/textx/textx.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/handler/item_access.h"
#include "internal/handler/item_convert.h"
#include "internal/handler/settings.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/natsort/natsort.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/file_view/file_view.h"
#include "internal/storage/item_list.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/list_pages.h"
#include "internal/storage/play_record.h"
#include "internal/storage/stream.h"
#include "internal/util/paths.h"

namespace zelk::handler {
namespace {

// Once an image's try counter reaches this number, the play list asks for no further size task for
// it.
constexpr std::int64_t kListSizeTries = 5;

model::Result ListFailure(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

// The folder view's own errors as they are; anything else is internal.
model::Result ListFailure(const Error& e) {
  return e.IsZelk() ? model::NewZelkError(e.Code(), e.Text()) : ListFailure(zelkerror::InternalError);
}

model::Result EmptyItemList() {
  return model::Success(model::PageResult(0, model::Json::array()));
}

// A folder's children: sub-folders first, then natural order of the titles
// without their extension (reversed for "desc").
void SortFolderChildren(std::vector<model::ItemInfo>& list, const std::string& sortType) {
  // Case does not matter, and anything other than "desc", an empty string included, sorts upwards.
  const bool desc = textx::AsciiLower(sortType) == "desc";
  const std::string directory = itemtype::Directory.Name();
  std::vector<std::string> names;
  names.reserve(list.size());
  // The names are cut once up front because the comparison runs many times. They are parallel to
  // the list, so the sort below moves indexes and leaves both in place until the end.
  for (const auto& e : list) names.push_back(util::GetFileNameWithoutExt(e.Title));
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool da = list[a].Type == directory, db = list[b].Type == directory;
    // Folders lead in both directions, since "desc" reverses only the names.
    if (da != db) return da;
    // Swapping the arguments, not negating the result, keeps equal names equal, as
    // std::stable_sort requires. With a folder "Extras" and the files "Ep 2.mkv" and "Ep 10.mkv",
    // upwards gives Extras, Ep 2, Ep 10 and "desc" gives Extras, Ep 10, Ep 2.
    return desc ? natsort::Compare(names[b], names[a]) : natsort::Compare(names[a], names[b]);
  });
  std::vector<model::ItemInfo> sorted;
  sorted.reserve(list.size());
  for (std::size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

bool ListReadable(const std::vector<std::string>& readable, const std::string& library) {
  return std::find(readable.begin(), readable.end(), library) != readable.end();
}

}  // namespace

// Finds the library the request points to, if any, chooses the source of the entries from it, and
// applies the user's state at the end so that both sources get it. Apart from invalid sort
// parameters, the failures handled here give an empty list, not an error.
model::Result GetItemList(const model::ItemListReq& req) {
  if (!checkSortReq(req)) return ListFailure(zelkerror::InvalidParams);
  const std::vector<std::string> readable = GetUserAccessItemGuid(req.UserGuid, req.AncestorGuid);
  if (readable.empty()) return EmptyItemList();

  bool folderParent = false;
  if (!req.ParentGuid.empty()) {
    auto parent = storage::GetItem(req.ParentGuid);
    // A parent guid without an item row, or one of another type, leaves this false and the request
    // paged as usual.
    folderParent = parent && parent->Type == itemtype::Directory;
  }
  const std::vector<storage::ItemTag> tags = getTagsFromReq(req);
  storage::SqlLimitReq limit = getSqlLimitReq(req);
  // The final sort by SortFolderChildren works in memory, and over a single page it would order
  // only that page's entries.
  if (folderParent) limit.Page = limit.PageSize = 0;  // a folder is read whole
  const bool topLevel = req.AncestorGuid.empty() && req.ParentGuid.empty();

  std::shared_ptr<const model::MdbInfo> library;
  // An ancestor guid decides the library by itself. Only without one is the library looked up from
  // a parent guid that starts with "fv_"; other requests go on with no library.
  if (!req.AncestorGuid.empty()) {
    library = mdbcache::Single::GetByGuid(req.AncestorGuid);
    if (!library) return EmptyItemList();
  } else if (req.ParentGuid.starts_with("fv_")) {
    auto folder = file_view::GetMdbGuidAndPathByFileViewGuid(req.ParentGuid);
    if (!folder) return EmptyItemList();
    // The folder's library must be one the user reads, like any other.
    if (!ListReadable(readable, folder->first)) return EmptyItemList();
    library = mdbcache::Single::GetByGuid(folder->first);
    if (!library) return EmptyItemList();
  }

  model::FileViewRes res;
  if (library) {
    res.MdbName = library->Name;
    res.MdbCategory = library->Category;
  }
  // The file view needs view type 0 or a parent folder. An "Others" library with view type 1 is
  // listed from storage at its top, but through the file view once a parent guid is given.
  if (library && library->Category == "Others" && (library->ViewType == 0 || !req.ParentGuid.empty())) {
    auto listed = file_view::GetList(file_view::ListQuery{.UserGuid = req.UserGuid,
                                                          .MdbGuid = library->Guid,
                                                          .FvGuid = req.ParentGuid,
                                                          .SortColumn = req.SortColum.Name(),
                                                          .SortDirection = req.SortType.Name(),
                                                          .Watched = req.Tags.Watched,
                                                          .ExcludeFolders = req.ExcludeFolder == 1,
                                                          .Tags = tags});
    if (!listed) return EmptyItemList();
    res.Dir = std::move(listed->Dir);
    res.Total = listed->Total;
    res.List = std::move(listed->List);
    res.JumpList = std::move(listed->JumpList);
  } else {
    const storage::ItemguidPage page = storage::GetItemguidPageByCon(readable, tags, req, limit, topLevel);
    const std::vector<std::string>& guids = page.Guids;
    // This reply is the plain empty page, so the library name and category set above are not part
    // of it.
    if (guids.empty()) return EmptyItemList();
    res.Total = page.Total;
    // The rows with their durations, resolutions and (from more than one
    // readable library) their library links in one read: no entry has a
    // chosen video stream before the play records are read, and every entry
    // of one readable library was listed through its link to it.
    const bool oneLibrary = readable.size() == 1;
    std::unordered_map<std::string, storage::ListPageRow> rows;
    for (auto& row :
         storage::GetListPageRows(guids, ListEntryColumns(), oneLibrary ? std::vector<std::string>{} : readable)) {
      // The key is copied out first because the guid lives inside the row that is moved on the
      // next line.
      std::string key = row.Row.Guid;
      rows.emplace(std::move(key), std::move(row));
    }
    std::vector<std::string> links;
    // Entries and links are filled in step, so index i means the same item in both. That is why a
    // missing row still adds an empty string to the links.
    for (const auto& guid : guids) {
      auto it = rows.find(guid);
      // A row deleted since the guid was read leaves an empty entry.
      res.List.push_back(it == rows.end() ? model::ItemInfo{} : getItemInfoFromListPageRow(it->second));
      links.push_back(it == rows.end() ? std::string() : it->second.FirstLibrary);
    }
    if (oneLibrary)
      patchTVAndMediaDBInfo(res.List, readable, true);
    else
      patchTVAndLinkedLibraries(res.List, links);
  }

  patchItemWatched(req.UserGuid, res.List);
  if (!req.Tags.Watched.empty()) {
    // Runs after patchItemWatched so that the value of the request's filter replaces the one
    // looked up.
    for (auto& e : res.List) e.Watched = req.Tags.GetWatched();
  }
  patchFavoriteInfo(req.UserGuid, res.List);
  // Only title order, or no order at all, is redone here; any other sort column keeps the order
  // its source returned.
  if (folderParent && (req.SortColum.Name().empty() || req.SortColum.Name() == "sort_title")) {
    SortFolderChildren(res.List, req.SortType.Name());
  }
  return model::SuccessText(res.ToText());
}

// Works in two passes: the first copies the play records and corrects their video streams, the
// second loads the item behind each entry for its title, numbers and image. Both keep the order of
// the records.
model::Result GetPlayList(const std::string& userGuid) {
  const std::vector<std::string> readable = GetUserAccessItemGuid(userGuid, "");
  if (readable.empty()) return model::Success(model::Json::array());
  // A limit of zero or below counts as not set and becomes 500.
  const std::int64_t limit = Settings().listLimit > 0 ? Settings().listLimit : 500;
  const std::vector<storage::PlayItem> records = storage::GetVisibleUserPlaylist(userGuid, readable, limit);

  std::vector<model::ItemInfo> entries;
  entries.reserve(records.size());
  for (const auto& r : records) {
    model::ItemInfo e;
    e.Guid = r.ItemGuid;
    e.Type = r.Type;
    e.Ts = r.Ts;
    e.MediaGuid = r.MediaGuid;
    e.AudioGuid = r.AudioGuid;
    e.VideoGuid = r.VideoGuid;
    e.SubtitleGuid = r.SubtitleGuid;
    e.ParentGuid = r.ParentGuid;
    e.AncestorGuid = r.AncestorGuid;
    if (!e.VideoGuid.empty()) {
      // A re-probe replaces a file's streams: point the record at the
      // file's current video stream.
      auto stream = storage::GetMediaStreamByGuid(e.VideoGuid);
      // The recorded stream is out of date when it no longer exists or belongs to another media
      // file than the record names.
      if (!stream || stream->MediaGuid != e.MediaGuid) {
        storage::SqlLimitReq columns{.Columns = {"guid", "duration"}};
        auto videos = storage::GetMediaStreamByMediaGuidAndType(e.MediaGuid, "video", &columns);
        if (!videos.empty()) {
          // The first video stream is taken and also saved to the play record, so the next call
          // finds a matching stream. The entry is already right if that save fails, hence the
          // ignored result. A file without video streams keeps the old guid.
          e.VideoGuid = videos.front().Guid;
          (void)storage::UpdateUserPlayProps(userGuid, e.Guid, {{"video_guid", db::Value(e.VideoGuid)}});
        }
      }
    }
    entries.push_back(std::move(e));
  }

  // Each call changes only the entry at its own index, and the vector must not grow or shrink
  // meanwhile because the calls hold references into it.
  ForEachEntry("GetPlayList", entries.size(), [&](std::size_t i) {
    model::ItemInfo& e = entries[i];
    // Only these columns are loaded, so a field used further down has to be named here as well.
    storage::SqlLimitReq columns{.Columns = {"posters", "title", "season_number", "episode_number", "runtime",
                                             "backdrops", "still_path", "poster_width", "poster_height",
                                             "poster_height_width_try", "backdrop_width", "backdrop_height",
                                             "backdrop_height_width_try"}};
    auto item = storage::GetItemColumns(e.Guid, &columns);
    // An entry whose item cannot be read stays in the list with just the fields of its play
    // record.
    if (!item) return;
    e.Runtime = item->Runtime;
    e.EpisodeNumber = item->EpisodeNumber;
    e.Title = item->Title;
    e.SeasonNumber = item->SeasonNumber;
    // The backdrop is preferred, then the poster, then the still. Width and height come from the
    // same image as the path, so the three must change together.
    if (!item->Backdrops.empty()) {
      e.Poster = item->Backdrops;
      e.PosterWidth = item->BackdropWidth;
      e.PosterHeight = item->BackdropHeight;
      // A counter of 4 still publishes a task and a counter of 5 does not.
      if (item->BackdropHeightWidthTry < kListSizeTries) {
        zelkimage::PublishHeightWidthTask(item->Backdrops, {.ItemGuid = e.Guid, .IsBackdrop = true});
      }
    } else if (!item->Posters.empty()) {
      e.Poster = item->Posters;
      e.PosterWidth = item->PosterWidth;
      e.PosterHeight = item->PosterHeight;
      if (item->PosterHeightWidthTry < kListSizeTries) {
        zelkimage::PublishHeightWidthTask(item->Posters, {.ItemGuid = e.Guid, .IsPoster = true});
      }
    } else {
      // The still comes without a size and without a size task, and its path may be empty too,
      // which leaves the entry with no image.
      e.Poster = item->StillPath;
    }
  });
  patchPlayFavoriteInfo(userGuid, entries);
  patchEpisodeAndSeasonInfo(entries);
  patchItemDuration(entries);
  model::Json data = model::Json::array();
  for (const auto& e : entries) data.push_back(e.ToJson());
  return model::Success(std::move(data));
}

model::Result GetFileViewListAdmin(const std::string& mdbGuid, const std::string& fvGuid) {
  // Asks for removed entries as well and fixes the order to the title, where GetFileViewList keeps
  // the query's defaults for both.
  auto listed = file_view::GetList(
      file_view::ListQuery{.MdbGuid = mdbGuid, .FvGuid = fvGuid, .ShowRemoved = true, .SortColumn = "sort_title"});
  if (!listed) return ListFailure(listed.error());
  return model::SuccessText(listed->ToText());
}

model::Result GetFileViewList(const std::string& userGuid, const std::string& mdbGuid, const std::string& fvGuid) {
  auto library = mdbcache::Single::GetByGuid(mdbGuid);
  // An unknown library and one of another category get the same answer, and this is settled before
  // the user's access is looked at.
  if (!library || library->Category != "Others") return ListFailure(zelkerror::NotFound);
  // Narrowed to this one library, the readable set is empty exactly when the user may not read it.
  if (GetUserAccessItemGuid(userGuid, mdbGuid).empty()) return ListFailure(zelkerror::AuthPermissionError);
  auto listed = file_view::GetList(file_view::ListQuery{.MdbGuid = mdbGuid, .FvGuid = fvGuid});
  if (!listed) return ListFailure(listed.error());
  return model::SuccessText(listed->ToText());
}

}  // namespace zelk::handler
