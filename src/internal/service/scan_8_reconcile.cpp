/*
 * Compares catalogue rows with what is on disk, both to report differences below a folder and to
 * recognise content that has moved. The reconcile runs in two passes: the first checks the
 * catalogued paths against the disk and collects them in a set, and the second walks the disk and
 * reports videos missing from that set. It writes nothing to storage itself; differences leave
 * only through the callback. The two move checks compare names first, then match rows by size and
 * time, without reading file contents for a hash.
 */
#include "internal/service/scan_8_reconcile.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "infra/zlog/zlog.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"
#include "internal/storage/media_file.h"
#include "internal/util/filehash.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"

namespace zelk::service {

namespace {

bool ReconcileListable(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

// Row times are compared in whole milliseconds, so finer precision is cut off: 1.2345 s becomes
// 1234.
std::int64_t ModMillis(const util::FileInfo& info) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(info.modTime.time_since_epoch()).count();
}

bool SameFile(const storage::ItemMedia& row, const util::FileInfo& info) {
  return !info.isDir && row.Size == info.size && row.ModTime == ModMillis(info);
}

// A disc folder's row holds the size of its main video or of the chain of
// videos the scan's walk took in turn for it, and the time of the folder or
// of that video, depending on how it was scraped; a move keeps them all.
bool SameDisc(const storage::ItemMedia& row, const std::string& path, const util::FileInfo& info) {
  if (!info.isDir || row.Type != 2) return false;
  const auto main = util::FindLargestVideo(path);
  if (!main || (row.Size != main->size && row.Size != main->chainSize)) return false;
  if (row.ModTime == ModMillis(info)) return true;
  // Reached only when the folder's own time differs, since the row may carry the main video's time
  // instead.
  const auto video = util::StatFile(main->path, false);
  return video && row.ModTime == ModMillis(*video);
}

}  // namespace

void ReconcileFolder(const std::string& folder, const std::function<bool(model::FNotifyMsg)>& send) {
  namespace fs = std::filesystem;
  if (!ReconcileListable(folder)) {
    zlog::Warn("reconcile {}: folder cannot be listed, nothing changed", folder);
    return;
  }
  std::set<std::string> known;
  for (const auto& media : storage::GetMediaListByPathPrefix(folder)) {
    known.insert(media.Path);
    std::error_code ec;
    // On an error `exists` also returns false, so `ec` must be tested too, or an unreadable path
    // would be reported as removed.
    if (fs::exists(media.Path, ec) || ec) continue;  // unsure: keep it
    zlog::Info("reconcile {}: {} is gone", folder, media.Path);
    if (!send(model::NewFNotifyMsg(model::fileevent::Removed, media.Path, false))) return;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    std::error_code typeEc;
    if (it->is_directory(typeEc)) {
      // Stops descent into this folder only; the walk goes on with its siblings.
      if (dirblacklist::IsDirBlackList(path)) it.disable_recursion_pending();
      continue;
    }
    if (!util::IsVideoFile(path) || known.contains(path)) continue;
    zlog::Info("reconcile {}: {} is new", folder, path);
    if (!send(model::NewFNotifyMsg(model::fileevent::Created, path, false))) return;
  }
}

bool MovedOutFileFound(const std::string& movedOut, const std::string& found) {
  if (util::Base(movedOut) != util::Base(found)) return false;
  const auto info = util::StatFile(found, false);
  if (!info) return false;
  const auto rows = storage::GetMediaListByPath(movedOut);
  return std::any_of(rows.begin(), rows.end(),
                     [&](const storage::ItemMedia& row) { return row.Type != 2 && SameFile(row, *info); });
}

bool MovedOutFolderFound(const std::string& movedOut, const std::string& found) {
  if (util::Base(movedOut) != util::Base(found)) return false;
  const auto rows = storage::GetMediaListByPathPrefix(movedOut);
  // `all_of` is true for an empty range, so without this any folder of the same name would match.
  if (rows.empty()) return false;
  return std::all_of(rows.begin(), rows.end(), [&](const storage::ItemMedia& row) {
    // With `/a/Film` moved to `/b/Film`, row `/a/Film/x.mkv` is looked up at `/b/Film/x.mkv`; a
    // row for the folder itself leaves an empty suffix and maps to `found`.
    const std::string there = found + row.Path.substr(movedOut.size());
    const auto info = util::StatFile(there, false);
    return info && (SameFile(row, *info) || SameDisc(row, there, *info));
  });
}

}  // namespace zelk::service
