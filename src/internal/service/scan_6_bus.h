// The scrape bus: file events in, scrapes, removals and moves out.
//
//   fileEventQueue --router--> scanEventQueue   --consumer--+
//   (monitor, walks,           webdavEventQueue --consumer--+--> scrapePool: doScrap
//    handlers)                 (also fed by the library scan)      |
//                                                                  +--> debouncers --> scrape
//                                                                  +--> folder walkers --> fileEventQueue
//
// Folder walks run on walker threads of their own, never on a scrape worker,
// and handing a walk over never waits: a walk waits on a full
// fileEventQueue, which the router drains whatever the scrape workers do, so
// the chain of full queues and busy workers can never close into a circle.
// The router and the consumers survive failures inside an event (logged).
//
// The bus owns all its threads; the destructor stops and joins them and drops
// whatever is still queued. All members are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "infra/syncx/bounded_queue.h"
#include "infra/workerpool/pool.h"
#include "internal/service/model/fnotify.h"
#include "internal/service/model/item_scrap.h"
#include "internal/service/scan_5_delay.h"
#include "internal/service/scan_6_bus_handlers.h"
#include "internal/service/scan_6_bus_inflight.h"

namespace zelk::keylock {
class Table;
}

namespace zelk::service {

class MediaMap;

using EventRef = std::shared_ptr<model::FNotifyMsg>;
using EventQueue = syncx::BoundedQueue<EventRef>;

struct ScrapBusDeps {
  // The library map (not owned, never null); it must outlive the bus.
  MediaMap* map = nullptr;
  // The file event queue the router drains (not owned; it must outlive the
  // bus); null: a queue of the bus's own, of options.fileQueueCapacity.
  syncx::BoundedQueue<model::FNotifyMsg>* fileQueue = nullptr;
  keylock::Table* locks = nullptr;  // null: the process's named locks
  // Whether a path lies on a cloud-drive WebDAV mount; empty: the platform's mounts.
  std::function<bool(const std::string& path)> isWebDav;
  // The steps to call, asked for each event; empty: none (each step is then
  // logged and skipped).
  std::function<ScrapHandlers()> handlers;
};

class ScrapBus {
 public:
  ScrapBus(ScrapBusOptions options, ScrapBusDeps deps);
  ~ScrapBus();
  ScrapBus(const ScrapBus&) = delete;
  ScrapBus& operator=(const ScrapBus&) = delete;

  syncx::BoundedQueue<model::FNotifyMsg>& FileQueue() { return *fileQueue_; }
  EventQueue& ScanQueue() { return scanQueue_; }
  EventQueue& WebDavQueue() { return webdavQueue_; }

  // Puts the event on the WebDAV queue when its path lies on a WebDAV mount,
  // else on the scan queue, as the router does. Waits while that queue is
  // full; false when `stop` was requested or the bus is stopping.
  bool SendScanEvent(EventRef msg, std::stop_token stop = {});

  // Drops an event whose sender was cancelled, else hands doScrap of it to a
  // scrape worker (waiting for one). Removals and moves take their turn (and
  // a move its claims) here, in the order they arrive.
  void processEvent(const EventRef& msg);
  // Dispatches by event kind; ends by marking the job done and calling the
  // event's completion callback, on every way out. A removal or move changes
  // the catalogue once every earlier one has (`hold`: taken on receipt, else
  // now); a move first waits for the scrapes in flight at its old path (see
  // ScrapesInFlight).
  void doScrap(const EventRef& msg, std::shared_ptr<ChangeHold> hold = nullptr);
  void handlerSingleFileCreate(model::FNotifyMsg msg);
  void filterScrapByMediaDBMap(const model::FNotifyMsg& msg);
  // Scrapes under the path's lock for the library. While a scrape of the
  // same path for the same library runs, this one is queued and runs once
  // that ends (once, however many arrive: the file may have changed since
  // the running one read it); a pending move to or from the path makes it a
  // no-op (the move scrapes the path itself once done). The row it stored new
  // for a path gone by its end is deleted, unless a move claimed the path and
  // takes the rows along; rows that stood there before are left to the
  // file's own removal or move.
  void scrapFile(const std::string& path, bool specify, const model::MediaDBConfig& config);
  // Scrapes the path as a plain video of the library, when it is in the map.
  void ResetFile(const std::string& path, const std::string& libraryGuid);
  // Hands a walk of `folder` to the walkers; never waits.
  void WalkDirWithoutZelkTask(const std::string& folder);

