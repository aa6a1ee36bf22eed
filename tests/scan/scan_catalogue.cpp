#include "scan/scan_catalogue.h"

#include <fstream>
#include <memory>
#include <stdexcept>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "scan/pipeline.h"
#include "support/standin.h"

namespace zelk::scantest {
namespace fs = std::filesystem;

namespace {

void Snapshot(ScanEnv& env, ScannedCatalogue& out, const fs::path& dir) {
  fs::create_directories(dir / "database");
  out.database = dir / "database" / "rerivizir.db";
  {
    auto lease = storage::LibraryDB().Acquire();
    if (!lease) throw std::runtime_error(lease.error().Text());
    // A consistent copy of a database in use, write-ahead log included.
    if (auto r = (*lease)->Exec(db::Sql("VACUUM INTO ?"), {db::Value(out.database.string())}); !r) {
      throw std::runtime_error(r.error().Text());
    }
  }
  out.index = dir / "index";
  fs::copy(env.IndexDir(), out.index, fs::copy_options::recursive);
  out.metaDir = dir / "meta";
  // The folder may be missing when no metadata file was written; OpenCopy makes the same check.
  if (fs::exists(env.MetaDir())) fs::copy(env.MetaDir(), out.metaDir, fs::copy_options::recursive);
  out.journal = env.Standin().Journal();
}

ScannedCatalogue Build(const fs::path& dir) {
  ScannedCatalogue out;
  out.manifest = MakeLibrary(dir / "files");
  out.main = {.guid = "lib-main", .title = "Main", .folder = out.manifest["library"]};
  out.small = {.guid = "lib-small", .title = "Small", .folder = out.manifest["small_library"], .skipMiB = 1};
  ScanEnv env(dir / "scan", StandinOptions{});
  env.AddLibrary(out.main);
  env.AddLibrary(out.small);
  auto main = env.Scan(out.main);
  auto small = env.Scan(out.small);
  if (!env.WaitQuiet()) throw std::runtime_error("the scan of the shared catalogue did not settle");
  // The counters must match exactly: a settled pipeline alone does not show that each event's
  // completion callback ran.
  if (*main.completed != main.sent || *small.completed != small.sent) {
    throw std::runtime_error("the scan of the shared catalogue did not complete every event");
  }
  // The index is written in batches: what the wait flushed is on disk now.
  indexmgr::CloseAll();
  Snapshot(env, out, dir / "snapshot");
  return out;
}

}  // namespace

const ScannedCatalogue& SharedCatalogue() {
  // Removed with the other scan roots when the program ends.
  static const fs::path dir = MakeScanRoot("catalogue");
  // Initialised once even with concurrent callers. If Build throws, the static stays unset and the
  // next call builds again.
  static const ScannedCatalogue catalogue = Build(dir);
  return catalogue;
}

std::unique_ptr<storage::BoundLibrary> OpenCopy(const ScannedCatalogue& catalogue, const fs::path& dir) {
  fs::create_directories(dir / "database");
  const fs::path db = dir / "database" / "rerivizir.db";
  fs::copy_file(catalogue.database, db, fs::copy_options::overwrite_existing);
  fs::copy(catalogue.index, dir / "index", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  if (fs::exists(catalogue.metaDir)) {
    fs::copy(catalogue.metaDir, dir / "meta", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  auto library = storage::OpenLibrary({.file = db.string()});
  if (!library) throw std::runtime_error(library.error().Text());
  auto server = storage::GetMediaServer();
  if (!server) throw std::runtime_error("the shared catalogue has no server row");
  // The copied row still names the metadata folder of the original scan; without this change a
  // test would work on that folder instead of its own copy.
  server->MetaDir = (dir / "meta").string();
  if (auto r = storage::UpdateMediaServer(*server); !r) throw std::runtime_error(r.error().Text());
  // A settings store the caller bound holds the metadata folder of before.
  setting::RefreshDir();
  // The index must be bound before Init opens the copied files; this throws when main bound no
  // pipeline.
  BindSearch();
  indexmgr::Init((dir / "index").string());
  return std::move(*library);
}

}  // namespace zelk::scantest
