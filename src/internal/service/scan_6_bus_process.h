// The operations other packages call on the process's scrape bus: forwards
// to the bus of the live Services (services.h).
#pragma once

#include <stop_token>
#include <string>

#include "internal/service/model/fnotify.h"

namespace zelk::service {

class ScrapBus;

// The bus of the live Services (services.h); null while none is built.
ScrapBus* ProcessBus();

// For the library scan: puts the event on the WebDAV or the scan queue as the
// router would, waiting while it is full. False (logged) while no bus is built, or when
// `stop` was requested.
bool SendScanEvent(model::FNotifyMsg msg, std::stop_token stop = {});

// Scrapes `path` as a plain video of the library, when the library is in the
// map; nothing while no bus is built.
void ResetFile(const std::string& path, const std::string& libraryGuid);

// The rescrape lock, around the removal and rebuild of one item. It may be
// released from another thread than the one that took it.
void LockScrap();
void UnLockScrap();

// Marks the job as succeeded in the job-status book (an empty guid: nothing).
void finishedJob(const std::string& jobGuid);

}  // namespace zelk::service
