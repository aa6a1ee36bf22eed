#include "internal/cache/item/item.h"

#include <any>
#include <string>
#include <string_view>
#include <variant>

#include "infra/expcache/expiring_cache.h"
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
// Each key family keeps one alternative: "item_" rows, "mdbInfo_" library
// information (nullptr: remembered as none), "tvSeasonRecognitionStatus_"
// markers.
using Entry = std::variant<Marker, storage::Item, Info>;

expcache::ExpiringCache<Entry>& Cache() {
  static auto* cache = new expcache::ExpiringCache<Entry>({
      .defaultLifetime = kItemLifetime,
      .sweepInterval = std::chrono::seconds(60),
      .clock = nullptr,
      .onEvicted = {},
      .name = "item-cache",
  });
  return *cache;
}

template <typename T>
std::optional<T> Cached(const std::string& key) {
  std::optional<Entry> entry = Cache().Get(key);
  if (!entry) return std::nullopt;
  if (T* value = std::get_if<T>(&*entry)) return std::move(*value);
  return std::nullopt;
}

constexpr std::string_view kFileViewPrefix = "fv_guid_cache_key_";

std::string FileViewKey(const std::string& mdbGuid, const std::string& path) {
  return std::string(kFileViewPrefix) + mdbGuid + path;
}

// Item rows and their library information follow their row; a folder id
// follows its folder and every folder below it.
const bool kItemCacheHooks = [] {
  zelkcache::OnForget(zelkcache::KeyedBy::Item, "item_", [](const std::string& guid) {
    Cache().Delete("item_" + guid);
    Cache().Delete("mdbInfo_" + guid);
  });
  zelkcache::OnForget(zelkcache::KeyedBy::Path, std::string(kFileViewPrefix), [](const std::string& path) {
    zelkcache::ProcessCache* cache = zelkcache::Process();
    if (cache == nullptr) return;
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
  if (row) Cache().Set(key, *row);
  return row;
}

std::shared_ptr<const model::MdbInfo> GetMdbInfo(const std::string& guid) {
  const std::string key = "mdbInfo_" + guid;
  if (auto cached = Cached<Info>(key)) return *cached;
  std::optional<storage::ItemAncestor> link = storage::GetItemAncestorByItemGuid(guid);
  if (!link) return nullptr;
  Info info = mdbcache::Single::GetByGuid(link->AncestorGuid);
  Cache().Set(key, info);
  return info;
}

Status CreateTagIfNotExist(const std::string& guid, tagtype::RecognitionStatus status) {
  const std::string key = "tvSeasonRecognitionStatus_" + guid + "_" + std::to_string(status);
  if (Cache().Get(key)) return {};
  if (auto written = storage::tagDao::CreateIfNotExist({{guid, std::to_string(status), tagtype::MatchType}});
      !written) {
    return written;
  }
  Cache().Set(key, Marker{});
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

}  // namespace zelk::item
