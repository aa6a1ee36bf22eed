/*
 * Writes, clears, rebuilds and searches the process's media index by way of the bound MediaIndex.
 * Each operation first takes a snapshot of the manager and its directory, then asks that manager
 * for the index, so a replacement by Open does not disturb work under way. Single writes, batches
 * and rebuild steps pass through Guarded and OnIndex, which turn exceptions and engine errors into
 * a Status and retry once on a closed index. Searching follows the same path by hand because it
 * answers with a SearchResult. Open must have run with a directory before there is an index to
 * reach.
 */
#include "infra/zelk-media-search/indexmgr/indexmgr.h"

#include <chrono>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "infra/zlog/zlog.h"
#include "zelk-search/veskanalysis/converter.h"
#include "zelk-search/veskanalysis/unicode_analyzers.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::indexmgr {

namespace {

syncx::Bound<MediaIndex> boundMediaIndex;

std::pair<std::shared_ptr<IndexManager>, std::string> Snapshot() {
  MediaIndex* index = boundMediaIndex.Get();
  if (index == nullptr) return {};
  return index->Snapshot();
}

void LogRecovered(const std::string& what) {
  zlog::Error("panic attack and have recover: {}\nStack Infomation:\n{}", what, "(not available)");
}

// Runs op on the current index; on the closed index it reopens once and
// retries. Engine failures are logged with `failureLog` at warning level.
template <typename Op>
Status OnIndex(const char* failureLog, Op op) {
  // The snapshot's shared_ptr keeps this manager alive until the operation ends, even if Open
  // swaps in another one meanwhile.
  auto [manager, dir] = Snapshot();
  if (!manager) {
    Error e = Error::Plain(fmt::format("Get index not found: {}", dir));
    zlog::Error("manager.Get errors: {}", e.Text());
    return std::unexpected(e);
  }
  auto index = manager->Get(dir);
  if (!index) {
    zlog::Error("manager.Get errors: {}", index.error().Text());
    return std::unexpected(index.error());
  }
  EngineResult<void> r = op(**index);
  // Only Closed is retried, and op then runs a second time from the start, so an op must be
  // repeatable and must not consume what it captured.
  if (!r && r.error().code == EngineErrc::Closed) {
    auto reopened = manager->ReOpen(dir, *index);
    if (!reopened) {
      zlog::Error("manager.ReOpen errors: {}", reopened.error().Text());
      return std::unexpected(reopened.error());
    }
    r = op(**reopened);
  }
  if (!r) {
    // The format is a runtime argument, so the compiler cannot check it: failureLog needs a
    // placeholder for the error text. A malformed one throws, which Guarded turns into a failed
    // Status.
    zlog::Warn(fmt::runtime(failureLog), r.error().text);
    return Fail(r.error().text);
  }
  return {};
}

// A failure thrown inside an operation is a failure of the operation.
template <typename Fn>
Status Guarded(Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    LogRecovered(e.what());
    return Fail(e.what());
  } catch (...) {
    LogRecovered("unknown exception");
    return Fail("unknown exception");
  }
}

// Counts characters by stepping over one decoded rune at a time: "球a" is four bytes but gives 2.
// Empty text gives 0.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += hmm::DecodeRune(s, i).len) ++n;
  return n;
}

}  // namespace

Expected<veskanalysis::IndexMapping> MediaMapping(bool dictInit) {
  auto mapping = veskanalysis::NewMapping({.Index = {},
                                           .Dicts = "embed, zh,",
                                           .Stop = "",
                                           .Opt = "search-hmm",
                                           .Trim = "trim",
                                           .Alpha = false,
                                           .DictInit = dictInit});
  if (!mapping) return mapping;
  mapping->AddField("id", {.Analyzer = "keyword", .IncludeInAll = false});
  // With Store off, MakeDocument indexes the name's terms but leaves its text out of the stored
  // data.
  mapping->AddField("name", {.Analyzer = "cjk", .Store = false});
  mapping->AddField("py", {.Analyzer = "standard"});
  mapping->AddField("pinyin", {.Analyzer = "standard"});
  return mapping;
}

