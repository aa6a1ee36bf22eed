#include "internal/service/scan_6_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <thread>
#include <utility>

#include "infra/keylock/keylock.h"
#include "infra/workerpool/guarded.h"
#include "infra/zlog/zlog.h"
#include "internal/common/item_record.h"
#include "internal/service/checker/checker.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_3_walk.h"
#include "internal/service/scan_6_bus_process.h"
#include "internal/service/setting/library_files.h"
#include "internal/util/file.h"
#include "internal/util/paths.h"

namespace zelk::service {
namespace {

constexpr char kOthersCategory[] = "Others";

std::size_t PositiveOr(std::int64_t value, std::int64_t fallback) {
  return static_cast<std::size_t>(value > 0 ? value : fallback);
}

// Logs a step the bus was built without (its ScrapHandlers left it empty);
// the event goes no further.
void StepMissing(const char* step, const std::string& path) {
  zlog::Warn("scrape step {} is not given, {} skipped", step, path);
}

bool PathExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Known to be gone, not merely unreadable (an unmounted volume is not an
// emptied one).
bool PathGone(const std::string& path) {
  return ::access(path.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Marks the event's job done and calls its completion callback when it goes
// out of scope, however doScrap ends.
class Completion {
 public:
  Completion(std::string jobGuid, std::function<void()> done) : jobGuid_(std::move(jobGuid)), done_(std::move(done)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    workerpool::RunGuarded("finishedJob", [&] { finishedJob(jobGuid_); });
    if (done_) workerpool::RunGuarded("CompletedFun", done_);
  }

 private:
  const std::string jobGuid_;
  const std::function<void()> done_;
};

}  // namespace

// Counts one unit of in-hand work down (and moves the epoch) when it ends.
struct ScrapBus::Counted {
  ScrapBus& bus;
  std::atomic<std::int64_t>& counter;
  ~Counted() {
    counter.fetch_sub(1);
    bus.Bump();
  }
};

ScrapBus::ScrapBus(ScrapBusOptions options, ScrapBusDeps deps)
    : options_(std::move(options)),
      deps_(std::move(deps)),
      ownedFileQueue_(deps_.fileQueue == nullptr
                          ? std::make_unique<syncx::BoundedQueue<model::FNotifyMsg>>(options_.fileQueueCapacity)
                          : nullptr),
      fileQueue_(ownedFileQueue_ ? ownedFileQueue_.get() : deps_.fileQueue),
      scanQueue_(options_.scanQueueCapacity),
      webdavQueue_(options_.webdavQueueCapacity) {
  // Each debounced event leaves through a callback on the debouncer's own
  // sweeper; the epoch moves when it is done, for WaitIdle.
  blueRay_ = DelayTask::BlueRay(options_.delays, [this](model::FNotifyMsg msg) {
    filterScrapByMediaDBMap(msg);
    Bump();
  });
  singleFile_ = DelayTask::SingleFile(options_.delays, [this](model::FNotifyMsg msg) {
    handlerSingleFileCreate(std::move(msg));
    Bump();
  });
  scrapePool_ = std::make_unique<workerpool::Pool>(workerpool::PoolOptions{
      .name = "scrapePool", .maxWorkers = PositiveOr(options_.scrapConcurrency, kDefaultScrapConcurrency)});
  const std::size_t walkers = options_.walkConcurrency > 0 ? options_.walkConcurrency : 1;
  for (std::size_t i = 0; i < walkers; ++i) {
    walkers_.push_back(workerpool::Go("scrapWalk", [this](std::stop_token stop) { RunWalker(std::move(stop)); }));
  }
  router_ = workerpool::Go("fmonitorRouter", [this](std::stop_token stop) { RunFmonitorListener(std::move(stop)); });
  scanConsumer_ =
      workerpool::Go("scanEvents", [this](std::stop_token stop) { RunConsumer(scanQueue_, std::move(stop)); });
  webdavConsumer_ =
      workerpool::Go("webdavEvents", [this](std::stop_token stop) { RunConsumer(webdavQueue_, std::move(stop)); });
}

ScrapBus::~ScrapBus() {
  // Stop every loop before joining any: a consumer may be waiting for a
  // scrape worker, a walker for room on the file queue, a move for a scrape
  // or for its turn.
  inFlight_.Stop();
  changes_.Stop();
  for (auto& walker : walkers_) walker.request_stop();
  router_.request_stop();
  scanConsumer_.request_stop();
  webdavConsumer_.request_stop();
  walkReady_.notify_all();
}

ScrapHandlers ScrapBus::Handlers() const {
  return deps_.handlers ? deps_.handlers() : ScrapHandlers{};
}

MediaMap& ScrapBus::Map() const {
  return *deps_.map;
}

bool ScrapBus::IsWebDav(const std::string& path) const {
  if (deps_.isWebDav) return deps_.isWebDav(path);
  return !util::File::Default()->GetWebDavMountPoint(path).empty();
}

bool ScrapBus::SendScanEvent(EventRef msg, std::stop_token stop) {
  EventQueue& queue = IsWebDav(msg->Path) ? webdavQueue_ : scanQueue_;
  return queue.Push(std::move(msg), std::move(stop));
}

void ScrapBus::RunFmonitorListener(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<model::FNotifyMsg> msg = fileQueue_->Pop(stop, routerInHand_);
    if (!msg) continue;
    Counted inHand{*this, routerInHand_};
    workerpool::RunGuarded("RunFmonitorListener",
                           [&] { SendScanEvent(std::make_shared<model::FNotifyMsg>(std::move(*msg)), stop); });
  }
}

void ScrapBus::RunConsumer(EventQueue& queue, std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<EventRef> msg = queue.Pop(stop, consumerInHand_);
    if (!msg) continue;
    Counted inHand{*this, consumerInHand_};
    workerpool::RunGuarded("processEvent", [&] { processEvent(*msg); });
  }
}

void ScrapBus::processEvent(const EventRef& msg) {
  if (msg->Ctx.stop_requested()) {
    zlog::Debug("notifyEvent {} is cancelled", msg->Path);
    return;
  }
  // Removals and moves take their turn and claims here, where events come
  // one at a time in the order they were seen; a refused job gives them
  // back as it goes.
  std::shared_ptr<ChangeHold> hold = Hold(*msg);
  dispatching_.fetch_add(1);
  const bool submitted = scrapePool_->Submit([this, msg, hold = std::move(hold)] {
    Counted running{*this, dispatching_};
    workerpool::RunGuarded("doScrap", [&] { doScrap(msg, hold); });
  });
  if (!submitted) {
    zlog::Error("failed to submit task to normal pool: {}", "the pool is shutting down");
    dispatching_.fetch_sub(1);
    Bump();
  }
}

std::shared_ptr<ChangeHold> ScrapBus::Hold(const model::FNotifyMsg& msg) {
  namespace fe = model::fileevent;
  if (msg.Event != fe::Removed && msg.Event != fe::Moved) return nullptr;
  auto hold = std::make_shared<ChangeHold>();
  hold->turn = changes_.Take();
  if (msg.Event == fe::Moved) {
    hold->leaving.emplace(inFlight_.ClaimMove(msg.OriginalPath));
    hold->arriving.emplace(inFlight_.Arriving(msg.Path));
  }
  return hold;
}

void ScrapBus::doScrap(const EventRef& ref, std::shared_ptr<ChangeHold> hold) {
  model::FNotifyMsg& msg = *ref;
  Completion completion(msg.JobGuid, std::exchange(msg.CompletedFun, nullptr));
  if (!hold) hold = Hold(msg);  // called directly: in the order of the calls
  // Whatever happens below, the next removal or move gets its turn.
  struct EndHold {
    ChangeHold* hold;
    ~EndHold() {
      if (hold != nullptr) hold->Release();
    }
  } endHold{hold.get()};
  zlog::Debug("----- doScrap msg : {}, {}, {}, {}", msg.AncestorGuid, msg.JobGuid, msg.Path, msg.Event.Name());
  namespace fe = model::fileevent;
  const auto& kind = msg.Event;
  // A library folder swapped for a link (or a retargeted one) leads to
  // somebody else's files: nothing there is catalogued, and nothing of the
  // library is taken for gone, until the library is saved again.
  if (setting::InRefusedLibraryFolder(msg.Path) ||
      (kind == fe::Moved && setting::InRefusedLibraryFolder(msg.OriginalPath))) {
    zlog::Info("{} of {} dropped: its library folder is not where the library was saved", kind.Name(), msg.Path);
    return;
  }
  if (kind != fe::Removed && HiddenInLibraries(msg.Path)) {
    if (kind == fe::Moved) {
      // Renamed into a hidden name: gone from the catalogue's view.
      zlog::Info("{} moved to the hidden {}, removing it", msg.OriginalPath, msg.Path);
      RemoveMoved(msg, *hold);
    } else {
      zlog::Debug("hidden path {} skipped", msg.Path);
    }
    return;
  }
  if (kind == fe::Created) {
    if (msg.IsDir) {
      WalkDirWithoutZelkTask(msg.Path);
    } else {
      handlerSingleFileCreate(msg);
    }
  } else if (kind == fe::CreatedSlow) {
    if (!util::IsVideoFile(msg.Path)) {
      zlog::Debug("file path {} is not a video file, ignore skip", msg.Path);
      return;
    }
    singleFile_->AddDelayTask(msg);
  } else if (kind == fe::CreatedBdmvDirSlow) {
    blueRay_->AddDelayTask(msg);
  } else if (kind == fe::CreatedBdmvDirFast) {
    zlog::Info("notify file path BDMV FAST: {}, {}, {}", msg.AncestorGuid, msg.JobGuid, msg.Path);
    filterScrapByMediaDBMap(msg);
  } else if (kind == fe::Removed) {
    WaitTurn(*hold, msg);
    if (PathExists(msg.Path)) {
      zlog::Error("file path {} is still exist, ignore remove event", msg.Path);
      return;
    }
    const ScrapHandlers h = Handlers();
    const auto& remove = msg.IsDir ? h.delDir : h.delFile;
    if (!remove) {
      StepMissing(msg.IsDir ? "delDir" : "delFile", msg.Path);
      return;
    }
    remove(msg.Path);
  } else if (kind == fe::Moved) {
    MoveRows(msg, *hold);
    if (msg.IsDir) {
      WalkDirWithoutZelkTask(msg.Path);
    } else if (!util::IsVideoFile(msg.Path)) {
      zlog::Debug("file path {} is not a video file, ignore skip", msg.Path);
      return;
    } else if (std::string disc = common::GetBDMVParentDir(msg.Path); !disc.empty()) {
      model::FNotifyMsg discMsg = msg;
      discMsg.Path = std::move(disc);
      blueRay_->AddDelayTask(std::move(discMsg));
      return;
    } else {
      filterScrapByMediaDBMap(msg);
    }
  } else {
    return;
  }
  zlog::Debug("----- finished handle scrap msg : {}, {}, {}, {}", msg.AncestorGuid, msg.JobGuid, msg.Path,
              msg.Event.Name());
}

void ScrapBus::WaitTurn(ChangeHold& hold, const model::FNotifyMsg& msg) const {
  if (!hold.turn->Wait(options_.changeWait)) {
    zlog::Warn("{} event of {} waited {} ms for the earlier removals and moves, going on", msg.Event.Name(), msg.Path,
               options_.changeWait.count());
  }
}

void ScrapBus::MoveRows(const model::FNotifyMsg& msg, ChangeHold& hold) {
  WaitTurn(hold, msg);
  for (const std::string* path : {&msg.OriginalPath, &msg.Path}) {
    if (!inFlight_.WaitScrapesDone(*path, options_.changeWait)) {
      zlog::Warn("move {} -> {}: a scrape of {} still runs after {} ms, moving what is stored now", msg.OriginalPath,
                 msg.Path, *path, options_.changeWait.count());
    }
  }
  const ScrapHandlers h = Handlers();
  // What the catalogue still holds at the new path belongs to a file that is
  // no longer there: the move replaced it, or it left in a way whose removal
  // was not seen (moved out while another file took its name). Kept, it
  // would sit beside the rows the move brings.
  if (const auto& clear = msg.IsDir ? h.delDir : h.delFile) clear(msg.Path);
  const auto& move = msg.IsDir ? h.changeDir : h.changeFileDir;
  if (move) {
    move(msg.OriginalPath, msg.Path);
  } else {
    StepMissing(msg.IsDir ? "changeDir" : "changeFileDir", msg.Path);
  }
  // Before the scrape of the new path and the walk of a moved folder, which
  // the claim on the new path would turn away; they only add rows for what
  // the catalogue does not hold, so later changes need not wait for them.
  hold.Release();
  ScrapeVacated(msg);
}

bool ScrapBus::HiddenInLibraries(const std::string& path) const {
  const auto configs = Map().GetMediaDBConfigHavePrefixPath(path);
  return !configs.empty() && std::all_of(configs.begin(), configs.end(), [&](const model::MediaDBConfig& c) {
    return util::IsHiddenBelow(c.Path, path);
  });
}

void ScrapBus::RemoveMoved(const model::FNotifyMsg& msg, ChangeHold& hold) {
  WaitTurn(hold, msg);
  if (!inFlight_.WaitScrapesDone(msg.OriginalPath, options_.changeWait)) {
    zlog::Warn("move {} -> {}: a scrape of {} still runs after {} ms, removing what is stored now", msg.OriginalPath,
               msg.Path, msg.OriginalPath, options_.changeWait.count());
  }
  const ScrapHandlers h = Handlers();
  if (const auto& remove = msg.IsDir ? h.delDir : h.delFile) {
    remove(msg.OriginalPath);
  } else {
    StepMissing(msg.IsDir ? "delDir" : "delFile", msg.OriginalPath);
  }
  hold.Release();
  ScrapeVacated(msg);
}

void ScrapBus::ScrapeVacated(const model::FNotifyMsg& msg) {
  // Looked at once the claim went: a scrape turned away before this look
  // finds its file here, one asked for after it runs by itself.
  struct stat st {};
  if (::stat(msg.OriginalPath.c_str(), &st) != 0) return;
  zlog::Info("{} was taken again while its move to {} waited, scraping what is there now", msg.OriginalPath, msg.Path);
  if (S_ISDIR(st.st_mode)) {
    WalkDirWithoutZelkTask(msg.OriginalPath);
  } else {
    handlerSingleFileCreate(model::NewFNotifyMsg(model::fileevent::Created, msg.OriginalPath));
  }
}

void ScrapBus::handlerSingleFileCreate(model::FNotifyMsg msg) {
  zlog::Info("notify file path : {}, {}, {}", msg.AncestorGuid, msg.JobGuid, msg.Path);
  if (!util::IsVideoFile(msg.Path)) {
    zlog::Debug("file path {} is not a video file, ignore skip", msg.Path);
    return;
  }
  if (std::string disc = common::GetBDMVParentDir(msg.Path); !disc.empty()) {
    msg.Path = std::move(disc);
    blueRay_->AddDelayTask(std::move(msg));
    return;
  }
  filterScrapByMediaDBMap(msg);
}

void ScrapBus::filterScrapByMediaDBMap(const model::FNotifyMsg& msg) {
  if (!msg.AncestorGuid.empty()) {
    // The scan named the library: its folders are not compared again.
    const auto config = Map().GetMediaDBConfigByGuid(msg.AncestorGuid);
    if (!config) return;
    // The scan's pairings keep the rows they displace for its end.
    const checker::pairing::ScanScope scan(config->Guid, msg.Ctx);
    scrapFile(msg.Path, config->Category == kOthersCategory, *config);
    return;
  }
  for (const auto& config : Map().GetMediaDBConfigHavePrefixPath(msg.Path)) {
    if (util::IsHiddenBelow(config.Path, msg.Path)) continue;  // hidden in this library
    scrapFile(msg.Path, config.Category == kOthersCategory, config);
  }
}

void ScrapBus::scrapFile(const std::string& path, bool specify, const model::MediaDBConfig& config) {
  zlog::Debug("scrap file path: {}", path);
  if (inFlight_.Incoming(path)) {
    zlog::Info("skip {}, a move to it is pending and scrapes it once done", path);
    return;
  }
  // A link planted in a library is never catalogued: its target would be
  // probed and served as one of the library's files.
  if (!setting::LibraryFileInside(path)) return;
  const std::string key = "scraper_" + config.Guid + "_path_" + path;
  {
    std::lock_guard lock(rerunMu_);
    auto [at, first] = reruns_.try_emplace(key);
    if (!first) {
      // The running scrape may have read the file before it was complete:
      // this one runs once it ends, however many arrive meanwhile.
      zlog::Info("scrape of {} already running, queued to run again once it ends", path);
      at->second = PendingScrape{.specify = specify, .config = config};
      return;
    }
  }
  // Whatever way the scrapes end, the path can be scraped again.
  struct Done {
    ScrapBus& bus;
    const std::string& key;
    ~Done() {
      std::lock_guard lock(bus.rerunMu_);
      bus.reruns_.erase(key);
    }
  } done{*this, key};
  PendingScrape next{.specify = specify, .config = config};
  while (true) {
    ScrapeOnce(path, key, next.specify, next.config);
    std::lock_guard lock(rerunMu_);
    auto at = reruns_.find(key);
    if (at == reruns_.end() || !at->second) return;
    next = std::move(*at->second);
    at->second.reset();
  }
}

void ScrapBus::ScrapeOnce(const std::string& path, const std::string& key, bool specify,
                          const model::MediaDBConfig& config) {
  keylock::Table& locks = deps_.locks != nullptr ? *deps_.locks : keylock::Default();
  keylock::Handle lock = locks.New(key);
  if (!lock.TryLock()) {
    zlog::Debug("skip, already running");
    return;
  }
  // Until the rows are stored or deleted again: a move of this path waits.
  const std::optional<ScrapesInFlight::Entry> scraping = inFlight_.Scraping(path);
  if (!scraping) {
    zlog::Info("skip {}, a move is taking the path away and scrapes what holds it once done", path);
    return;
  }
  const ScrapHandlers h = Handlers();
  if (!h.full) {
    StepMissing("full", path);
    return;
  }
  const std::optional<std::string> stored = h.full(path, specify, config);
  if (const auto hook = ScrapeEndHook()) hook(path);
  // A removal that ran while this scrape was in flight found nothing to
  // delete yet; what the scrape stored for a path that is gone by now goes
  // with it, so the catalogue never keeps a file the disk has lost. Only
  // that: a row that stood at the path before, or that a move brought there,
  // is left to the event the file's disappearance brings (or the next data
  // check), since the file may have moved on by a rename whose event is not
  // taken yet. A file moved away is waited for by its move, which takes the
  // rows along.
  if (!stored || !PathGone(path)) return;
  if (inFlight_.Claimed(path)) {
    zlog::Info("file {} was moved while it was scraped, its rows follow the move", path);
    return;
  }
  if (!h.delStored) {
    StepMissing("delStored", path);
    return;
  }
  zlog::Info("file {} was removed while it was scraped, removing it from the catalogue", path);
  h.delStored(path, *stored);
}

void ScrapBus::SetScrapeEndHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(hookMu_);
  scrapeEnd_ = std::move(hook);
}

std::function<void(const std::string& path)> ScrapBus::ScrapeEndHook() const {
  std::lock_guard lock(hookMu_);
  return scrapeEnd_;
}

void ScrapBus::ResetFile(const std::string& path, const std::string& libraryGuid) {
  if (const auto config = Map().GetMediaDBConfigByGuid(libraryGuid)) scrapFile(path, true, *config);
}

void ScrapBus::WalkDirWithoutZelkTask(const std::string& folder) {
  walks_.fetch_add(1);
  {
    std::lock_guard lock(walkMu_);
    walkQueue_.push_back(folder);
  }
  walkReady_.notify_one();
}

void ScrapBus::RunWalker(std::stop_token stop) {
  while (true) {
    std::string folder;
    {
      std::unique_lock lock(walkMu_);
      if (!walkReady_.wait(lock, stop, [&] { return !walkQueue_.empty(); })) return;
      folder = std::move(walkQueue_.front());
      walkQueue_.pop_front();
    }
    Counted walking{*this, walks_};
    workerpool::RunGuarded("WalkDirWithoutZelkTask", [&] {
      service::WalkDirWithoutZelkTask(folder,
                                      [&](model::FNotifyMsg msg) { return fileQueue_->Push(std::move(msg), stop); });
    });
  }
}

bool ScrapBus::IdleNow() const {
  // Upstream first: an event moving down is counted in its new place before
  // it leaves the old one. A walk feeds the file queue again, which only the
  // epoch check in WaitIdle catches.
  return fileQueue_->Size() == 0 && routerInHand_.load() == 0 && scanQueue_.Size() == 0 && webdavQueue_.Size() == 0 &&
         consumerInHand_.load() == 0 && dispatching_.load() == 0 && walks_.load() == 0 && singleFile_->Pending() == 0 &&
         blueRay_->Pending() == 0;
}

bool ScrapBus::WaitIdle(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto epoch = epoch_.load();
    if (IdleNow() && IdleNow() && epoch_.load() == epoch) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zelk::service
