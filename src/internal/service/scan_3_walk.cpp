/*
 * Walks a folder tree depth first in sorted order and turns what it finds into file events.
 * WalkSorted visits the root itself and then recurses through WalkBelow, which reads one folder at
 * a time with ReadSorted and obeys the visitor's answer for each entry. WalkDirWithoutZelkTask is
 * such a visitor: it picks out videos and disc folders and ends the walk when its sender gives up.
 */
#include "internal/service/scan_3_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/common/item_record.h"
#include "internal/util/paths.h"

namespace zelk::service {
namespace {

struct Entry {
  std::string path;
  bool isDir = false;
};

// The entries of a folder, sorted by name; false (logged) when it cannot be read.
bool ReadSorted(const std::string& dir, std::vector<Entry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    zlog::Error("walk dir {} error : {}", dir, std::strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Saved before closedir, which may change errno. The handle is closed before any subfolder is
  // entered, so deep trees do not pile up open descriptors.
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) {
    zlog::Error("walk dir {} error : {}", dir, std::strerror(readErr));
    return false;
  }
  // Names are compared byte by byte, so "Film" comes before "a.mkv".
  std::sort(names.begin(), names.end());
  const std::string base = dir.ends_with('/') ? dir : dir + "/";
  out.clear();
  for (auto& name : names) {
    std::string path = base + name;
    struct stat st {};
    // lstat describes a link itself, so a link to a folder has isDir false and is not entered. One
    // failing entry rejects the whole folder before any of its entries is visited.
    if (::lstat(path.c_str(), &st) != 0) {
      zlog::Error("walk dir {} error : {}", path, std::strerror(errno));
      return false;
    }
    out.push_back({std::move(path), S_ISDIR(st.st_mode)});
  }
  return true;
}

// Visits the entries below `dir`; false when the walk is to end.
bool WalkBelow(const std::string& dir, const std::function<WalkAction(const std::string&, bool)>& visit, bool& failed) {
  std::vector<Entry> entries;
  if (!ReadSorted(dir, entries)) {
    failed = true;
    return false;
  }
  for (const auto& entry : entries) {
    switch (visit(entry.path, entry.isDir)) {
      case WalkAction::Stop:
        return false;
      case WalkAction::SkipDir:
        // Returning true ends this folder alone: the caller's loop goes on with the next entry of
        // the parent.
        if (!entry.isDir) return true;  // the rest of this folder
        continue;
      case WalkAction::Continue:
        // Leaves the switch only, so a folder goes on to the recursion below, whereas the continue
        // above passes over it.
        break;
    }
    if (entry.isDir && !WalkBelow(entry.path, visit, failed)) return false;
  }
  return true;
}

}  // namespace

bool WalkSorted(const std::string& root, const std::function<WalkAction(const std::string& path, bool isDir)>& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    zlog::Error("walk dir {} error : {}", root, std::strerror(errno));
    return false;
  }
  const bool isDir = S_ISDIR(st.st_mode);
  const WalkAction first = visit(root, isDir);
  if (first == WalkAction::Stop) return false;
  // A root that is a plain file has been visited by now, and the walk counts as finished.
  if (first == WalkAction::SkipDir || !isDir) return true;
  bool failed = false;
  const bool finished = WalkBelow(root, visit, failed);
  return finished && !failed;
}

void WalkDirWithoutZelkTask(const std::string& folder, const std::function<bool(model::FNotifyMsg msg)>& send) {
  // A hidden file is answered with Continue, not SkipDir, because SkipDir on a file would drop the
  // rest of its folder.
  WalkSorted(folder, [&](const std::string& path, bool isDir) {
    // Hidden files are not catalogued nor hidden folders walked; the bus
    // judged the folder itself.
    if (path != folder && util::Base(path).starts_with('.')) return isDir ? WalkAction::SkipDir : WalkAction::Continue;
    // A disc folder is scraped as one film: its tree is never entered.
    if (std::string disc = common::GetBDMVParentDir(path); !disc.empty()) {
      // For "/lib/Film/BDMV" the event names "/lib/Film", and skipping BDMV keeps its files from
      // sending the same event again. The other entries of Film are still walked.
      return send(model::NewFNotifyMsg(model::fileevent::CreatedBdmvDirSlow, std::move(disc), true))
                 ? WalkAction::SkipDir
                 : WalkAction::Stop;
    }
    if (isDir || !util::IsVideoFile(path)) return WalkAction::Continue;
    return send(model::NewFNotifyMsg(model::fileevent::Created, path)) ? WalkAction::Continue : WalkAction::Stop;
  });
}

}  // namespace zelk::service
