// Library-database hot paths on a catalogue of 50,000 titles (each with one
// media file, three streams, four tags and five people): title commits per
// second, one transaction per title, single-row read latency, and the lists
// users wait for (a page of the item list, continue-watching for a user with
// 1,000 play records, the folder view); and the two reads every page makes
// (one item by guid, a page of 100 items) against plain prepared statements
// with the same SQL, measured in the same run, interleaved.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/handler/item_convert.h"
#include "internal/storage/commit.h"
#include "internal/storage/folder_view.h"
#include "internal/storage/item_list.h"
#include "internal/storage/item_list_reads.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/storage/play_record.h"
#include "internal/storage/storage.h"
#include "internal/storage/stream.h"
#include "internal/storage/tables.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;
using namespace zelk::storage;

// ZELK_BENCH_TITLES sets another size (in thousands, rounded up; at least
// 3,000, the deepest page read), as the test suite runs it.
int TitlesAsked() {
  const char* asked = std::getenv("ZELK_BENCH_TITLES");
  const int n = asked != nullptr ? std::atoi(asked) : 50000;
  return std::max(3, (n + 999) / 1000) * 1000;
}
const int kTitles = TitlesAsked();

struct Title {
  std::vector<Item> items;
  ItemMedia media;
  std::vector<MediaStream> streams;
  std::vector<Person> persons;
  std::vector<ItemPerson> credits;
  std::vector<ItemAncestor> links;
  std::vector<ItemTag> tags;
};

std::string Id(const std::string& prefix, int n) {
  return prefix + std::to_string(n);
}

Title MakeTitle(const std::string& id) {
  Title t;
  const std::string path = "/vol1/Movies/" + id + "/" + id + ".mkv";
  t.items.push_back(Item{.Guid = id,
                         .Type = itemtype::Movie,
                         .Lan = "en",
                         .Title = "Title " + id,
                         .SortTitle = "title " + id,
                         .Path = path});
  t.media = ItemMedia{.Guid = id + "m", .ItemGuid = id, .Path = path, .Size = 1 << 30, .Type = 1, .FileHash = "h" + id};
  const char* kinds[] = {"video", "audio", "subtitle"};
  for (int i = 0; i < 3; ++i) {
    t.streams.push_back(MediaStream{.Guid = id + "s" + std::to_string(i),
                                    .MediaGuid = id + "m",
                                    .CodecName = "h264",
                                    .CodecType = kinds[i],
                                    .Index = i,
                                    .Width = 1920,
                                    .Height = 1080,
                                    .ResolutionType = "1080p"});
  }
  for (int i = 0; i < 5; ++i) {
    const std::string p = id + "p" + std::to_string(i);
    t.persons.push_back(Person{.Guid = p, .Lan = "en", .Name = "Person " + p});
    t.credits.push_back(ItemPerson{.ItemGuid = id, .PersonGuid = p, .Role = "actor", .Order = i});
  }
  t.links.push_back(ItemAncestor{.ItemGuid = id, .AncestorGuid = "library"});
  for (const char* tag : {"Action", "Drama", "1080p", "US"}) t.tags.push_back(ItemTag{.ItemGuid = id, .Tag = tag});
  return t;
}

// One temporary database filled once for every benchmark of the run.
class Catalogue {
 public:
  static Catalogue& Get() {
    static Catalogue c;
    return c;
  }
  ~Catalogue() {
    library_.reset();
    fs::remove_all(root_);
  }

