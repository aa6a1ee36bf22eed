#include "internal/service/setting/library_files.h"

#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/storage/item.h"
#include "internal/storage/library.h"
#include "internal/storage/storage.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::setting {

bool LibraryFileInside(const std::string& path) {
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
      if (util::RealPathInside(folder, cleaned, true)) return true;
    }
  }
  if (held) zlog::Warn("{} leads out of its library: not used", path);
  return !held;
}

}  // namespace zelk::setting
