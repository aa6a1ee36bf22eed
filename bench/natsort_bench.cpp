// Natural-sort throughput: sorting 100k mixed titles (episode names, film
// titles with numbers, Han, full-width digits), reported as names per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/pkg/natsort/natsort.h"

namespace {

// Times natural-order comparison in two ways: sorting a whole list, and comparing one pair at a
// time. Both benchmarks draw their titles from one generator with a fixed seed, so repeated runs
// of a build work on the same names. The titles are made before the timed loops and stay out of
// the figures.
std::vector<std::string> MixedTitles(std::size_t count) {
  static const std::vector<std::string> prefixes = {
      "第",       "Episode ",  "S01E",        "The Matrix ", "阿凡达", "中国合伙人 ",     "file_",
      "Track ",   "重庆森林",  "行尸走肉 第", "ｆｉｌｅ",    "第１",   "La vie en rose ", "IMG_",
      "花样年华", "Toy Story "};
  static const std::vector<std::string> suffixes = {"集", "",        " - Part ", ".mkv",
                                                    "話", " (2019)", " 1080p",   "季"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> prefix(0, prefixes.size() - 1);
  std::uniform_int_distribution<std::size_t> suffix(0, suffixes.size() - 1);
  std::uniform_int_distribution<int> number(0, 2000);
  std::vector<std::string> titles;
  titles.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string title = prefixes[prefix(rng)] + std::to_string(number(rng)) + suffixes[suffix(rng)];
    // After an empty suffix the two numbers run together: 12 and 7 end the title as 127.
    if (i % 3 == 0) title += std::to_string(number(rng));
    titles.push_back(std::move(title));
  }
  return titles;
}

void BM_SortMixedTitles(benchmark::State& state) {
  const auto titles = MixedTitles(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The sort is in place, so without a fresh copy later iterations would get sorted input; the
    // pause keeps the copying untimed.
    state.PauseTiming();
    auto work = titles;
    state.ResumeTiming();
    std::sort(work.begin(), work.end(), zelk::natsort::Less{});
    benchmark::DoNotOptimize(work.data());
  }
  // The count is per iteration: 100000 names sorted in 50 ms give 2000000 a second.
  state.counters["names_per_second"] =
      benchmark::Counter(static_cast<double>(titles.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SortMixedTitles)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CompareMixedTitles(benchmark::State& state) {
  const auto titles = MixedTitles(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    // The indices never coincide, as 6i + 1 is odd and 4096 even; i = 1 pairs titles 1 and 8.
    benchmark::DoNotOptimize(zelk::natsort::Compare(titles[i % 4096], titles[(i * 7 + 1) % 4096]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareMixedTitles);

}  // namespace
