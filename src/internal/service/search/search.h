// Search: the full-text index of catalogue items and people. The catalogue
// builders announce what they saved (SendIndexItem, SendIndexGuid); the APIs
// search, clear and rebuild. Everything here works on the IndexService the
// process bound (BoundIndexService); without one, sends are dropped (false),
// RunBuildIndex returns at once, searches answer code 3 with no hits, and
// the other calls fail.
//
// Start-up: bind the service, then run RunBuildIndex as a permanent job.
// Shutdown, in this order: StopBuildIndex, FlushPendingIndexes, then close
// the index.
#pragma once

#include <string>

#include "infra/errors/errors.h"
#include "internal/service/search/document.h"
#include "internal/service/search/facade.h"
#include "internal/service/search/index_service.h"

namespace zelk::search {

// Senders wait while the queue (100 messages) is full; false after shutdown.
// Person builder: {Person, Type Person, Lan}; folder builder: {Item, Type
// Directory, Lan}; movie, show and video builders: {Guid, Type, Lan}.
bool SendIndexItem(IndexItem msg);
bool SendIndexGuid(IndexGuid msg);

// Serves both queues until StopBuildIndex.
void RunBuildIndex();
void StopBuildIndex();
void FlushPendingIndexes();

Status RebuildIndex();
// True while a full rebuild runs; the API then refuses another.
bool IsRebuilding();

ZelkSearchResult DoSearch(const ZelkSearchReq& req);
Status DelAllIndex();
Status DelIndexByGuid(const std::string& guid);
// Points the index at the metadata directory's "index" folder (empty when
// no metadata directory is set).
Status SetIndexDir();

}  // namespace zelk::search
