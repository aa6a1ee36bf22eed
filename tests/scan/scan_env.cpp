/*
 * Gives the scan pipeline a database, index and service answers of its own, feeds it events and
 * tells when it has settled. The constructor binds process-wide clients, storage and search, then
 * starts the program's pipeline, which outlives each environment. Scan and CreatedFolders turn
 * folders into events whose callbacks count completions, and the wait methods all end in
 * WaitStages, which goes through the pipeline's stages until a round finds nothing left. The
 * destructor waits first, because work still running would use what it takes down.
 */
#include "scan/scan_env.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/common/image.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/scan_6_bus_handlers.h"
#include "internal/service/search/search.h"
#include "internal/service/setting/setting.h"
#include "internal/service/stream/stream.h"
#include "internal/service/video/thumb.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/library.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/util/paths.h"
#include "main/hooks.h"
#include "scan/inprocess_services.h"
#include "scan/pipeline.h"
#include "support/eventually.h"
#include "support/standin.h"

namespace zelk::scantest {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSalt = "TstSalt0123456789ABCDEFGHIJKLM";
constexpr const char* kItemKey = "AAAAAAAA-1111-2222-3333-444444444444";

// A folder's entries in byte order, without following links.
struct Entry {
  std::string name;
  bool dir = false;
};
// Sorting makes the order of events repeatable, since readdir gives no fixed order. A folder that
// cannot be opened counts as empty, and an entry that vanishes before lstat is skipped. A link to
// a folder is not marked as a folder, so the walk does not follow it.
std::vector<Entry> SortedEntries(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    out.push_back({name, S_ISDIR(st.st_mode)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The name must match in case and be a real folder; a file or link called BDMV does not count.
bool HasBdmv(const std::vector<Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.dir && e.name == "BDMV"; });
}

}  // namespace

nlohmann::json Scenario(const StandinOptions& options) {
  nlohmann::json metadata = {{"salt", kSalt}, {"key", kItemKey}};
  if (options.generatedFilms > 0) metadata["generated_films"] = options.generatedFilms;
  return {{"metadata", metadata}, {"mediasrv", {{"fast", options.fast}}}, {"faults", options.faults}};
}

nlohmann::json MakeLibrary(const fs::path& root, const std::vector<std::string>& args) {
  std::string cmd = std::string("'") + ZELK_SOURCE_DIR + "/scripts/make-library' '" + root.string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  // The script runs to its end before the manifest is read. A missing or malformed manifest makes
  // the parse throw.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-library failed: " + cmd);
  std::ifstream in(root / "manifest.json");
  return nlohmann::json::parse(in);
}

namespace {
std::mutex rootsMu;
std::vector<fs::path>& Roots() {
  static std::vector<fs::path> roots;  // guarded by rootsMu
  return roots;
}
}  // namespace

fs::path MakeScanRoot(const std::string& name) {
  std::string tmpl = "/tmp/zelk-scan-" + name + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so from here on tmpl holds the name of the folder
  // it created.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::lock_guard lock(rootsMu);
  Roots().push_back(tmpl);
  return tmpl;
}

void RemoveScanRoots() {
  std::lock_guard lock(rootsMu);
  for (const auto& r : Roots()) {
    std::error_code ec;
    // The error code keeps one folder that cannot be removed from stopping the rest. The list is
    // cleared either way, so a second call does not try again.
    fs::remove_all(r, ec);
  }
  Roots().clear();
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  // Linux lists one entry here for each thread of the process, the calling one included.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

ScanEnv::ScanEnv(const fs::path& root, const StandinOptions& options) : root_(root) {
  httpcli::Settings s;
  mediasrv::EndpointSettings endpoint;
  if (options.inProcess) {
    services_ = std::make_shared<InProcessServices>(options.generatedFilms);
    s.itemUrl = "http://metadata.invalid";
    // In this mode the media commands are answered by the wire bound below, so the path only fills
    // the setting.
    endpoint.streamSocket = (root_ / "mediasrv.socket").string();
    s.wire = [services = services_] { return services->MetadataWire(); };
    mediaWire_ = std::make_unique<mediasrv::ScopedCommandWire>(
        [services = services_](const std::string& body) { return services->MediaCommand(body); });
  } else {
    standin_ = std::make_unique<testing::Standin>(Scenario(options));
    int port = 0;
    std::ifstream(standin_->Root() + "/metadata.port") >> port;
    s.itemUrl = "http://127.0.0.1:" + std::to_string(port);
    endpoint.streamSocket = standin_->Root() + "/var/run/mediasrv.socket";
  }
  endpoint_ = std::make_unique<mediasrv::BoundEndpoint>(std::move(endpoint));
  processCache_ = std::make_unique<zelkcache::BoundProcessCache>(zelkcache::CacheOptions{.cacheMinutes = 0});
  s.itemKey = kItemKey;
  s.serviceSalt = kSalt;
  s.timeout = options.metadataTimeout;
  restClients_ = std::make_unique<httpcli::BoundClients>(s);
  itemService_ = std::make_unique<clouditem::BoundItemService>(
      clouditem::ItemServiceOptions{.retryPause = std::chrono::milliseconds(50), .rootDir = root_.string()});

  fs::create_directories(root_ / "database");
  auto library = storage::OpenLibrary({.file = DatabaseFile().string()});
  if (!library) throw std::runtime_error(library.error().Text());
  library_ = std::move(*library);
  settings_ = std::make_unique<setting::BoundSettings>();
  // The row needs the library opened above, and RefreshDir has to follow it so that the settings
  // pick up this environment's metadata folder.
  if (auto r = storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = MetaDir().string()}); !r) {
    throw std::runtime_error(r.error().Text());
  }
  setting::RefreshDir();
  BindSearch();
  indexmgr::Init(IndexDir().string());
  images_ = std::make_unique<common::Images>(common::Images::Options{.concurrency = 3});
  // The program's pipeline, started on first use and kept for the next.
  StartPipeline();
}

