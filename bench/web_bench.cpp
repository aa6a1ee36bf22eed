// own-main
// The application API's catalogue browsing under wrk: the item list (pages of
// 100 at varied offsets, sorts and filters) and the text search (English,
// Chinese in simplified and traditional characters, one character, pinyin
// initials) of a 50,000-title library, each from 16 keep-alive connections
// for a while. Every request is signed and logged in, and runs the whole
// chain of the server (signature and token checks, the query, the list
// enrichment, the JSON). Prints per run requests/s, p50, p99, errors and
// answers that were not a success, with the machine's load before and after.
// The list is also run over 12 and over 64 distinct orders asked round-robin
// (sorts, the library or all, genres, two users' unwatched titles), each once
// every order has been asked twice: the processor time a request of the
// larger mix against the smaller, the warm-up's time, and the bytes the kept
// orders hold. A genre of 4 % of the titles beside the whole library: a deep
// page of the library from its kept order before and after the genre's list
// is read whole.
//
// The catalogue is written straight into SQLite through the storage layer
// and the search index is rebuilt from it once before the runs.
//
//   web_bench [seconds per run (default 15)] [connections (default 16)] [titles (default 50000)]
//
// Needs wrk on the PATH. ZELK_BENCH_KEEP=1 keeps the temporary folder.
// ZELK_BENCH_ANSWERS=FILE measures nothing: it varies the catalogue (a second
// library, shared titles, resolution tags, several media files, shows, play
// records, favourites, a user of one library), writes the search answers of a
// table of queries to FILE.search and the list answers of a table of requests
// to FILE, and ends, so that two builds can be compared byte for byte.
#include <httplib.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_catalogue.h"
#include "infra/apisigner/apisigner.h"
#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/item_convert.h"
#include "internal/handler/last_access.h"
#include "internal/handler/list_item.h"
#include "internal/handler/search_list.h"
#include "internal/handler/users.h"
#include "internal/service/activity/activity.h"
#include "internal/service/search/index_service.h"
#include "internal/service/search/search.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/favorite.h"
#include "internal/storage/item_list.h"
#include "internal/storage/item_list_reads.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/list_orders.h"
#include "internal/storage/list_pages.h"
#include "internal/storage/list_policy.h"
#include "internal/storage/play_record.h"
#include "internal/storage/storage.h"
#include "internal/storage/tag.h"
#include "internal/storage/user.h"
#include "internal/web/route.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;

constexpr int kPage = 100;
// Every this many titles carry the small genre (4 %), beside the genres every
// title carries: lists of different sizes.
constexpr int kSmallGenreEvery = 25;
// Test values of the signing pair; the deployment's come from its secrets.
constexpr const char* kSignKey = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSignSalt = "BenchSaltOfThirtyCharacters012";

struct BenchRequest {
  std::string method, target, body, authx;
  std::string token = {};  // another user's login; the run's when empty
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

BenchRequest Signed(std::string method, std::string target, std::string body) {
  auto authx = apisigner::GenerateAuth({.method = method, .url = target, .body = body}, kSignKey, kSignSalt);
  if (!authx) std::abort();
  return {std::move(method), std::move(target), std::move(body), std::move(*authx)};
}

// Pages spread over the whole library, under the sorts the apps offer, with
// and without a library and a genre filter.
std::vector<BenchRequest> ListRequests(int titles) {
  struct Sort {
    const char* column;
    const char* direction;
  };
  constexpr Sort kSorts[] = {{"sort_title", "asc"},    {"sort_title", "desc"},   {"create_time", "desc"},
                             {"release_date", "desc"}, {"vote_average", "desc"}, {"update_time", "desc"}};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> page(1, std::max(1, titles / kPage));
  std::vector<BenchRequest> out;
  for (int i = 0; i < 240; ++i) {
    const Sort& s = kSorts[i % std::size(kSorts)];
    nlohmann::ordered_json body;
    if (i % 2 == 0) body["ancestor_guid"] = "library";
    body["page"] = page(rng);
    body["page_size"] = kPage;
    body["sort_column"] = s.column;
    body["sort_type"] = s.direction;
    if (i % 5 == 0) body["tags"] = {{"genres", 28}};
    out.push_back(Signed("POST", "/v/api/v1/item/list", body.dump()));
  }
  return out;
}

// A mix of distinct list orders asked round-robin, each at pages spread over
// the library: 12 are the benchmark's six sorts under the library or all;
// 64 are eight sorts (the default among them) under the library or all, each
// with no genre filter or one of two, and the unwatched titles of two users
// under the eight sorts.
std::vector<BenchRequest> OrderMix(int titles, int orders, const std::string& secondToken) {
  struct List {
    const char* column;
    const char* direction;
    bool all;
    const char* genre;
    int user;  // 0: no watched filter; 1, 2: the first or second user's unwatched titles
  };
  constexpr std::pair<const char*, const char*> kSorts[] = {
      {"sort_title", "asc"},    {"sort_title", "desc"},  {"create_time", "desc"}, {"release_date", "desc"},
      {"vote_average", "desc"}, {"update_time", "desc"}, {"update_time", "asc"},  {"", ""}};
  std::vector<List> lists;
  if (orders == 12) {
    for (int s = 0; s < 6; ++s) {
      for (bool all : {false, true}) lists.push_back({kSorts[s].first, kSorts[s].second, all, nullptr, 0});
    }
  } else {
    for (const auto& [column, direction] : kSorts) {
      for (bool all : {false, true}) {
        for (const char* genre : {static_cast<const char*>(nullptr), "28", "18"}) {
          lists.push_back({column, direction, all, genre, 0});
        }
      }
      for (int user : {1, 2}) lists.push_back({column, direction, false, nullptr, user});
    }
  }
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> page(1, std::max(1, titles / kPage));
  std::vector<BenchRequest> out;
  for (int round = 0; round < 4; ++round) {
    for (const List& l : lists) {
      nlohmann::ordered_json body;
      if (!l.all) body["ancestor_guid"] = "library";
      body["page"] = page(rng);
      body["page_size"] = kPage;
      if (*l.column) {
        body["sort_column"] = l.column;
        body["sort_type"] = l.direction;
      }
      if (l.genre) body["tags"] = {{"genres", std::atoi(l.genre)}};
      if (l.user) body["tags"] = {{"watched", "0"}};
      BenchRequest r = Signed("POST", "/v/api/v1/item/list", body.dump());
      if (l.user == 2) r.token = secondToken;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// English, Chinese in both scripts, one character, pinyin initials.
constexpr const char* kSearchQueries[] = {
    "river", "silent night", "Golden Crown", "kingdom", "星空",    "复仇英雄", "風雲",           "江湖",
    "海",    "xk",           "fcyx",         "zl",      "Storm 3", "长城 5",   "Person t4242p1", "雪山归来"};

std::vector<BenchRequest> SearchRequests() {
  std::vector<BenchRequest> out;
  for (const char* q : kSearchQueries) {
    out.push_back(Signed("GET", "/v/api/v1/search/list?q=" + httplib::detail::encode_query_param(q), ""));
  }
  return out;
}

// Every request once, before the clock runs: a wrong answer would make the
// figures meaningless, and the first read of a sort fills what later reads
// reuse.
bool CheckAnswers(int port, const std::string& token, const std::vector<BenchRequest>& requests, bool list,
                  bool quiet = false) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120);
  std::size_t entries = 0;
  for (const auto& r : requests) {
    httplib::Headers h{{"authx", r.authx}, {"Authorization", r.token.empty() ? token : r.token}};
    auto res = r.method == "GET" ? client.Get(r.target, h) : client.Post(r.target, h, r.body, "application/json");
    nlohmann::json j = res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
    if (!res || res->status != 200 || !j.is_object() || j.value("code", -1) != 0) {
      std::printf("bad answer to %s %s %s: %s\n", r.method.c_str(), r.target.c_str(), r.body.c_str(),
                  res ? res->body.substr(0, 200).c_str() : "(none)");
      return false;
    }
    entries += list ? j["data"]["list"].size() : j["data"].size();
  }
  if (quiet) return true;
  std::printf("  checked %zu requests, %.1f entries per answer\n", requests.size(),
              static_cast<double>(entries) / static_cast<double>(requests.size()));
  return true;
}

std::string LuaText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += static_cast<char>(ch);
  }
  return out + "\"";
}

