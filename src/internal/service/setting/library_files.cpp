#include "internal/service/setting/library_files.h"

#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/storage/item.h"
#include "internal/storage/library.h"
#include "internal/storage/storage.h"
#include "internal/util/opened_file.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::setting {

namespace {

// Whether the real path `real` lies in the folder, every link of the folder
// resolved; `real` is taken as it stands.
bool RealInside(const std::string& folder, const std::string& real) {
  const std::string realFolder = util::RealPath(util::CleanPath(folder));
  return !realFolder.empty() && util::IsSubdirectoryOf(real, realFolder);
}

// Whether `path`, whose real path is `real` (empty: resolved here from the
// path), lies inside a library that holds it by name; a path no library
// holds by name is not judged (true).
bool HeldPathInside(const std::string& path, const std::string& real) {
  if (path.empty()) return false;
  // Without a catalogue there are no libraries to hold the path.
  if (!storage::IsOpen()) return true;
  const std::string cleaned = util::CleanPath(path);
  storage::SqlLimitReq columns;
  columns.Columns = {"guid", "path"};
  bool held = false;
  for (const storage::Item& library : storage::GetALlMediaDB(&columns)) {
    const std::vector<std::string> folders = util::SplitLibraryFolders(library.Path);
    bool holds = false;
    for (const std::string& folder : folders) holds = holds || util::IsSubdirectoryOf(cleaned, folder);
    if (!holds) continue;
    held = true;
    // Any folder of the library will do: one folder's link into another
    // folder of the same library stays in the library.
    for (const std::string& folder : folders) {
      if (real.empty() ? util::RealPathInside(folder, cleaned, true) : RealInside(folder, real)) return true;
    }
  }
  if (held) zlog::Warn("{} leads out of its library: not used", path);
  return !held;
}

}  // namespace

bool LibraryFileInside(const std::string& path) {
  return HeldPathInside(path, {});
}

bool ParentInLibrary(const std::string& dir) {
  if (dir.empty()) return false;
  if (!storage::IsOpen()) return true;
  const std::string cleaned = util::CleanPath(dir);
  const std::string parent = util::GetFileDirAndName(cleaned).first;
  storage::SqlLimitReq columns;
  columns.Columns = {"guid", "path"};
  bool held = false;
  for (const storage::Item& library : storage::GetALlMediaDB(&columns)) {
    for (const std::string& folder : util::SplitLibraryFolders(library.Path)) {
      if (!util::IsSubdirectoryOf(cleaned, folder)) continue;
      held = true;
      if (util::CleanPath(folder) != cleaned && util::IsSubdirectoryOf(parent, folder)) return true;
    }
  }
  return !held;
}

Expected<util::OpenedFile> OpenLibraryFile(const std::string& path) {
  return util::OpenRegularFile(path, [&path](const std::string& real) { return HeldPathInside(path, real); });
}

}  // namespace zelk::setting
