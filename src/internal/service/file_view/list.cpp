/*
 * Builds the listing of a library or of one folder in it. Without a folder id the listing holds
 * the library's top-level folders; with one, the id is resolved and checked, and then sub-folders
 * and files are gathered separately, sorted and joined with the folders in front. Sub-folders are
 * not read from a directory: they are derived from stored paths at or below the folder, and each
 * gets its id on the way, so listing a folder can create records.
 */
#include <algorithm>
#include <set>

#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/mdb_info.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/natsort/natsort.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/episode/tv.h"
#include "internal/service/file_view/entry.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/folder_view.h"
#include "internal/storage/media_file.h"
#include "internal/storage/play_record.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::file_view {
namespace {

// A poster whose size was never measured is measured in the background, a
// few attempts at most.
constexpr std::int8_t kPosterSizeAttempts = 5;

// An empty filter admits everything, "0" admits what is not watched, including entries without a
// record, and any other value admits only watched ones.
bool WatchedFilterAdmits(const std::string& userGuid, const std::string& guid, const std::string& filter) {
  if (filter.empty()) return true;
  std::optional<storage::ItemUserPlay> record = storage::GetStoredUserPlay(userGuid, guid);
  const bool watched = record && record->Watched == 1;
  return filter == "0" ? !watched : watched;
}

model::ItemInfo FolderEntry(const std::string& fvGuid, const std::string& path, std::int8_t blacked) {
  const std::string name(util::Base(path));
  return {.Guid = fvGuid,
          .Title = name,
          .Type = itemtype::Directory.Name(),
          .FileName = name,
          .Path = path,
          .Blacked = blacked};
}

bool IsDescending(const std::string& direction) {
  std::string lower = direction;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "desc";
}

// Stable natural sort by `key`, reversed (still stable) for a descending order.
template <class Key>
void NaturalSort(std::vector<model::ItemInfo>& entries, bool descending, Key key) {
  std::stable_sort(entries.begin(), entries.end(), [&](const model::ItemInfo& a, const model::ItemInfo& b) {
    // Swapping the arguments keeps entries with equal keys in their first order, which turning the
    // sorted list around would not.
    return descending ? natsort::Compare(key(b), key(a)) : natsort::Compare(key(a), key(b));
  });
}

void SortFolders(std::vector<model::ItemInfo>& folders, bool descending) {
  NaturalSort(folders, descending, [](const model::ItemInfo& e) -> const std::string& { return e.Title; });
}

// The sub-folder of `folder` that holds `dir`; empty for `folder` itself and
// for anything outside it.
std::string SubFolderHolding(const std::string& folder, const std::string& dir) {
  const std::string clean = util::CleanPath(dir);
  if (clean == folder || !util::IsParent(folder, clean)) return {};
  // Skips the folder and its slash; the root is itself the slash, so only one character goes. For
  // folder /m/a and dir /m/a/b/c the rest is "b/c", and the result is /m/a/b.
  std::string_view rest = std::string_view(clean).substr(folder == "/" ? 1 : folder.size() + 1);
  // For the root the joined text starts with two slashes, which CleanPath reduces to one.
  return util::CleanPath(folder + "/" + std::string(rest.substr(0, rest.find('/'))));
}

}  // namespace

// Fills in what the row itself tells. The last-play flag and the parent and library fields depend
// on the listing and are set by GetList.
model::ItemInfo FileEntry(const storage::FileViewDo& row) {
  model::ItemInfo entry{.Guid = row.ItemGuid,
                        .ZelkId = row.ZelkId,
                        .Title = row.Title,
                        .Type = row.Type.Name(),
                        .Poster = row.Posters,
                        .PosterWidth = row.PosterWidth,
                        .PosterHeight = row.PosterHeight,
                        .MediaStream = {.Resolutions = {row.ResolutionType}, .ColorRangeType = {row.ColorRangeType}},
                        .SeasonNumber = row.SeasonNumber,
                        .EpisodeNumber = row.EpisodeNumber,
                        .Duration = row.Duration,
                        .MediaGuid = row.MediaGuid,
                        .FileName = std::string(util::Base(row.MediaPath)),
                        .Path = row.MediaPath};
  // Only episodes need the extra look-up of the series through their parent.
  if (row.Type == itemtype::Episode) {
    episode::ParentAndGrandTitle titles = episode::GetParentAndGrandTitle(row.ParentGuid);
    entry.TvTitle = titles.ParentTitle;
    entry.LocalNumberOfSeasons = titles.ParentSeasonCount;
  }
  return entry;
}