// A wrk script that sends `requests` round-robin (each thread from its own
// offset) and counts answers that are not a success.
std::string WriteScript(const fs::path& file, const std::string& token, const std::vector<BenchRequest>& requests) {
  std::ofstream out(file);
  out << "local reqs = {\n";
  for (const auto& r : requests) {
    out << "  {" << LuaText(r.method) << ", " << LuaText(r.target) << ", " << LuaText(r.body) << ", "
        << LuaText(r.authx) << ", " << LuaText(r.token) << "},\n";
  }
  out << "}\n"
      << "local token = " << LuaText(token) << "\n"
      << R"(local threads = {}
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("offset", counter * 7)
  table.insert(threads, thread)
end
function init(args)
  i = offset
  bad = 0
end
function request()
  i = i % #reqs + 1
  local r = reqs[i]
  local headers = {["authx"] = r[4], ["Authorization"] = r[5] ~= "" and r[5] or token}
  if r[1] == "POST" then headers["Content-Type"] = "application/json" end
  return wrk.format(r[1], r[2], headers, r[3] ~= "" and r[3] or nil)
end
function response(status, headers, body)
  local at = body:find('"code":0,', 1, true)
  if status ~= 200 or not at or at > 20 then bad = bad + 1 end
end
function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + t:get("bad") end
  local e = summary.errors
  io.write(string.format("  requests/s %.0f, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000))
  io.write(string.format("  requests %d, socket errors %d, non-200 %d, timeouts %d, answers not a success %d\n",
    summary.requests, e.connect + e.read + e.write, e.status, e.timeout, bad))
end
)";
  return file.string();
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Keeps a read's answer from being optimised away.
volatile std::size_t sinkTotal = 0;
void SinkSize(std::size_t n) {
  sinkTotal = sinkTotal + n;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The SQL reads of one list page of the library, each timed on its own in
// this thread (processor time, mean of many pages): the page's guids (from
// the list's kept order, as the server reads them), its rows with each
// entry's newest video duration and resolution tags (one statement), and the
// batched reads that fill in the user's marks (the entries' links to
// libraries are not read again for a user of one library). Their sum set
// beside the request's processor time shows what the rest of the chain costs.
void PrintListReads(const std::string& user, int titles) {
  const std::vector<std::string> libraries{"library"};
  model::ItemListReq req;
  req.UserGuid = user;
  req.AncestorGuid = "library";
  constexpr int kRounds = 200;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(1, std::max(1, titles / kPage));
  double spent[5] = {};  // "libraries" stays 0: the one library is not read again
  for (int i = 0; i < kRounds; ++i) {
    storage::SqlLimitReq limit{.Page = pick(rng), .PageSize = kPage, .SortColumn = "sort_title", .SortType = "asc"};
    double t = ThreadCpuMs();
    auto tick = [&](int at) {
      const double now = ThreadCpuMs();
      spent[at] += now - t;
      t = now;
    };
    const std::vector<std::string> guids = storage::GetItemguidPageByCon(libraries, {}, req, limit, false).Guids;
    tick(0);
    SinkSize(storage::GetListPageRows(guids, handler::ListEntryColumns()).size());
    tick(1);
    tick(2);
    SinkSize(storage::GetUserWatchRecordList(user, guids).size());
    tick(3);
    SinkSize(storage::GetUserFavoriteList(user, guids).size());
    tick(4);
  }
  const char* names[5] = {"page", "rows with durations and resolutions", "libraries", "watched", "favourites"};
  double total = 0;
  std::printf("  its SQL reads alone, ms per page:");
  for (int i = 0; i < 5; ++i) {
    std::printf(" %s %.3f", names[i], spent[i] / kRounds);
    total += spent[i] / kRounds;
  }
  std::printf("; together %.2f\n", total);
  std::fflush(stdout);
}

// A statement prepared once on a plain connection to the library file, with
// the library's page cache setting, its first column stepped into texts: the
// raw side of a page read.
class RawStatement {
 public:
  RawStatement(const fs::path& file, const db::Select::Built& built) : args_(built.args) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, built.sql.Text().c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
            SQLITE_OK) {
      std::abort();
    }
    // Lists are bound as the JSON arrays the storage layer hands to json_each.
    for (const db::Arg& arg : args_) {
      if (const auto* list = std::get_if<db::List>(&arg)) {
        std::string text = "[";
        for (const db::Value& v : list->items)
          text += (text.size() > 1 ? ",\"" : "\"") + std::get<std::string>(v) + "\"";
        bound_.emplace_back(text + "]");
      } else {
        bound_.push_back(std::get<db::Value>(arg));
      }
    }
  }
  ~RawStatement() {
    sqlite3_finalize(stmt_);
    sqlite3_close_v2(db_);
  }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  std::vector<std::string> Texts() {
    for (std::size_t i = 0; i < bound_.size(); ++i) {
      const int pos = static_cast<int>(i + 1);
      if (const auto* n = std::get_if<std::int64_t>(&bound_[i])) {
        sqlite3_bind_int64(stmt_, pos, *n);
      } else if (const auto* t = std::get_if<std::string>(&bound_[i])) {
        sqlite3_bind_text(stmt_, pos, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(stmt_, pos);
      }
    }
    std::vector<std::string> out;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, 0)));
    }
    sqlite3_reset(stmt_);
    return out;
  }

 private:
  db::Args args_;
  std::vector<db::Value> bound_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Processor time of `f` in this thread, in ms.
template <class F>
double TimedMs(F&& f) {
  const double t = ThreadCpuMs();
  f();
  return ThreadCpuMs() - t;
}

