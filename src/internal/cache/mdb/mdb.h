// Read-through caches of library information: one library's settings and
// posters (Single), the libraries each user sees (MdbInfoList) and each
// user's item counts (Sum).
//
// Every entry may vanish at any time without changing an answer, only its
// cost. Library information is at most 60 s old unless Single::ClearCache
// drops it first; the per-user entries live 5 minutes. The per-user caches
// and the shared loads of library information are a Caches object that the
// process owns and binds for the functions below; without one bound nothing
// per user is kept and each load is its own. All functions are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/expcache/expiring_cache.h"
#include "infra/syncx/bound.h"
#include "infra/syncx/singleflight.h"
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

struct CachesOptions {
  // What the per-user entries expire by; null: the process clock.
  const clock::Clock* clock = nullptr;
};

// The per-user lists and counts and the shared loads of library
// information. Its sweepers stop with it.
class Caches {
 public:
  explicit Caches(CachesOptions options = {});
  Caches(const Caches&) = delete;
  Caches& operator=(const Caches&) = delete;

  // What the functions of the same names do on the bound caches.
  std::shared_ptr<const model::MdbInfo> LoadShared(const std::string& key,
                                                   const std::function<std::shared_ptr<const model::MdbInfo>()>& load);
  std::vector<MediaDbInfo> GetList(const std::string& userGuid);
  void SetList(const std::string& userGuid, std::vector<MediaDbInfo> list);
  void DelList(const std::string& userGuid);
  void ClearLists();
  std::optional<Sum::Counts> GetSum(const std::string& userGuid);
  void SetSum(const std::string& userGuid, Sum::Counts counts);
  void DelSum(const std::string& userGuid);

 private:
  // A list is kept with the generation it was stored in; ClearLists starts a
  // new generation, so every older list reads as absent.
  struct GenerationList {
    std::uint64_t generation = 0;
    std::vector<MediaDbInfo> list;
  };
  std::atomic<std::uint64_t> generation_{0};
  syncx::SingleFlight<std::shared_ptr<const model::MdbInfo>> loads_;
  expcache::ExpiringCache<GenerationList> lists_;
  expcache::ExpiringCache<Sum::Counts> sums_;
};

// Makes `caches` the ones the functions above use for the binding's
// lifetime; the owner keeps the binding beside them and drops it first.
// Nests (syncx::Bound).
using CachesBinding = syncx::Bound<Caches>::Binding;
[[nodiscard]] CachesBinding BindCaches(Caches& caches);

// Caches and their binding, for an owner that keeps both.
using BoundCaches = syncx::BoundObject<Caches, BindCaches>;

}  // namespace zelk::mdbcache
