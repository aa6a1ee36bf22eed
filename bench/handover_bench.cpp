// The CPU of judging one library path at a hand-over to the media service
// and of the check every found or served file passes: a catalogue of eight
// libraries, one nested in another's folder and one over two folders, and
// the path of a video in the nested library (held by two libraries), in the
// two-folder library and in a plain one. Google Benchmark's CPU column is the
// figure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_catalogue.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/service/setting/library_files.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/item.h"
#include "internal/storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;

struct Catalogue {
  fs::path root;
  benchkit::ServerState state;
  Catalogue() : root(fs::temp_directory_path() / ("handover-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(root);
    state = benchkit::OpenServerState(root);
    std::vector<storage::Item> libraries;
    const auto add = [&](const std::string& guid, const std::string& folders) {
      libraries.push_back({.Guid = guid, .Type = itemtype::MediaDB, .Title = guid, .Path = folders});
    };
    for (int i = 0; i < 5; ++i) add("plain" + std::to_string(i), Folder("plain" + std::to_string(i)));
    add("outer", Folder("outer"));
    add("nested", Folder("outer/nested"));
    add("pair", Folder("pairA") + "," + Folder("pairB"));
    if (!db::InTx(storage::LibraryDB(),
                  [&](db::Conn& c) { return db::InsertMany(c, storage::ItemMapping(), libraries); }))
      std::abort();
  }
  ~Catalogue() {
    state.Close();
    fs::remove_all(root);
  }
  // A library folder with one video in it; its text as a library stores it.
  std::string Folder(const std::string& name) const {
    fs::create_directories(root / "share" / name);
    std::ofstream(root / "share" / name / "film.mkv") << "video";
    return (root / "share" / name).string() + "/";
  }
  std::string Film(const std::string& name) const { return (root / "share" / name / "film.mkv").string(); }
};

Catalogue& Shared() {
  static Catalogue catalogue;
  return catalogue;
}

void HandOver(benchmark::State& state, const char* library) {
  const std::string film = Shared().Film(library);
  for (auto _ : state) {
    auto handed = setting::JudgeHandOver(film, setting::HandOverGrant::NotAsked);
    if (!handed) state.SkipWithError("refused");
    benchmark::DoNotOptimize(handed);
  }
}
BENCHMARK_CAPTURE(HandOver, plain, "plain3");
BENCHMARK_CAPTURE(HandOver, nested, "outer/nested");
BENCHMARK_CAPTURE(HandOver, two_folders, "pairB");

void FoundFile(benchmark::State& state, const char* library) {
  const std::string film = Shared().Film(library);
  for (auto _ : state) {
    if (!setting::LibraryFileInside(film)) state.SkipWithError("refused");
  }
}
BENCHMARK_CAPTURE(FoundFile, plain, "plain3");
BENCHMARK_CAPTURE(FoundFile, nested, "outer/nested");

}  // namespace
