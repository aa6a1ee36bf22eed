#include "internal/manager/manager.h"

#include <exception>
#include <mutex>

#include "infra/zlog/zlog.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/service_settings.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/user.h"
#include "internal/util/file.h"

namespace zelk::manager {
namespace {

// The loads the owner bound; set and cleared by a binding, never an owner.
syncx::Bound<Loads> boundLoads;

// Runs `fn` for `key` once however many callers ask at the same time (in
// `group`; each caller on its own without one); a failure inside is answered
// to every waiter as an error.
template <typename V>
Expected<V> Coalesced(syncx::SingleFlight<Expected<V>>* group, const std::string& key,
                      const std::function<Expected<V>()>& fn) {
  try {
    return group != nullptr ? group->Do(key, fn) : fn();
  } catch (const std::exception& e) {
    zlog::Error("load {} error : {}", key, e.what());
    return Fail(zelkerror::InternalError);
  }
}

Expected<storage::ItemMedia> LoadMedia(const std::string& key, const std::string& guid) {
  if (auto cached = zelkcache::Get<storage::ItemMedia>(key)) {
    zlog::Debug("get item media from cache: {}", key);
    return *cached;
  }
  zlog::Debug("get item media from db: {}", key);
  std::optional<storage::ItemMedia> row = storage::GetItemMediaByGuid(guid);
  if (!row) return Fail(zelkerror::NotFound);
  zelkcache::Set(key, *row, kMediaLifetime);
  return *row;
}

std::int64_t VolIndex(const std::string& dir, const char* message) {
  Expected<int> vol = util::File::ExtractVolNumber(dir);
  if (!vol) {
    zlog::Error(fmt::runtime(message), vol.error().Text());
    return 0;
  }
  return *vol;
}

Expected<MediaServerInfo> LoadServerInfo() {
  if (auto cached = zelkcache::Get<MediaServerInfo>(kServerInfoKey)) return *cached;
  std::optional<storage::MediaServer> row = storage::GetMediaServer();
  if (!row) return Fail(zelkerror::Uninitialized);

  MediaServerInfo info;
  info.Guid = row->Guid;
  info.Name = row->Name;
  info.Lan = row->Lan;
  info.FileMonitor = row->FileMonitor;
  info.Region = row->Region;
  info.MetaDir = row->MetaDir;
  info.DirectLinkEnable = row->DirectLinkEnable;
  info.DirectLinkAllowedLevel = row->DirectLinkAllowedLevel;
  // The media service is asked one question after the other; an unanswered
  // question leaves its fields at "no answer".
  if (std::optional<mediasrv::GpuInfoRes> gpu = mediasrv::GetGpuInfo()) {
    info.GpuAcc = gpu->Enable ? 1 : 0;
    info.GpuPrefer = gpu->SelectedSequence;
  }
  if (std::optional<mediasrv::CpuInfoReps> cpu = mediasrv::GetCpuInfo()) {
    info.CpuAllowDecoding = cpu->Cpu.AllowDecoding ? 1 : 2;
  }
  if (std::string cacheDir = mediasrv::GetCacheDir(); !cacheDir.empty()) {
    info.MediasrvCacheDir = cacheDir;
    info.MediasrvCacheVolIndex = VolIndex(cacheDir, "get cache dir vol index error : {}");
  }
  if (!info.MetaDir.empty()) info.MetaDirVolIndex = VolIndex(info.MetaDir, "get metadir vol index error : {}");
  zelkcache::Set(kServerInfoKey, info, kServerInfoLifetime);
  return info;
}

// Each save runs its lookup and insert alone, so two files of one show (or
// season) can never both miss the row and insert it twice; without the lock
// that promises it, the save is refused.
std::mutex* SaveLock(std::mutex Loads::*lock, const char* what) {
  Loads* loads = boundLoads.Get();
  if (loads == nullptr) {
    zlog::Error("{} save refused: no save lock bound", what);
    return nullptr;
  }
  return &(loads->*lock);
}

// The callers store a saved item's library link after the save returns, and
// the lookups only see linked items; until then the save itself remembers
// what it inserted, so a second save in that window finds the row instead of
// inserting another.
std::optional<storage::Item> RememberedItem(const std::string& key) {
  std::optional<storage::Item> saved = zelkcache::Get<storage::Item>(key);
  if (!saved) return std::nullopt;
  if (!storage::GetItem(saved->Guid)) {
    zelkcache::Delete(key);
    return std::nullopt;
  }
  return saved;
}

std::optional<storage::Item> InsertItem(const std::string& key, const storage::Item& item) {
  if (auto r = storage::CreateItem(item); !r) return std::nullopt;
  zelkcache::Set(key, item, kSavedItemLifetime);
  return item;
}

}  // namespace

LoadsBinding BindLoads(Loads& loads) {
  return LoadsBinding(boundLoads, loads);
}

std::optional<storage::MediaServer> IsSysInitialized() {
  if (auto cached = zelkcache::Get<storage::MediaServer>(kInitializedKey)) return *cached;
  std::optional<storage::User> admin = storage::GetAdminUser();
  std::optional<storage::MediaServer> server = storage::GetMediaServer();
  if (admin && server) {
    zelkcache::Set(kInitializedKey, *server, kInitializedLifetime);
    return server;
  }
  zlog::Info("system not initialized user: {}, server: {}", admin ? admin->Guid : "", server ? server->Guid : "");
  return std::nullopt;
}

namespace media {

namespace {
const zelkcache::KeyFamily kMediaRowKeys{"item_media_", zelkcache::KeyedBy::Media};
}  // namespace

std::string CacheKey(const std::string& mediaGuid) {
  return kMediaRowKeys.Key(mediaGuid);
}

Expected<storage::ItemMedia> GetByMediaGuid(const std::string& mediaGuid) {
  const std::string key = CacheKey(mediaGuid);
  Loads* loads = boundLoads.Get();
  return Coalesced<storage::ItemMedia>(loads != nullptr ? &loads->media : nullptr, key,
                                       [&] { return LoadMedia(key, mediaGuid); });
}

Status UpdateCloudStorageInfo(const std::string& mediaGuid, const cloudstorage::CloudStorageMeta& meta) {
  db::ChangeSet set{
      {"cloud_storage_type", db::Value(meta.CloudStorageType)},
      {"mount_path", db::Value(meta.MountPath)},
      {"fid", db::Value(meta.Fid)},
      {"pick_code", db::Value(meta.PickCode)},
      {"content_hash", db::Value(meta.ContentHash)},
  };
  if (auto r = storage::UpdateItemMedia(mediaGuid, std::move(set)); !r) return r;
  zelkcache::Delete(CacheKey(mediaGuid));
  // The play path keeps its own copy of the row; it must not hand out the
  // old cloud-drive fields either.
  zelkcache::Delete("ItemMedia-" + mediaGuid);
  return {};
}

}  // namespace media

namespace server {

Expected<MediaServerInfo> Get() {
  Loads* loads = boundLoads.Get();
  return Coalesced<MediaServerInfo>(loads != nullptr ? &loads->server : nullptr, kServerInfoKey,
                                    [] { return LoadServerInfo(); });
}

Status Update(const std::optional<storage::MediaServer>& row) {
  if (!row) return Fail(zelkerror::InvalidParams);
  if (auto r = storage::UpdateMediaServer(*row); !r) return r;
  zelkcache::Delete(kServerInfoKey);
  return {};
}

}  // namespace server

namespace scrap {

std::optional<storage::Item> SaveTvItem(const std::string& libraryGuid, const std::string& zelkId,
                                        const storage::Item& show) {
  std::mutex* saves = SaveLock(&Loads::showSaves, "show");
  if (saves == nullptr) return std::nullopt;
  std::lock_guard lock(*saves);
  if (auto found = storage::GetItemByZelkId(zelkId, itemtype::TV, show.Lan, libraryGuid)) return found;
  const std::string key = "scrap_saved_tv_" + libraryGuid + "_" + zelkId + "_" + show.Lan;
  if (auto saved = RememberedItem(key)) return saved;
  return InsertItem(key, show);
}

std::optional<storage::Item> SaveSeasonItem(const std::string& libraryGuid, const std::string& zelkId,
                                            const storage::Item& season) {
  std::mutex* saves = SaveLock(&Loads::seasonSaves, "season");
  if (saves == nullptr) return std::nullopt;
  std::lock_guard lock(*saves);
  if (auto found = storage::GetItemByZelkIdAndSeasonNumber(zelkId, season.SeasonNumber, itemtype::Season, season.Lan,
                                                           libraryGuid)) {
    return found;
  }
  const std::string key =
      "scrap_saved_season_" + libraryGuid + "_" + zelkId + "_" + std::to_string(season.SeasonNumber);
  if (auto saved = RememberedItem(key)) return saved;
  return InsertItem(key, season);
}

}  // namespace scrap

}  // namespace zelk::manager
