// Read-through caches of library information: one library's settings and
// posters (Single), the libraries each user sees (MdbInfoList) and each
// user's item counts (Sum).
//
// Every entry may vanish at any time without changing an answer, only its
// cost. Library information is at most 60 s old unless Single::ClearCache
// drops it first; the per-user entries live 5 minutes. All functions are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/mdb_info.h"

namespace zelk::mdbcache {

inline constexpr std::chrono::seconds kLibraryLifetime{60};
inline constexpr std::chrono::minutes kUserLifetime{5};

// One entry of a user's library list (filled by the application API).
struct MediaDbInfo {
  std::string Guid{};
  std::string Title{};
  std::vector<std::string> Posters{};
  std::string Category{};
  std::int64_t ViewType = 0;
  friend bool operator==(const MediaDbInfo&, const MediaDbInfo&) = default;
};

namespace Single {
// The information of the library `guid`: its row, its settings row when it
// has one, and up to 4 posters of its 10 most recently updated titles whose
// files exist. Nothing for an empty guid or a guid that is not a library
// (not remembered). Concurrent loads of one library share one. The record is
// shared and read-only.
std::shared_ptr<const model::MdbInfo> GetByGuid(const std::string& guid);
void ClearCache(const std::string& guid);
}  // namespace Single

namespace MdbInfoList {
// The cached list, or an empty one. The per-user functions do nothing for an
// empty user guid.
std::vector<MediaDbInfo> GetMdbInfoListByUserGuid(const std::string& userGuid);
void SetMdbInfoListByUserGuid(const std::string& userGuid, std::vector<MediaDbInfo> list);
void DelMdbInfoListByUserGuid(const std::string& userGuid);
// Forgets every user's list.
void ClearCache();
}  // namespace MdbInfoList

namespace Sum {
using Counts = std::map<std::string, std::int64_t>;
// The cached counts; none for an empty user guid.
std::optional<Counts> GetByUserGuid(const std::string& userGuid);
void SetByUserGuid(const std::string& userGuid, Counts counts);
void DelSumByUserGuid(const std::string& userGuid);
}  // namespace Sum

}  // namespace zelk::mdbcache
