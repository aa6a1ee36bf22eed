// A retry of the batch collector while the search index is closed (no
// metadata folder, an index that cannot open): the flusher retries at each
// flush delay for as long as the index stays closed, with every document of
// the catalogue waiting. Measured with N documents waiting and nothing new
// (the test suite runs N = 1000 only).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "infra/zlog/zlog.h"
#include "internal/service/search/batch.h"

namespace {

using namespace zelk;

class ClosedIndex final : public search::IndexFacade {
 public:
  search::FacadeResult AddMediaIndex(const search::ZelkIndex&) override { return Closed(); }
  search::FacadeResult AddMediaIndexBatch(const std::vector<search::ZelkIndex>&) override { return Closed(); }
  search::FacadeResult DelMediaIndex(const std::string&) override { return Closed(); }
  search::FacadeResult DelMediaAll() override { return Closed(); }
  search::FacadeResult SetMediaIndexDir(const std::string&) override { return Closed(); }
  search::FacadeSearchResult SearchMedia(const std::string&, std::int64_t, std::int64_t,
                                         const search::SearchMatches&) override {
    return {.Code = 3, .Msg = "empty index directory"};
  }
  bool Ready() override { return false; }
  search::FacadeResult BeginRebuild() override { return Closed(); }
  search::FacadeResult EndRebuild(bool) override { return Closed(); }

 private:
  static search::FacadeResult Closed() { return {.Code = 3, .Msg = "empty index directory"}; }
};

// A movie's document as the catalogue builds it: an id, a title with its
// pinyin, a plot and a few people.
search::ZelkIndex Movie(std::int64_t i) {
  const std::string n = std::to_string(i);
  return search::ZelkIndex{.ID = "2f1c0e7a-" + n + "-4d1b-9a52-movie",
                           .Name = "The Night River " + n,
                           .Py = {"tnr" + n},
                           .Pinyin = {"the night river " + n},
                           .Desc = "A ferryman crosses the river each night, until one night he does not. " + n,
                           .Persons = {"Ada Stone", "Ben Hale", "Cy Moor"},
                           .Actors = {"Ada Stone", "Ben Hale"},
                           .Roles = {"ferryman", "stranger"},
                           .Type = "Movie"};
}

void BM_RetryWhileTheIndexIsClosed(benchmark::State& state) {
  zlog::Logger::Default().SetLevel(zlog::Level::Error);
  auto index = std::make_shared<ClosedIndex>();
  search::BatchCollector batch(search::BatchOptions{.flushDelay = std::chrono::hours(1)}, [&] { return index; });
  for (std::int64_t i = 0; i < state.range(0); ++i) batch.addToBatch(Movie(i));
  batch.flushBatch();  // the first finds the index closed: the documents wait
  for (auto _ : state) batch.flushBatch();
  state.counters["waiting"] = static_cast<double>(batch.Pending());
}
BENCHMARK(BM_RetryWhileTheIndexIsClosed)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace
