/*
 * Turns a guid, or a search by zelk id, into an item held under its lock. Both searches only
 * supply a guid and end in GetItemAndLockByGuid, which locks first and reads second.
 */
#include "internal/common/item_lock.h"

#include "internal/storage/item_lookup.h"

namespace zelk::common {

std::optional<LockedItem> GetItemAndLockByGuid(const std::string& guid) {
  keylock::Lock lock = keylock::LockNamed(guid);
  std::optional<storage::Item> item = storage::GetItem(guid);
  if (!item) return std::nullopt;  // the handle's destructor frees the lock
  return LockedItem{std::move(*item), std::move(lock)};
}

std::optional<LockedItem> GetLockItemByZelkId(const std::string& zelkId, const itemtype::ItemType& type,
                                              const std::string& lan, const std::string& libraryGuid) {
  std::optional<storage::Item> found = storage::GetItemByZelkId(zelkId, type, lan, libraryGuid);
  if (!found) return std::nullopt;
  // The row found above was read before the lock was taken, so only its guid is used. If the item
  // is removed while this waits for the lock, the second read finds nothing and the answer is
  // none.
  return GetItemAndLockByGuid(found->Guid);
}

std::optional<LockedItem> GetLockItemByZelkIdAndEpisodeNum(const std::string& zelkId, std::int64_t season,
                                                           std::int64_t episode, const itemtype::ItemType& /*type*/,
                                                           const std::string& lan, const std::string& libraryGuid) {
  std::optional<storage::Item> found =
      storage::GetItemByZelkIdAndSeasonEpisodeNumber(zelkId, season, episode, itemtype::Episode, lan, libraryGuid);
  if (!found) return std::nullopt;
  return GetItemAndLockByGuid(found->Guid);
}

}  // namespace zelk::common
