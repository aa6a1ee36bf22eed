// own-main
// The scan's throughput and memory: a generated library of small videos
// (10,000 files by default) scanned through the real pipeline, in process,
// twice over: against the stand-ins in fast mode (canned probe answers,
// cached images), the end-to-end figure, and against the same answers given
// inside this process without sockets (scan/inprocess_services.h), the scan's
// own ceiling. Prints, one figure per line:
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
//   - then scanned again with 1 % of its files changed in place (their first
//     bytes rewritten, so size kept and content hash new): time and stand-in
//     requests;
//   - the scan of the library into a fresh catalogue against the in-process
//     services: files per second and requests per file;
//   - the machine's processors and load;
//   - last, one summary line of all of it: files per second against the
//     stand-ins beside the in-process ceiling, the scan's peak resident
//     memory (and the rescan's), the unchanged rescan's time and the load.
// Given several sizes, runs itself once per size (each its own process, so
// each peak is that size's alone) and repeats the summary lines at the end.
//
//   scan_bench [files ...]      (10 files a folder)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/keylock/keylock.h"
#include "infra/memtrim/memtrim.h"
#include "infra/workerpool/pool.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/mediasrv/playback.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/db/query.h"
#include "internal/storage/storage.h"
#include "scan/pipeline.h"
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

// What the allocator held when the resident size was highest, sampled ten
// times a second while it lives: the heap in use tells data kept from the
// allocator's free lists.
class HeapAtPeak {
 public:
  HeapAtPeak()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  std::string Text() {
    sampler_.request_stop();
    sampler_.join();
    Sample();
    char text[240];
    std::snprintf(text, sizeof text,
                  "at %.1f MiB resident (%.1f MiB of files): heap in use %.1f MiB, free in the "
                  "allocator %.1f MiB; process cache %zu entries",
                  peakKiB_ / 1024.0, fileKiB_ / 1024.0, static_cast<double>(info_.uordblks + info_.hblkhd) / 1048576.0,
                  static_cast<double>(info_.fordblks) / 1048576.0, cacheEntries_);
    return text;
  }

 private:
  void Sample() {
    const long rss = StatusKiB("VmRSS:");
    if (rss <= peakKiB_) return;
    peakKiB_ = rss;
    fileKiB_ = StatusKiB("RssFile:");
    info_ = ::mallinfo2();
    if (auto* cache = zelk::zelkcache::Process()) cacheEntries_ = cache->ItemCount();
  }

  long peakKiB_ = 0;
  long fileKiB_ = 0;
  std::size_t cacheEntries_ = 0;
  struct mallinfo2 info_ {};
  std::jthread sampler_;
};

long Count(zelk::db::Sql sql) {
  if (auto lease = zelk::storage::LibraryDB().Acquire()) {
    if (auto rows = (*lease)->Query(sql)) {
      return static_cast<long>(zelk::db::AsInt(rows->rows.front().front()));
    }
  }
  return -1;
}

long MediaRows() {
  return Count(zelk::db::Sql("SELECT COUNT(*) FROM item_media"));
}

