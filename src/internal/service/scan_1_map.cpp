/*
 * Turns the libraries of the database into a map from folder path to library settings, and answers
 * which libraries a path belongs to. A rebuild pairs each item with its settings row, builds a
 * fresh map without touching the live one and passes it to Replace, which installs it under the
 * exclusive side of mu_. The lookups take the shared side and return copies, so a result stays
 * valid after a later rebuild. The free functions that take no map forward to the bound one.
 */
#include "internal/service/scan_1_map.h"

#include <mutex>
#include <utility>

#include <fmt/ranges.h>

#include "infra/zlog/zlog.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/item.h"
#include "internal/storage/library.h"

namespace zelk::service {
namespace {

constexpr char kOthers[] = "Others";

// The map the package-level functions reach; set and cleared by a binding,
// never an owner.
syncx::Bound<MediaMap> boundMap;

}  // namespace

MediaDBMap BuildMediaDBMap(const std::vector<MediaDBSource>& libraries) {
  MediaDBMap map;
  for (const auto& library : libraries) {
    if (library.item == nullptr) continue;
    const auto folders = setting::SplitLibraryFolders(library.item->Path);
    zlog::Debug("media db {} paths {}", library.item->Title, fmt::join(folders, ","));
    for (const auto& folder : folders) {
      // Folders that differ only in the final slash share a key: "/vol1/films" becomes
      // "/vol1/films/", while "/vol2/more/" is kept as it is.
      std::string key = folder.ends_with('/') ? folder : folder + "/";
      // A library with two folders gets two configs, one under each key, which differ only in
      // Path.
      model::MediaDBConfig config{.Guid = library.item->Guid, .Path = key, .Lan = library.item->Lan};
      // A library without a settings row still gets its keys, so its folders are listed and
      // matched like the others.
      if (library.config != nullptr) {
        config.AutoScrapSubtitle = library.config->AudoScrapSubtitle;
        config.SubtitleLan = library.config->SubtitleLan;
        config.Category = library.config->Category;
        config.IncludeAdult = library.config->IncludeAdult;
        config.AutoProgressThumb = library.config->AutoProgressThumb;
        config.SkipFilesize = library.config->SkipFilesize;
      }
      map[key].push_back(std::move(config));
    }
  }
  return map;
}

void MediaMap::Replace(MediaDBMap map) {
  std::unique_lock lock(mu_);
  // The map is moved, not copied, so the exclusive lock is held just for the handover and the
  // release of the old entries.
  map_ = std::move(map);
}

std::vector<std::string> MediaMap::GetPathList() const {
  zlog::Debug("ge config by path media map read lock.....");
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(map_.size());
  for (const auto& [key, configs] : map_) keys.push_back(key);
  return keys;
}

std::optional<model::MediaDBConfig> MediaMap::GetMediaDBConfigByGuid(const std::string& guid) const {
  zlog::Debug("ge config by guid media map read lock.....");
  std::shared_lock lock(mu_);
  // Keys are visited in sorted order, so a library listing "/z" and "/b" is answered with the
  // config whose Path is "/b/".
  for (const auto& [key, configs] : map_) {
    for (const auto& config : configs) {
      if (config.Guid == guid) return config;
    }
  }
  return std::nullopt;
}

std::vector<model::MediaDBConfig> MediaMap::GetMediaDBConfigHavePrefixPath(const std::string& path) const {
  zlog::Debug("ge config by path media map read lock.....");
  std::shared_lock lock(mu_);
  std::vector<model::MediaDBConfig> found;
  for (const auto& [key, configs] : map_) {
    // For "/a/b/x.mkv" both "/a/" and "/a/b/" match, and the outer folder's libraries come first
    // because the map is sorted. A library that lists both folders appears twice in the result.
    if (path.starts_with(key)) found.insert(found.end(), configs.begin(), configs.end());
  }
  return found;
}

void MediaMap::RLock() const {
  zlog::Debug("lock media map read .........");
  // A shared_mutex must be released by the thread that locked it, so RLock and RUnLock have to be
  // paired on one thread.
  mu_.lock_shared();
}

void MediaMap::RUnLock() const {
  zlog::Debug("unlock media map read .........");
  mu_.unlock_shared();
}

void UpdateScrapItemMap(MediaMap& map) {
  zlog::Debug("update media map lock.....");
  // Rebuilds run one at a time. The database is read outside the map's lock,
  // so readers (the folder monitor, every scrape) never wait on it; the new
  // map replaces the old one in one step.
  std::lock_guard rebuild(map.rebuildMu_);
  const std::vector<storage::Item> items = storage::GetALlMediaDB();
  std::vector<std::optional<storage::MediadbConfig>> configs;
  configs.reserve(items.size());
  std::vector<MediaDBSource> sources;
  sources.reserve(items.size());
  // configs runs parallel to items: an item without a settings row leaves an empty slot, so
  // configs[i] still belongs to items[i].
  for (const auto& item : items) configs.push_back(storage::GetMediaDBConfig(item.Guid));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The sources point into items and configs, so neither vector may change until BuildMediaDBMap
    // has returned.
    sources.push_back({.item = &items[i], .config = configs[i] ? &*configs[i] : nullptr});
  }
  map.Replace(BuildMediaDBMap(sources));
  // Outside the map's lock: the folder records may read the map.
  for (std::size_t i = 0; i < items.size(); ++i) {
    // rebuildMu_ is still held here, so nothing called from this loop may rebuild the same map on
    // this thread: it would wait for itself.
    if (configs[i] && configs[i]->Category == kOthers) (void)file_view::GetRootGuidList(items[i].Guid);
  }
}

MediaMap* LibraryMap() {
  return boundMap.Get();
}

MediaMapBinding BindMediaMap(MediaMap& map) {
  return MediaMapBinding(boundMap, map);
}

void UpdateScrapItemMap() {
  // The pointer is fetched once, so the null test and the call see the same map.
  if (MediaMap* map = LibraryMap()) UpdateScrapItemMap(*map);
}

std::vector<std::string> GetPathList() {
  const MediaMap* map = LibraryMap();
  return map != nullptr ? map->GetPathList() : std::vector<std::string>{};
}
std::optional<model::MediaDBConfig> GetMediaDBConfigByGuid(const std::string& guid) {
  const MediaMap* map = LibraryMap();
  return map != nullptr ? map->GetMediaDBConfigByGuid(guid) : std::nullopt;
}
std::vector<model::MediaDBConfig> GetMediaDBConfigHavePrefixPath(const std::string& path) {
  const MediaMap* map = LibraryMap();
  return map != nullptr ? map->GetMediaDBConfigHavePrefixPath(path) : std::vector<model::MediaDBConfig>{};
}
void RLock() {
  if (const MediaMap* map = LibraryMap()) map->RLock();
}
void RUnLock() {
  if (const MediaMap* map = LibraryMap()) map->RUnLock();
}

}  // namespace zelk::service
