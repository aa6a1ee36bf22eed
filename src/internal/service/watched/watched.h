// Per-user watched marks: flipping the state of a user's play record of an
// item or folder, and creating a new record from a play request.
//
// No lock is taken here: callers that must not run twice for one user and
// guid (the folder-view marks) hold their own named lock. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/model/model.h"
#include "internal/storage/play_record.h"

namespace zelk::watched {

// The play request, as clients send it.
using ItemPlayReq = model::ItemPlayReq;

// Sets the user's record of `guid` to `watched` (0 or 1). Marking watched
// creates a missing record and restarts the resume position of a record that
// was not watched; clearing never creates one. True when the stored state
// changed; a failed write (logged) changed nothing and answers false.
bool SetItemRecordWatchStatus(const std::string& userGuid, const std::string& guid, std::int8_t watched);

// Builds the user's new record from the request (visible, stamped now, of
// the item's type when the item exists; audio index -1 when the request has
// none) and inserts it. The record is answered even when the insert failed
// (logged).
storage::ItemUserPlay CreateWatchItem(std::int8_t watched, const ItemPlayReq& req);
// As CreateWatchItem; the insert's outcome instead of the record.
Status StoreWatchItem(std::int8_t watched, const ItemPlayReq& req);

}  // namespace zelk::watched
