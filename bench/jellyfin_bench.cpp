// own-main
// The Jellyfin item list of a 50,000-title library over HTTP: pages of 100
// (GET /Items?parentId=...&limit=100&startIndex=N, N random) from 16
// keep-alive connections at once, through the whole chain (header parse,
// token check, query, item mapping). Each title has one media file, three
// streams, five people and two genre tags. Prints requests/s and the
// 50th/99th-percentile latency and the process's processor time per request
// (server and clients together). First, the same pages answered on one thread
// without HTTP: that thread's processor time per page (query and JSON text),
// the figure least moved by a loaded machine.
//
//   jellyfin_bench [requests per connection (default 200)] [connections (default 16)]
//                  [titles (default 50000)]
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_catalogue.h"
#include "infra/httpserver/server.h"
#include "infra/zlog/zlog.h"
#include "internal/jellyfin/route.h"
#include "internal/jellyfin/svc/caches.h"
#include "internal/jellyfin/svc/item_query.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/item_media_list.h"
#include "internal/storage/person.h"
#include "internal/storage/play_record.h"
#include "internal/storage/storage.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;
using namespace zelk::storage;

int kTitles = 50000;  // the catalogue's size, set once in main
constexpr int kPage = 100;
constexpr const char* kAuth = R"(MediaBrowser Client="bench", Device="bench", DeviceId="bench-1", Version="1")";

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Keeps a read's answer from being optimised away.
volatile std::size_t sinkTotal = 0;
void SinkSize(std::size_t n) {
  sinkTotal = sinkTotal + n;
}

// The SQL reads of one page of the library, each timed on its own in this
// thread (processor time, mean of many pages): the page's rows by guid and
// the batched reads that fill in its entries (streams, plays, people,
// genres). Their sum set beside the page's processor time shows what the
// rest of the chain costs.
void PrintPageReads(const std::string& user) {
  const auto order = itemDao::GetFirstLayerKeys("library", {.SortColumn = "sort_title", .SortType = "asc"});
  if (order.size() < static_cast<std::size_t>(kPage)) return;
  constexpr int kRounds = 200;
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, order.size() / kPage - 1);
  double spent[5] = {};
  for (int i = 0; i < kRounds; ++i) {
    const std::size_t from = pick(rng) * kPage;
    std::vector<std::string> guids;
    for (std::size_t k = from; k < from + kPage; ++k) guids.push_back(order[k].ItemGuid);
    double t = ThreadCpuMs();
    auto tick = [&](int at) {
      const double now = ThreadCpuMs();
      spent[at] += now - t;
      t = now;
    };
    const auto rows = itemDao::GetItemItemMediaSummariesByItemGuids(guids);
    tick(0);
    std::vector<std::string> medias;
    for (const auto& row : rows) medias.push_back(row.MediaGuid);
    t = ThreadCpuMs();
    SinkSize(GetMediaStreamSummariesByMediaGuids(medias).size());
    tick(1);
    SinkSize(GetOfferedUserPlays(user, guids).size());
    tick(2);
    SinkSize(GetPersonNamesByItemGuids(guids, 100).size());
    tick(3);
    SinkSize(GetTagByItemGuidsAndType(guids, tagtype::Genre).size());
    tick(4);
  }
  const char* names[5] = {"rows", "streams", "plays", "people", "genres"};
  double total = 0;
  std::printf("its SQL reads alone, ms per page:");
  for (int i = 0; i < 5; ++i) {
    std::printf(" %s %.3f", names[i], spent[i] / kRounds);
    total += spent[i] / kRounds;
  }
  std::printf("; together %.2f\n", total);
  std::fflush(stdout);
}

