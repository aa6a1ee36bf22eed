// The scan pipeline in process, for tests and benchmarks: the stand-ins on a
// temporary root, a fresh library database, metadata folder and search index,
// the pipeline started the way start-up starts it, libraries seeded through
// storage, file events pushed as a library scan pushes them, and a wait until
// everything the events caused (scrapes, probes, index writes, image
// downloads) is done.
//
// The pipeline is the program's (a BoundPipeline its main keeps) and the
// library database is bound for the process: one ScanEnv at a time per
// process. Not thread-safe; used from the test's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/service/setting/setting.h"

namespace zelk::testing {
class Standin;
}
namespace zelk::common {
class Images;
}
namespace zelk::storage {
class BoundLibrary;
}
namespace zelk::zelkcache {
class BoundProcessCache;
}

namespace zelk::scantest {

// A library as the tests seed it. Skip size 0 keeps every file, whatever its
// size; a new library made by the application would get 3 MiB.
struct Library {
  std::string guid;
  std::string title;
  std::string folder;  // without the trailing "/"
  std::string lan = "en";
  std::string category = "Movies";
  std::int64_t skipMiB = 0;
  bool includeAdult = false;
};

struct StandinOptions {
  // Canned probe answers and cached images: the stand-in costs little.
  bool fast = false;
  // Made-up films "Bench.Film.NNNNN.mkv" the metadata service knows.
  int generatedFilms = 0;
  nlohmann::json faults = nlohmann::json::object();
  // Client time-out of the metadata service; faults with a longer delay time out.
  std::chrono::milliseconds metadataTimeout{3000};
  // No stand-in: the services answer inside this process as the fast
  // stand-ins answer generated films (InProcessServices), without faults.
  bool inProcess = false;
};

// What the events of one push came to: how many were sent, and how many of
// their dispatches have ended (the bus calls each event's completion once).
struct Pushed {
  std::size_t sent = 0;
  std::shared_ptr<std::atomic<std::size_t>> completed = std::make_shared<std::atomic<std::size_t>>(0);
};

class InProcessServices;

class ScanEnv {
 public:
  // Starts the stand-ins, opens a fresh catalogue under `root` (database,
  // metadata folder, index) and starts the program's pipeline on first use.
  ScanEnv(const std::filesystem::path& root, const StandinOptions& options);
  // Waits for the pipeline to settle, then closes the catalogue and stops
  // the stand-ins (the pipeline runs on for the next ScanEnv).
  ~ScanEnv();
  ScanEnv(const ScanEnv&) = delete;
  ScanEnv& operator=(const ScanEnv&) = delete;

  // Writes the library item and its settings row, then rebuilds the
  // pipeline's library map from the database.
  void AddLibrary(const Library& library);

  // Sends what a library scan sends for `library`: its folders walked in
  // order without following links, black-listed folders left out, one
  // "CREATED" event per video file and one "CREATED_BDMV_DIR_FAST" per
  // Blu-ray folder (not entered), each naming the library.
  Pushed Scan(const Library& library);
  // Sends a "CREATED" folder event per folder, as the folder monitor does
  // for new folders (no library named: the library map decides).
  Pushed CreatedFolders(const std::vector<std::string>& folders);

  // Waits until the pipeline and everything it started is idle: the bus's
  // queues, walks, scrapes and debouncers, the probe queue, the index queue
  // (then flushed), the image downloads and the poster frames. False on
  // time-out.
  bool WaitQuiet(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // WaitQuiet for work whose total time a loaded machine stretches without
  // bound: waits as long as the pipeline keeps moving, and answers false only
  // once nothing moved for `stall` (a deadlock or a lost event).
  bool WaitQuietWhileMoving(std::chrono::milliseconds stall);
  // Waits until every file the events named is catalogued, probed and
  // indexed: the bus, the probe queue and the index queue (then flushed) are
  // idle. The follow-up work (image downloads, poster frames) may still be
  // under way. False on time-out.
  bool WaitCatalogued(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // The stand-ins; not with the in-process services.
  testing::Standin& Standin() { return *standin_; }
  // Requests the services saw so far (the stand-ins' journal lines, which
  // include a few of their own events).
  std::size_t ServiceRequests() const;
  // Journalled requests of one service ("metadata", "mediasrv").
  std::vector<nlohmann::json> Requests(const std::string& service) const;
  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path MetaDir() const { return root_ / "meta"; }
  std::filesystem::path DatabaseFile() const { return root_ / "database" / "rerivizir.db"; }
  std::filesystem::path IndexDir() const;

 private:
  static void WriteLibrary(const Library& library);
  // WaitQuiet, or with `followUps` false WaitCatalogued.
  bool WaitStages(std::chrono::milliseconds timeout, bool followUps);
  // What the pipeline has done so far and has in hand, stage by stage: two
  // looks differ whenever anything moved in between.
  std::vector<std::uint64_t> Progress() const;

  std::filesystem::path root_;
  // The settings the server's code reads, as the process builds them; they
  // outlive everything below that reads them.
  std::unique_ptr<setting::BoundSettings> settings_;
  // The process cache, as the server builds it before the scan; the last to go.
  std::unique_ptr<zelkcache::BoundProcessCache> processCache_;
  std::unique_ptr<testing::Standin> standin_;
  std::shared_ptr<InProcessServices> services_;
  std::unique_ptr<mediasrv::ScopedCommandWire> mediaWire_;
  // Where the media service listens, bound for the transport.
  std::unique_ptr<mediasrv::BoundEndpoint> endpoint_;
  // The library database of this catalogue.
  std::unique_ptr<storage::BoundLibrary> library_;
  // The REST clients, the metadata service's state and the image side, as
  // the server builds them.
  std::unique_ptr<httpcli::BoundClients> restClients_;
  std::unique_ptr<clouditem::BoundItemService> itemService_;
  std::unique_ptr<common::Images> images_;
};

// The stand-in scenario ScanEnv uses (the benchmark measures the same one).
nlohmann::json Scenario(const StandinOptions& options);

// Runs scripts/make-library into `root` with `args`; answers its manifest.
nlohmann::json MakeLibrary(const std::filesystem::path& root, const std::vector<std::string>& args = {});

// A new folder under /tmp (never under /var, which the scan black-lists,
// whatever TMPDIR says); removed by RemoveScanRoots, or earlier by the caller.
std::filesystem::path MakeScanRoot(const std::string& name);
// Removes every folder MakeScanRoot made.
void RemoveScanRoots();

// Live threads of this process.
std::size_t ThreadCount();

}  // namespace zelk::scantest
