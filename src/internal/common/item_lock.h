// The per-item named lock, keyed by the bare item guid: it serialises the
// builders, merges and the stream prober on one item. The lock is taken
// before the item is read, so the holder sees the latest row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infra/keylock/keylock.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/item.h"

namespace zelk::common {

// An item read while its lock was held, with the lock. The holder releases
// the lock with Lock.UnLock() or by dropping the record.
struct LockedItem {
  storage::Item Item;
  keylock::Lock Lock;
};

// Takes the item's lock (waiting) and reads the item. A missing item (or a
// failed read) releases the lock and answers none.
std::optional<LockedItem> GetItemAndLockByGuid(const std::string& guid);

// Finds the library's item by zelk id, type and language, then as
// GetItemAndLockByGuid with its guid.
std::optional<LockedItem> GetLockItemByZelkId(const std::string& zelkId, const itemtype::ItemType& type,
                                              const std::string& lan, const std::string& libraryGuid);

// Finds the library's episode (type "Episode" whatever `type` says) by zelk
// id, season and episode number, then as GetItemAndLockByGuid.
std::optional<LockedItem> GetLockItemByZelkIdAndEpisodeNum(const std::string& zelkId, std::int64_t season,
                                                           std::int64_t episode, const itemtype::ItemType& type,
                                                           const std::string& lan, const std::string& libraryGuid);

}  // namespace zelk::common
