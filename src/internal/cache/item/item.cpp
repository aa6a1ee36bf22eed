/*
 * Answers lookups of catalogue items from memory and falls back to storage on a miss. Item's
 * functions try the cache bound at that moment, then read or write storage, and keep the result
 * only once that has succeeded. FileView has no storage behind it: its folder ids sit in the
 * process-wide zelkcache, so binding an item cache does not affect them. Hooks registered at
 * static initialization drop entries when an item or path is forgotten.
 */
#include "internal/cache/item/item.h"

#include <any>
#include <string>
#include <string_view>
#include <variant>

#include "internal/cache/mdb/mdb.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/tag.h"

namespace zelk::item {
namespace {

using Info = std::shared_ptr<const model::MdbInfo>;
using Marker = std::monostate;
using Entry = Cache::Entry;

// The cache the owner bound; set and cleared by a binding, never an owner.
syncx::Bound<Cache> boundCache;

// The entry of `key` in the bound cache; none without one.
template <typename T>
std::optional<T> Cached(const std::string& key) {
  Cache* cache = boundCache.Get();
  std::optional<Entry> entry = cache != nullptr ? cache->Get(key) : std::nullopt;
  if (!entry) return std::nullopt;
  // An entry of another alternative counts as a miss. The move empties only the local copy.
  if (T* value = std::get_if<T>(&*entry)) return std::move(*value);
  return std::nullopt;
}

void Keep(const std::string& key, Entry entry) {
  if (Cache* cache = boundCache.Get()) cache->Set(key, std::move(entry));
}

constexpr std::string_view kFileViewPrefix = "fv_guid_cache_key_";

// The path is joined as given: "lib" and "/vol1/f/a" make "fv_guid_cache_key_lib/vol1/f/a". Set,
// lookup and Del must therefore spell a path alike.
std::string FileViewKey(const std::string& mdbGuid, const std::string& path) {
  return std::string(kFileViewPrefix) + mdbGuid + path;
}

// Item rows and their library information follow their row; a folder id
// follows its folder and every folder below it.
const bool kItemCacheHooks = [] {
  // The hook looks up the bound cache when it runs, so it can be registered before one exists.
  zelkcache::OnForget(zelkcache::KeyedBy::Item, "item_", [](const std::string& guid) {
    if (Cache* cache = boundCache.Get()) {
      cache->Delete("item_" + guid);
      cache->Delete("mdbInfo_" + guid);
    }
  });
  zelkcache::OnForget(zelkcache::KeyedBy::Path, std::string(kFileViewPrefix), [](const std::string& path) {
    zelkcache::ProcessCache* cache = zelkcache::Process();
    if (cache == nullptr) return;
    // A forgotten path comes without its library, so no key can be built; the scan matches on the
    // stored Path, in every library.
    cache->DeleteWhere([&](const std::string& key, const std::any& value) {
      if (!key.starts_with(kFileViewPrefix)) return false;
      const auto* folder = std::any_cast<fileViewCache>(&value);
      return folder != nullptr && zelkcache::AtOrBelow(folder->Path, path);
    });
  });
  return true;
}();

}  // namespace

namespace Item {

std::optional<storage::Item> GetByGuid(const std::string& guid) {
  const std::string key = "item_" + guid;
  if (auto cached = Cached<storage::Item>(key)) return cached;
  std::optional<storage::Item> row = storage::GetItem(guid);
  if (row) Keep(key, *row);
  return row;
}

std::shared_ptr<const model::MdbInfo> GetMdbInfo(const std::string& guid) {
  const std::string key = "mdbInfo_" + guid;
  // Tests the optional, not the pointer: a remembered nullptr is a hit and returns here without
  // another lookup.
  if (auto cached = Cached<Info>(key)) return *cached;
  std::optional<storage::ItemAncestor> link = storage::GetItemAncestorByItemGuid(guid);
  if (!link) return nullptr;
  Info info = mdbcache::Single::GetByGuid(link->AncestorGuid);
  Keep(key, info);
  return info;
}

Status CreateTagIfNotExist(const std::string& guid, tagtype::RecognitionStatus status) {
  // The status is part of the key, so a marker for one status does not hold back the write of
  // another.
  const std::string key = "tvSeasonRecognitionStatus_" + guid + "_" + std::to_string(status);
  if (Cached<Marker>(key)) return {};
  if (auto written = storage::tagDao::CreateIfNotExist({{guid, std::to_string(status), tagtype::MatchType}});
      !written) {
    return written;
  }
  // Reached only after a successful write; setting the marker earlier would suppress the retry
  // after a failure.
  Keep(key, Marker{});
  return {};
}

}  // namespace Item

namespace FileView {

std::optional<fileViewCache> GetFvGuidByMdbGuidAndPath(const std::string& mdbGuid, const std::string& path) {
  return zelkcache::Get<fileViewCache>(FileViewKey(mdbGuid, path));
}

void Set(const std::string& mdbGuid, const std::string& path, const std::string& fvGuid, bool isTop) {
  zelkcache::Set(FileViewKey(mdbGuid, path), fileViewCache{mdbGuid, path, fvGuid, isTop});
}

void Del(const std::string& mdbGuid, const std::string& path) {
  zelkcache::Delete(FileViewKey(mdbGuid, path));
}

}  // namespace FileView

// Set passes no lifetime, so rows, library information and markers all expire after kItemLifetime.
Cache::Cache(CacheOptions options)
    : entries_({
          .defaultLifetime = kItemLifetime,
          .sweepInterval = std::chrono::seconds(60),
          .clock = options.clock,
          .onEvicted = {},
          .name = "item-cache",
      }) {}

CacheBinding BindCache(Cache& cache) {
  return CacheBinding(boundCache, cache);
}

}  // namespace zelk::item