MediaIndexBinding BindMediaIndex(MediaIndex& index) {
  return MediaIndexBinding(boundMediaIndex, index);
}

std::pair<std::shared_ptr<IndexManager>, std::string> MediaIndex::Snapshot() const {
  std::lock_guard lock(mu_);
  return {manager_, dir_};
}

void MediaIndex::Open(const std::string& dir) {
  // Held for the whole open, while mu_ is held only for the swap below, so Snapshot never waits
  // for an index to be opened.
  std::lock_guard openLock(openMu_);
  // No folder until the server row names the metadata directory (always so
  // at a first start): searching answers nothing until then.
  if (dir.empty()) zlog::Info("index dir not exist");
  auto manager = std::make_shared<IndexManager>();
  std::shared_ptr<IndexManager> previous;
  {
    std::lock_guard lock(mu_);
    // Manager and directory change under one lock, so no snapshot pairs the new manager with the
    // old directory. They are published before the index is opened, so an operation in between may
    // find nothing registered yet.
    previous = std::exchange(manager_, manager);
    dir_ = dir;
  }
  // The old manager must let go of its writers before the new one opens.
  if (previous) previous->Retire();
  // Runs before the empty-directory return, so the converter is loaded even when no index is
  // opened.
  veskanalysis::LoadConverter();
  if (dir.empty()) return;
  auto mapping = MediaMapping(false);
  if (!mapping) {
    zlog::Error("vesk.NewMapping errors: {}", mapping.error().Text());
    return;
  }
  // A failure is only logged: the new manager and dir stay current, and later operations report
  // what Get answers for them.
  if (auto opened = manager->Open(dir, *mapping); !opened) {
    zlog::Error("manager.Open errors: {}", opened.error().Text());
  }
}

void Init(const std::string& dir) {
  if (MediaIndex* index = boundMediaIndex.Get()) index->Open(dir);
}

void SetMediaIndexDirWithReload(const std::string& dir) {
  CloseAll();
  Init(dir);
}

void CloseAll() {
  if (auto manager = CurrentManager()) (void)manager->CloseAll();
}

std::string MediaIndexDir() {
  return Snapshot().second;
}
std::shared_ptr<IndexManager> CurrentManager() {
  return Snapshot().first;
}

Status AddMediaIndexV1(const std::string& id, const MediaItem& doc) {
  return Guarded([&] { return OnIndex("index.Index errors: {}", [&](Index& index) { return index.Put(id, doc); }); });
}

Status DelMediaIndexV1(const std::string& id) {
  return Guarded([&] { return OnIndex("index.Delete errors: {}", [&](Index& index) { return index.Delete(id); }); });
}

Status DelMediaAllV1() {
  return Guarded([&]() -> Status {
    auto [manager, dir] = Snapshot();
    if (!manager) return Fail(fmt::format("Get index not found: {}", dir));
    if (auto s = manager->Clear(dir); !s) {
      zlog::Error("manager.Clear errors: {}", s.error().Text());
      return s;
    }
    return {};
  });
}

Status AddMediaIndexBatch(const std::vector<BatchMediaIndex>& entries) {
  // An empty batch succeeds even when there is no index at all.
  if (entries.empty()) return {};
  return Guarded([&]() -> Status {
    std::size_t written = 0;
    // OnIndex expects a result without a value, so the count leaves through written. After a retry
    // it holds the second run's count.
    auto s = OnIndex("index.Batch errors: {}", [&](Index& index) -> EngineResult<void> {
      auto n = index.Batch(entries);
      if (!n) return std::unexpected(n.error());
      written = *n;
      return {};
    });
    if (s) zlog::Debug("Successfully indexed batch of {} items", written);
    return s;
  });
}

bool IndexReady() {
  auto [manager, dir] = Snapshot();
  return manager && !dir.empty() && manager->Get(dir).has_value();
}

Status BeginRebuild() {
  return Guarded([&] { return OnIndex("index.BeginBulk errors: {}", [](Index& index) { return index.BeginBulk(); }); });
}

Status EndRebuild(bool completed) {
  // Passing false keeps the index marked as awaiting a rebuild; a completed run clears the mark.
  return Guarded(
      [&] { return OnIndex("index.EndBulk errors: {}", [&](Index& index) { return index.EndBulk(completed); }); });
}