 private:
  Catalogue() : root_(fs::temp_directory_path() / ("storage_bench_" + std::to_string(::getpid()))) {
    zlog::Logger::Default().SetLevel(zlog::Level::Warn);  // keep per-commit info lines out of the figures
    fs::remove_all(root_);
    auto library = OpenLibrary({.file = (root_ / "db" / "lib.db").string()});
    if (!library) std::abort();
    library_ = std::move(*library);
    // Bulk load in transactions of 1000 titles: the fixture, not the figure.
    for (int start = 0; start < kTitles; start += 1000) {
      Title all;
      for (int n = start; n < start + 1000; ++n) {
        Title t = MakeTitle(Id("t", n));
        all.items.push_back(std::move(t.items.front()));
        all.streams.insert(all.streams.end(), t.streams.begin(), t.streams.end());
        all.persons.insert(all.persons.end(), t.persons.begin(), t.persons.end());
        all.credits.insert(all.credits.end(), t.credits.begin(), t.credits.end());
        all.links.push_back(t.links.front());
        all.tags.insert(all.tags.end(), t.tags.begin(), t.tags.end());
        medias_.push_back(std::move(t.media));
      }
      auto r = db::InTx(LibraryDB(), [&](db::Conn& c) -> Status {
        if (auto s = db::InsertMany(c, ItemMapping(), all.items); !s) return s;
        if (auto s = db::InsertMany(c, ItemMediaMapping(), std::vector<ItemMedia>(medias_.end() - 1000, medias_.end()));
            !s) {
          return s;
        }
        if (auto s = db::InsertMany(c, MediaStreamMapping(), all.streams); !s) return s;
        if (auto s = db::InsertMany(c, PersonMapping(), all.persons); !s) return s;
        if (auto s = db::InsertMany(c, ItemPersonMapping(), all.credits); !s) return s;
        if (auto s = db::InsertMany(c, ItemAncestorMapping(), all.links); !s) return s;
        return db::InsertMany(c, ItemTagMapping(), all.tags);
      });
      if (!r) std::abort();
    }
    // The library's settings decide which items its lists show.
    auto settings = db::InTx(LibraryDB(), [](db::Conn& c) -> Status {
      auto r = c.Exec(db::Sql("INSERT INTO mediadb_config (item_guid, category, view_type) VALUES (?, ?, ?)"),
                      {db::Value(std::string("library")), db::Value(std::string("Movie")), db::Value(std::int64_t{0})});
      if (!r) return Fail(r.error());
      return {};
    });
    if (!settings) std::abort();
    // The user of the list benchmarks has half-watched 1,000 titles.
    for (int n = 0; n < 1000; ++n) {
      const std::string id = Id("t", n * 37 % kTitles);
      if (!CreateItemUserPlay(ItemUserPlay{.ItemGuid = id,
                                           .UserGuid = "user",
                                           .Ts = 600 + n,
                                           .MediaGuid = id + "m",
                                           .Type = "Movie",
                                           .CreateTime = 1700000000000 + n,
                                           .UpdateTime = 1700000000000 + n})) {
        std::abort();
      }
    }
  }

 public:
  fs::path File() const { return root_ / "db" / "lib.db"; }

 private:
  fs::path root_;
  std::unique_ptr<BoundLibrary> library_;
  std::vector<ItemMedia> medias_;
};

// The anchor: one plain connection and one prepared statement per SQL text,
// rows stepped into the same records by column position (resolved once).
class RawReader {
 public:
  RawReader(const fs::path& file, const std::string& sql) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      std::abort();
    }
    const auto& fields = ItemMapping().Fields();
    for (int i = 0; i < sqlite3_column_count(stmt_); ++i) {
      const std::string_view name = sqlite3_column_name(stmt_, i);
      for (const auto& f : fields) {
        if (f.column == name) columns_.push_back({i, &f});
      }
    }
  }
  ~RawReader() {
    sqlite3_finalize(stmt_);
    sqlite3_close_v2(db_);
  }
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  // Binds the text and then the numbers, and reads every row.
  std::vector<Item> Read(const std::string& text, std::initializer_list<std::int64_t> numbers) {
    sqlite3_bind_text(stmt_, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    int pos = 2;
    for (std::int64_t n : numbers) sqlite3_bind_int64(stmt_, pos++, n);
    std::vector<Item> out;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      Item& item = out.emplace_back();
      const db::RowView row(stmt_);
      for (const auto& [i, f] : columns_) f->read(item, row, i, f->target.get());
    }
    sqlite3_reset(stmt_);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::vector<std::pair<int, const db::Field<Item>*>> columns_;
};

