// Media files of the catalogue (table item_media): one row per video file,
// Blu-ray folder or disc image, tied to one catalogue item.
//
// Reads: a single-row lookup answers none for a missing row and for a failure
// alike; a list read logs its failure and answers what it read (empty). Writes
// return the database error. Writes marked "locked" hold the package write
// lock for their statement. All functions are thread-safe.
//
// Folder conditions (prefix reads, directory listings) match literally and
// case-sensitively on whole path components: "/v/A_B" never selects
// "/v/AxB/..." and "/v/a" never selects "/v/A/...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/storage.h"
#include "internal/storage/tag.h"

namespace zelk::storage {

struct ItemMedia {
  std::string Guid{};
  std::string ItemGuid{};
  std::string Dir{};  // kept by the directory rule on insert and save
  std::string Path{};
  std::int64_t Size = 0;
  std::int64_t CanPlay = 0;  // 0 is stored as 1
  std::int64_t Type = 0;     // 1 a video file, 2 a Blu-ray folder or disc image
  std::int64_t ModTime = 0;
  std::string FileHash{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
  std::int64_t FileBirthTime = 0;
  std::int64_t RecognitionStatus = 0;  // 0 is stored as 1
  std::string ProgressThumbHashDir{};
  std::int64_t ProgressThumbErrno = 0;
  std::int64_t CloudStorageType = 0;
  std::string MountPath{};
  std::string Fid{};
  std::string PickCode{};
  std::string ContentHash{};
};

// One media file of a library with one of its video streams.
struct MediaFileInfoDo {
  std::string MediaGuid{};
  std::int64_t MediaCreateTime = 0;
  std::string MediaPath{};
  std::string StreamGuid{};
  std::string ResolutionType{};
  std::string ColorRangeType{};
  std::int64_t Duration = 0;
  std::string ItemGuid{};
};

// The record mapping, with the directory rule as its insert/save hook; for
// the commits that insert media rows inside their own transaction.
const db::Mapping<ItemMedia>& ItemMediaMapping();

// The directory of a path: everything after the last "/" removed, then
// cleaned; "/" for a file in the root, "." for a path without "/" or "".
std::string DirOfPath(std::string_view path);

// Bounds of the paths strictly below `folder` (trailing "/" ignored): every
// such path p has lower < p < upper in byte order, and no other path does.
// Lets folder conditions use the column's index while matching exactly.
std::pair<std::string, std::string> BelowBounds(std::string_view folder);

// ---- lookups and reads -------------------------------------------------------

std::optional<ItemMedia> GetItemMediaByGuid(const std::string& guid);
// None at once, without a query, when either guid is empty.
std::optional<ItemMedia> GetItemMediaByGuidAndItemGuid(const std::string& guid, const std::string& itemGuid);
// The row at `path` linked to library `libraryGuid`; only guid, item_guid,
// path and type are filled.
std::optional<ItemMedia> GetItemMediaByPath(const std::string& path, const std::string& libraryGuid);

// `req` (optional) chooses the columns; no order.
std::vector<ItemMedia> GetItemMediaByGuids(const std::vector<std::string>& guids, const SqlLimitReq* req = nullptr);
// Newest first; `req` chooses the columns.
std::vector<ItemMedia> GetMediaListByItem(const std::string& itemGuid, const SqlLimitReq* req = nullptr);
// `req` chooses the columns, and the order when it names a sort column.
std::vector<ItemMedia> GetItemMediasByItemGuid(const std::string& itemGuid, const SqlLimitReq* req = nullptr);
std::vector<ItemMedia> GetItemMediasByItemGuids(const std::vector<std::string>& itemGuids,
                                                const SqlLimitReq* req = nullptr);
// Every row at exactly `path`, in every library.
std::vector<ItemMedia> GetMediaListByPath(const std::string& path);
// Every row whose directory (the `Dir` column) is `dir`, in every library.
std::vector<ItemMedia> GetMediaListByDir(const std::string& dir);
// Every row at `dir` itself or below it (trailing "/" ignored), in every library.
std::vector<ItemMedia> GetMediaListByPathPrefix(const std::string& dir);
// Rows of library `libraryGuid` below `dir`, deepest directory first. Callers
// pass a directory ending in "/", which selects only rows strictly below it;
// without the "/" the directory's own row is selected too. A failure answers
// an empty list without logging.
std::vector<ItemMedia> GetItemMediaByPathPrefix(const std::string& dir, const std::string& libraryGuid);
// Whether library `libraryGuid` holds a media row strictly below folder
// `dir` (trailing "/" ignored).
Expected<bool> HasItemMediaBelow(const std::string& dir, const std::string& libraryGuid);
// Rows at `path` whose item is gone or that have no library link.
std::vector<ItemMedia> SelectUselessMediaByPath(const std::string& path);

// The item's media files, as counted for the user.
Expected<std::int64_t> CountByItemGuid(const std::string& itemGuid);
// The same with the rows a scan's pairing keeps for it (kept_media.h): whether
// the item is left without files.
Expected<std::int64_t> CountWithKeptByItemGuid(const std::string& itemGuid);
// 0 on failure (logged).
std::int64_t CountByOutputHashDir(const std::string& hashDir);
std::vector<std::int64_t> GetAllRecognitionStatusByItemGuid(const std::string& itemGuid);
// Every media file of the library in `startDir` or below, once per video
// stream; files without a video stream row are absent. Failure: empty list
// and the error.
Expected<std::vector<MediaFileInfoDo>> GetAllMediaFileInfoByMdbGuidAndStartDir(const std::string& libraryGuid,
                                                                               const std::string& startDir);
// The distinct directories strictly below `startDir` that hold a media file of
// the library whose item carries every filter tag (a Resolution "Others"
// filter also accepts 360i, 480i, 720i and 1080i); only Tag and Type of a
// filter are read. The number is the size.
std::vector<std::string> ListDirByMdbGuidAndStartDir(const std::string& libraryGuid, const std::string& startDir,
                                                     const std::vector<ItemTag>& filters);

// ---- writes --------------------------------------------------------------------

// Locked. An empty change set does nothing. A "path" entry (which must be
// text) also rewrites "dir" to its directory, replacing any "dir" given.
Status UpdateItemMedia(const std::string& guid, db::ChangeSet set);
// Locked. Moves every row of `oldItemGuid` to `newItemGuid`; nothing else changes.
Status UpdateMediaItemGuid(const std::string& oldItemGuid, const std::string& newItemGuid);
// Locked.
Status DelItemMedia(const std::string& guid);
// Locked. Deletes the row `guid` only while it stands at `path`, in one
// transaction with the read of it: the row deleted, or none when it is gone
// or stands elsewhere (a move took it on since the caller judged the path).
// With `fileHash` (not empty) the row must hold that hash too.
Expected<std::optional<ItemMedia>> DelItemMediaAt(const std::string& guid, const std::string& path,
                                                  const std::string& fileHash = {});
// Locked. Applies `set` (no "path" entry) to the row `guid` only while it
// stands at `path` with the hash `fileHash`: false when it does not.
Expected<bool> UpdateItemMediaAt(const std::string& guid, const std::string& path, const std::string& fileHash,
                                 db::ChangeSet set);
// Locked.
Status DelItemMediaByItemGuid(const std::string& itemGuid);

}  // namespace zelk::storage
