// The benchmarks' catalogue: one movie library of many titles written
// straight into the open library database through the storage layer (no
// scan, no metadata service), fast enough to seed 50,000 titles in seconds.
//
// Every call aborts the process on a failed write: a benchmark over half a
// catalogue would print figures that mean nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/storage.h"

namespace zelk::benchkit {

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg
// gives them.
std::string LoadAverage();

// The value at fraction `p` (0 to 1) of `v` in ascending order; 0 for none.
double Percentile(std::vector<double> v, double p);

struct ServerOptions {
  // Most entries a list answer may hold; 0 keeps the configuration's default.
  std::int64_t listLimit = 0;
};

// The databases a benchmark's server runs on, open and bound while held.
struct ServerState {
  // The worker pool and the named-lock table the server's packages reach,
  // bound first and gone last, as the process object keeps them.
  std::unique_ptr<workerpool::BoundWorkerPool> workers;
  std::unique_ptr<keylock::BoundTable> namedLocks;
  std::unique_ptr<zelkcache::BoundProcessCache> processCache;
  std::unique_ptr<storage::BoundLibrary> library;
  std::unique_ptr<activity::BoundStore> activity;
  // Closes the activity database, then the library database.
  void Close() {
    activity.reset();
    library.reset();
  }
};

// The settings the HTTP benchmarks run the server with, applied as start-up
// applies them: tokens valid for 30 days, caches kept 5 minutes (the process
// cache built with that lifetime), the library and activity databases
// opened under `root`/"database". Aborts on a failure.
[[nodiscard]] ServerState OpenServerState(const std::filesystem::path& root, const ServerOptions& options = {});

struct CatalogueOptions {
  int titles = 50000;
  // The library item every title is linked to (a "Movie" library).
  std::string library = "library";
  // Titles in a fixed mix of English and Chinese words, the Chinese ones with
  // their pinyin reading, so that a text search finds a realistic number of
  // hits; otherwise every title is "Title t<n>".
  bool mixedTitles = false;
  // Every this many titles (from title 0) also carry the genre tag
  // kSmallGenre, a list of a few percent of the library; none when 0.
  int smallGenreEvery = 0;
};
constexpr int kSmallGenre = 99;

// Title n has guid "t<n>", one media file "t<n>m" (video, audio and subtitle
// streams), five people "t<n>p0".."t<n>p4" credited as actors and the genre
// tags 28 and 18 (and kSmallGenre, as asked); titles are committed 1,000 to a
// transaction. Then the library item and its configuration. Update and create
// times grow with n.
void SeedCatalogue(const CatalogueOptions& options);
// Commits titles [from, to) of that catalogue in one transaction.
void CommitTitles(const CatalogueOptions& options, int from, int to);

// Writers beside a benchmark's readers, as users use the server: `players`
// players each report progress on a random title every `reportEvery` (the
// commit play/record makes), and a writer commits a scan-sized batch of
// `batch` new titles every `scanEvery` (the first after half of it). Runs from
// construction until Stop.
class WritingMix {
 public:
  struct Options {
    CatalogueOptions catalogue;
    std::string user = "admin";
    // The players report as these in turn; as `user` when none.
    std::vector<std::string> users{};
    int players = 4;
    std::chrono::milliseconds reportEvery{2000};
    int batch = 100;
    std::chrono::milliseconds scanEvery{10000};
  };
  explicit WritingMix(Options options);
  ~WritingMix();
  WritingMix(const WritingMix&) = delete;
  WritingMix& operator=(const WritingMix&) = delete;
  // Stops and joins the writers.
  void Stop();
  // One batch of new titles now, besides the writer's.
  void CommitBatch();
  std::size_t Reports() const { return reports_; }
  std::size_t Batches() const { return batches_; }

 private:
  // False once stopped.
  bool WaitUntil(std::chrono::steady_clock::time_point due);

  const Options options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mu_
  std::mutex batchMu_;
  int next_;  // the next new title, guarded by batchMu_
  std::atomic<std::size_t> reports_{0}, batches_{0};
  std::vector<std::thread> threads_;
};

// What a player's progress report commits (play/record): `user`'s position
// on `item` moved on, its watched mark as it was.
void ReportProgress(const std::string& user, const std::string& item);

// An active administrator "admin" with `password` (guid "admin") and the
// server's own row; answers the administrator's guid.
std::string SeedAdministrator(const std::string& password);

}  // namespace zelk::benchkit
