// own-main: prints rebuild throughput against its anchors, and search latency.
//
//   zelkmediasearch_bench [documents=50000] [queries per case=500] [rounds=2]
//                         [mode: full, project or search] [file names %=0]
//
// Generated documents (three Chinese titles in four, the rest English) are
// indexed in several ways, interleaved round by round, each into a fresh
// directory, so that the machine's load weighs on all of them alike:
//   project rebuild   the rebuild path: pages of 200 through the facade in
//                     bulk mode (analysis included), one sync at the end;
//   bare, no commits  a bare engine writer inserting the same documents
//                     already analysed, without per-batch commits, its one
//                     commit at the end synced as the rebuild's is (the
//                     anchor: the best a writer of this engine does);
//   bare, commit/100  the same with a synced commit every 100 documents;
//   FTS5              SQLite FTS5 with one term per character, for context;
// and the project's rebuild and the bare writer of the first 10,000
// documents (a fifth of them when there are 10,000 or fewer), to show how the
// rate holds up as the index grows. Then the live path (batches of 100, each
// committed) builds an index once, and the five query shapes (one character,
// a title with a season number, two words, plain text, the first two pinyin
// initials of a title) are timed on the rebuilt and on the live-built index.
//
// "search" only rebuilds once (timed), gives the index's size on disk and
// times the five query shapes on it: short enough to compare two builds back
// to back. With ZELK_BENCH_HITS=file it also writes each query's hits, one
// line per query, for comparing what two builds find. "file names %" turns
// that share of the English titles into downloaded file names
// ("Iron.Man.2011.1080p.WEB-DL.x264.mkv"), some with accented words.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "infra/zelk-media-search/indexmgr/engine_internal.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zelk-media-search/zelkmediasearch.h"
#include "infra/zlog/zlog.h"
#include "zelk-search/veskanalysis/converter.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* kHan =
    "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么"
    "心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分"
    "将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重"
    "被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住"
    "员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制"
    "解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非"
    "流浪球游戏权龙凤侠剑仙魔鬼狐妖狼虎鹰云雨雪霜星辰梦幻影声";

const char* kWords[] = {"iron",  "man",    "star",   "war",  "night", "game",  "throne", "love",  "story", "dark",
                        "light", "king",   "queen",  "city", "river", "ocean", "dream",  "ghost", "house", "road",
                        "last",  "first",  "blue",   "red",  "wild",  "lost",  "secret", "world", "time",  "fire",
                        "ice",   "winter", "summer", "moon", "sun",   "storm", "hunter", "angel", "devil", "heart"};

