// Read-through caches of catalogue items: item rows, the library
// information of an item, the once-per-status "MatchType" tags of shows and
// seasons (all through Item), and the folder ids of the folder view
// (FileView).
//
// Item rows and an item's library information may be up to 5 minutes old;
// folder ids live for the process cache's default lifetime. Every entry may
// vanish at any time without changing an answer, only its cost. What Item
// keeps is in a Cache object that the process owns and binds for the
// functions below; without one bound they read through. All functions are
// thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "infra/clock/clock.h"
#include "infra/errors/errors.h"
#include "infra/expcache/expiring_cache.h"
#include "infra/syncx/bound.h"
#include "internal/model/mdb_info.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/storage/item.h"

namespace zelk::item {

inline constexpr std::chrono::minutes kItemLifetime{5};

namespace Item {
// The item row; a missing row is not remembered.
std::optional<storage::Item> GetByGuid(const std::string& guid);
// The information of the item's library. Nothing, not remembered, for an item
// without a library link; a library without information is remembered as
// nothing.
std::shared_ptr<const model::MdbInfo> GetMdbInfo(const std::string& guid);
// Writes the tag {guid, status in decimal, "MatchType"} unless the pair was
// written within the last 5 minutes or an identical row exists. A failed
// write is returned and not remembered, so the next call tries again.
Status CreateTagIfNotExist(const std::string& guid, tagtype::RecognitionStatus status);
}  // namespace Item

// A folder of the folder view.
struct fileViewCache {
  std::string MdbGuid{};
  std::string Path{};    // cleaned folder path
  std::string FvGuid{};  // "fv_" followed by a guid
  bool IsTop = false;    // one of the library's top-level folders
  friend bool operator==(const fileViewCache&, const fileViewCache&) = default;
};

namespace FileView {
std::optional<fileViewCache> GetFvGuidByMdbGuidAndPath(const std::string& mdbGuid, const std::string& path);
void Set(const std::string& mdbGuid, const std::string& path, const std::string& fvGuid, bool isTop);
void Del(const std::string& mdbGuid, const std::string& path);
}  // namespace FileView

struct CacheOptions {
  // What the entries expire by; null: the process clock.
  const clock::Clock* clock = nullptr;
};

// What the functions of Item keep, by key. Its sweeper stops with it. Moves,
// removals and the data check drop the entries of an item from the bound
// cache (zelkcache::ForgetItem).
class Cache {
 public:
  // Each key family keeps one alternative: "item_" rows, "mdbInfo_" library
  // information (nullptr: remembered as none), "tvSeasonRecognitionStatus_"
  // markers.
  using Entry = std::variant<std::monostate, storage::Item, std::shared_ptr<const model::MdbInfo>>;

  explicit Cache(CacheOptions options = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  std::optional<Entry> Get(const std::string& key) { return entries_.Get(key); }
  void Set(const std::string& key, Entry entry) { entries_.Set(key, std::move(entry)); }
  void Delete(const std::string& key) { entries_.Delete(key); }

 private:
  expcache::ExpiringCache<Entry> entries_;
};

// Makes `cache` the one the functions of Item use for the binding's
// lifetime; the owner keeps the binding beside it and drops it first. Nests
// (syncx::Bound).
using CacheBinding = syncx::Bound<Cache>::Binding;
[[nodiscard]] CacheBinding BindCache(Cache& cache);

// A cache and its binding, for an owner that keeps both.
using BoundCache = syncx::BoundObject<Cache, BindCache>;

}  // namespace zelk::item
