/*
 * Answers folder-view questions from stored rows: which videos a folder holds, which media files
 * lie below a path, and which folder node holds a file. The functions share no state and write
 * nothing. Both parent lookups go from the media row to the directory of its path, then take the
 * last node of the chain built between the library and that directory. How a missing row is told
 * differs from function to function, so callers can't treat the results alike.
 */
#include <algorithm>

#include "internal/cache/mdb/mdb.h"
#include "internal/model/mdb_info.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/natsort/natsort.h"
#include "internal/service/file_view/entry.h"
#include "internal/storage/item_library.h"
#include "internal/storage/media_file.h"
#include "internal/util/paths.h"

namespace zelk::file_view {

std::vector<FolderVideo> GetVideoGuisdAnParentGuidsByFvGuid(const std::string& fvGuid) {
  auto folder = GetMdbGuidAndPathByFileViewGuid(fvGuid);
  // An unknown guid gives the same empty list as a folder without videos.
  if (!folder) return {};
  std::vector<FolderVideo> videos;
  for (const storage::Item& item : storage::itemDao::GetFileViewVideos(folder->first, folder->second)) {
    videos.push_back({.Guid = item.Guid, .ParentGuid = item.ParentGuid, .Title = item.Title});
  }
  // Stable, so videos whose titles compare equal keep the order storage returned them in.
  std::stable_sort(videos.begin(), videos.end(),
                   [](const FolderVideo& a, const FolderVideo& b) { return natsort::Compare(a.Title, b.Title); });
  return videos;
}

Expected<std::vector<MediaFileInfo>> GetMediaFileInfoInAllSubLevel(const std::string& mdbGuid,
                                                                   const std::string& path) {
  const std::string clean = util::CleanPath(path);
  // The root is refused after cleaning, so a spelling that cleans to "/" is caught too.
  if (mdbGuid.empty() || path.empty() || clean == "/") return std::unexpected(zelkerror::InvalidParams);
  std::shared_ptr<const model::MdbInfo> library = mdbcache::Single::GetByGuid(mdbGuid);
  if (!library) return std::unexpected(zelkerror::NotFound);
  // The path must lie in one of the library's own folders: with only "/vol/films" listed,
  // "/vol/music/a" is refused. A library without folders refuses every path, as none_of is true
  // for an empty range.
  if (std::none_of(library->DirList.begin(), library->DirList.end(),
                   [&](const std::string& dir) { return util::IsParent(dir, clean); })) {
    return std::unexpected(zelkerror::InvalidParams);
  }
  auto rows = storage::GetAllMediaFileInfoByMdbGuidAndStartDir(mdbGuid, clean);
  // Only a failed read ends here; a readable folder without media returns an empty list.
  if (!rows) return std::unexpected(zelkerror::NotFound);
  std::vector<MediaFileInfo> out;
  for (const storage::MediaFileInfoDo& row : *rows) {
    out.push_back({.MediaGuid = row.MediaGuid,
                   .ItemGuid = row.ItemGuid,
                   .Filename = std::string(util::Base(row.MediaPath)),
                   .FilePath = row.MediaPath,
                   .Duration = row.Duration,
                   .CreateTime = row.MediaCreateTime,
                   .Resolutions = {row.ResolutionType},
                   .ColorRangeTypes = {row.ColorRangeType}});
  }
  return out;
}

std::optional<model::ItemInfo> GetFileViewVoByMediaGuid(const std::string& mediaGuid) {
  std::optional<storage::FileViewDo> row = storage::itemDao::GetFileViewVosByMediaGuid(mediaGuid);
  if (!row) return std::nullopt;
  return FileEntry(*row);
}

std::string GetParentGuidByMdbAndMediaGuid(const std::string& mdbGuid, const std::string& mediaGuid) {
  std::optional<storage::ItemMedia> media = storage::GetItemMediaByGuid(mediaGuid);
  // "-1" means the media guid is unknown, while an empty string means the media exists but no
  // folder node was found for it.
  if (!media) return "-1";
  const std::vector<model::FileViewJump> nodes = GenFileViewItemBetween(mdbGuid, storage::DirOfPath(media->Path));
  return nodes.empty() ? "" : nodes.back().FvGuid;
}

std::pair<std::string, std::string> GetParentGuidByMediaGuid(const std::string& mediaGuid) {
  std::optional<storage::ItemMedia> media = storage::GetItemMediaByGuid(mediaGuid);
  if (!media) return {};
  // No library guid is passed in, so the item's ancestor link supplies it. A failure at any step
  // gives two empty strings, never "-1".
  std::optional<storage::ItemAncestor> link = storage::GetItemAncestorByItemGuid(media->ItemGuid);
  if (!link) return {};
  const std::vector<model::FileViewJump> nodes =
      GenFileViewItemBetween(link->AncestorGuid, storage::DirOfPath(media->Path));
  if (nodes.empty()) return {};
  return {nodes.back().FvGuid, nodes.back().BaseName};
}

}  // namespace zelk::file_view
