// The folder view of a library: stable folder ids ("fv_" + guid, one folder
// item per library and path, made the first time a folder is reached),
// listings of a folder's sub-folders, removed entries and video files, the
// breadcrumb from the library down to a folder, look-ups from media files to
// folders, and the watched marks of folders.
//
// Nothing here checks that the user may see the library: every caller that
// acts for a user checks the user's library rights first. Folder conditions
// match literally on whole path components ("/a/b" never takes in "/a/bc").
// Listings take no lock; the watched operations take the named lock
// "file_view_watched_<user>_<guid>" without waiting, so a second identical
// request fails fast with -8. Folder ids are remembered in the folder-view
// cache. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/errors/errors.h"
#include "internal/model/item_info.h"
#include "internal/service/watched/watched.h"
#include "internal/storage/tag.h"

namespace zelk::model {
struct MdbInfo;
}

namespace zelk::file_view {

// A listing answers the catalogue's own folder record (model::FileViewRes):
// folders carry "type" "Directory" and Blacked 1 (a removed folder), 0 (a
// folder holding only removed files) or 2; removed files carry Blacked 1 and
// no guid; video files carry their item, media file and video stream. A
// breadcrumb step (model::FileViewJump) of the library itself has no folder id.

// A file entry as the data check lists it: members left empty or zero are
// omitted, "media_stream" only for files.
nlohmann::ordered_json CheckEntryJson(const model::ItemInfo& entry);

struct ListQuery {
  std::string UserGuid{};
  std::string MdbGuid{};
  std::string FvGuid{};         // empty: the library's top-level folders
  bool ShowRemoved = false;     // the administrators' view
  std::string SortColumn{};     // "sort_title" sorts files by name
  std::string SortDirection{};  // "desc" in any case reverses
  std::string Watched{};        // "" all, "0" not watched, else watched
  bool ExcludeFolders = false;
  std::vector<storage::ItemTag> Tags{};
};

// One media file below a folder with its video stream.
struct MediaFileInfo {
  std::string MediaGuid{};
  std::string ItemGuid{};
  std::string Filename{};
  std::string FilePath{};
  std::int64_t Duration = 0;
  std::int64_t CreateTime = 0;
  std::vector<std::string> Resolutions{};
  std::vector<std::string> ColorRangeTypes{};
  nlohmann::ordered_json ToJson() const;
};

// A video of a folder: item guid, its parent's guid and title.
struct FolderVideo {
  std::string Guid{};
  std::string ParentGuid{};
  std::string Title{};
  friend bool operator==(const FolderVideo&, const FolderVideo&) = default;
};

// The folder id of the library's folder at `path` (cleaned), making the
// folder record when there is none; a record found with the other top-level
// role is switched to the asked one. Empty after three failed creations
// (logged).
std::string FileViewGuid(const model::MdbInfo& library, const std::string& path, bool isTop);

// -1 for an empty library guid, a folder of another library or a removed
// folder (or one inside a removed folder's directory); -6 for an unknown
// library or folder id.
Expected<model::FileViewRes> GetList(const ListQuery& query);
// Ids of the library's top-level folders in path order; folders that are no
// longer top-level lose that role. Empty for an unknown library.
std::vector<std::string> GetRootGuidList(const std::string& mdbGuid);
// (library guid, folder path); -1 for a text that is no folder id, -6 when no
// folder has the id.
Expected<std::pair<std::string, std::string>> GetMdbGuidAndPathByFileViewGuid(const std::string& fvGuid);
// Library, top-level folder, each folder below, ending with the folder
// itself; empty when the path lies in none of the library's folders.
std::vector<model::FileViewJump> GenFileViewItemBetween(const std::string& mdbGuid, const std::string& path);
// Guids of the library's items below the folder (repeats possible); empty
// for an unknown id.
std::vector<std::string> GetChildrenGuidByFvGuid(const std::string& fvGuid);
// The videos with a file directly in the folder, by title in natural order.
std::vector<FolderVideo> GetVideoGuisdAnParentGuidsByFvGuid(const std::string& fvGuid);
// -1 for an empty library or path, the path "/" or a path outside the
// library's folders; -6 for an unknown library or a failed read.
Expected<std::vector<MediaFileInfo>> GetMediaFileInfoInAllSubLevel(const std::string& mdbGuid, const std::string& path);
// The file entry of a media file with a video stream.
std::optional<model::ItemInfo> GetFileViewVoByMediaGuid(const std::string& mediaGuid);
// Folder id of the media file's folder: "-1" for an unknown media file, ""
// when the folder lies in none of the library's folders.
std::string GetParentGuidByMdbAndMediaGuid(const std::string& mdbGuid, const std::string& mediaGuid);
// (folder id, base name) of the media file's folder in its item's library;
// both empty when anything on the way is missing.
std::pair<std::string, std::string> GetParentGuidByMediaGuid(const std::string& mediaGuid);

// Marks the folder and every item below it watched for req.UserGuid;
// req.ItemGuid is the folder id. -8 while the same mark runs, -6 for an
// unknown folder or a failed read.
Expected<bool> WatchedFileView(const watched::ItemPlayReq& req);
// Clears the marks of the folders above the folder, the folder and every
// item below it. Errors as WatchedFileView.
Expected<bool> CancelWatchedFileView(const watched::ItemPlayReq& req);
// Clears the marks of the video req.ItemGuid and of the folders above its
// file. -8 while the same request runs, -6 without media file or library.
Expected<bool> CancelWatchedOtherMdbVideo(const watched::ItemPlayReq& req);

}  // namespace zelk::file_view
