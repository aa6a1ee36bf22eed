// own-main
// The scan's throughput: a generated library of small videos (10,000 files
// by default) scanned through the real pipeline, in process, against the
// stand-ins in fast mode (canned probe answers, cached images). Prints, one
// figure per line:
//   - the stand-ins' own ceiling: identifications and probes per second they
//     answer to this process's clients with nothing else running;
//   - files per second from the first event to the last file committed,
//     probed and indexed;
//   - when the follow-up work the scan started (image downloads, poster
//     frames) had settled too: the poster frames are cut ten at a time by a
//     check that runs every 10 s in the server (here it is asked for again and
//     again once the files are catalogued), so they trail the scan by design;
//   - the process's peak resident memory during the scan and its follow-up
//     work;
//   - the same library scanned again unchanged: time, new rows (none
//     expected), stand-in requests and peak resident memory;
//   - the machine's processors and load.
//
//   scan_bench [files] [folders]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/mediasrv/playback.h"
#include "internal/storage/db/query.h"
#include "internal/storage/storage.h"
#include "scan/scan_env.h"
#include "support/standin.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zelk::scantest::ScanEnv;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Calls `call(i)` from `threads` threads for `length`; answers calls per
// second that succeeded.
template <class Fn>
double Ceiling(int threads, std::chrono::milliseconds length, Fn call) {
  std::atomic<long> ok{0};
  std::atomic<long> next{0};
  const auto until = Clock::now() + length;
  const auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        while (Clock::now() < until)
          if (call(next.fetch_add(1))) ok.fetch_add(1);
      });
    }
  }
  return static_cast<double>(ok.load()) / Seconds(Clock::now() - start);
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