std::vector<std::string> Runes(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = hmm::DecodeRune(s, i);
    out.emplace_back(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

struct Corpus {
  std::vector<zelkmediasearch::MediaItem> docs;
  std::vector<std::string> hanTitles;    // plain Chinese titles, for queries
  std::vector<std::string> hanInitials;  // their pinyin initials
};

// A stand-in pinyin initial for each character of kHan: a title's initials
// are as long as the title and as varied as real ones.
std::string Initials(const std::string& title) {
  static const std::map<std::string, char> initial = [] {
    const char* letters = "bpmfdtnlgkhjqxzcsryw";
    std::map<std::string, char> out;
    const auto han = Runes(kHan);
    for (std::size_t i = 0; i < han.size(); ++i) out.emplace(han[i], letters[i % 20]);
    return out;
  }();
  std::string out;
  for (const auto& r : Runes(title))
    if (auto it = initial.find(r); it != initial.end()) out += it->second;
  return out;
}

const char* kAccented[] = {"amélie", "café", "noël", "señor", "müller", "crème", "élan", "øresund"};

// A downloaded file's name for the title: its words joined by dots, a year
// and release tags.
std::string FileName(const std::string& title, std::mt19937& rng) {
  std::string out;
  for (char c : title) out += c == ' ' ? '.' : c;
  if (rng() % 5 == 0) out += std::string(".") + kAccented[rng() % std::size(kAccented)];
  out += "." + std::to_string(1990 + rng() % 35) + (rng() % 2 ? ".1080p.WEB-DL.x264.mkv" : "_720p_BluRay.mp4");
  if (rng() % 4 == 0) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Corpus Generate(int n, std::mt19937& rng, int fileNamePercent) {
  // Its own generator, so that the rest of the corpus stays as it was.
  std::mt19937 names(99);
  const auto han = Runes(kHan);
  std::uniform_real_distribution<double> u(0, 1);
  // Skewed towards the front of the list, as real title characters are.
  auto pickHan = [&] { return han[static_cast<std::size_t>(std::pow(u(rng), 2.2) * han.size()) % han.size()]; };
  auto pickWord = [&] { return std::string(kWords[static_cast<std::size_t>(u(rng) * std::size(kWords))]); };
  Corpus c;
  c.docs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    zelkmediasearch::MediaItem m;
    m.ID = "g" + std::to_string(i);
    m.Type = u(rng) < 0.5 ? "Movie" : "TV";
    if (u(rng) < 0.75) {
      int len = 2 + static_cast<int>(u(rng) * 7);
      for (int k = 0; k < len; ++k) m.Name += pickHan();
      c.hanTitles.push_back(m.Name);
      if (m.Type == "TV" && u(rng) < 0.4) m.Name += " 第" + std::to_string(1 + static_cast<int>(u(rng) * 5)) + "季";
      m.Py = {Initials(c.hanTitles.back())};
      c.hanInitials.push_back(m.Py.front());
    } else {
      int len = 1 + static_cast<int>(u(rng) * 3);
      for (int k = 0; k < len; ++k) m.Name += (k ? " " : "") + pickWord();
      if (u(rng) < 0.1) m.Name += " " + std::to_string(1 + static_cast<int>(u(rng) * 3));
      if (static_cast<int>(names() % 100) < fileNamePercent) m.Name = FileName(m.Name, names);
    }
    for (int p = 0; p < 3; ++p) m.Persons.push_back(pickHan() + pickHan() + (u(rng) < 0.5 ? pickHan() : ""));
    if (u(rng) < 0.4) m.Alias = {pickWord() + " " + pickWord()};
    c.docs.push_back(std::move(m));
  }
  return c;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(k, v.size() - 1)];
}

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double gLastEndSeconds = 0;  // the final commit and sync of the last rebuild

// The rebuild path: what the indexing service does for a full rebuild.
double ProjectRebuild(const Corpus& c, std::size_t n, const std::string& dir) {
  indexmgr::Init(dir);
  auto t0 = Clock::now();
  if (auto r = zelkmediasearch::BeginRebuild(); r.Code != 0) Die("begin rebuild: " + r.Msg);
  for (std::size_t at = 0; at < n; at += 200) {
    std::vector<zelkmediasearch::MediaItem> page(c.docs.begin() + static_cast<long>(at),
                                                 c.docs.begin() + static_cast<long>(std::min(at + 200, n)));
    if (auto r = zelkmediasearch::AddMediaIndexBatch(page); r.Code != 0) Die("batch: " + r.Msg);
  }
  const auto end = Clock::now();
  if (auto r = zelkmediasearch::EndRebuild(true); r.Code != 0) Die("end rebuild: " + r.Msg);
  gLastEndSeconds = Since(end);
  return Since(t0);
}

// The live path: batches of 100, each committed.
double LiveBuild(const Corpus& c, std::size_t n, const std::string& dir) {
  indexmgr::Init(dir);
  auto t0 = Clock::now();
  for (std::size_t at = 0; at < n; at += 100) {
    std::vector<zelkmediasearch::MediaItem> batch(c.docs.begin() + static_cast<long>(at),
                                                  c.docs.begin() + static_cast<long>(std::min(at + 100, n)));
    if (auto r = zelkmediasearch::AddMediaIndexBatch(batch); r.Code != 0) Die("batch: " + r.Msg);
  }
  return Since(t0);
}

struct Analysed {
  std::vector<std::string> keys;
  std::vector<Xapian::Document> docs;
};

// Every commit syncs: the last one is the same work as the rebuild's final
// commit and sync, which the rebuild's time includes.
double BareWriter(const Analysed& a, std::size_t n, const std::string& dir, std::size_t commitEvery) {
  fs::create_directories(dir);
  auto t0 = Clock::now();
  Xapian::WritableDatabase db(dir, Xapian::DB_CREATE_OR_OVERWRITE);
  for (std::size_t i = 0; i < n; ++i) {
    db.replace_document(a.keys[i], a.docs[i]);
    if (commitEvery > 0 && (i + 1) % commitEvery == 0) db.commit();
  }
  db.commit();
  db.close();
  return Since(t0);
}

// One term per character: each character of the text fields, spaced.
struct FtsRow {
  std::string id, name, persons, alias, type;
};
std::string Spaced(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values)
    for (const auto& r : Runes(v)) {
      if (r == " ") continue;
      out += r;
      out += ' ';
    }
  return out;
}

