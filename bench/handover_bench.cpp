// The CPU of judging one library path at a hand-over to the media service
// and of the check every found or served file passes: a catalogue of eight
// libraries, one nested in another's folder and one over two folders, and
// the path of a video in the nested library (held by two libraries), in the
// two-folder library and in a plain one. Google Benchmark's CPU column is the
// figure.
//
// Beside them, the application's range route ("/v/api/v1/media/range/:guid")
// for one 16-KiB ranged read of the plain library's video, in process and
// without sockets: the user's access to the media file, its row, the
// judgement of its path, the grant (remembered, as after a first request)
// and the open, up to the answer's head; the bytes are sent by the engine
// afterwards and are not part of the figure. Run it beside another build's
// with --benchmark_repetitions, alternating, and compare the medians.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_catalogue.h"
#include "infra/httpserver/context.h"
#include "internal/handler/media_delivery.h"
#include "internal/handler/middleware.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/service/setting/library_files.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/item.h"
#include "internal/storage/media_file.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"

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
    // The plain library's video as a title of its own, for the range route.
    libraries.push_back({.Guid = "film-item", .Type = itemtype::Movie, .Title = "Film"});
    storage::ItemMedia media;
    media.Guid = kMedia;
    media.ItemGuid = "film-item";
    media.Path = Film("plain3");
    media.Type = 1;
    media.Size = 1 << 20;
    std::ofstream(media.Path) << std::string(1 << 20, 'v');
    const storage::ItemAncestor link{.ItemGuid = "film-item", .AncestorGuid = "plain3"};
    if (!db::InTx(storage::LibraryDB(), [&](db::Conn& c) -> Status {
          if (auto s = db::InsertMany(c, storage::ItemMapping(), libraries); !s) return s;
          if (auto s = db::Insert(c, storage::ItemMediaMapping(), media); !s) return std::unexpected(s.error());
          if (auto s = db::Insert(c, storage::ItemAncestorMapping(), link); !s) return std::unexpected(s.error());
          return {};
        }))
      std::abort();
    if (!storage::CreateUser(storage::User{.Guid = kUser,
                                           .Username = "bench",
                                           .IsAdmin = 1,
                                           .MediaPermission = 2,
                                           .Status = storage::UserStatusActive}))
      std::abort();
    // The grant as the platform answered it for an earlier request.
    zelkcache::SetPathCanRead(media.Path);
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

  static constexpr const char* kUser = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kMedia = "film-media";
  // One 16-KiB ranged read of the range route; its status.
  static int RangedRead() {
    httpserver::Request req;
    req.method = "GET";
    req.path = std::string("/v/api/v1/media/range/") + kMedia;
    req.target = req.path;
    req.remoteAddr = "127.0.0.1";
    req.headers.emplace("Range", "bytes=65536-81919");
    httpserver::Response res;
    httpserver::Context c(req, res, httpserver::Listener::Tcp);
    handler::UserInfo user;
    user.Guid = kUser;
    user.IsAdmin = 1;
    handler::SetCurrentUser(c, std::move(user));
    handler::RangeMedia(kMedia, c, std::chrono::seconds(30));
    return res.status;
  }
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

void RangedRead16KiB(benchmark::State& state) {
  Shared();
  int failed = 0;
  for (auto _ : state) {
    if (Catalogue::RangedRead() != 206) ++failed;
  }
  if (failed) state.SkipWithError("a ranged read was not answered 206");
}
BENCHMARK(RangedRead16KiB);

}  // namespace
