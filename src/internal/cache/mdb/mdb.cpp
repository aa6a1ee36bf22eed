#include "internal/cache/mdb/mdb.h"

#include <cstdint>
#include <exception>
#include <mutex>

#include "infra/zlog/zlog.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/mdb/mdb.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/library.h"

namespace zelk::mdbcache {
namespace {

using Info = std::shared_ptr<const model::MdbInfo>;
constexpr char kLibraryKey[] = "mdb_cache_";

template <typename V>
typename expcache::ExpiringCache<V>::Options UserCacheOptions(const char* name, const clock::Clock* clock) {
  return {
      .defaultLifetime = kUserLifetime,
      .sweepInterval = std::chrono::seconds(60),
      .clock = clock,
      .onEvicted = {},
      .name = name,
  };
}

// The caches the owner bound; set and cleared by a binding, never an owner.
syncx::Bound<Caches> boundCaches;

// Library records are cleared after their rows change. A load that read the
// rows before such a change must not store what it read after the clear, nor
// hand it to a caller that came after the clear: every clear starts a new
// generation, a load stores its record only in the generation it began in,
// and loads share a flight only within one generation.
std::mutex generationMutex;
std::uint64_t generation = 0;  // guarded by generationMutex

std::uint64_t CurrentGeneration() {
  std::lock_guard lock(generationMutex);
  return generation;
}

Info Load(const std::string& guid, std::uint64_t begunIn) {
  std::optional<storage::Item> row = storage::GetItemColumns(guid);
  if (!row || row->Type.Name() != itemtype::MediaDB.Name()) return nullptr;
  auto info = std::make_shared<model::MdbInfo>();
  info->Guid = guid;
  info->Name = row->Title;
  info->DirList = setting::SplitLibraryFolders(row->Path);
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
  std::lock_guard lock(generationMutex);
  if (generation == begunIn) zelkcache::Set(kLibraryKey + guid, Info(info), kLibraryLifetime);
  return info;
}

}  // namespace

namespace Single {

std::shared_ptr<const model::MdbInfo> GetByGuid(const std::string& guid) {
  if (guid.empty()) return nullptr;
  const std::string key = kLibraryKey + guid;
  if (auto cached = zelkcache::Get<Info>(key)) return *cached;
  const std::uint64_t begunIn = CurrentGeneration();
  try {
    // A caller that missed the cache just before another's load stored the
    // record, and joined no flight because that one had ended, finds the
    // record here instead of reading it a second time.
    const auto load = [&]() -> Info {
      if (auto cached = zelkcache::Get<Info>(key)) return *cached;
      return Load(guid, begunIn);
    };
    Caches* caches = boundCaches.Get();
    return caches != nullptr ? caches->LoadShared(key + "@" + std::to_string(begunIn), load) : load();
  } catch (const std::exception& e) {
    zlog::Error("load library info {} error : {}", guid, e.what());
    return nullptr;
  }
}

void ClearCache(const std::string& guid) {
  std::lock_guard lock(generationMutex);
  ++generation;
  zelkcache::Delete(kLibraryKey + guid);
}

}  // namespace Single

namespace MdbInfoList {

std::vector<MediaDbInfo> GetMdbInfoListByUserGuid(const std::string& userGuid) {
  Caches* caches = boundCaches.Get();
  return caches != nullptr ? caches->GetList(userGuid) : std::vector<MediaDbInfo>{};
}

void SetMdbInfoListByUserGuid(const std::string& userGuid, std::vector<MediaDbInfo> list) {
  if (Caches* caches = boundCaches.Get()) caches->SetList(userGuid, std::move(list));
}

void DelMdbInfoListByUserGuid(const std::string& userGuid) {
  if (Caches* caches = boundCaches.Get()) caches->DelList(userGuid);
}

void ClearCache() {
  if (Caches* caches = boundCaches.Get()) caches->ClearLists();
}

}  // namespace MdbInfoList

namespace Sum {

std::optional<Counts> GetByUserGuid(const std::string& userGuid) {
  Caches* caches = boundCaches.Get();
  return caches != nullptr ? caches->GetSum(userGuid) : std::nullopt;
}

void SetByUserGuid(const std::string& userGuid, Counts counts) {
  if (Caches* caches = boundCaches.Get()) caches->SetSum(userGuid, std::move(counts));
}

void DelSumByUserGuid(const std::string& userGuid) {
  if (Caches* caches = boundCaches.Get()) caches->DelSum(userGuid);
}

}  // namespace Sum

Caches::Caches(CachesOptions options)
    : lists_(UserCacheOptions<GenerationList>("mdb-lists", options.clock)),
      sums_(UserCacheOptions<Sum::Counts>("mdb-sums", options.clock)) {}

std::shared_ptr<const model::MdbInfo> Caches::LoadShared(
    const std::string& key, const std::function<std::shared_ptr<const model::MdbInfo>()>& load) {
  return loads_.Do(key, load);
}

std::vector<MediaDbInfo> Caches::GetList(const std::string& userGuid) {
  if (userGuid.empty()) return {};
  std::optional<GenerationList> cached = lists_.Get("mediadb" + userGuid);
  if (!cached || cached->generation != generation_.load()) return {};
  return std::move(cached->list);
}

void Caches::SetList(const std::string& userGuid, std::vector<MediaDbInfo> list) {
  if (userGuid.empty()) return;
  lists_.Set("mediadb" + userGuid, {generation_.load(), std::move(list)});
}

void Caches::DelList(const std::string& userGuid) {
  if (!userGuid.empty()) lists_.Delete("mediadb" + userGuid);
}

void Caches::ClearLists() {
  generation_.fetch_add(1);
}

std::optional<Sum::Counts> Caches::GetSum(const std::string& userGuid) {
  if (userGuid.empty()) return std::nullopt;
  return sums_.Get("mediadb-sum" + userGuid);
}

void Caches::SetSum(const std::string& userGuid, Sum::Counts counts) {
  if (!userGuid.empty()) sums_.Set("mediadb-sum" + userGuid, std::move(counts));
}

void Caches::DelSum(const std::string& userGuid) {
  if (!userGuid.empty()) sums_.Delete("mediadb-sum" + userGuid);
}

CachesBinding BindCaches(Caches& caches) {
  return CachesBinding(boundCaches, caches);
}

}  // namespace zelk::mdbcache
