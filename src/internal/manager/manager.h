// Cached accessors of the records read on almost every request (a media
// file row, the server information, whether the system is set up) and the
// insert-once saves of shows and seasons.
//
// Cached values live in the process cache under the keys named below; a
// writer that changes the row deletes its key. Concurrent reads share one
// read, and the saves run one at a time, through the Loads its owner bound.
// All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "infra/syncx/singleflight.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/storage/item.h"
#include "internal/storage/media_file.h"
#include "internal/storage/server_row.h"

namespace zelk::manager {

inline constexpr std::chrono::seconds kMediaLifetime{60};
inline constexpr std::chrono::seconds kServerInfoLifetime{180};
inline constexpr std::chrono::seconds kInitializedLifetime{300};
// How long a save remembers an item it inserted whose library link the
// caller has not stored yet.
inline constexpr std::chrono::minutes kSavedItemLifetime{10};

inline constexpr char kInitializedKey[] = "initialized-user-admin";
inline constexpr char kServerInfoKey[] = "server_info";

// The server's settings with the media service's answers.
struct MediaServerInfo {
  std::string Guid{};
  std::string Name{};
  std::string Lan{};
  std::int64_t FileMonitor = 0;
  std::string Region{};
  std::int64_t GpuAcc = 0;            // 1 enabled, 0 not (or no answer)
  std::int64_t GpuPrefer = 0;         // the selected GPU; 0 without an answer
  std::int64_t CpuAllowDecoding = 0;  // 1 allowed, 2 not, 0 no answer
  std::string MetaDir{};
  std::int64_t MetaDirVolIndex = 0;
  std::string MediasrvCacheDir{};
  std::int64_t MediasrvCacheVolIndex = 0;
  std::optional<std::int64_t> DirectLinkEnable{};
  std::optional<std::int64_t> DirectLinkAllowedLevel{};
};

// The shared reads of media rows and of the server information, and the
// locks that let one save of a show (and one of a season) run at a time. The
// process builds one and binds it for the functions below; without one bound
// each read is a read of its own (the same answers, at their full cost) and a
// save is refused, as one that could insert a row twice.
struct Loads {
  syncx::SingleFlight<Expected<storage::ItemMedia>> media;
  syncx::SingleFlight<Expected<MediaServerInfo>> server;
  std::mutex showSaves;
  std::mutex seasonSaves;
};

// Makes `loads` the one the functions below use for the binding's lifetime;
// the owner keeps the binding beside them and drops it first. Nests
// (syncx::Bound).
using LoadsBinding = syncx::Bound<Loads>::Binding;
[[nodiscard]] LoadsBinding BindLoads(Loads& loads);

// Loads and their binding, for an owner that keeps both.
using BoundLoads = syncx::BoundObject<Loads, BindLoads>;

// The server row when an administrator and the server row both exist (cached
// 300 s under kInitializedKey); none while the system is not set up.
std::optional<storage::MediaServer> IsSysInitialized();

namespace media {
// The cache key of a media row.
std::string CacheKey(const std::string& mediaGuid);
// The media row, cached 60 s; concurrent calls for one guid share one read.
// -6 "Not Found" (not cached) when there is none.
Expected<storage::ItemMedia> GetByMediaGuid(const std::string& mediaGuid);
// Stores the record's cloud-drive fields on the media row (an empty record
// clears them) and drops the cached row.
Status UpdateCloudStorageInfo(const std::string& mediaGuid, const cloudstorage::CloudStorageMeta& meta);
}  // namespace media

namespace server {
// The server information, cached 180 s (also when the media service did not
// answer); concurrent calls share one build. -10 "Uninitialized" without a
// server row.
Expected<MediaServerInfo> Get();
// Stores the server row and drops the cached information; -1 "Invalid
// Params" without a row.
Status Update(const std::optional<storage::MediaServer>& row);
}  // namespace server

namespace scrap {
// The library's show with the zelk id in the item's language, inserting
// `show` when there is none; one save at a time (of the bound Loads), so two
// files of one show end with one row. The caller stores the library link of an
// inserted show; until it does, later saves answer the inserted row (for up
// to kSavedItemLifetime). None when the insert fails or no Loads are bound.
std::optional<storage::Item> SaveTvItem(const std::string& libraryGuid, const std::string& zelkId,
                                        const storage::Item& show);
// The library's season of the zelk id with the item's season number (any
// language), inserting `season` when there is none; one save at a time
// (independent of the show saves), remembering an inserted row as SaveTvItem
// does. None when the insert fails or no Loads are bound.
std::optional<storage::Item> SaveSeasonItem(const std::string& libraryGuid, const std::string& zelkId,
                                            const storage::Item& season);
}  // namespace scrap

}  // namespace zelk::manager
