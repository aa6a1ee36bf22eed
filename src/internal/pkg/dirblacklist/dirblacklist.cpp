/*
 * Decides whether a path lies in a folder to be skipped, by checking two fixed lists and then two
 * lists that can change at run time. The fixed lists are const and read without a lock; the
 * metadata and owned folders are read and written under mu_. The free functions share one list, so
 * UpdateMetaDirBlackList changes what later IsDirBlackList calls answer.
 */
#include "internal/pkg/dirblacklist/dirblacklist.h"

#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/util/paths.h"

namespace zelk::dirblacklist {

BlackList::BlackList(std::vector<std::string> prefixes, std::vector<std::string> substrings)
    : prefixes_(std::move(prefixes)), substrings_(std::move(substrings)) {}

bool BlackList::IsDirBlackList(const std::string& path) const {
  for (const auto& prefix : prefixes_) {
    if (util::IsSubdirectoryOf(path, prefix)) {
      zlog::Debug("dir {} is sub direcotry of dir blacklist {}, ignore it", path, prefix);
      return true;
    }
  }
  // Substrings match anywhere, not just at folder borders: "docker/volumes" also matches
  // "/x/mydocker/volumes2".
  for (const auto& part : substrings_) {
    if (path.find(part) != std::string::npos) {
      zlog::Debug("dir {} path contains dir blacklist path {}, ignore it", path, part);
      return true;
    }
  }
  std::lock_guard lock(mu_);
  for (const auto* dirs : {&metaDirs_, &ownDirs_}) {
    for (const auto& dir : *dirs) {
      if (util::IsSubdirectoryOf(path, dir)) {
        zlog::Debug("dir {} is sub direcotry of dir blacklist {}, ignore it", path, dir);
        return true;
      }
    }
  }
  return false;
}

void BlackList::SetMetaDir(const std::string& metaDir) {
  std::vector<std::string> dirs;
  if (!metaDir.empty()) {
    // "/m1" and "/m1/" both become "/m1/", so the first entry is "/m1/img" either way.
    const std::string base = metaDir.ends_with('/') ? metaDir : metaDir + "/";
    for (const char* name : {"img", "download", "subtitle", "index", "cache"}) dirs.push_back(base + name);
  }
  // The new list is complete before the lock is taken, so a reader sees the old set or the new
  // one, not a half-filled one.
  std::lock_guard lock(mu_);
  metaDirs_ = std::move(dirs);
}

void BlackList::AddDir(const std::string& dir) {
  if (dir.empty()) return;
  std::lock_guard lock(mu_);
  ownDirs_.push_back(dir);
}

const std::vector<std::string>& DefaultPrefixes() {
  static const std::vector<std::string> prefixes{
      "/var",         "/etc",         "/dev",         "/run",        "/usr",         "/lib",         "/bin",
      "/fs",          "/vol01/",      "/vol1/thumb",  "/vol2/thumb", "/vol3/thumb",  "/vol4/thumb",  "/vol5/thumb",
      "/vol6/thumb",  "/vol7/thumb",  "/vol8/thumb",  "/vol9/thumb", "/vol10/thumb", "/vol11/thumb", "/vol12/thumb",
      "/vol13/thumb", "/vol14/thumb", "/vol15/thumb", "/vol16/thumb"};
  return prefixes;
}

const std::vector<std::string>& DefaultSubstrings() {
  static const std::vector<std::string> substrings{".@#local/", "docker/overlay2", "docker/volumes", ".@__thumb",
                                                   "#recycle"};
  return substrings;
}

BlackList& Default() {
  // A function-local static is built once, even when several threads make the first call together.
  static BlackList list(DefaultPrefixes(), DefaultSubstrings());
  return list;
}

bool IsDirBlackList(const std::string& path) {
  return Default().IsDirBlackList(path);
}

void UpdateMetaDirBlackList(const std::string& metaDir) {
  Default().SetMetaDir(metaDir);
}

}  // namespace zelk::dirblacklist
