// The process's scrape bus and the operations other packages call on it.
#pragma once

#include <stop_token>
#include <string>

#include "infra/errors/errors.h"
#include "internal/service/model/fnotify.h"

namespace zelk::service {

class ScrapBus;

// Makes the process's bus (queues, scrape pool, router, consumers, walkers)
// with the options of SetScrapBusOptions or, without them, the configured
// `item_scrap_concurrent`. Called once at start-up before any sender starts;
// a second call changes nothing. The bus lives as long as the process.
Status Init();
// The process's bus; null before Init.
ScrapBus* ProcessBus();

// For the library scan: puts the event on the WebDAV or the scan queue as the
// router would, waiting while it is full. False (logged) before Init, or when
// `stop` was requested.
bool SendScanEvent(model::FNotifyMsg msg, std::stop_token stop = {});

// Scrapes `path` as a plain video of the library, when the library is in the
// map; nothing before Init.
void ResetFile(const std::string& path, const std::string& libraryGuid);

// The rescrape lock, around the removal and rebuild of one item. It may be
// released from another thread than the one that took it.
void LockScrap();
void UnLockScrap();

// Marks the job as succeeded in the job-status book (an empty guid: nothing).
void finishedJob(const std::string& jobGuid);

}  // namespace zelk::service