// The pipeline keeps running for the next environment, so its work is drained for up to a minute
// before anything is released. The image queue must outlast that wait, which reads it; the index,
// the library and the service answers go after it.
ScanEnv::~ScanEnv() {
  WaitQuiet(std::chrono::seconds(60));
  images_.reset();
  indexmgr::Init("");
  library_.reset();
  mediaWire_.reset();
  standin_.reset();
}

std::size_t ScanEnv::ServiceRequests() const {
  // The constructor sets just one of the two, depending on options.inProcess.
  return services_ ? services_->Requests() : standin_->JournalSize();
}

fs::path ScanEnv::IndexDir() const {
  return root_ / "index";
}

// The row alone is not enough: the pipeline works from a map built from the database, so the map
// is rebuilt after the write. WriteLibrary by itself leaves the map as it was.
void ScanEnv::AddLibrary(const Library& library) {
  WriteLibrary(library);
  UpdateLibraryMap();
}

void ScanEnv::WriteLibrary(const Library& library) {
  auto lease = storage::LibraryDB().Acquire();
  if (!lease) throw std::runtime_error(lease.error().Text());
  // A library is two rows joined by its guid: the item itself and the settings the scan applies to
  // it.
  storage::Item item;
  item.Guid = library.guid;
  item.Type = itemtype::MediaDB;
  item.Title = library.title;
  item.Path = library.folder;
  item.Lan = library.lan;
  if (auto r = db::Insert(**lease, storage::ItemMapping(), std::move(item)); !r) {
    throw std::runtime_error(r.error().Text());
  }
  storage::MediadbConfig settings;
  settings.ItemGuid = library.guid;
  settings.Category = library.category;
  settings.IncludeAdult = library.includeAdult;
  settings.SkipFilesize = library.skipMiB;
  if (auto r = db::Insert(**lease, storage::MediadbConfigMapping(), std::move(settings)); !r) {
    throw std::runtime_error(r.error().Text());
  }
}

namespace {

model::FNotifyMsg Event(const std::string& path, bool dir, const model::FileEventType& kind,
                        const std::string& library) {
  model::FNotifyMsg msg;
  msg.Path = path;
  msg.IsDir = dir;
  msg.Event = kind;
  msg.AncestorGuid = library;
  return msg;
}

// The library guid chooses the route: an empty one goes to the file event queue like a folder
// monitor's event, any other goes in as a library scan's event.
void Send(model::FNotifyMsg msg, Pushed& pushed) {
  auto completed = pushed.completed;
  // The callback copies the pointer to the counter and not a reference to Pushed, which Scan
  // returns to its caller while events may still be in progress.
  msg.CompletedFun = [completed] { completed->fetch_add(1); };
  ++pushed.sent;
  if (msg.AncestorGuid.empty()) {
    SendFileEvent(std::move(msg));
  } else {
    SendScanEvent(std::move(msg));
  }
}

// Walks depth first and sends one event per video file or disc folder. For a folder with a.mkv,
// notes.txt and Disc/BDMV, it sends a.mkv as a created file, ignores the text file and sends Disc
// as a single disc event without entering it. The starting folder itself is not checked against
// the black list or for BDMV.
void ScanFolder(const Library& library, const std::string& dir, Pushed& pushed) {
  for (const auto& e : SortedEntries(dir)) {
    const std::string path = dir + "/" + e.name;
    if (!e.dir) {
      if (util::IsVideoFile(path)) {
        Send(Event(path, false, model::fileevent::Created, library.guid), pushed);
      }
      continue;
    }
    if (IsBlackListed(path)) continue;
    if (HasBdmv(SortedEntries(path))) {
      Send(Event(path, true, model::fileevent::CreatedBdmvDirFast, library.guid), pushed);
      continue;
    }
    ScanFolder(library, path, pushed);
  }
}

}  // namespace

// Returns once the events are handed over, not once they are processed; compare the completed
// count with sent after a wait.
Pushed ScanEnv::Scan(const Library& library) {
  Pushed pushed;
  ScanFolder(library, library.folder, pushed);
  return pushed;
}

Pushed ScanEnv::CreatedFolders(const std::vector<std::string>& folders) {
  Pushed pushed;
  for (const auto& f : folders) Send(Event(f, true, model::fileevent::Created, ""), pushed);
  return pushed;
}

