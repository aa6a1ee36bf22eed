// Paths that users removed from a library (table media_delete): scans skip
// them, the folder view shows them as removed, and users can take them back.
//
// Folder conditions match literally and case-sensitively on whole path
// components. DelMediaDeleteByPath and DelMediaDelete hold the package write
// lock; the others take no lock. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/mapper.h"

namespace zelk::storage {

struct MediaDelete {
  std::string AncestorGuid{};  // the library
  std::string MediaPath{};
  std::string Dir{};  // kept by the directory rule on insert and save
  bool IsDir = false;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

const db::Mapping<MediaDelete>& MediaDeleteMapping();

// A record of `path` itself or of its directory (not of a folder further up);
// none when there is none or on failure.
std::optional<MediaDelete> FindMediaDelete(const std::string& libraryGuid, const std::string& path);
// A record of `path` itself or of any folder above it, the nearest first;
// none when there is none or on failure. What lies inside a removed folder,
// however deep, is removed with it.
std::optional<MediaDelete> FindRemovedAtOrAbove(const std::string& libraryGuid, const std::string& path);
// Records a removed file (is_dir false) unless the library already has a
// record of that path, which then stays as it is. Safe against a concurrent
// creation of the same record: one row, no error.
Status CreateMediaDelete(const std::string& libraryGuid, const std::string& path);
// The same for a removed folder (is_dir true for a new record).
Status CreateFolderDelete(const std::string& libraryGuid, const std::string& path);
Status DelMediaDeleteByPath(const std::string& libraryGuid, const std::string& path);
Status DelMediaDelete(const std::string& libraryGuid);
// Takes back `path` and every record below it ("/a/b" removes "/a/b" and
// "/a/b/c.mkv", never "/a/bc").
Status RemoveBlackRecord(const std::string& libraryGuid, const std::string& path);

// The listings answer an empty list on failure (logged); their number is the size.
std::vector<MediaDelete> ListAllDeleteByMdbGuid(const std::string& libraryGuid);
// Removed folders directly inside `dir`.
std::vector<std::string> ListDeleteByMdbGuidAndStartDir(const std::string& libraryGuid, const std::string& dir);
// Removed files directly inside `dir`.
std::vector<std::string> ListDeleteFileByMdbGuidAndStartDir(const std::string& libraryGuid, const std::string& dir);
// The directories of the removed files anywhere below `dir` (`dir` itself
// when it directly holds one).
std::vector<std::string> ListDeleteDirFromFileByMdbGuidAndStartDir(const std::string& libraryGuid,
                                                                   const std::string& dir);

}  // namespace zelk::storage