// One list page as the application asks for it, with its page statement and
// the list's count prepared once on a plain connection: the raw fresh read
// of that page at its offset.
struct ListPageCase {
  ListPageCase(const std::string& user, const char* column, const char* direction, int page, storage::Library& library,
               const char* watched = "", int genre = 0)
      : req(Request(user, column, direction, page, watched, genre)),
        limit{.Page = page, .PageSize = kPage, .SortColumn = column, .SortType = direction},
        query(storage::ItemguidListQuery({"library"}, Tags(genre), req, limit, false)),
        rawPage(library.Options().file, Built(query.Build())),
        rawCount(library.Options().file, Built(query.BuildCount())) {}

  static model::ItemListReq Request(const std::string& user, const char* column, const char* direction, int page,
                                    const char* watched, int genre) {
    model::ItemListReq r;
    r.UserGuid = user;
    r.Tags.Watched = watched;
    r.Tags.Genres = genre;
    r.AncestorGuid = "library";
    r.Page = page;
    r.PageSize = kPage;
    r.SortColum = model::SortColumn(column);
    r.SortType = model::SortType(direction);
    return r;
  }
  // The tag filters the handler makes of a genre.
  static std::vector<storage::ItemTag> Tags(int genre) {
    if (genre == 0) return {};
    return {{.ItemGuid = {}, .Tag = std::to_string(genre), .Type = tagtype::Genre}};
  }
  static db::Select::Built Built(Expected<db::Select::Built> built) {
    if (!built) std::abort();
    return std::move(*built);
  }

