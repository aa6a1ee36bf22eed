// The folder monitor's rescan: changes missed while the watch was rebuilt are
// found only by scanning the libraries again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/service/scan_1_map.h"

namespace zelk::service {

// Starts the scan task of a library over the given folders; the id of the
// task, or why none was started.
using StartLibraryScan =
    std::function<Expected<std::string>(const std::string& library, std::vector<std::string> folders)>;

// A scan, through `startScan`, of each library of `libraries` holding one of
// `folders`, over all the library's folders. A library with a scan already
// listed keeps it.
void RescanLibraries(const std::vector<std::string>& folders, const MediaMap& libraries,
                     const StartLibraryScan& startScan);

}  // namespace zelk::service
