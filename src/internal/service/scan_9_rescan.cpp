/*
 * Collects the ids of the libraries that the map matches to the given folders, then reads each
 * one's item and starts one scan over all the folders in its stored path.
 */
#include "internal/service/scan_9_rescan.h"

#include <set>

#include "infra/zlog/zlog.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/item_lookup.h"

namespace zelk::service {

void RescanLibraries(const std::vector<std::string>& folders, const MediaMap& libraries,
                     const StartLibraryScan& startScan) {
  std::set<std::string> holding;
  for (const auto& folder : folders) {
    // Both "/a" and "/a/" are looked up as "/a/".
    const std::string dir = folder.ends_with('/') ? folder : folder + "/";
    for (const auto& config : libraries.GetMediaDBConfigHavePrefixPath(dir)) holding.insert(config.Guid);
  }
  for (const auto& guid : holding) {
    const auto library = storage::GetItem(guid);
    // An id without an item is skipped, and the others still get their scan.
    if (!library) continue;
    if (auto r = startScan(guid, setting::SplitLibraryFolders(library->Path)); !r) {
      zlog::Warn("rescan of library {} after a watch rebuild: {}", guid, r.error().Text());
    } else {
      zlog::Info("rescan of library {} after a watch rebuild started", guid);
    }
  }
}

}  // namespace zelk::service