bool ScanEnv::WaitQuiet(std::chrono::milliseconds timeout) {
  return WaitStages(timeout, true);
}

// Has no overall limit: it gives up only when Progress has stayed the same for at least the stall
// time. A stall of 60 s is checked in looks of up to 10 s, one of 4 s in looks of up to 4 s. The
// clock restarts when a change is noticed, so the real pause can be somewhat longer than the
// stall.
bool ScanEnv::WaitQuietWhileMoving(std::chrono::milliseconds stall) {
  // Looks often enough that a stall is noticed soon after it begins, seldom
  // enough that each look finds the pipeline moved if it moves at all.
  const auto look = std::min<std::chrono::milliseconds>(stall, std::chrono::seconds(10));
  auto seen = Progress();
  auto movedAt = std::chrono::steady_clock::now();
  while (!WaitQuiet(look)) {
    auto now = Progress();
    if (now != seen) {
      seen = std::move(now);
      movedAt = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - movedAt >= stall) {
      return false;
    }
  }
  return true;
}

// The numbers are only compared for equality, so they may rise or fall, and a part that is not
// available is left out. The request count shows movement even when queue lengths stand still: 120
// requests with 3 probes queued differs from 121 with 3.
std::vector<std::uint64_t> ScanEnv::Progress() const {
  std::vector<std::uint64_t> seen{ServiceRequests()};
  if (stream::Builder* probes = stream::Bound(); probes != nullptr) {
    seen.insert(seen.end(), {probes->Queued(), probes->Running()});
  }
  if (images_) {
    const auto s = images_->Listener().Stats();
    seen.insert(seen.end(), {images_->Queue().Size(), s.taken, s.started, s.running});
  }
  if (const video::ThumbTaskManager* thumbs = video::ThumbManager(); thumbs != nullptr) {
    seen.insert(seen.end(), {thumbs->Queued(), thumbs->Doing()});
  }
  if (auto lease = storage::LibraryDB().Acquire()) {
    if (auto rows = (*lease)->Query(db::Sql("SELECT COUNT(*) FROM item_media")); rows && !rows->rows.empty()) {
      seen.push_back(static_cast<std::uint64_t>(db::AsInt(rows->rows.front().front())));
    }
  }
  return seen;
}

// Stops short of image downloads and poster frames, which may still be running when it returns
// true.
bool ScanEnv::WaitCatalogued(std::chrono::milliseconds timeout) {
  return WaitStages(timeout, false);
}

bool ScanEnv::WaitStages(std::chrono::milliseconds timeout, bool followUps) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // All stages share one deadline: if the first takes 4 s of a 10 s timeout, the next gets 6 s.
  // The floor of 1 ms still lets a stage that is already idle pass after the deadline.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  // Each stage may feed a later one (a scrape queues a probe, a probe an
  // index message and a poster frame): go round until a whole round finds nothing to wait for.
  for (;;) {
    if (!WaitPipelineIdle(left())) return false;
    // The service layer's, bound for the environment's lifetime.
    stream::Builder* bound = stream::Bound();
    if (bound == nullptr) return false;
    auto& probes = *bound;
    if (!testsupport::Eventually([&] { return probes.Queued() == 0 && probes.Running() == 0; }, left())) return false;
    if (!search::BoundService()->WaitIdle(left())) return false;
    // Index messages are collected in batches, so once the service is idle the unfinished batch
    // has to be written out.
    search::FlushPendingIndexes();
    if (!followUps) {
      // Looks again at the first stages, because a later one may have fed them since they were
      // found idle. If so, another round starts while time remains.
      if (WaitPipelineIdle(std::chrono::milliseconds(1)) && probes.Queued() == 0 && probes.Running() == 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      continue;
    }
    if (!testsupport::Eventually(
            [&] {
              auto s = images_->Listener().Stats();
              return images_->Queue().Size() == 0 && s.running == 0;
            },
            left())) {
      return false;
    }
    // Poster frames are checked every 10 s; ask for the checks here instead.
    video::ThumbTaskManager* thumbs = video::ThumbManager();
    if (thumbs != nullptr && !testsupport::Eventually(
                                 [&] {
                                   if (thumbs->Queued() + thumbs->Doing() == 0) return true;
                                   // Each poll that finds frames outstanding triggers another
                                   // check, so the wait does not depend on the manager's own
                                   // timer.
                                   thumbs->Run();
                                   return false;
                                 },
                                 left())) {
      return false;
    }
    // The image and poster waits took time in which new scrapes or probes could have started, so
    // quiet is reported only if both are still idle now.
    if (WaitPipelineIdle(std::chrono::milliseconds(1)) && probes.Queued() == 0 && probes.Running() == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

std::vector<nlohmann::json> ScanEnv::Requests(const std::string& service) const {
  std::vector<nlohmann::json> out;
  for (auto& j : standin_->JournalWhere("service", service))
    if (j.contains("method")) out.push_back(j);
  return out;
}

}  // namespace zelk::scantest