  // The whole request through the handler, without the HTTP chain.
  double Request() const {
    return TimedMs([&] { SinkSize(handler::GetItemList(req).ToText().size()); });
  }
  // Asks for the page until it is answered from a kept order (reads of an
  // order are spaced while writes keep coming); the last request's time.
  double KeptPage(storage::Library& library) const {
    double ms = 0;
    for (int tries = 0; tries < 200; ++tries) {
      const auto slices = library.Orders().Stats().slices;
      ms = Request();
      if (library.Orders().Stats().slices > slices) break;
      library.Orders().WaitIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ms;
  }

  model::ItemListReq req;
  storage::SqlLimitReq limit;
  db::Select query;
  RawStatement rawPage, rawCount;
};

double WallMs(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A deep page of the whole library by title from its kept order (wall-clock,
// median of five), then the small genre's list read whole (asked twice, and
// until a page of it comes from its kept order), then the first request for
// the deep page again: whether it still came from the library's kept order,
// beside the raw fresh read of that page at its offset. The lists' kept
// orders share one table of guids.
void PrintDeepPageBesideASmallList(const std::string& user, int titles, storage::Library& library) {
  const int last = std::max(1, titles / kPage);
  const int deep = std::max(1, last * 4 / 5);
  ListPageCase big(user, "sort_title", "asc", deep, library);
  ListPageCase small(user, "sort_title", "asc", 1, library, "", benchkit::kSmallGenre);
  storage::ListOrders& orders = library.Orders();
  (void)big.KeptPage(library);
  std::vector<double> before;
  for (int i = 0; i < 5; ++i) before.push_back(WallMs([&] { (void)big.Request(); }));
  const auto ahead = orders.Stats();
  for (int ask = 0; ask < 2; ++ask) (void)small.Request();
  orders.WaitIdle();
  (void)small.KeptPage(library);
  const auto read = orders.Stats();
  const double after = WallMs([&] { (void)big.Request(); });
  const auto then = orders.Stats();
  const char* how = then.awaited > read.awaited ? "waited for its order read whole again"
                    : then.slices > read.slices ? "from its kept order"
                                                : "read afresh";
  const std::string genreTitles = small.rawCount.Texts().front();
  std::printf(
      "  lists of different sizes: the library by title, page %d of %d, %.2f ms from its kept order; the genre of %s "
      "titles read whole (orders read whole %llu, kept orders pushed out %llu); the same page then %.2f ms, %s (raw "
      "fresh read of that page at its offset %.2f ms; wall-clock)\n",
      deep, last, Median(before), genreTitles.c_str(),
      static_cast<unsigned long long>(read.wholeReads - ahead.wholeReads),
      static_cast<unsigned long long>(then.evicted - ahead.evicted), after, how,
      WallMs([&] { SinkSize(big.rawPage.Texts().size()); }));
  std::fflush(stdout);
}

// A page of a sorted list, as the timed cases name it.
struct PageOfList {
  const char* name;
  const char* column;
  const char* direction;
  int page;

  // Whether a list of `titles` has the page; if not (a small catalogue),
  // prints that `figure` of it was not measured.
  bool ExistsIn(int titles, const char* figure) const {
    const int last = std::max(1, titles / kPage);
    if (page <= last) return true;
    std::printf("  %s, %s: not measured (the list has %d pages)\n", figure, name, last);
    return false;
  }
};

// The first list request after a write that changes the list's order (a
// batch of new titles), in this thread (processor time, median of five
// writes), beside the raw fresh read of that page at its offset (the page's
// statement, and the list's count that a page past the first needs) and a
// request answered from the kept order before the write.
void PrintFirstPageAfterWrite(const std::string& user, int titles, benchkit::WritingMix& mix,
                              storage::Library& library) {
  const PageOfList cases[] = {{"by title, page 3", "sort_title", "asc", 3},
                              {"by date added, page 250", "create_time", "desc", 250},
                              {"by title descending, page 77", "sort_title", "desc", 77}};
  for (const PageOfList& c : cases) {
    if (!c.ExistsIn(titles, "first page after a write")) continue;
    ListPageCase list(user, c.column, c.direction, c.page, library);
    std::vector<double> first, raw, count, kept;
    std::uint64_t later = 0;
    for (int round = 0; round < 5; ++round) {
      kept.push_back(list.KeptPage(library));
      mix.CommitBatch();
      auto rawSide = [&] {
        raw.push_back(TimedMs([&] { SinkSize(list.rawPage.Texts().size()); }));
        count.push_back(TimedMs([&] { SinkSize(list.rawCount.Texts().size()); }));
      };
      if (round % 2 == 1) rawSide();
      const std::uint64_t placedLater = library.Orders().Stats().placedLater;
      first.push_back(list.Request());
      later += library.Orders().Stats().placedLater - placedLater;
      if (round % 2 == 0) rawSide();
    }
    // What the write added to the request, beside the raw read of the page:
    // the rest of the request (its rows, the answer) a kept order's page
    // costs too.
    const double target = 2 * Median(raw) + 5;
    std::printf(
        "  first page after a write, %s: %.2f ms (raw fresh read of that page at its offset %.2f ms, the list's count "
        "%.2f ms; a page of the kept order %.2f ms; placings left to the worker pool %llu of 5); %.2f times the raw "
        "read, %.2f times it over a kept page; target at most 2 times the raw read + 5 ms = %.2f ms: %s\n",
        c.name, Median(first), Median(raw), Median(count), Median(kept), static_cast<unsigned long long>(later),
        Median(first) / Median(raw), (Median(first) - Median(kept)) / Median(raw), target,
        Median(first) <= target ? "met" : "NOT met");
  }
  std::fflush(stdout);
}

// The first request for a page of the user's unwatched titles after the
// user's player reports progress on one of them (its position alone, as
// most reports are), in this thread (processor time, median of five
// reports), beside the raw fresh read of that page at its offset and the
// target: at most twice that read and 5 ms.
void PrintUnwatchedPageAfterReport(const std::string& user, int titles, storage::Library& library) {
  const PageOfList cases[] = {{"by title, page 3", "sort_title", "asc", 3},
                              {"by date added, page 100", "create_time", "desc", 100}};
  for (const PageOfList& c : cases) {
    if (!c.ExistsIn(titles, "unwatched first page after a report vs raw")) continue;
    ListPageCase list(user, c.column, c.direction, c.page, library, "0");
    std::vector<double> first, raw, kept;
    const auto before = library.Orders().Stats();
    for (int round = 0; round < 5; ++round) {
      kept.push_back(list.KeptPage(library));
      const std::vector<std::string> page = list.rawPage.Texts();
      if (page.empty()) std::abort();
      benchkit::ReportProgress(user, page[static_cast<std::size_t>(round) % page.size()]);
      auto rawSide = [&] { raw.push_back(TimedMs([&] { SinkSize(list.rawPage.Texts().size()); })); };
      if (round % 2 == 1) rawSide();
      first.push_back(list.Request());
      if (round % 2 == 0) rawSide();
    }
    const auto after = library.Orders().Stats();
    const double target = 2 * Median(raw) + 5;
    std::printf(
        "  unwatched first page after a report vs raw, %s: %.2f ms (raw fresh read of that page at its offset %.2f ms; "
        "a page of the kept order %.2f ms; orders brought up to date %llu, read whole %llu); %.2f times the raw read; "
        "target at most 2 times it + 5 ms = %.2f ms: %s\n",
        c.name, Median(first), Median(raw), Median(kept),
        static_cast<unsigned long long>(after.patched - before.patched),
        static_cast<unsigned long long>(after.wholeReads - before.wholeReads), Median(first) / Median(raw), target,
        Median(first) <= target ? "met" : "NOT met");
  }
  std::fflush(stdout);
}

// The first list request after a title is deleted as an administrator
// deletes it (the item route, keeping its files), in this thread (processor
// time, median of five deletes of a title before the page), beside the raw
// read of the page statement alone and the target: at most twice that read
// and 5 ms.
void PrintFirstPageAfterDelete(int port, const std::string& token, const std::string& user, int titles,
                               storage::Library& library) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60);
  const int page = std::min(3, std::max(1, titles / kPage));
  ListPageCase list(user, "sort_title", "asc", page, library);
  std::vector<double> first, raw, count, kept;
  std::uint64_t counted = 0, fromChanges = 0;
  for (int round = 0; round < 5; ++round) {
    kept.push_back(list.KeptPage(library));
    storage::SqlLimitReq head = list.limit;
    head.Page = 1;
    head.PageSize = 1;
    const auto victim = storage::GetItemguidListByCon({"library"}, {}, list.req, head, false);
    if (victim.empty()) std::abort();
    const BenchRequest del =
        Signed("DELETE", "/v/api/v1/item/" + victim.front(), R"({"delete_file":0,"LogicDelete":1,"media_guids":[]})");
    auto res =
        client.Delete(del.target, {{"authx", del.authx}, {"Authorization", token}}, del.body, "application/json");
    if (!res || res->status != 200 || nlohmann::json::parse(res->body, nullptr, false).value("code", -1) != 0) {
      std::fprintf(stderr, "web_bench: the title could not be deleted\n");
      return;
    }
    auto rawSide = [&] {
      raw.push_back(TimedMs([&] { SinkSize(list.rawPage.Texts().size()); }));
      count.push_back(TimedMs([&] { SinkSize(list.rawCount.Texts().size()); }));
    };
    if (round % 2 == 1) rawSide();
    const auto before = library.Orders().Stats();
    first.push_back(list.Request());
    const auto after = library.Orders().Stats();
    counted += after.countTurns - before.countTurns;
    fromChanges += after.countsFromChanges - before.countsFromChanges;
    if (round % 2 == 0) rawSide();
  }
  const double target = 2 * Median(raw) + 5;
  std::printf(
      "  first page after a delete, by title, page %d: %.2f ms (raw read of the page statement alone %.2f ms, the "
      "list's count %.2f ms; a page of the kept order %.2f ms; lists counted %llu, of them from the changed items "
      "%llu); %.2f times the raw read; target at most 2 times it + 5 ms = %.2f ms: %s\n",
      page, Median(first), Median(raw), Median(count), Median(kept), static_cast<unsigned long long>(counted),
      static_cast<unsigned long long>(fromChanges), Median(first) / Median(raw), target,
      Median(first) <= target ? "met" : "NOT met");
  std::fflush(stdout);
}

// The search's own cost, in this thread (processor time, mean over many
// rounds of the benchmark's queries): the index query alone, and the whole
// handler (index query, rows, people, enrichment, the answer's tree) without
// the HTTP chain. Set beside the request's processor time they show what the
// signature, token and transport cost.
void PrintSearchCost(const std::string& user) {
  constexpr int kRounds = 40;
  model::ItemListReq req;
  req.UserGuid = user;
  double index = 0, handlerMs = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* q : kSearchQueries) {
      double t = ThreadCpuMs();
      SinkSize(search::DoSearch({.Text = q, .Size = 80, .From = 0}).Hits.size());
      const double mid = ThreadCpuMs();
      index += mid - t;
      SinkSize(handler::GetSearchList(q, req).ToJson().size());
      handlerMs += ThreadCpuMs() - mid;
    }
  }
  const double n = kRounds * static_cast<double>(std::size(kSearchQueries));
  std::printf("  its index query alone %.3f ms per search; the handler without HTTP %.3f ms\n", index / n,
              handlerMs / n);
  std::fflush(stdout);
}

// The answer text of each query of a table (the benchmark's own, some that
// find nothing, a person, one Latin and one Chinese character), for every
// library and narrowed to the one library, and the index's hits page by
// page; one line each.
void WriteSearchAnswers(const std::string& user, const std::string& file) {
  std::ofstream out(file);
  std::vector<std::string> queries(std::begin(kSearchQueries), std::end(kSearchQueries));
  for (const char* q : {"zzqxv", "xkzz", "Person t7p0", "t", "風", "silent"}) queries.emplace_back(q);
  for (const char* ancestor : {"", "library"}) {
    model::ItemListReq req;
    req.UserGuid = user;
    req.AncestorGuid = ancestor;
    for (const auto& q : queries) {
      out << "[" << ancestor << "] " << q << "\t" << handler::GetSearchList(q, req).ToText() << "\n";
    }
  }
  for (const auto& q : queries) {
    for (std::int64_t from : {0, 20, 75}) {
      out << "hits " << q << " from " << from << ":";
      for (const auto& h : search::DoSearch({.Text = q, .Size = 20, .From = from}).Hits) {
        out << " " << h.ID << "/" << h.Type << "/" << h.Score;
      }
      out << "\n";
    }
  }
}

