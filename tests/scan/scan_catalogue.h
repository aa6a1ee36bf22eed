// The shared catalogue: the generated library (scripts/make-library) scanned
// through the real pipeline once per test program, kept as a database, a
// search index and a metadata folder that tests copy and open. Tests of the
// application's reads and routes start from it instead of hand-seeded rows.
//
//   const auto& c = zelk::scantest::SharedCatalogue();
//   zelk::scantest::OpenCopy(c, myTempDir);   // storage and index now open
//
// The library files stay where the scan found them (the rows name them) until
// the program ends. Programs that use it link zelk_scan_main (see there). Building needs the stand-ins and ffmpeg; it
// runs a ScanEnv, so call it while no other ScanEnv is alive.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <vector>

#include "internal/storage/storage.h"
#include "scan/scan_env.h"

namespace zelk::scantest {

struct ScannedCatalogue {
  std::filesystem::path database;  // the library database file
  std::filesystem::path index;     // the search index folder
  std::filesystem::path metaDir;   // images and the other metadata files
  nlohmann::json manifest;         // make-library's: the files by role
  Library main;                    // skip size 0
  Library small;                   // skip size 1 MiB
  // The stand-ins' journal of the scan: what the pipeline asked of them.
  std::vector<nlohmann::json> journal;
};

// Builds on first call (a minute at most); throws when the scan did not
// settle.
const ScannedCatalogue& SharedCatalogue();

// Copies the database, index and metadata folder into `dir` and opens them
// as the process's library database (bound while the answer is held) and
// search index, with the server row's metadata folder pointing at the copy.
// indexmgr::Init("") closes the index again.
[[nodiscard]] std::unique_ptr<storage::BoundLibrary> OpenCopy(const ScannedCatalogue& catalogue,
                                                              const std::filesystem::path& dir);

}  // namespace zelk::scantest