namespace {

// What the current index answers; false when there is none.
template <typename Ask>
bool CurrentIndexSays(Ask ask) {
  auto [manager, dir] = Snapshot();
  if (!manager || dir.empty()) return false;
  auto index = manager->Get(dir);
  // A failed Get also answers false, so callers cannot tell "no index" from a plain no.
  return index && ask(**index);
}

}  // namespace

bool RebuildPending() {
  return CurrentIndexSays([](const Index& index) { return index.RebuildPending(); });
}

bool IndexOutdated() {
  return CurrentIndexSays([](const Index& index) { return index.Outdated(); });
}

// Code is -1 when the search fails; otherwise it carries the engine's failedParts, 0 when the
// whole index answered.
SearchResult SearchMediaV1(const std::string& text, int size, int from,
                           const std::vector<std::map<std::string, std::string>>& matches, bool withFragments,
                           bool exactTotal) {
  SearchResult result;
  try {
    auto [manager, dir] = Snapshot();
    auto index = manager ? manager->Get(dir)
                         : Expected<std::shared_ptr<Index>>(Fail(fmt::format("Get index not found: {}", dir)));
    if (!index) {
      zlog::Error("manager.Get errors: {}", index.error().Text());
      result.Code = -1;
      result.Msg = index.error().Text();
      return result;
    }
    // The text is folded as titles are when indexed: case, Latin
    // diacritics, script.
    const std::string lower = veskanalysis::FoldLatin(vesk::ToLower(text));
    const std::string q = veskanalysis::ToSimplified(lower);
    // The character count comes from the text before script conversion, as BuildMediaQuery
    // expects. Empty text yields no query and returns an empty result that is not an error.
    auto query = BuildMediaQuery(q, RuneCount(lower));
    if (!query) return result;

    SearchRequest req;
    req.query = std::move(*query);
    // Each field and expression pair becomes its own filter, and all must hold: {type: "movie",
    // id: "m[46]"} makes two filters and keeps only movies m4 and m6. Expressions are matched
    // against indexed terms, so "Movie" finds nothing where the term is lower case.
    for (const auto& m : matches)
      for (const auto& [field, expr] : m) req.filters.push_back(QueryNode::Leaf(QueryNode::Kind::Regexp, field, expr));
    // A size of 0 or less means 10 hits, and a negative from starts at the first hit.
    req.size = size <= 0 ? 10 : size;
    req.from = std::max(from, 0);
    req.highlight = withFragments;
    req.exactTotal = exactTotal;

    auto answer = (*index)->Search(req);
    if (!answer) {
      zlog::Warn("index.Search errors: {}", answer.error().text);
      // Only a closed index is searched again, once and with the same req, so req must stay intact
      // after the first attempt. Any other error falls through to the check below.
      if (answer.error().code == EngineErrc::Closed) {
        auto reopened = manager->ReOpen(dir, *index);
        if (!reopened) {
          zlog::Error("manager.ReOpen errors: {}", reopened.error().Text());
          result.Code = -1;
          result.Msg = reopened.error().Text();
          return result;
        }
        answer = (*reopened)->Search(req);
      }
    }
    if (!answer) {
      result.Code = -1;
      result.Msg = answer.error().text;
      return result;
    }
    // The time's text is made only for a log that keeps it: it costs a
    // format a search.
    if (zlog::Logger::Default().Enabled(zlog::Level::Debug)) {
      zlog::Debug("SearchMediaV1 result of: '{}': {} matches, Took: {}, MaxScore: {:f}", lower, answer->total,
                  fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(answer->took).count()),
                  answer->maxScore);
    }
    result.Code = answer->failedParts;
    result.Hits = std::move(answer->hits);
    result.Total = answer->total;
    result.MaxScore = answer->maxScore;
    return result;
  } catch (const std::exception& e) {
    LogRecovered(e.what());
    // Built afresh, so a half-filled result is never returned.
    return SearchResult{.Code = -1, .Msg = e.what(), .Hits = {}, .Total = 0, .Cost = 0, .MaxScore = 0};
  }
}

}  // namespace zelk::indexmgr