// One more connection beside wrk's, sending `requests` in turn while it
// runs and timing each answer as it came. wrk corrects its latencies for the
// requests a stalled connection would have sent meanwhile (one answer that
// took 900 ms adds samples from 900 ms down to the mean interval), so its p99
// tells how long the longest stalls were; this one tells how many answers
// were slow.
class Probe {
 public:
  Probe(int port, std::string token, std::vector<BenchRequest> requests)
      : thread_([this, port, token = std::move(token), requests = std::move(requests)] {
          httplib::Client client("127.0.0.1", port);
          client.set_keep_alive(true);
          client.set_tcp_nodelay(true);  // headers and body go in two writes
          client.set_read_timeout(60);
          const double cpuStart = ThreadCpuMs();
          for (std::size_t i = 0; !stop_.load(); i = (i + 1) % requests.size()) {
            const BenchRequest& r = requests[i];
            const httplib::Headers h{{"authx", r.authx}, {"Authorization", r.token.empty() ? token : r.token}};
            const auto t0 = std::chrono::steady_clock::now();
            auto res =
                r.method == "GET" ? client.Get(r.target, h) : client.Post(r.target, h, r.body, "application/json");
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (!res || res->status != 200) ++failures_;
            times_.push_back(ms);
          }
          cpuMs_ = ThreadCpuMs() - cpuStart;
        }) {}
  ~Probe() { Stop(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Its answers and its own processor time (in the server's process).
  std::size_t Answers() {
    Stop();
    return times_.size();
  }
  double CpuSeconds() {
    Stop();
    return cpuMs_ / 1000;
  }
  double P99() {
    Stop();
    return benchkit::Percentile(times_, 0.99);
  }
  void Print() {
    Stop();
    std::printf(
        "  one more connection, each answer as it came: %zu answers, p50 %.1f ms, p99 %.1f ms, p99.9 %.1f ms, "
        "max %.1f ms, failures %d\n",
        times_.size(), benchkit::Percentile(times_, 0.50), benchkit::Percentile(times_, 0.99),
        benchkit::Percentile(times_, 0.999), benchkit::Percentile(times_, 1.0), failures_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> times_;  // written by the thread until it is joined
  int failures_ = 0;
  double cpuMs_ = 0;
  std::thread thread_;  // last: starts once the members above are built
};

// Runs wrk with `requests` (written to `script` for it) on all but one of
// `connections`, and a probe on the last. Also prints the server's processor time per request
// (this process's, wrk runs apart; over both clients' requests, without the
// probe client's own time): on a loaded machine a steadier figure than the
// latencies.
bool Run(const char* name, int port, const std::string& token, const std::vector<BenchRequest>& requests,
         const fs::path& script, int seconds, int connections, double* msPerRequest = nullptr,
         double* probeP99 = nullptr) {
  std::printf("%s: %d connections, %d s; load before %s\n", name, connections, seconds,
              benchkit::LoadAverage().c_str());
  std::fflush(stdout);
  // The probe is one of the `connections`.
  const std::string command = "wrk -t4 -c" + std::to_string(std::max(4, connections - 1)) + " -d" +
                              std::to_string(seconds) + "s --timeout 10s -s " + WriteScript(script, token, requests) +
                              " http://127.0.0.1:" + std::to_string(port) + " | grep -E '^  (requests|p50)'";
  const double cpuBefore = ProcessCpuSeconds();
  Probe probe(port, token, requests);
  FILE* out = ::popen(command.c_str(), "r");
  long answered = 0;
  char line[512];
  while (out && std::fgets(line, sizeof line, out)) {
    std::fputs(line, stdout);
    std::sscanf(line, "  requests %ld,", &answered);
  }
  const bool ran = out != nullptr && ::pclose(out) == 0;
  if (!ran) std::printf("  wrk failed\n");
  probe.Stop();
  const double cpu = ProcessCpuSeconds() - cpuBefore - probe.CpuSeconds();
  probe.Print();
  if (probeP99) *probeP99 = probe.P99();
  answered += static_cast<long>(probe.Answers());
  if (answered > 0) {
    std::printf("  server processor time %.1f s, %.2f ms per request\n", cpu,
                cpu * 1000 / static_cast<double>(answered));
    if (msPerRequest) *msPerRequest = cpu * 1000 / static_cast<double>(answered);
  }
  std::printf("  load after %s\n", benchkit::LoadAverage().c_str());
  std::fflush(stdout);
  return ran && answered > 0;
}

// Pages of the unwatched titles of two users (half of them each), under the
// sorts the apps offer, in the library or all.
std::vector<BenchRequest> UnwatchedRequests(int titles, const std::string& secondToken) {
  constexpr std::pair<const char*, const char*> kSorts[] = {
      {"sort_title", "asc"}, {"create_time", "desc"}, {"release_date", "desc"}, {"vote_average", "desc"}};
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> page(1, std::max(1, titles / kPage));
  std::vector<BenchRequest> out;
  for (int i = 0; i < 240; ++i) {
    const auto& [column, direction] = kSorts[i % std::size(kSorts)];
    nlohmann::ordered_json body;
    if (i % 3 != 0) body["ancestor_guid"] = "library";
    body["page"] = page(rng);
    body["page_size"] = kPage;
    body["sort_column"] = column;
    body["sort_type"] = direction;
    body["tags"] = {{"watched", "0"}};
    BenchRequest r = Signed("POST", "/v/api/v1/item/list", body.dump());
    if (i % 2 == 1) r.token = secondToken;
    out.push_back(std::move(r));
  }
  return out;
}

// The unwatched lists of two users read-only, then while ten players of
// those users report progress every second: the list's processor time a
// request, and the ratio with its target.
bool RunUnwatchedWithPlayers(int port, const std::string& token, const std::string& user, int titles,
                             const fs::path& root, int seconds, int connections, storage::Library& library) {
  const std::string secondToken = handler::GetLoginToken("second", {});
  if (secondToken.empty()) return false;
  const auto requests = UnwatchedRequests(titles, secondToken);
  const fs::path script = root / "unwatched.lua";
  bool ok = CheckAnswers(port, token, requests, true, true);
  // Every order asked twice, so that the kept orders are warm in both runs.
  ok = CheckAnswers(port, token, requests, true, true) && ok;
  library.Orders().WaitIdle();
  double ms[2] = {};
  std::size_t reports = 0;
  ok =
      Run("unwatched lists of two users, read-only", port, token, requests, script, seconds, connections, &ms[0]) && ok;
  {
    benchkit::WritingMix mix({.catalogue = {.titles = titles, .mixedTitles = true},
                              .user = user,
                              .users = {user, "second"},
                              .players = 10,
                              .reportEvery = std::chrono::milliseconds(1000),
                              .batch = 0,
                              .scanEvery = std::chrono::hours(24)});
    const auto before = library.Orders().Stats();
    ok = Run("unwatched lists of two users, ten of their players reporting progress every second", port, token,
             requests, script, seconds, connections, &ms[1]) &&
         ok;
    mix.Stop();
    reports = mix.Reports();
    const auto after = library.Orders().Stats();
    std::printf("  progress reports %zu; orders brought up to date %llu, read whole %llu\n", reports,
                static_cast<unsigned long long>(after.patched - before.patched),
                static_cast<unsigned long long>(after.wholeReads - before.wholeReads));
  }
  const double ratio = ms[0] > 0 ? ms[1] / ms[0] : 0.0;
  if (reports == 0) {
    std::printf("ten players reporting every second: not measured (no progress report during the run)\n");
  } else {
    std::printf(
        "ten players reporting every second while %d connections list unwatched pages: %.2f ms a list request "
        "against %.2f ms read-only: %.2f times (target at most 1.5): %s\n",
        connections, ms[1], ms[0], ratio, ratio <= 1.5 ? "met" : "NOT met");
  }
  std::fflush(stdout);
  return ok;
}

// The list's processor time a request over 64 distinct orders asked
// round-robin beside 12, each mix measured once every one of its orders has
// been asked twice (and the orders asked again were read whole), with the
// warm-up's time and the bytes the kept orders hold.
bool RunOrderMixes(int port, const std::string& token, int titles, const fs::path& root, int seconds, int connections,
                   storage::Library& library) {
  if (!storage::CreateUser({.Guid = "second",
                            .Username = "second",
                            .IsAdmin = 1,
                            .MediaPermission = 2,
                            .Status = storage::UserStatusActive})) {
    return false;
  }
  const std::string secondToken = handler::GetLoginToken("second", {});
  if (secondToken.empty()) return false;
  double ms[2] = {};
  double warmUp[2] = {};
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    const int orders = i == 0 ? 12 : 64;
    const auto requests = OrderMix(titles, orders, secondToken);
    const std::vector<BenchRequest> once(requests.begin(), requests.begin() + orders);
    const auto t0 = std::chrono::steady_clock::now();
    // Twice each, from every connection at once as clients ask, then until a
    // whole pass is answered from kept orders (two orders are read at a time;
    // those asked meanwhile wait their turn).
    {
      std::atomic<std::size_t> next{0};
      std::atomic<bool> answered{true};
      std::vector<std::thread> clients;
      for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&] {
          for (std::size_t k; (k = next++) < 2 * once.size();) {
            if (!CheckAnswers(port, token, {once[k % once.size()]}, true, true)) answered = false;
          }
        });
      }
      for (auto& client : clients) client.join();
      ok = answered && ok;
    }
    const double asked = Seconds(t0);
    std::uint64_t fromKept = 0;
    for (int pass = 0; pass < 40 && fromKept < static_cast<std::uint64_t>(orders); ++pass) {
      library.Orders().WaitIdle();
      const std::uint64_t slices = library.Orders().Stats().slices;
      ok = CheckAnswers(port, token, once, true, true) && ok;
      fromKept = library.Orders().Stats().slices - slices;
    }
    library.Orders().WaitIdle();
    warmUp[i] = Seconds(t0);
    const std::string name = "item list over " + std::to_string(orders) + " orders round-robin";
    ok = Run(name.c_str(), port, token, requests, root / ("orders" + std::to_string(orders) + ".lua"), seconds,
             connections, &ms[i]) &&
         ok;
    const auto stats = library.Orders().Stats();
    std::printf(
        "  warm-up %.1f s (each order asked twice from %d connections in %.1f s; its last pass: %llu of %d pages "
        "from kept orders); orders kept %zu, %.1f MiB; not read whole (asked once) %llu, pushed out %llu\n",
        warmUp[i], connections, asked, static_cast<unsigned long long>(fromKept), orders, stats.kept,
        static_cast<double>(stats.keptBytes) / (1 << 20),
        static_cast<unsigned long long>(library.Pages().Policy().NotAdmitted()),
        static_cast<unsigned long long>(stats.evicted));
  }
  const auto stats = library.Orders().Stats();
  std::printf(
      "order mix: 64 orders %.2f ms a list request against 12 orders %.2f ms: %.2f times (target at most 2); warm-up "
      "%.1f s (12 orders %.1f s); kept orders %.1f MiB, counts and ids included (target at most %zu MiB at 50,000 "
      "titles)\n",
      ms[1], ms[0], ms[0] > 0 ? ms[1] / ms[0] : 0.0, warmUp[1], warmUp[0],
      static_cast<double>(stats.keptBytes) / (1 << 20), storage::ListOrders::kKeptBytes >> 20);
  std::fflush(stdout);
  return ok;
}

// The catalogue varied for the answer comparison: a second library
// "library2" holding every seventh title beside the first and every
// thirteenth before it; resolution tags (shown and not shown); a second media
// file with newer video streams on every fourth title (two of equal age on
// every eighth), no video on every seventeenth, a duration-less newest video
// on every twenty-third; every fiftieth title a show with seasons and
// episodes; play records, favourites, overviews and ratings; and "viewer",
// who reads library2 alone.
void VaryCatalogue(int titles, const std::string& admin) {
  auto check = [](auto r) {
    if (!r) std::abort();
  };
  check(db::InTx(storage::LibraryDB(), [&](db::Conn& c) -> Status {
    auto exec = [&](db::Sql sql, const db::Args& args) {
      auto r = c.Exec(sql, args);
      if (!r) std::abort();
    };
    using V = db::Value;
    std::vector<std::string> streamsWritten;  // the files whose streams change
    std::vector<std::string> tagged;          // the items given resolution tags
    exec("INSERT INTO item (guid, type, title) VALUES ('library2', 'MediaDB', 'More films')", {});
    exec("INSERT INTO mediadb_config (item_guid, category, view_type) VALUES ('library2', 'Movie', 1)", {});
    for (int n = 0; n < titles; ++n) {
      const std::string id = "t" + std::to_string(n);
      if (n % 13 == 0) {
        exec("DELETE FROM item_ancestor WHERE item_guid = ?", {V(id)});
        exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES (?, 'library2')", {V(id)});
        exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES (?, 'library')", {V(id)});
      } else if (n % 7 == 0) {
        exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES (?, 'library2')", {V(id)});
      }
      for (auto [every, tag] : {std::pair{3, "1080p"}, {5, "4k"}, {7, "1080i"}, {11, "Others"}, {19, "8k"}}) {
        if (n % every == 0) {
          exec("INSERT INTO item_tag (item_guid, tag, type) VALUES (?, ?, 'Resolution')", {V(id), V(tag)});
          tagged.push_back(id);
        }
      }
      if (n % 17 == 0 || n % 23 == 0) streamsWritten.push_back(id + "m");
      if (n % 4 == 0) streamsWritten.push_back(id + "m2");
      if (n % 17 == 0) exec("DELETE FROM media_stream WHERE guid = ?", {V(id + "s0")});
      if (n % 4 == 0) {
        exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES (?, ?, ?, 1)",
             {V(id + "m2"), V(id), V("/vol1/Movies/" + id + ".2.mkv")});
        for (int k = 0; k < (n % 8 == 0 ? 2 : 1); ++k) {
          exec(
              "INSERT INTO media_stream (guid, media_guid, codec_type, duration, create_time) VALUES (?, ?, 'video', "
              "?, ?)",
              {V(id + "s2v" + std::to_string(k)), V(id + "m2"), V(std::int64_t{100 + n + k}),
               V(std::int64_t{1700000001000})});
        }
      }
      if (n % 23 == 0) {
        exec("INSERT INTO media_stream (guid, media_guid, codec_type, create_time) VALUES (?, ?, 'video', ?)",
             {V(id + "s9"), V(id + "m"), V(std::int64_t{1800000000000})});
      }
      if (n % 50 == 0) {
        exec("UPDATE item SET type = 'TV' WHERE guid = ?", {V(id)});
        for (int season = 1; season <= (n % 100 == 0 ? 2 : 1); ++season) {
          const std::string sg = id + "season" + std::to_string(season);
          exec(
              "INSERT INTO item (guid, type, title, parent_guid, season_number, air_date) VALUES (?, 'Season', ?, ?, "
              "?, "
              "'2002-03-04')",
              {V(sg), V("Season " + std::to_string(season)), V(id), V(std::int64_t{season})});
          exec("INSERT INTO item (guid, type, title, parent_guid, episode_number) VALUES (?, 'Episode', 'E1', ?, 1)",
               {V(sg + "e1"), V(sg)});
        }
      }
      if (n % 10 == 0) {
        exec("UPDATE item SET vote_average = ?, overview = ?, posters = ? WHERE guid = ?",
             {V(static_cast<double>(n % 100) / 10.0), V("An overview of " + id + " ©"), V("/p/" + id + ".jpg"), V(id)});
      }
      if (n % 6 == 0) {
        exec("INSERT INTO item_user_play (item_guid, user_guid, ts, watched, video_guid) VALUES (?, ?, ?, ?, ?)",
             {V(id), V(admin), V(std::int64_t{n}), V(std::int64_t{n % 12 == 0}), V(id + "s0")});
      }
      if (n % 8 == 0) {
        exec("INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES (?, ?, 'Movie')",
             {V(admin), V(id)});
      }
      if (n % 9 == 0) {
        exec("INSERT INTO item_user_play (item_guid, user_guid, ts, watched) VALUES (?, 'viewer', ?, 1)",
             {V(id), V(std::int64_t{n})});
      }
    }
    exec("INSERT INTO item_user (user_guid, item_guid, is_admin) VALUES ('viewer', 'library2', 1)", {});
    // Stream and tag rows written by hand, followed by what the storage's
    // writes of streams and tags do after theirs.
    if (auto r = storage::RefreshListColumnsOfItems(c, tagged); !r) return r;
    return storage::RefreshListColumnsOfMedia(c, streamsWritten);
  }));
  check(storage::CreateUser({.Guid = "viewer",
                             .Username = "viewer",
                             .IsAdmin = 0,
                             .MediaPermission = 1,
                             .Status = storage::UserStatusActive}));
}

