// Folders the server never scans or watches: system and platform folders,
// container and recycle-bin folders, and the server's own metadata folders.
//
// The process uses the free functions (one list, thread-safe); tests may make
// their own BlackList with other fixed lists.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zelk::dirblacklist {

class BlackList {
 public:
  // `prefixes`: a path equal to or below one of them is black-listed (one
  // trailing "/" of an entry is ignored). `substrings`: a path containing
  // one of them is. The metadata folders start empty.
  BlackList(std::vector<std::string> prefixes, std::vector<std::string> substrings);
  BlackList(const BlackList&) = delete;
  BlackList& operator=(const BlackList&) = delete;

  bool IsDirBlackList(const std::string& path) const;
  // Replaces the metadata folders with the "img", "download", "subtitle",
  // "index" and "cache" folders of `metaDir` (none when it is empty).
  void SetMetaDir(const std::string& metaDir);
  // Adds a folder the server owns elsewhere (the media service's cache
  // folder); kept for the life of the list.
  void AddDir(const std::string& dir);

 private:
  const std::vector<std::string> prefixes_;
  const std::vector<std::string> substrings_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::vector<std::string> metaDirs_;
  std::vector<std::string> ownDirs_;
};

// The built-in lists.
const std::vector<std::string>& DefaultPrefixes();
const std::vector<std::string>& DefaultSubstrings();

// The process's list (built-in prefixes and substrings).
BlackList& Default();

// Whether the path is black-listed in the process's list.
bool IsDirBlackList(const std::string& path);
// Recomputes the metadata folders from the server's metadata directory (the
// scan service reads it from the settings and calls this).
void UpdateMetaDirBlackList(const std::string& metaDir);

}  // namespace zelk::dirblacklist