// The library's last page read fresh in storage (its rows at the offset and
// the list's count, as a request reads it while no order is kept), per sort:
// processor time of this thread, median of several reads. Every title has
// the same premiere date and no rating, so those sorts tie throughout.
void PrintDeepPages() {
  const struct {
    const char* name;
    const char* column;
    const char* order;
  } sorts[] = {{"SortName", "sort_title", "asc"},
               {"PremiereDate", "release_date", "desc"},
               {"CommunityRating", "vote_average", "desc"}};
  std::printf("last page read fresh (rows and count), ms:");
  for (const auto& sort : sorts) {
    std::vector<double> spent;
    for (int i = 0; i < 9; ++i) {
      const double t0 = ThreadCpuMs();
      const auto page = itemDao::GetFirstLayerGuidsByMdbGuid(
          "library", {.Page = kTitles - kPage, .PageSize = kPage, .SortColumn = sort.column, .SortType = sort.order});
      spent.push_back(ThreadCpuMs() - t0);
      SinkSize(page.Rows.size());
    }
    std::printf(" %s %.2f", sort.name, benchkit::Percentile(spent, 0.5));
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int perConnection = argc > 1 ? std::atoi(argv[1]) : 200;
  const int kConnections = argc > 2 ? std::atoi(argv[2]) : 16;
  if (argc > 3) kTitles = std::max(2 * kPage, std::atoi(argv[3]));
  zlog::Logger::Default().SetLevel(zlog::Level::Warn);
  const fs::path root = fs::temp_directory_path() / ("jellyfin_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  benchkit::ServerState serverState = benchkit::OpenServerState(root);
  const auto seedStart = std::chrono::steady_clock::now();
  benchkit::SeedCatalogue({.titles = kTitles});
  benchkit::SeedAdministrator("bench-pw");
  std::printf("seeded %d titles in %.1f s\n", kTitles,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - seedStart).count());
  std::fflush(stdout);

  // What the process owns for the routes: the handlers' state and the
  // Jellyfin caches, bound for the answers that reach them.
  handler::HandlerState state;
  svc::Caches caches;
  svc::CachesBinding cachesBound(caches);
  httpserver::Engine engine;
  if (!jellyfin::Init(engine, state)) return 1;
  auto runtime = httpserver::Runtime::ForProcessors(std::thread::hardware_concurrency());
  auto tcp = httpserver::HttpListener::BindTcp(engine.router, "127.0.0.1", 0, runtime);
  if (!tcp) return 1;
  std::thread server([&] { (void)(*tcp)->Serve(); });
  const int port = (*tcp)->Port();

  httplib::Client login("127.0.0.1", port);
  auto r = login.Post("/Users/AuthenticateByName", {{"X-Emby-Authorization", kAuth}},
                      R"({"Username":"admin","Pw":"bench-pw"})", "application/json");
  if (!r || r->status != 200) return 1;
  const std::string token = nlohmann::json::parse(r->body)["AccessToken"];

  // The first list read of a sort reads its page and counts the list (the
  // whole order is read after it, off the request's path); the figures are of
  // the steady state after it.
  const auto warm0 = std::chrono::steady_clock::now();
  auto warm = login.Get("/Items?parentId=library&sortBy=SortName&sortOrder=Ascending&limit=100",
                        {{"X-Emby-Authorization", kAuth}, {"X-Emby-Token", token}});
  if (!warm || warm->status != 200) return 1;
  std::printf("first page (its page and the list's count): %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - warm0).count());

  {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> page(0, kTitles / kPage - 1);
    std::vector<double> cpu;
    std::size_t bytes = 0;
    for (int i = 0; i < 200; ++i) {
      const svc::req::Items q{.Limit = kPage,
                              .ParentId = "library",
                              .SortBy = "SortName",
                              .SortOrder = "Ascending",
                              .StartIndex = page(rng) * kPage};
      const double t0 = ThreadCpuMs();
      bytes += svc::GetByUid("admin", q).ToText().size();
      cpu.push_back(ThreadCpuMs() - t0);
    }
    std::printf(
        "one thread, no HTTP: processor time per page p50 %.2f ms, p99 %.2f ms, mean %.2f ms (%.0f KB a page)\n",
        benchkit::Percentile(cpu, 0.50), benchkit::Percentile(cpu, 0.99),
        std::accumulate(cpu.begin(), cpu.end(), 0.0) / static_cast<double>(cpu.size()),
        static_cast<double>(bytes) / 200 / 1024);
    std::fflush(stdout);
    PrintPageReads("admin");
    PrintDeepPages();
  }

  // The 16 connections' pages over HTTP, each connection's requests and then
  // more while `more` says so; answers the failures and sets `took` to the
  // run's length.
  double took = 0;
  auto runClients = [&](const std::string& name, const std::function<bool()>& more) {
    std::printf("%s, load before %s\n", name.c_str(), benchkit::LoadAverage().c_str());
    std::vector<std::vector<double>> latencies(kConnections);
    std::atomic<int> failures{0};
    const double cpuStart = ProcessCpuMs();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_read_timeout(60);
        std::mt19937 rng(static_cast<unsigned>(c));
        std::uniform_int_distribution<int> page(0, kTitles / kPage - 1);
        const httplib::Headers h{{"X-Emby-Authorization", kAuth}, {"X-Emby-Token", token}};
        for (int i = 0; i < perConnection || (more && more()); ++i) {
          const std::string path = "/Items?parentId=library&sortBy=SortName&sortOrder=Ascending&limit=100&startIndex=" +
                                   std::to_string(page(rng) * kPage);
          const auto t0 = std::chrono::steady_clock::now();
          auto res = client.Get(path, h);
          const auto t1 = std::chrono::steady_clock::now();
          if (!res || res->status != 200 || res->body.size() < 1000) ++failures;
          latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    took = seconds;
    const double cpuMs = ProcessCpuMs() - cpuStart;
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::printf("  requests %zu, failures %d, %.0f requests/s\n", all.size(), failures.load(),
                static_cast<double>(all.size()) / seconds);
    std::printf("  p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", benchkit::Percentile(all, 0.50),
                benchkit::Percentile(all, 0.99), benchkit::Percentile(all, 1.0));
    std::printf("  processor time %.2f ms per request; load after %s\n", cpuMs / static_cast<double>(all.size()),
                benchkit::LoadAverage().c_str());
    std::fflush(stdout);
    return failures.load();
  };
  int failures = runClients("read only", {});
  {
    // The writers' periods shrink with a short run (a small catalogue, few
    // requests), and the connections go on until a report from each player
    // and a batch have landed: the run always holds the writes it names.
    using std::chrono::milliseconds;
    const auto readOnly = milliseconds(static_cast<std::int64_t>(took * 1000));
    benchkit::WritingMix::Options writers{.catalogue = {.titles = kTitles}};
    writers.reportEvery = std::clamp(readOnly / 4, milliseconds(5), writers.reportEvery);
    writers.scanEvery = std::clamp(readOnly, milliseconds(20), writers.scanEvery);
    benchkit::WritingMix mix(writers);
    failures +=
        runClients(fmt::format("with writers ({} players reporting progress every {} ms, {} new titles "
                               "committed every {} ms)",
                               writers.players, writers.reportEvery.count(), writers.batch, writers.scanEvery.count()),
                   [&] { return mix.Reports() < static_cast<std::size_t>(writers.players) || mix.Batches() == 0; });
    mix.Stop();
    std::printf("  progress reports %zu, batches %zu\n", mix.Reports(), mix.Batches());
    // The page a request reads first after a batch of new titles, in this
    // thread, beside the raw fresh read of the same page (its rows at its
    // offset and the list's count, in storage, without the answer's mapping)
    // and the page read again at once. The page must show the batch: its
    // total grown by the batch and its titles those of the fresh read.
    std::vector<double> first, raw, again;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> page(0, kTitles / kPage - 1);
    int stale = 0;
    for (int round = 0; round < 5; ++round) {
      const svc::req::Items q{.Limit = kPage,
                              .ParentId = "library",
                              .SortBy = "SortName",
                              .SortOrder = "Ascending",
                              .StartIndex = page(rng) * kPage};
      const std::int64_t before = svc::GetByUid("admin", q).TotalRecordCount;
      svc::WaitListOrderRefreshes();
      mix.CommitBatch();
      double t0 = ThreadCpuMs();
      const auto shown = svc::GetByUid("admin", q);
      SinkSize(shown.ToText().size());
      first.push_back(ThreadCpuMs() - t0);
      t0 = ThreadCpuMs();
      const auto fresh = itemDao::GetFirstLayerGuidsByMdbGuid(
          "library", {.Page = q.StartIndex, .PageSize = kPage, .SortColumn = "sort_title", .SortType = "asc"});
      raw.push_back(ThreadCpuMs() - t0);
      std::vector<std::string> shownNames, freshNames;
      for (const auto& it : shown.Items) shownNames.push_back(it.Name);
      for (const auto& row : fresh.Rows) freshNames.push_back(row.Title);
      if (shown.TotalRecordCount != before + benchkit::WritingMix::Options{}.batch ||
          fresh.Total != shown.TotalRecordCount || shownNames != freshNames)
        ++stale;
      t0 = ThreadCpuMs();
      SinkSize(svc::GetByUid("admin", q).ToText().size());
      again.push_back(ThreadCpuMs() - t0);
    }
    std::printf(
        "  first page after a write: %.2f ms (raw fresh read of that page and the count %.2f ms, %.2f times it; the "
        "same page read again at once %.2f ms; medians of 5); pages not showing the write: %d of 5\n",
        benchkit::Percentile(first, 0.5), benchkit::Percentile(raw, 0.5),
        benchkit::Percentile(first, 0.5) / benchkit::Percentile(raw, 0.5), benchkit::Percentile(again, 0.5), stale);
    std::fflush(stdout);
    failures += stale;
  }

  (*tcp)->Stop();
  server.join();
  serverState.Close();
  if (!std::getenv("ZELK_BENCH_KEEP")) fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(failures == 0 ? 0 : 1);
}