// The list answers, request and answer on a line each, of every user under
// every library choice, sort, page and filter of the table.
bool WriteListAnswers(int port, const std::vector<std::pair<std::string, std::string>>& users, int titles,
                      const std::string& file) {
  struct Sort {
    const char* column;
    const char* direction;
  };
  constexpr Sort kSorts[] = {
      {"sort_title", "asc"},    {"sort_title", "desc"},  {"create_time", "desc"}, {"release_date", "desc"},
      {"vote_average", "desc"}, {"update_time", "desc"}, {"update_time", "asc"},  {"", ""}};
  std::vector<nlohmann::ordered_json> bodies;
  const int last = std::max(1, (titles + kPage - 1) / kPage);
  for (const char* library : {"", "library", "library2"}) {
    for (const Sort& s : kSorts) {
      for (int page : {1, 2, last / 3, last, last + 1}) {
        nlohmann::ordered_json body;
        if (*library) body["ancestor_guid"] = library;
        body["page"] = page;
        body["page_size"] = kPage;
        if (*s.column) {
          body["sort_column"] = s.column;
          body["sort_type"] = s.direction;
        }
        bodies.push_back(std::move(body));
      }
    }
    const nlohmann::ordered_json filters[] = {
        {{"genres", 28}},   {{"resolution", "1080p"}},     {{"resolution", "Others"}},
        {{"type", {"TV"}}}, {{"type", {"Movie"}}},         {{"watched", "1"}},
        {{"watched", "0"}}, {{"recognition_status", "1"}}, {{"resolution", "8k"}, {"genres", 28}}};
    for (const auto& tags : filters) {
      for (int page : {1, 2}) {
        nlohmann::ordered_json body;
        if (*library) body["ancestor_guid"] = library;
        body["page"] = page;
        body["page_size"] = kPage;
        body["tags"] = tags;
        bodies.push_back(std::move(body));
      }
    }
    nlohmann::ordered_json whole;  // the configured limit
    if (*library) whole["ancestor_guid"] = library;
    bodies.push_back(std::move(whole));
  }
  bodies.push_back({{"parent_guid", "t0"}});
  std::ofstream out(file);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120);
  std::size_t written = 0;
  for (const auto& [user, token] : users) {
    for (const auto& body : bodies) {
      const BenchRequest r = Signed("POST", "/v/api/v1/item/list", body.dump());
      auto res = client.Post(r.target, {{"authx", r.authx}, {"Authorization", token}}, r.body, "application/json");
      if (!res) return false;
      out << user << ' ' << r.body << '\n' << res->status << ' ' << res->body << '\n';
      ++written;
    }
  }
  std::printf("wrote %zu list answers to %s\n", written, file.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  const int titles = argc > 3 ? std::atoi(argv[3]) : 50000;
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::fprintf(stderr, "web_bench: wrk is missing\n");
    return 1;
  }
  zlog::Logger::Default().SetLevel(zlog::Level::Warn);
  const fs::path root = fs::temp_directory_path() / ("web_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  benchkit::ServerState serverState = benchkit::OpenServerState(root, {.listLimit = 500});
  std::printf("machine: %u processors\n", std::thread::hardware_concurrency());

  auto t0 = std::chrono::steady_clock::now();
  const char* answers = std::getenv("ZELK_BENCH_ANSWERS");
  // The answers compared between builds are of the catalogue without the
  // small genre.
  const benchkit::CatalogueOptions catalogue{
      .titles = titles, .mixedTitles = true, .smallGenreEvery = answers ? 0 : kSmallGenreEvery};
  benchkit::SeedCatalogue(catalogue);
  const std::string admin = benchkit::SeedAdministrator("bench-pw");
  std::printf("seeded %d titles in %.1f s\n", titles, Seconds(t0));
  if (answers) VaryCatalogue(titles, admin);
  t0 = std::chrono::steady_clock::now();
  // What the server's process owns for the search: the index and the
  // service that rebuilds and queries it.
  indexmgr::BoundMediaIndex mediaIndex;
  search::BoundIndexService indexService;
  indexmgr::Init((root / "index").string());
  if (auto s = search::RebuildIndex(); !s) {
    std::fprintf(stderr, "web_bench: index rebuild failed: %s\n", s.error().Text().c_str());
    return 1;
  }
  std::printf("indexed titles and people in %.1f s\n", Seconds(t0));
  std::fflush(stdout);
  if (answers) WriteSearchAnswers(admin, std::string(answers) + ".search");

  handler::LastAccessWriter lastAccess;
  const middleware::BoundSignSettings sign(
      middleware::SignSettings{.enabled = true, .frontendKey = kSignKey, .frontendSalt = kSignSalt});
  handler::HandlerState state;
  httpserver::Router router;
  httpserver::Group v = web::RegisterBaseRoutes(router, (root / "static").string());
  web::RegisterApiRoutes(v, state);
  // As many processors as the server's default.
  auto runtime = httpserver::Runtime::ForProcessors(8);
  auto tcp = httpserver::HttpListener::BindTcp(router, "127.0.0.1", 0, runtime);
  if (!tcp) return 1;
  std::thread server([&] { (void)(*tcp)->Serve(); });
  const int port = (*tcp)->Port();
  const std::string token = handler::GetLoginToken(admin, {});
  if (token.empty()) return 1;

  if (answers) {
    const bool wrote =
        WriteListAnswers(port, {{admin, token}, {"viewer", handler::GetLoginToken("viewer", {})}}, titles, answers);
    (*tcp)->Stop();
    server.join();
    serverState.Close();
    fs::remove_all(root);
    std::fflush(stdout);
    std::_Exit(wrote ? 0 : 1);
  }

  // Signatures age: they are made just before the runs.
  const fs::path listScript = root / "list.lua", searchScript = root / "search.lua";
  const auto lists = ListRequests(titles);
  const auto searches = SearchRequests();
  bool ok = true;
  t0 = std::chrono::steady_clock::now();
  std::printf("item list, pages of %d\n", kPage);
  ok = CheckAnswers(port, token, lists, true) && ok;
  std::printf("  (first pass %.1f s)\n", Seconds(t0));
  std::printf("search\n");
  ok = CheckAnswers(port, token, searches, false) && ok;
  if (ok) {
    // How many of a run's pages were slices of kept orders (the rest read
    // their own page fresh) and how many whole orders were read meanwhile.
    storage::Library& library = serverState.library->Get();
    auto printOrderUse = [&](storage::ListOrders::Counts before) {
      const auto after = library.Orders().Stats();
      std::printf("  pages from kept orders %llu, whole orders read %llu\n",
                  static_cast<unsigned long long>(after.slices - before.slices),
                  static_cast<unsigned long long>(after.wholeReads - before.wholeReads));
    };
    auto orderUse = library.Orders().Stats();
    // Three runs, for the writing mix's ratios below (medians of three).
    std::vector<double> readOnlyMs(3), readOnlyP99(3);
    for (std::size_t run = 0; run < readOnlyMs.size(); ++run) {
      ok =
          Run("item list", port, token, lists, listScript, seconds, connections, &readOnlyMs[run], &readOnlyP99[run]) &&
          ok;
      if (run == 0) printOrderUse(orderUse);
    }
    PrintListReads(admin, titles);
    PrintDeepPageBesideASmallList(admin, titles, library);
    // Read-only runs first, on the catalogue as seeded; the writers then
    // change it for what follows.
    ok = Run("search", port, token, searches, searchScript, seconds, connections) && ok;
    PrintSearchCost(admin);
    ok = RunOrderMixes(port, token, titles, root, seconds, connections, library) && ok;
    PrintUnwatchedPageAfterReport(admin, titles, library);
    ok = RunUnwatchedWithPlayers(port, token, admin, titles, root, seconds, connections, library) && ok;
    {
      // Runs shorter than the writers' periods (the test suite's) would meet
      // no write: the periods are then the runs' length.
      const std::chrono::seconds run(seconds);
      const benchkit::WritingMix::Options writers{
          .catalogue = catalogue,
          .user = admin,
          .reportEvery = std::min<std::chrono::milliseconds>(std::chrono::seconds(2), run),
          .scanEvery = std::min<std::chrono::milliseconds>(std::chrono::seconds(10), run)};
      benchkit::WritingMix mix(writers);
      orderUse = library.Orders().Stats();
      const std::string name = fmt::format(
          "item list with writers ({} players reporting progress every {} ms, {} new titles committed every {} ms)",
          writers.players, writers.reportEvery.count(), writers.batch, writers.scanEvery.count());
      std::vector<double> writingMs(3), writingP99(3);
      for (std::size_t i = 0; i < writingMs.size(); ++i) {
        ok = Run(name.c_str(), port, token, ListRequests(titles), listScript, seconds, connections, &writingMs[i],
                 &writingP99[i]) &&
             ok;
      }
      printOrderUse(orderUse);
      mix.Stop();
      const auto stats = library.Orders().Stats();
      const double cpuRatio = Median(writingMs) / Median(readOnlyMs);
      const double p99Ratio = Median(writingP99) / Median(readOnlyP99);
      if (mix.Batches() == 0 || mix.Reports() == 0) {
        std::printf("writing mix: not measured (no batch of new titles or no progress report during the runs)\n");
      } else {
        std::printf(
            "writing mix (medians of 3 runs of %d s): list %.2f ms a request against %.2f ms read-only: %.2f times "
            "(target at most 1.3): %s; probe p99 %.1f ms against %.1f ms: %.2f times (target at most 3): %s; "
            "%llu titles placed into kept orders (at most %zu an order at once; placings left to the worker pool "
            "%llu); load %s\n",
            seconds, Median(writingMs), Median(readOnlyMs), cpuRatio, cpuRatio <= 1.3 ? "met" : "NOT met",
            Median(writingP99), Median(readOnlyP99), p99Ratio, p99Ratio <= 3 ? "met" : "NOT met",
            static_cast<unsigned long long>(stats.placed - orderUse.placed), storage::ListOrders::kMostPlaced,
            static_cast<unsigned long long>(stats.placedLater - orderUse.placedLater), benchkit::LoadAverage().c_str());
      }
      std::printf("  progress reports %zu, batches %zu\n", mix.Reports(), mix.Batches());
      PrintFirstPageAfterWrite(admin, titles, mix, library);
    }
    PrintFirstPageAfterDelete(port, token, admin, titles, library);
  }

  (*tcp)->Stop();
  server.join();
  serverState.Close();
  if (!std::getenv("ZELK_BENCH_KEEP")) fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