long MediaRows() {
  if (auto lease = zelk::storage::LibraryDB().Acquire()) {
    if (auto rows = (*lease)->Query(zelk::db::Sql("SELECT COUNT(*) FROM item_media"))) {
      return static_cast<long>(zelk::db::AsInt(rows->rows.front().front()));
    }
  }
  return -1;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int folders = argc > 2 ? std::atoi(argv[2]) : std::max(1, files / 10);
  const int perFolder = std::max(1, files / folders);
  const fs::path root = zelk::scantest::MakeScanRoot("bench");
  std::printf("machine: %u processors, load %s\n", std::thread::hardware_concurrency(), LoadAverage().c_str());

  const auto made = Clock::now();
  // Beyond this the files are holes with their own tail: the fast stand-ins
  // never read the content, and a shared disk has no room for the clips.
  const bool sparse = files > 20000;
  std::vector<std::string> args = {
      "--folders", std::to_string(folders), "--per-folder", std::to_string(perFolder), "--home-every", "5"};
  if (sparse) args.emplace_back("--sparse");
  const auto manifest = zelk::scantest::MakeLibrary(root / "files", args);
  const auto list = manifest["list"].get<std::vector<std::string>>();
  std::printf("library: %zu files in %d folders%s, made in %.1f s\n", list.size(), folders, sparse ? " (sparse)" : "",
              Seconds(Clock::now() - made));
  int rc = 0;
  {
    ScanEnv env(root / "scan", {.fast = true, .generatedFilms = static_cast<int>(list.size())});

    // The stand-ins alone, through the server's own clients.
    const auto window = std::chrono::milliseconds(3000);
    auto identifyOne = [&](long i) {
      zelk::clouditem::FileScrapReq req;
      req.FileName = list[static_cast<std::size_t>(i) % list.size()];
      req.FileHash = "0";
      req.Language = "en";
      return zelk::clouditem::RequestItem(req).has_value();
    };
    auto probeOne = [&](long i) {
      auto answer = zelk::mediasrv::QueryMedia(list[static_cast<std::size_t>(i) % list.size()]);
      return answer.has_value() && answer->value("result", "") == "succ";
    };
    const double identify = Ceiling(8, window, identifyOne);
    const double probe = Ceiling(8, window, probeOne);
    // Both services live in one stand-in process: what they answer together.
    const double both = Ceiling(8, window, [&](long i) { return i % 2 ? identifyOne(i / 2) : probeOne(i / 2); });
    std::printf(
        "stand-in ceiling: %.0f identifications/s, %.0f probes/s alone; %.0f requests/s mixed (8 client threads)\n",
        identify, probe, both);

    const zelk::scantest::Library library{.guid = "lib-bench", .title = "Bench", .folder = manifest["library"]};
    env.AddLibrary(library);
    const std::size_t journalBefore = env.Standin().JournalSize();
    // The peak from here on is the scan's: it is read as soon as the scan
    // settles, before this program reads anything for its own report.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rssBefore = StatusKiB("VmRSS:");
    const auto start = Clock::now();
    auto pushed = env.Scan(library);
    const bool done = env.WaitCatalogued(std::chrono::minutes(30));
    const double took = Seconds(Clock::now() - start);
    // Counted as the scan is found done, before the follow-up work settles.
    long catalogued = -1;
    if (auto lease = zelk::storage::LibraryDB().Acquire()) {
      if (auto rows = (*lease)->Query(
              zelk::db::Sql("SELECT COUNT(*) FROM item_media m WHERE NOT EXISTS "
                            "(SELECT 1 FROM media_stream s WHERE s.media_guid = m.guid AND s.ext1 = -1)"))) {
        catalogued = static_cast<long>(zelk::db::AsInt(rows->rows.front().front()));
      }
    }
    const std::size_t journalAtDone = env.Standin().JournalSize();
    const bool quiet = done && env.WaitQuiet(std::chrono::minutes(30));
    const double settled = Seconds(Clock::now() - start);
    const long peak = StatusKiB("VmHWM:");

    if (!quiet || catalogued != static_cast<long>(list.size())) {
      std::printf("scan did not finish: done %s, settled %s, %ld of %zu files catalogued and probed\n",
                  done ? "yes" : "no", quiet ? "yes" : "no", catalogued, list.size());
      rc = 1;
    }
    std::printf("scan: %zu events, %ld files catalogued, probed and indexed in %.1f s: %.0f files/s\n", pushed.sent,
                catalogued, took, static_cast<double>(catalogued) / took);
    std::printf("follow-up work (image downloads, poster frames) settled %.1f s after the first event\n", settled);
    const auto perFile = [&](std::size_t journalAt) {
      return static_cast<double>(journalAt - journalBefore) / static_cast<double>(list.size());
    };
    std::printf(
        "stand-in requests per file: %.2f until catalogued (%.2f with the follow-up work), so the stand-ins' ceiling "
        "is about %.0f files/s\n",
        perFile(journalAtDone), perFile(env.Standin().JournalSize()), both / perFile(journalAtDone));
    std::printf("peak RSS during the scan and its follow-up work: %.1f MiB (%.1f MiB before it)\n", peak / 1024.0,
                rssBefore / 1024.0);

    // The nightly case: nothing changed, every file is known and skipped.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rowsBefore = MediaRows();
    const std::size_t journalBeforeRescan = env.Standin().JournalSize();
    const auto rescanStart = Clock::now();
    auto again = env.Scan(library);
    const bool rescanQuiet = env.WaitQuiet(std::chrono::minutes(30));
    const double rescanTook = Seconds(Clock::now() - rescanStart);
    // Read as the rescan settles, before the counting below adds its own.
    const long rescanPeak = StatusKiB("VmHWM:");
    const long newRows = MediaRows() - rowsBefore;
    if (!rescanQuiet || newRows != 0) rc = 1;
    std::printf("unchanged rescan: %zu events settled in %.2f s (%s), %ld new media rows, %zu stand-in requests\n",
                again.sent, rescanTook, rescanQuiet ? "settled" : "did not settle", newRows,
                env.Standin().JournalSize() - journalBeforeRescan);
    std::printf("peak RSS during the unchanged rescan: %.1f MiB\n", rescanPeak / 1024.0);
    std::printf("threads at the end: %zu\n", zelk::scantest::ThreadCount());
    std::printf("machine load after: %s\n", LoadAverage().c_str());
  }
  zelk::scantest::ExitProgram(rc);
}
