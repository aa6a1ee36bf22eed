// Listing, writing and copying files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::util {

struct FileInfo {
  std::string name;  // last path element
  std::int64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  std::chrono::system_clock::time_point modTime;
  bool isDir = false;
};

// The information of `path`'s entry; links are followed unless `followLinks`
// is false.
Expected<FileInfo> StatFile(const std::string& path, bool followLinks = true);

// The entries of `dir` in the order the directory yields them, links not
// followed. A directory that cannot be opened logs "open dir <dir> error :
// <error>" and gives an empty list; a read that stops early logs "read dir
// <dir> error : <error>" and gives the entries read so far. Entries removed
// while listing are left out.
std::vector<FileInfo> ListFiles(const std::string& dir);

// Writes `data` to `path` with mode 0600, creating missing parents with mode
// 0700. An existing file is replaced atomically (a temporary file beside it
// is renamed over it), so readers see the old or the new content, never a
// mix, and no stray files are left behind; a symbolic link at `path` is
// replaced, not written through.
Status WriteFile(const std::string& path, std::string_view data);

// Copies the file `source` to `target` like WriteFile. A source that cannot
// be opened fails before anything is created.
Status CopyFile(const std::string& source, const std::string& target);

}  // namespace zelk::util
