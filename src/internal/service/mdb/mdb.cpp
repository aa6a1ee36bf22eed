/*
 * Works out which libraries a user may see and picks poster images for a library. Access lists are
 * cached per user and library pair and stamped with one generation counter shared by all users; a
 * lookup recomputes when the stamp is out of date. Poster selection is separate and uses no cache
 * here.
 */
#include "internal/service/mdb/mdb.h"

#include <atomic>
#include <cstdint>

#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/library.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/util/dirs.h"

namespace zelk::mdb {
namespace {

constexpr std::size_t kMaxPosters = 4;

// A cached list is kept with the generation it was computed in. A change of
// rights starts a new generation, so no list computed before it is answered
// again, whichever library it was asked for.
struct AccessList {
  std::uint64_t generation = 0;
  std::vector<std::string> guids;
};
std::atomic<std::uint64_t> accessGeneration{0};

std::vector<std::string> ComputeAccess(const std::string& userGuid, const std::string& libraryGuid) {
  std::optional<storage::User> user = storage::GetUserByGuid(userGuid);
  if (!user) return {};
  std::vector<std::string> guids;
  // Tested before the None case, so an admin whose permission is None still gets full access.
  if (user->MediaPermission == storage::MediaPermissionAll || user->IsAdmin == 1) {
    if (!libraryGuid.empty()) return {libraryGuid};
    for (const storage::Item& library : storage::GetALlMediaDB()) guids.push_back(library.Guid);
    return guids;
  }
  if (user->MediaPermission == storage::MediaPermissionNone) return {};
  for (const storage::ItemUser& grant : storage::GetItemUsersByUserGuid(userGuid, libraryGuid)) {
    guids.push_back(grant.ItemGuid);
  }
  return guids;
}

}  // namespace

std::string UserAccessKey(const std::string& userGuid, const std::string& libraryGuid) {
  return "user-access-item-" + userGuid + "-" + libraryGuid;
}

std::vector<std::string> GetUserAccessItemGuid(const std::string& userGuid, const std::string& libraryGuid) {
  const std::string key = UserAccessKey(userGuid, libraryGuid);
  // Read before computing, so a change that lands midway leaves the list with an old stamp. If 5
  // is read and the counter moves to 6 meanwhile, the list is stored under 5 and the next call
  // recomputes it.
  const std::uint64_t generation = accessGeneration.load();
  if (auto cached = zelkcache::Get<AccessList>(key); cached && cached->generation == generation) {
    return std::move(cached->guids);
  }
  std::vector<std::string> guids = ComputeAccess(userGuid, libraryGuid);
  zelkcache::Set(key, AccessList{generation, guids});
  return guids;
}

void DelUserAccessCache(const std::string& userGuid) {
  // Outdates the lists of every user, not just this one. Call it after the new rights are stored,
  // or a list built from the old rights could carry the new generation.
  accessGeneration.fetch_add(1);
  zelkcache::Delete(UserAccessKey(userGuid, ""));
}

std::vector<std::string> GetMediaDBPosters(const std::string& libraryGuid) {
  std::vector<std::string> posters;
  for (const storage::Item& titled : storage::GetItemPostersByAncestor(libraryGuid)) {
    if (posters.size() == kMaxPosters) break;
    const std::string full = zelkimage::GetImageFullFilePath(titled.Posters);
    // Skipped items don't count towards the limit: with six posters and the second file missing,
    // the first, third, fourth and fifth are returned.
    if (titled.Posters.empty() || full.empty() || util::PathNotExist(full)) continue;
    posters.push_back(titled.Posters);
  }
  return posters;
}

}  // namespace zelk::mdb