// An entry's watched state, tags and removal decide whether it appears. An empty library guid or a
// folder id that belongs to another library is InvalidParams, an unknown library NotFound.
Expected<model::FileViewRes> GetList(const ListQuery& q) {
  if (q.MdbGuid.empty()) return std::unexpected(zelkerror::InvalidParams);
  std::shared_ptr<const model::MdbInfo> library = mdbcache::Single::GetByGuid(q.MdbGuid);
  if (!library) return std::unexpected(zelkerror::NotFound);
  model::FileViewRes res{.MdbName = library->Name};
  const bool descending = IsDescending(q.SortDirection);

  // The top level shows folders only. It applies the watched filter and the sort direction, and
  // returns before tags, removed entries and breadcrumbs come into play.
  if (q.FvGuid.empty()) {
    for (const std::string& id : GetRootGuidList(q.MdbGuid)) {
      auto folder = GetMdbGuidAndPathByFileViewGuid(id);
      if (!folder) return std::unexpected(folder.error());
      if (!WatchedFilterAdmits(q.UserGuid, id, q.Watched)) continue;
      res.List.push_back(FolderEntry(id, folder->second, 0));
    }
    SortFolders(res.List, descending);
    res.Total = static_cast<std::int64_t>(res.List.size());
    return res;
  }

  auto resolved = GetMdbGuidAndPathByFileViewGuid(q.FvGuid);
  if (!resolved) return std::unexpected(resolved.error());
  // These names refer into resolved, which therefore has to stay alive and unchanged until the
  // end.
  const auto& [mdbGuid, path] = *resolved;
  // Whatever lies inside a removed folder is removed with it, however deep.
  if (mdbGuid != q.MdbGuid || storage::FindRemovedAtOrAbove(q.MdbGuid, path)) {
    return std::unexpected(zelkerror::InvalidParams);
  }
  res.Dir = path;
  res.JumpList = GenFileViewItemBetween(q.MdbGuid, path);

  std::vector<model::ItemInfo> folders;
  // Shared by the calls of addFolders below, so the first call to reach a sub-folder decides its
  // Blacked value.
  std::set<std::string> listed;
  auto addFolders = [&](const std::vector<std::string>& dirs, std::int8_t blacked) {
    for (const std::string& dir : dirs) {
      const std::string sub = SubFolderHolding(path, dir);
      if (sub.empty() || listed.contains(sub)) continue;
      // Entered before the watched filter is asked, so a folder turned down once is not looked up
      // again for its other paths.
      listed.insert(sub);
      const std::string id = FileViewGuid(*library, sub, false);
      if (id.empty()) {
        zlog::Error("Get file view guid failed, mdbGuid: {}, path: {}", q.MdbGuid, sub);
        continue;
      }
      if (WatchedFilterAdmits(q.UserGuid, id, q.Watched)) folders.push_back(FolderEntry(id, sub, blacked));
    }
  };
  // Removed entries are left out as soon as a tag filter is set.
  const bool removedShown = q.ShowRemoved && q.Tags.empty();
  if (removedShown && !q.ExcludeFolders) {
    // The order matters: removed folders come first with 1, then folders known from removed files
    // with 0, then live ones with 2. A removed folder that still holds a live file is thus listed
    // once, as removed.
    addFolders(storage::ListDeleteByMdbGuidAndStartDir(q.MdbGuid, path), 1);
    addFolders(storage::ListDeleteDirFromFileByMdbGuidAndStartDir(q.MdbGuid, path), 0);
  }
  if (!q.ExcludeFolders) addFolders(storage::ListDirByMdbGuidAndStartDir(q.MdbGuid, path, q.Tags), 2);

  std::vector<model::ItemInfo> files;
  if (removedShown) {
    for (const std::string& removed : storage::ListDeleteFileByMdbGuidAndStartDir(q.MdbGuid, path)) {
      // A removed path already listed as a folder is not repeated as a file.
      if (listed.contains(util::CleanPath(removed))) continue;
      const std::string name(util::Base(removed));
      // No guid is set, so a removed file has an empty one.
      files.push_back({.Title = name, .FileName = name, .Path = removed, .Blacked = 1});
    }
  }
  // Storage applies the tags, the watched filter and the direction to the files, unlike the
  // folders, which are filtered above.
  const storage::itemDao::FileViewPage page = storage::itemDao::GetFileViewVosByMdbGuidAndStartDir(
      q.UserGuid, q.MdbGuid, path, q.SortDirection, q.Tags, q.Watched);
  std::vector<std::string> itemGuids;
  for (const storage::FileViewDo& row : page.Rows) itemGuids.push_back(row.ItemGuid);
  // Only this folder's files are asked about, so a later play elsewhere does not take the flag
  // away from them.
  const std::optional<storage::ItemUserPlay> last = storage::GetUserLastPlay(q.UserGuid, itemGuids);
  for (const storage::FileViewDo& row : page.Rows) {
    if (row.MediaPath == path) continue;
    model::ItemInfo entry = FileEntry(row);
    entry.LastPlay = last && last->ItemGuid == row.ItemGuid;
    // A poster counts as unmeasured if either side is zero. The try count ends the requests for
    // one that cannot be measured.
    if (!row.Posters.empty() && row.PosterHeightWidthTry < kPosterSizeAttempts &&
        (row.PosterWidth == 0 || row.PosterHeight == 0)) {
      zelkimage::PublishHeightWidthTask(row.Posters, {.ItemGuid = row.ItemGuid, .IsPoster = true});
    }
    files.push_back(std::move(entry));
  }

  SortFolders(folders, descending);
  // With any other column the files stay as gathered: removed ones first, then the rows in storage
  // order.
  if (q.SortColumn == "sort_title") {
    NaturalSort(files, descending, [](const model::ItemInfo& e) { return util::GetFileNameWithoutExt(e.FileName); });
  }
  res.List = std::move(folders);
  std::move(files.begin(), files.end(), std::back_inserter(res.List));
  const std::string folderName(util::Base(path));
  // Runs over the joined list, so folders and removed files get the parent and library fields too.
  for (model::ItemInfo& entry : res.List) {
    entry.AncestorName = library->Name;
    entry.AncestorGuid = library->Guid;
    entry.AncestorCategory = library->Category;
    entry.ParentGuid = q.FvGuid;
    entry.ParentTitle = folderName;
  }
  res.Total = static_cast<std::int64_t>(res.List.size());
  return res;
}

}  // namespace zelk::file_view