double Fts5(const std::vector<FtsRow>& rows, std::size_t n, const std::string& dir) {
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  const std::string file = dir + "/fts.db";
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) Die(std::string("fts5: ") + (err ? err : sql));
  };
  auto t0 = Clock::now();
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("fts5: open");
  exec("PRAGMA journal_mode=WAL");
  exec("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, name, persons, alias, type)");
  exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(id, name, persons, alias, type) VALUES (?,?,?,?,?)", -1, &st, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    const FtsRow& r = rows[i];
    int k = 1;
    for (const std::string* v : {&r.id, &r.name, &r.persons, &r.alias, &r.type})
      sqlite3_bind_text(st, k++, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) Die("fts5: insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec("COMMIT");
  sqlite3_close(db);
  return Since(t0);
}

void Queries(const char* label, const Corpus& corpus, int perCase, std::size_t docs, std::FILE* hitsOut = nullptr) {
  std::mt19937 rng(7);
  const auto han = Runes(kHan);
  std::uniform_int_distribution<std::size_t> pick(0, corpus.hanTitles.size() - 1);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  auto substring = [&](const std::string& title, std::size_t chars) {
    auto r = Runes(title);
    chars = std::min(chars, r.size());
    std::size_t start = std::uniform_int_distribution<std::size_t>(0, r.size() - chars)(rng);
    std::string out;
    for (std::size_t i = start; i < start + chars; ++i) out += r[i];
    return out;
  };
  struct Shape {
    const char* name;
    std::function<std::string()> make;
  } shapes[] = {
      {"A one character",
       [&] { return rng() % 5 == 0 ? std::string(1, static_cast<char>('a' + rng() % 26)) : han[rng() % 200]; }},
      {"B title with season",
       [&] {
         return substring(corpus.hanTitles[pick(rng)], 2 + rng() % 3) + " 第" + std::to_string(1 + rng() % 5) + "季";
       }},
      {"C two words", [&] { return std::string(kWords[word(rng)]) + " " + kWords[word(rng)]; }},
      {"D plain text",
       [&] {
         switch (rng() % 3) {
           case 0:
             return substring(corpus.hanTitles[pick(rng)], 2 + rng() % 3);
           case 1:
             return std::string(kWords[word(rng)]);
           default:
             return "g" + std::to_string(rng() % static_cast<unsigned>(docs));
         }
       }},
      {"E two initials", [&] { return corpus.hanInitials[pick(rng)].substr(0, 2); }},
  };
  std::vector<double> all;
  for (auto& shape : shapes) {
    std::vector<std::string> queries;
    for (int i = 0; i < perCase; ++i) queries.push_back(shape.make());
    for (int i = 0; i < 20; ++i) (void)zelkmediasearch::SearchMedia({queries[i % queries.size()], 10, 0, {}});
    std::vector<double> ms;
    std::uint64_t hits = 0;
    for (const auto& q : queries) {
      auto s = Clock::now();
      auto r = zelkmediasearch::SearchMedia({q, 10, 0, {}});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      hits += r.Total;
      if (r.Code != 0) std::fprintf(stderr, "search '%s' failed: %s\n", q.c_str(), r.Msg.c_str());
      if (hitsOut != nullptr) {
        std::fprintf(hitsOut, "%s\t%llu", q.c_str(), static_cast<unsigned long long>(r.Total));
        for (const auto& h : r.Hits) std::fprintf(hitsOut, " %s", h.ID.c_str());
        std::fprintf(hitsOut, "\n");
      }
    }
    all.insert(all.end(), ms.begin(), ms.end());
    std::printf("  %-11s search %-20s median ms %.3f  p99 ms %.3f  mean total hits %.0f\n", label, shape.name,
                Percentile(ms, 0.5), Percentile(ms, 0.99),
                static_cast<double>(hits) / static_cast<double>(queries.size()));
  }
  std::printf("  %-11s search all cases      median ms %.3f  p99 ms %.3f\n", label, Percentile(all, 0.5),
              Percentile(all, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  // The worker pool and the named-lock table the server's packages reach.
  zelk::workerpool::BoundWorkerPool workers(zelk::workerpool::WorkerPoolOptions());
  zelk::keylock::BoundTable namedLocks;
  // The index the package functions reach, as the process binds it.
  zelk::indexmgr::BoundMediaIndex mediaIndex;
  const std::size_t docs = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 50000;
  const int perCase = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  // "project": only the project's rebuild, once (for profiling).
  const bool projectOnly = argc > 4 && std::string(argv[4]) == "project";
  const bool searchOnly = argc > 4 && std::string(argv[4]) == "search";
  const int fileNamePercent = argc > 5 ? std::atoi(argv[5]) : 0;
  // The smaller size the rate is compared at: always below the whole, or
  // the comparison would set a size against itself.
  const std::size_t small = docs > 10000 ? 10000 : docs / 5;
  zlog::Logger::Default().SetLevel(zlog::Level::Error);

  std::string tmpl = (fs::temp_directory_path() / "zelk-index-bench-XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  veskanalysis::LoadConverter();
  auto mapping = indexmgr::MediaMapping(false);
  if (!mapping) Die("mapping: " + mapping.error().Text());

  std::mt19937 rng(20261214);
  Corpus corpus = Generate(static_cast<int>(docs), rng, fileNamePercent);

  int dirs = 0;
  auto fresh = [&] { return root + "/d" + std::to_string(dirs++); };
  if (projectOnly) {
    const double seconds = ProjectRebuild(corpus, docs, fresh());
    std::printf("project rebuild %zu docs %.0f documents/s (final commit and sync %.2f s)\n", docs,
                static_cast<double>(docs) / seconds, gLastEndSeconds);
    indexmgr::Init("");
    fs::remove_all(root);
    return 0;
  }
  if (searchOnly) {
    const std::string dir = fresh();
    const double seconds = ProjectRebuild(corpus, docs, dir);
    std::uintmax_t bytes = 0;
    for (const auto& f : fs::recursive_directory_iterator(dir))
      if (f.is_regular_file()) bytes += f.file_size();
    std::printf("documents %zu (file names %d%%): rebuild %.1f s, %.0f documents/s; index %.1f MB\n", docs,
                fileNamePercent, seconds, static_cast<double>(docs) / seconds, static_cast<double>(bytes) / 1e6);
    std::FILE* hitsOut = nullptr;
    if (const char* path = std::getenv("ZELK_BENCH_HITS")) hitsOut = std::fopen(path, "w");
    Queries("rebuilt", corpus, perCase, docs, hitsOut);
    if (hitsOut != nullptr) std::fclose(hitsOut);
    indexmgr::Init("");
    fs::remove_all(root);
    return 0;
  }

  // What the anchors start from: the documents analysed, outside the timing.
  auto t0 = Clock::now();
  Analysed analysed;
  for (const auto& d : corpus.docs) {
    analysed.keys.push_back(indexmgr::detail::KeyTerm(d.ID));
    analysed.docs.push_back(indexmgr::detail::MakeDocument(*mapping, d.ID, d));
  }
  const double analysis = Since(t0);
  std::vector<FtsRow> fts;
  for (const auto& d : corpus.docs) fts.push_back({d.ID, Spaced({d.Name}), Spaced(d.Persons), Spaced(d.Alias), d.Type});
  t0 = Clock::now();
  std::size_t converted = 0;
  for (const auto& d : corpus.docs) converted += veskanalysis::ToSimplified(d.Name).size();
  const double conversion = Since(t0);

  std::printf("documents %zu, machine: %u hardware threads (shared)\n", docs, std::thread::hardware_concurrency());
  std::printf("analysis alone, one thread: %.0f documents/s (of which traditional-to-simplified %.1f%%)\n",
              static_cast<double>(docs) / analysis, 100 * conversion / analysis);

  auto rate = [](std::size_t n, double s) { return static_cast<double>(n) / s; };
  double bestProject = 0, bestBare = 0, bestSmall = 0, bestBareSmall = 0;
  for (int r = 0; r < rounds; ++r) {
    const double project = rate(docs, ProjectRebuild(corpus, docs, fresh()));
    const double endSeconds = gLastEndSeconds;
    const double bare = rate(docs, BareWriter(analysed, docs, fresh(), 0));
    const double bare100 = rate(docs, BareWriter(analysed, docs, fresh(), 100));
    const double fts5 = rate(docs, Fts5(fts, docs, fresh()));
    const double projectSmall = small > 0 ? rate(small, ProjectRebuild(corpus, small, fresh())) : 0;
    const double bareSmall = small > 0 ? rate(small, BareWriter(analysed, small, fresh(), 0)) : 0;
    indexmgr::Init("");
    std::printf("round %d:\n", r + 1);
    std::printf(
        "  project rebuild    %7zu docs  %8.0f documents/s  %.2f of bare, no commits (final commit and sync %.2f s)\n",
        docs, project, project / bare, endSeconds);
    std::printf("  bare, no commits   %7zu docs  %8.0f documents/s  (anchor)\n", docs, bare);
    std::printf("  bare, commit/100   %7zu docs  %8.0f documents/s  %.2f of bare, no commits\n", docs, bare100,
                bare100 / bare);
    std::printf("  FTS5 per character %7zu docs  %8.0f documents/s  %.2f of bare, no commits\n", docs, fts5,
                fts5 / bare);
    if (small > 0) {
      std::printf(
          "  project rebuild    %7zu docs  %8.0f documents/s  %.2f of bare, no commits; per document at %zu: %.2f of "
          "the rate at %zu\n",
          small, projectSmall, projectSmall / bareSmall, docs, project / projectSmall, small);
      std::printf("  bare, no commits   %7zu docs  %8.0f documents/s  (anchor)\n", small, bareSmall);
    }
    bestProject = std::max(bestProject, project);
    bestBare = std::max(bestBare, bare);
    bestSmall = std::max(bestSmall, projectSmall);
    bestBareSmall = std::max(bestBareSmall, bareSmall);
  }
  if (small > 0) {
    std::printf("best: project %.0f, bare %.0f documents/s: ratio %.2f; project at %zu against %zu: %.2f\n",
                bestProject, bestBare, bestProject / bestBare, docs, small, bestProject / bestSmall);
    std::printf("ratio to the bare writer, both ending in one synced commit: %.2f at %zu documents, %.2f at %zu\n",
                bestSmall / bestBareSmall, small, bestProject / bestBare, docs);
  } else {
    std::printf(
        "best: project %.0f, bare %.0f documents/s: ratio %.2f; the rate at a smaller size: not measured "
        "(%zu documents are too few to take a fifth of)\n",
        bestProject, bestBare, bestProject / bestBare, docs);
  }

  // Searches on a rebuilt and on a live-built index of the same documents.
  const std::string rebuilt = fresh();
  (void)ProjectRebuild(corpus, docs, rebuilt);
  indexmgr::Init("");
  const std::string live = fresh();
  const double liveSeconds = LiveBuild(corpus, docs, live);
  std::printf("live path (batches of 100, each committed): %.0f documents/s\n", rate(docs, liveSeconds));
  Queries("live-built", corpus, perCase, docs);
  indexmgr::Init(rebuilt);
  Queries("rebuilt", corpus, perCase, docs);

  indexmgr::Init("");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
