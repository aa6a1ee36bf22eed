// Reads of the folder view of "Others" libraries: its folder items
// (Directory items with logic_type 1 for a library's top-level folder, 2
// below), the video files of one folder with their item, media file and video
// stream, and the item guids under a folder. Reads only; no lock.
//
// Folder conditions match literally and case-sensitively on whole path
// components: "/v/a" never takes in "/v/A/..." or "/v/ab/...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/item.h"
#include "internal/storage/tag.h"

namespace zelk::storage {

// One row of a folder listing: an item with one media file and one of its
// video streams.
struct FileViewDo {
  std::string ItemGuid{};
  std::string ParentGuid{};
  std::string Title{};
  std::string Posters{};
  std::int8_t PosterHeightWidthTry = 0;
  std::int64_t PosterWidth = 0;
  std::int64_t PosterHeight = 0;
  std::string ZelkId{};  // filled by the folder listing only
  itemtype::ItemType Type{};
  std::int64_t SeasonNumber = 0;
  std::int64_t EpisodeNumber = 0;
  std::string MediaGuid{};
  std::string MediaPath{};
  std::int64_t Duration = 0;
  std::string StreamGuid{};
  std::string ResolutionType{};
  std::string ColorRangeType{};
};

// ---- folder records: Guid, Title, Path, Poster, MdbGuid (and IsTopLevel) -------------

// A folder-view folder by id; none for any other item.
std::optional<FolderConfig> GetDirItemWithAncestorByGuid(const std::string& folderId);
// The library's folder-view folder at exactly `path`.
std::optional<FolderConfig> GetItemWithAncestorByMdbGuidAndPath(const std::string& mdbGuid, const std::string& path);
// The library's top-level folders (IsTopLevel not read); none on failure.
std::optional<std::vector<FolderConfig>> GetOtherMdbFirstLevelFolderByMdbGuid(const std::string& mdbGuid);

namespace itemDao {

struct FileViewPage {
  std::vector<FileViewDo> Rows;
  std::int64_t Count = 0;
};

// The media file with one of its video streams; none without a video stream.
std::optional<FileViewDo> GetFileViewVosByMediaGuid(const std::string& mediaGuid);
// The files directly in `dir` that have a video stream, by item creation time
// then file creation time in `direction` (asc or desc in any case; anything
// else sorts ascending). `watched` "0" keeps what the user has not watched
// (never played included), any other non-empty text what they have. The
// count equals the number of rows.
FileViewPage GetFileViewVosByMdbGuidAndStartDir(const std::string& userGuid, const std::string& mdbGuid,
                                                const std::string& dir, const std::string& direction,
                                                const std::vector<ItemTag>& tags, const std::string& watched);
// guid, parent_guid and title of the videos with a file directly in `dir`;
// one row per file.
std::vector<Item> GetFileViewVideos(const std::string& mdbGuid, const std::string& dir);
// Guids of the library's items whose own path lies below `dir` at any depth
// (not `dir` itself); one entry per media file row.
Expected<std::vector<std::string>> GetAllItemGuidByMdbGuidAndStartDir(const std::string& mdbGuid,
                                                                      const std::string& dir);
// Guids of the library's items whose path is one of `paths`.
Expected<std::vector<std::string>> GetItemGuidsByMdbAndStartDirs(const std::string& mdbGuid,
                                                                 const std::vector<std::string>& paths);

}  // namespace itemDao
}  // namespace zelk::storage