  // See WaitScrapIdle.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  // For tests that order a change on disk against a scrape: `hook` is called
  // with the path once each scrape's catalogue step ended, before the bus
  // looks whether the file is gone; empty: none.
  void SetScrapeEndHook(std::function<void(const std::string& path)> hook);

 private:
  struct Counted;
  ScrapHandlers Handlers() const;
  MediaMap& Map() const;
  bool IsWebDav(const std::string& path) const;
  bool IdleNow() const;
  void Bump() { epoch_.fetch_add(1); }

  void RunFmonitorListener(std::stop_token stop);
  void RunConsumer(EventQueue& queue, std::stop_token stop);
  void RunWalker(std::stop_token stop);
  // The turn and claims of a removal or move; none for other events.
  std::shared_ptr<ChangeHold> Hold(const model::FNotifyMsg& msg);
  // Waits (bounded) until the turn of a removal or move comes.
  void WaitTurn(ChangeHold& hold, const model::FNotifyMsg& msg) const;
  // Takes the rows of a moved file or folder to its new path, then lets go
  // of the hold (and see ScrapeVacated).
  void MoveRows(const model::FNotifyMsg& msg, ChangeHold& hold);
  // After a move let go of its hold: scrapes the file, or walks the folder,
  // that took the move's old path while the move waited (the claim turned
  // its scrapes away); nothing when the old path is empty.
  void ScrapeVacated(const model::FNotifyMsg& msg);
  // One scrape of scrapFile, under the path's named lock `key`.
  void ScrapeOnce(const std::string& path, const std::string& key, bool specify, const model::MediaDBConfig& config);
  std::function<void(const std::string& path)> ScrapeEndHook() const;
  // Whether every library holding `path` sees it hidden (a name below its
  // folder begins with "."); such paths are never catalogued.
  bool HiddenInLibraries(const std::string& path) const;
  // A move into a hidden name: the rows at the old path go as if removed,
  // then lets go of the hold (and see ScrapeVacated).
  void RemoveMoved(const model::FNotifyMsg& msg, ChangeHold& hold);

  const ScrapBusOptions options_;
  const ScrapBusDeps deps_;

  std::unique_ptr<syncx::BoundedQueue<model::FNotifyMsg>> ownedFileQueue_;
  syncx::BoundedQueue<model::FNotifyMsg>* fileQueue_;
  EventQueue scanQueue_;
  EventQueue webdavQueue_;

  // What is in hand between the queues; WaitIdle reads them.
  std::atomic<std::int64_t> routerInHand_{0};
  std::atomic<std::int64_t> consumerInHand_{0};
  std::atomic<std::int64_t> dispatching_{0};  // doScrap handed to the pool and not finished
  std::atomic<std::int64_t> walks_{0};        // walks handed over and not finished
  std::atomic<std::uint64_t> epoch_{0};       // moves on whenever one of the above finishes something

  // Used by scrapes on the debouncers' sweepers and on the pool: made before both.
  ScrapesInFlight inFlight_;
  ChangeOrder changes_;

  // The Blu-ray debouncer outlives the single-file one, whose callback may
  // pass a file on to it.
  std::unique_ptr<DelayTask> blueRay_;
  std::unique_ptr<DelayTask> singleFile_;

  // The scrapes running per path lock, each with the one queued behind it.
  struct PendingScrape {
    bool specify = false;
    model::MediaDBConfig config;
  };
  std::mutex rerunMu_;
  std::unordered_map<std::string, std::optional<PendingScrape>> reruns_;  // guarded by rerunMu_

  mutable std::mutex hookMu_;
  std::function<void(const std::string& path)> scrapeEnd_;  // guarded by hookMu_

  std::mutex walkMu_;
  std::condition_variable_any walkReady_;
  std::deque<std::string> walkQueue_;  // guarded by walkMu_

  std::unique_ptr<workerpool::Pool> scrapePool_;

  // Last: stopped and joined before everything they use.
  std::vector<std::jthread> walkers_;
  std::jthread router_;
  std::jthread scanConsumer_;
  std::jthread webdavConsumer_;
};

}  // namespace zelk::service
