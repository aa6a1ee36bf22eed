// The few calls into the scan pipeline that the in-process scan tests and the
// benchmark make, in one place: start it as start-up does, rebuild its
// library map, send it an event, ask the black list, wait for it to settle.
#pragma once

#include <chrono>
#include <string>

#include "internal/service/model/fnotify.h"

namespace zelk::scantest {

// Starts the scan service as start-up does (pools, router, consumers, the
// installed scrape steps). Once per process.
void StartPipeline();
// Builds and binds the search index and its service as the process owns them,
// for the rest of the test process. Once per process; StartPipeline calls it.
void BindSearch();
// Rebuilds the library map from the library database.
void UpdateLibraryMap();
// Sends one event as the folder monitor does, to the file event queue, or as
// a library scan does, past the router; waits while the queue is full.
void SendFileEvent(model::FNotifyMsg msg);
void SendScanEvent(model::FNotifyMsg msg);
// The directory black list of the scan.
bool IsBlackListed(const std::string& path);
// The bus is quiet: queues empty, no walk, scrape or debounce pending.
bool WaitPipelineIdle(std::chrono::milliseconds timeout);

}  // namespace zelk::scantest
