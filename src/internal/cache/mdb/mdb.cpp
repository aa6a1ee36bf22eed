#include "internal/cache/mdb/mdb.h"

#include <atomic>
#include <exception>

#include "infra/expcache/expiring_cache.h"
#include "infra/syncx/singleflight.h"
#include "infra/zlog/zlog.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/mdb/mdb.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/library.h"

namespace zelk::mdbcache {
namespace {

using Info = std::shared_ptr<const model::MdbInfo>;
constexpr char kLibraryKey[] = "mdb_cache_";

template <typename V>
expcache::ExpiringCache<V>* NewUserCache(const char* name) {
  return new expcache::ExpiringCache<V>({
      .defaultLifetime = kUserLifetime,
      .sweepInterval = std::chrono::seconds(60),
      .clock = nullptr,
      .onEvicted = {},
      .name = name,
  });
}

// A list is kept with the generation it was stored in; ClearCache starts a
// new generation, so every older list reads as absent.
struct GenerationList {
  std::uint64_t generation = 0;
  std::vector<MediaDbInfo> list;
};
std::atomic<std::uint64_t> listGeneration{0};

expcache::ExpiringCache<GenerationList>& Lists() {
  static auto* cache = NewUserCache<GenerationList>("mdb-lists");
  return *cache;
}

expcache::ExpiringCache<Sum::Counts>& Sums() {
  static auto* cache = NewUserCache<Sum::Counts>("mdb-sums");
  return *cache;
}

syncx::SingleFlight<Info>& Loads() {
  static auto* flights = new syncx::SingleFlight<Info>();
  return *flights;
}

Info Load(const std::string& guid) {
  std::optional<storage::Item> row = storage::GetItemColumns(guid);
  if (!row || row->Type.Name() != itemtype::MediaDB.Name()) return nullptr;
  auto info = std::make_shared<model::MdbInfo>();
  info->Guid = guid;
  info->Name = row->Title;
  for (std::size_t start = 0;;) {
    const std::size_t comma = row->Path.find(',', start);
    info->DirList.push_back(row->Path.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  info->Lan = row->Lan;
  info->SortNum = row->SortNum;
  info->Posters = mdb::GetMediaDBPosters(guid);
  if (std::optional<storage::MediadbConfig> config = storage::GetMediaDBConfig(guid)) {
    info->Category = config->Category;
    info->AutoScrapSubtitle = config->AudoScrapSubtitle;
    info->SubtitleLan = config->SubtitleLan;
    info->IncludeAdult = config->IncludeAdult;
    info->ViewType = config->ViewType;
    info->AutoProgressThumb = config->AutoProgressThumb;
  }
  zelkcache::Set(kLibraryKey + guid, Info(info), kLibraryLifetime);
  return info;
}

}  // namespace

namespace Single {

std::shared_ptr<const model::MdbInfo> GetByGuid(const std::string& guid) {
  if (guid.empty()) return nullptr;
  const std::string key = kLibraryKey + guid;
  if (auto cached = zelkcache::Get<Info>(key)) return *cached;
  try {
    return Loads().Do(key, [&] { return Load(guid); });
  } catch (const std::exception& e) {
    zlog::Error("load library info {} error : {}", guid, e.what());
    return nullptr;
  }
}

void ClearCache(const std::string& guid) {
  zelkcache::Delete(kLibraryKey + guid);
}

}  // namespace Single

namespace MdbInfoList {

std::vector<MediaDbInfo> GetMdbInfoListByUserGuid(const std::string& userGuid) {
  if (userGuid.empty()) return {};
  std::optional<GenerationList> cached = Lists().Get("mediadb" + userGuid);
  if (!cached || cached->generation != listGeneration.load()) return {};
  return std::move(cached->list);
}

void SetMdbInfoListByUserGuid(const std::string& userGuid, std::vector<MediaDbInfo> list) {
  if (userGuid.empty()) return;
  Lists().Set("mediadb" + userGuid, {listGeneration.load(), std::move(list)});
}

void DelMdbInfoListByUserGuid(const std::string& userGuid) {
  if (!userGuid.empty()) Lists().Delete("mediadb" + userGuid);
}

void ClearCache() {
  listGeneration.fetch_add(1);
}

}  // namespace MdbInfoList

namespace Sum {

std::optional<Counts> GetByUserGuid(const std::string& userGuid) {
  if (userGuid.empty()) return std::nullopt;
  return Sums().Get("mediadb-sum" + userGuid);
}

void SetByUserGuid(const std::string& userGuid, Counts counts) {
  if (!userGuid.empty()) Sums().Set("mediadb-sum" + userGuid, std::move(counts));
}

void DelSumByUserGuid(const std::string& userGuid) {
  if (!userGuid.empty()) Sums().Delete("mediadb-sum" + userGuid);
}

}  // namespace Sum

}  // namespace zelk::mdbcache