// Runs `project` and `raw` on the same input, which `next` picks before each
// round (untimed), and reports both mean times and their ratio (raw time /
// project time: 1.0 is raw speed). The side that runs second finds the rows
// it reads warm in the processor's and the system's caches, so the two take
// turns at going first. Times are the thread's CPU time, so that other work
// on a shared machine does not land on one side.
template <class N, class P, class R>
void Interleaved(benchmark::State& state, N next, P project, R raw) {
  using Clock = std::chrono::nanoseconds;
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return Clock(static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
  };
  Clock ours{}, anchor{};
  bool projectFirst = true;
  for (auto _ : state) {
    next();
    const auto t0 = now();
    projectFirst ? project() : raw();
    const auto t1 = now();
    projectFirst ? raw() : project();
    const auto t2 = now();
    ours += projectFirst ? t1 - t0 : t2 - t1;
    anchor += projectFirst ? t2 - t1 : t1 - t0;
    projectFirst = !projectFirst;
  }
  const double n = static_cast<double>(state.iterations());
  const double oursUs = std::chrono::duration<double, std::micro>(ours).count() / n;
  const double rawUs = std::chrono::duration<double, std::micro>(anchor).count() / n;
  state.counters["project_us"] = oursUs;
  state.counters["raw_us"] = rawUs;
  state.counters["of_raw_speed"] = rawUs / oursUs;
}

std::atomic<int> nextTitle{0};