// Files catalogued and probed (a file not probed yet has a stream marked -1).
long CataloguedRows() {
  return Count(
      zelk::db::Sql("SELECT COUNT(*) FROM item_media m WHERE NOT EXISTS "
                    "(SELECT 1 FROM media_stream s WHERE s.media_guid = m.guid AND s.ext1 = -1)"));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One scan of the library in `folder` into a fresh catalogue under `root` against the
// in-process services: files per second until catalogued, probed and
// indexed; negative when it did not finish.
double InProcessScan(const fs::path& root, const std::string& folder, std::size_t files) {
  ScanEnv env(root, {.generatedFilms = static_cast<int>(files), .inProcess = true});
  const zelk::scantest::Library library{.guid = "lib-bench", .title = "Bench", .folder = folder};
  env.AddLibrary(library);
  const std::size_t requestsBefore = env.ServiceRequests();
  const auto start = Clock::now();
  auto pushed = env.Scan(library);
  const bool done = env.WaitCatalogued(std::chrono::minutes(30));
  const double took = Seconds(Clock::now() - start);
  const std::size_t requests = env.ServiceRequests() - requestsBefore;
  const long catalogued = CataloguedRows();
  const bool quiet = done && env.WaitQuiet(std::chrono::minutes(30));
  std::printf(
      "in-process services: %zu events, %ld files catalogued, probed and indexed in %.1f s: %.0f files/s "
      "(%.2f requests per file)%s\n",
      pushed.sent, catalogued, took, static_cast<double>(catalogued) / took,
      static_cast<double>(requests) / static_cast<double>(files), quiet ? "" : "; did not settle");
  if (!quiet || catalogued != static_cast<long>(files)) return -1;
  return static_cast<double>(catalogued) / took;
}

// Runs this program once per size and prints each run's summary again at
// the end, one line each.
int RunSizes(const std::vector<std::string>& sizes) {
  std::vector<std::string> summaries;
  int rc = 0;
  for (const auto& size : sizes) {
    const std::string cmd = "'/proc/" + std::to_string(::getpid()) + "/exe' '" + size + "' 2>/dev/null";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) return 1;
    char line[4096];
    while (std::fgets(line, sizeof line, out) != nullptr) {
      std::fputs(line, stdout);
      std::fflush(stdout);
      if (std::string_view(line).starts_with("summary: ")) summaries.emplace_back(line + 9);
    }
    if (::pclose(out) != 0) rc = 1;
  }
  std::printf("\n");
  for (const auto& s : summaries) std::fputs(s.c_str(), stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the server runs it, set before any thread starts (each
  // size's process sets it again).
  zelk::memtrim::CapArenas(zelk::memtrim::ArenasForThisMachine());
  // The worker pool and the named-lock table the server's packages reach.
  zelk::workerpool::BoundWorkerPool workers(zelk::workerpool::WorkerPoolOptions());
  // The memory trimmer the server runs, with the server's options: the peaks
  // below are the ones the server would reach.
  zelk::memtrim::IdleTrimmer trimmer(zelk::memtrim::Options{});
  zelk::keylock::BoundTable namedLocks;
  // The scan pipeline, as the scan tests' main keeps it: stopped first.
  zelk::scantest::BoundPipeline pipeline;
  // Several sizes: one process each.
  if (argc > 2) {
    return RunSizes(std::vector<std::string>(argv + 1, argv + argc));
  }
  const int asked = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int folders = std::max(1, asked / 10);
  const int perFolder = std::max(1, asked / folders);
  const fs::path root = zelk::scantest::MakeScanRoot("bench");
  std::printf("machine: %u processors, load %s\n", std::thread::hardware_concurrency(), LoadAverage().c_str());

  const auto made = Clock::now();
  // Beyond this the files are holes with their own tail: the fast stand-ins
  // never read the content, and a shared disk has no room for the clips.
  const bool sparse = asked > 20000;
  std::vector<std::string> args = {
      "--folders", std::to_string(folders), "--per-folder", std::to_string(perFolder), "--home-every", "5"};
  if (sparse) args.emplace_back("--sparse");
  // Only the count and a sample of the names are kept: the manifest of a
  // large library would weigh in the scan's peak.
  std::size_t files = 0;
  std::string folder;
  std::vector<std::string> list;
  {
    const auto manifest = zelk::scantest::MakeLibrary(root / "files", args);
    const auto& names = manifest["list"];
    files = names.size();
    folder = manifest["library"].get<std::string>();
    // A sample for the ceilings, and the files the changed rescan rewrites.
    const std::size_t kept = std::min<std::size_t>(files, std::max<std::size_t>(1000, files / 100));
    for (std::size_t i = 0; i < kept; ++i) list.push_back(names[i].get<std::string>());
  }
  // The manifest's memory goes back too, so the figure before the scan is
  // the process's, not the manifest's leftovers.
  ::malloc_trim(0);
  std::printf("library: %zu files in %d folders%s, made in %.1f s\n", files, folders, sparse ? " (sparse)" : "",
              Seconds(Clock::now() - made));
  int rc = 0;
  double endToEnd = 0, peakMiB = 0, rescanPeakMiB = 0, rescanSeconds = 0, changedSeconds = 0;
  {
    ScanEnv env(root / "scan", {.fast = true, .generatedFilms = static_cast<int>(files)});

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

    const zelk::scantest::Library library{.guid = "lib-bench", .title = "Bench", .folder = folder};
    env.AddLibrary(library);
    const std::size_t journalBefore = env.Standin().JournalSize();
    // The peak from here on is the scan's: it is read as soon as the scan
    // settles, before this program reads anything for its own report.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rssBefore = StatusKiB("VmRSS:");
    std::optional<HeapAtPeak> heap(std::in_place);
    const auto start = Clock::now();
    auto pushed = env.Scan(library);
    const bool done = env.WaitCatalogued(std::chrono::minutes(30));
    const double took = Seconds(Clock::now() - start);
    // Counted as the scan is found done, before the follow-up work settles.
    const long catalogued = CataloguedRows();
    const std::size_t journalAtDone = env.Standin().JournalSize();
    const bool quiet = done && env.WaitQuiet(std::chrono::minutes(30));
    const double settled = Seconds(Clock::now() - start);
    const long peak = StatusKiB("VmHWM:");
    const std::string heapText = heap->Text();
    heap.reset();

    if (!quiet || catalogued != static_cast<long>(files)) {
      std::printf("scan did not finish: done %s, settled %s, %ld of %zu files catalogued and probed\n",
                  done ? "yes" : "no", quiet ? "yes" : "no", catalogued, files);
      rc = 1;
    }
    std::printf("scan: %zu events, %ld files catalogued, probed and indexed in %.1f s: %.0f files/s\n", pushed.sent,
                catalogued, took, static_cast<double>(catalogued) / took);
    std::printf("follow-up work (image downloads, poster frames) settled %.1f s after the first event\n", settled);
    const auto perFile = [&](std::size_t journalAt) {
      return static_cast<double>(journalAt - journalBefore) / static_cast<double>(files);
    };
    std::printf(
        "stand-in requests per file: %.2f until catalogued (%.2f with the follow-up work), so the stand-ins' ceiling "
        "is about %.0f files/s\n",
        perFile(journalAtDone), perFile(env.Standin().JournalSize()), both / perFile(journalAtDone));
    std::printf("peak RSS during the scan and its follow-up work: %.1f MiB (%.1f MiB before it); %s\n", peak / 1024.0,
                rssBefore / 1024.0, heapText.c_str());

    // The nightly case: nothing changed, every file is known and skipped.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rowsBefore = MediaRows();
    heap.emplace();
    const std::size_t journalBeforeRescan = env.Standin().JournalSize();
    const auto rescanStart = Clock::now();
    auto again = env.Scan(library);
    const bool rescanQuiet = env.WaitQuiet(std::chrono::minutes(30));
    const double rescanTook = Seconds(Clock::now() - rescanStart);
    // Read as the rescan settles, before the counting below adds its own.
    const long rescanPeak = StatusKiB("VmHWM:");
    const std::string rescanHeapText = heap->Text();
    heap.reset();
    const long newRows = MediaRows() - rowsBefore;
    if (!rescanQuiet || newRows != 0) rc = 1;
    std::printf("unchanged rescan: %zu events settled in %.2f s (%s), %ld new media rows, %zu stand-in requests\n",
                again.sent, rescanTook, rescanQuiet ? "settled" : "did not settle", newRows,
                env.Standin().JournalSize() - journalBeforeRescan);
    std::printf("peak RSS during the unchanged rescan: %.1f MiB; %s\n", rescanPeak / 1024.0, rescanHeapText.c_str());

    // A day's changes: 1 % of the files rewritten where they lie, each
    // found changed by its time, hashed again and identified anew.
    const std::size_t changing = std::max<std::size_t>(1, files / 100);
    for (std::size_t i = 0; i < changing && i < list.size(); ++i) {
      std::fstream f(list[i], std::ios::in | std::ios::out | std::ios::binary);
      const std::string mark = "changed " + std::to_string(i);
      f.write(mark.data(), static_cast<std::streamsize>(mark.size()));
    }
    const long rowsBeforeChanged = MediaRows();
    const std::size_t journalBeforeChanged = env.Standin().JournalSize();
    const auto changedStart = Clock::now();
    auto changedScan = env.Scan(library);
    const bool changedQuiet = env.WaitQuiet(std::chrono::minutes(30));
    changedSeconds = Seconds(Clock::now() - changedStart);
    const long rowsAfterChanged = MediaRows();
    if (!changedQuiet || rowsAfterChanged != rowsBeforeChanged) rc = 1;
    std::printf(
        "rescan with %zu files (1 %%) changed: %zu events settled in %.2f s (%s), media rows %ld -> %ld, %zu stand-in "
        "requests\n",
        changing, changedScan.sent, changedSeconds, changedQuiet ? "settled" : "did not settle", rowsBeforeChanged,
        rowsAfterChanged, env.Standin().JournalSize() - journalBeforeChanged);
    std::printf("threads at the end: %zu\n", zelk::scantest::ThreadCount());
    endToEnd = static_cast<double>(catalogued) / took;
    peakMiB = peak / 1024.0;
    rescanPeakMiB = rescanPeak / 1024.0;
    rescanSeconds = rescanTook;
  }
  // The same library into a fresh catalogue, the services in process. What
  // the first run left in the allocator's free lists goes back first.
  ::malloc_trim(0);
  const double ceiling = InProcessScan(root / "inprocess", folder, files);
  if (ceiling < 0) rc = 1;
  std::printf("machine load after: %s\n", LoadAverage().c_str());
  std::printf(
      "summary: %7zu files: %4.0f files/s (in-process ceiling %4.0f), peak RSS %5.1f MiB (rescan %5.1f), unchanged "
      "rescan %6.2f s, 1 %% changed %6.2f s, load %s\n",
      files, endToEnd, ceiling, peakMiB, rescanPeakMiB, rescanSeconds, changedSeconds, LoadAverage().c_str());
  zelk::scantest::RemoveScanRoots();
  return rc;
}