// The scan's commit: item, media file, first stream, people, links and tags
// through CommitItemV2 (which takes one stream), one transaction per title.
void BM_CommitItemV2(benchmark::State& state) {
  Catalogue::Get();
  for (auto _ : state) {
    state.PauseTiming();
    Title t = MakeTitle(Id("c", nextTitle++));
    state.ResumeTiming();
    auto r = CommitItemV2(std::move(t.items), std::move(t.media), std::move(t.streams.front()), std::move(t.persons),
                          std::move(t.credits), std::move(t.links), std::move(t.tags));
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.counters["titles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommitItemV2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The full title shape (three streams) in one transaction through the same
// mappings and multi-row inserts.
void BM_CommitTitleThreeStreams(benchmark::State& state) {
  Catalogue::Get();
  for (auto _ : state) {
    state.PauseTiming();
    Title t = MakeTitle(Id("d", nextTitle++));
    state.ResumeTiming();
    auto r = db::InTx(LibraryDB(), [&](db::Conn& c) -> Status {
      if (auto s = db::InsertMany(c, ItemMapping(), std::move(t.items)); !s) return s;
      if (auto s = db::Insert(c, ItemMediaMapping(), std::move(t.media)); !s) return s;
      if (auto s = db::InsertMany(c, MediaStreamMapping(), std::move(t.streams)); !s) return s;
      if (auto s = db::InsertMany(c, PersonMapping(), std::move(t.persons)); !s) return s;
      if (auto s = db::InsertMany(c, ItemPersonMapping(), std::move(t.credits)); !s) return s;
      if (auto s = db::InsertMany(c, ItemAncestorMapping(), std::move(t.links)); !s) return s;
      return db::InsertMany(c, ItemTagMapping(), std::move(t.tags));
    });
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.counters["titles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommitTitleThreeStreams)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadItemByGuid(benchmark::State& state) {
  Catalogue::Get();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kTitles - 1);
  for (auto _ : state) {
    const std::string guid = Id("t", pick(rng));
    auto lease = LibraryDB().Acquire();
    auto item = db::First(**lease, ItemMapping(), db::Filter("guid = ?", {db::Value(guid)}));
    if (!item) state.SkipWithError("item missing");
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_ReadItemByGuid)->Unit(benchmark::kMicrosecond);

// One item by guid through the storage layer (GetItem) against the same SQL.
void BM_ItemByGuidVsRaw(benchmark::State& state) {
  auto& catalogue = Catalogue::Get();
  db::Select q(tables::Item());
  q.Where("guid = ?").OrderBy("item.guid").Limit(1);  // GetItem's query
  RawReader raw(catalogue.File(), q.Build()->sql.Text());
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, kTitles - 1);
  std::string guid;
  Interleaved(
      state, [&] { guid = Id("t", pick(rng)); },
      [&] {
        auto item = GetItem(guid);
        if (!item) state.SkipWithError("item missing");
        benchmark::DoNotOptimize(item);
      },
      [&] {
        auto items = raw.Read(guid, {1, 0});
        if (items.size() != 1) state.SkipWithError("raw item missing");
        benchmark::DoNotOptimize(items);
      });
}
BENCHMARK(BM_ItemByGuidVsRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A page of 100 items of one type by title (the title index's order), at one
// of the first 20 pages.
void BM_ItemPageVsRaw(benchmark::State& state) {
  auto& catalogue = Catalogue::Get();
  auto page = [](std::int64_t offset) {
    db::Select q(tables::Item());
    q.Where("type = ?", {db::Value(std::string("Movie"))})
        .OrderBy("sort_title COLLATE NOCASE")
        .Limit(100)
        .Offset(offset);
    return q;
  };
  RawReader raw(catalogue.File(), page(0).Build()->sql.Text());
  std::mt19937 rng(12);
  std::uniform_int_distribution<std::int64_t> pick(0, 19);
  std::int64_t offset = 0;
  Interleaved(
      state, [&] { offset = pick(rng) * 100; },
      [&] {
        auto lease = LibraryDB().Acquire();
        auto items = db::Find(**lease, ItemMapping(), page(offset));
        if (!items || items->size() != 100) state.SkipWithError("short page");
        benchmark::DoNotOptimize(items);
      },
      [&] {
        auto items = raw.Read("Movie", {100, offset});
        if (items.size() != 100) state.SkipWithError("raw short page");
        benchmark::DoNotOptimize(items);
      });
}
BENCHMARK(BM_ItemPageVsRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetItemMediaByGuid(benchmark::State& state) {
  Catalogue::Get();
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> pick(0, kTitles - 1);
  for (auto _ : state) {
    auto media = GetItemMediaByGuid(Id("t", pick(rng)) + "m");
    if (!media) state.SkipWithError("media missing");
    benchmark::DoNotOptimize(media);
  }
}
BENCHMARK(BM_GetItemMediaByGuid)->Unit(benchmark::kMicrosecond);

void BM_GetMediaStreamsByMediaGuid(benchmark::State& state) {
  Catalogue::Get();
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> pick(0, kTitles - 1);
  for (auto _ : state) {
    auto streams = GetMediaStreamsByMediaGuid(Id("t", pick(rng)) + "m");
    if (streams.size() != 3) state.SkipWithError("streams missing");
    benchmark::DoNotOptimize(streams);
  }
}
BENCHMARK(BM_GetMediaStreamsByMediaGuid)->Unit(benchmark::kMicrosecond);

// A page of 100 of the library's item list in the order clients ask for.
// The list page's guids against the same statement prepared once on a plain
// connection and stepped into texts.
void BM_ItemListPage(benchmark::State& state) {
  auto& catalogue = Catalogue::Get();
  const bool byTitle = state.range(0) == 0;
  model::ItemListReq req;
  req.UserGuid = "user";
  req.AncestorGuid = "library";
  SqlLimitReq limit{.Page = 3,
                    .PageSize = 100,
                    .SortColumn = byTitle ? "sort_title" : "create_time",
                    .SortType = byTitle ? "asc" : "desc"};
  auto built = ItemguidListQuery({"library"}, {}, req, limit, false).Build();
  if (!built) {
    state.SkipWithError(built.error().Text().c_str());
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(catalogue.File().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v3(db, built->sql.Text().c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    std::abort();
  }
  // Lists are bound as the JSON arrays the storage layer hands to json_each;
  // the page's limit and offset as numbers.
  std::vector<db::Value> bound;
  for (const db::Arg& arg : built->args) {
    if (const auto* list = std::get_if<db::List>(&arg)) {
      std::string text = "[";
      for (const db::Value& v : list->items) {
        if (text.size() > 1) text += ",";
        text += "\"" + std::get<std::string>(v) + "\"";
      }
      bound.emplace_back(text + "]");
    } else {
      bound.push_back(std::get<db::Value>(arg));
    }
  }
  Interleaved(
      state, [] {},
      [&] {
        auto page = GetItemguidListByCon({"library"}, {}, req, limit, false);
        if (page.size() != 100) state.SkipWithError("short page");
        benchmark::DoNotOptimize(page);
      },
      [&] {
        for (std::size_t i = 0; i < bound.size(); ++i) {
          const int pos = static_cast<int>(i + 1);
          if (const auto* n = std::get_if<std::int64_t>(&bound[i])) {
            sqlite3_bind_int64(stmt, pos, *n);
          } else if (const auto* t = std::get_if<std::string>(&bound[i])) {
            sqlite3_bind_text(stmt, pos, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
          } else {
            sqlite3_bind_null(stmt, pos);
          }
        }
        std::vector<std::string> page;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          page.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        }
        sqlite3_reset(stmt);
        if (page.size() != 100) state.SkipWithError("raw short page");
        benchmark::DoNotOptimize(page);
      });
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetLabel(byTitle ? "by title" : "by date added");
}
BENCHMARK(BM_ItemListPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The rows of a list page (GetListPageRows, with the columns a list entry
// shows, as for a user of one library) against the same statement prepared
// once on a plain connection with the library's page cache setting, its rows
// stepped into the same records.
void BM_ListPageRows(benchmark::State& state) {
  auto& catalogue = Catalogue::Get();
  const storage::SqlLimitReq& columns = handler::ListEntryColumns();
  const std::string sql = ListPageStatement(columns, false).Text();
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(catalogue.File().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    std::abort();
  }
  // Each result column's item field, or the page's own columns.
  constexpr int kDuration = -2, kTags = -3;
  const auto& fields = ItemMapping().Fields();
  std::vector<int> plan;
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    const std::string_view name = sqlite3_column_name(stmt, i);
    int to = name == "newest_video_duration" ? kDuration : name == "page_tags" ? kTags : -1;
    for (std::size_t f = 0; to == -1 && f < fields.size(); ++f) {
      if (fields[f].column == name) to = static_cast<int>(f);
    }
    plan.push_back(to);
  }
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> pick(0, kTitles - 100);
  std::vector<std::string> guids;
  std::string bound;
  Interleaved(
      state,
      [&] {
        guids.clear();
        const int from = pick(rng);
        for (int n = from; n < from + 100; ++n) guids.push_back(Id("t", n));
        bound = "[";
        for (const auto& g : guids) bound += (bound.size() > 1 ? ",\"" : "\"") + g + "\"";
        bound += "]";
      },
      [&] {
        auto rows = GetListPageRows(guids, columns);
        if (rows.size() != 100) state.SkipWithError("short page");
        benchmark::DoNotOptimize(rows);
      },
      [&] {
        sqlite3_bind_text(stmt, 1, bound.data(), static_cast<int>(bound.size()), SQLITE_STATIC);
        std::vector<ListPageRow> rows;
        rows.reserve(guids.size());
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          ListPageRow& r = rows.emplace_back();
          const db::RowView row(stmt);
          for (std::size_t i = 0; i < plan.size(); ++i) {
            const int column = static_cast<int>(i);
            if (plan[i] == kDuration) {
              r.NewestVideoDuration = row.Int(column);
            } else if (plan[i] == kTags) {
              AppendPageTags(row.Text(column), r.Tags);
            } else if (plan[i] >= 0) {
              const auto& f = fields[static_cast<std::size_t>(plan[i])];
              f.read(r.Row, row, column, f.target.get());
            }
          }
        }
        sqlite3_reset(stmt);
        if (rows.size() != 100) state.SkipWithError("raw short page");
        benchmark::DoNotOptimize(rows);
      });
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_ListPageRows)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ContinueWatching(benchmark::State& state) {
  Catalogue::Get();
  for (auto _ : state) {
    auto list = GetVisibleUserPlaylist("user", {"library"}, 100);
    if (list.empty()) state.SkipWithError("empty continue-watching list");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ContinueWatching)->Unit(benchmark::kMillisecond);

// The folder view: the sub-folders of the library's root folder (50,000
// title folders), and the videos of one folder.
void BM_FolderViewFolders(benchmark::State& state) {
  Catalogue::Get();
  for (auto _ : state) {
    auto dirs = ListDirByMdbGuidAndStartDir("library", "/vol1/Movies/", {});
    if (dirs.empty()) state.SkipWithError("no folders");
    benchmark::DoNotOptimize(dirs);
  }
}
BENCHMARK(BM_FolderViewFolders)->Unit(benchmark::kMillisecond);

void BM_FolderViewVideos(benchmark::State& state) {
  Catalogue::Get();
  std::mt19937 rng(10);
  std::uniform_int_distribution<int> pick(0, kTitles - 1);
  for (auto _ : state) {
    const std::string id = Id("t", pick(rng));
    auto page = itemDao::GetFileViewVosByMdbGuidAndStartDir("user", "library", "/vol1/Movies/" + id, "desc", {}, "");
    if (page.Rows.empty()) state.SkipWithError("no videos");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_FolderViewVideos)->Unit(benchmark::kMillisecond);

}  // namespace
