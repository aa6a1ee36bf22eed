// The library map: which libraries a path belongs to.
//
// Keys are the library folders with one "/" appended (so "/a/b" gives
// "/a/b/" and "/a/bc/x.mkv" is not in it); each key holds the settings of
// every library listing that folder. A path belongs to every key that is a
// byte prefix of it, so a path in two libraries (the same folder in both, or
// nested folders) belongs to both.
//
// Readers get copies. The service layer (services.h) owns the process's map
// and binds it for the free functions below; tests make and bind their own.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "infra/syncx/bound.h"
#include "internal/service/model/item_scrap.h"

namespace zelk::storage {
struct Item;
struct MediadbConfig;
}  // namespace zelk::storage

namespace zelk::service {

using MediaDBMap = std::map<std::string, std::vector<model::MediaDBConfig>>;

// One library as the map is built from it: its item (guid, lan, title and the
// comma-separated folders in path) and its settings row, when it has one.
struct MediaDBSource {
  const storage::Item* item = nullptr;
  const storage::MediadbConfig* config = nullptr;
};

// The map of the given libraries, in their order under each key. The folders
// are read as setting::SplitLibraryFolders reads them; a library without
// settings gets zero settings.
MediaDBMap BuildMediaDBMap(const std::vector<MediaDBSource>& libraries);

class MediaMap {
 public:
  MediaMap() = default;
  MediaMap(const MediaMap&) = delete;
  MediaMap& operator=(const MediaMap&) = delete;

  // Replaces the whole map at once.
  void Replace(MediaDBMap map);

  // Every folder key, in no promised order.
  std::vector<std::string> GetPathList() const;
  // The first library with this guid; none when it is not in the map.
  std::optional<model::MediaDBConfig> GetMediaDBConfigByGuid(const std::string& guid) const;
  // Every library under every key that is a prefix of `path`.
  std::vector<model::MediaDBConfig> GetMediaDBConfigHavePrefixPath(const std::string& path) const;

  // The read side of the map's lock, for callers that must keep the map from
  // changing over several reads. A waiting rebuild blocks new readers, so a
  // holder must not call the readers above (or RLock again) before RUnLock.
  void RLock() const;
  void RUnLock() const;

 private:
  friend void UpdateScrapItemMap(MediaMap& map);

  mutable std::shared_mutex mu_;
  MediaDBMap map_;  // guarded by mu_
  // Held by a rebuild, from its reading of the database to its end.
  std::mutex rebuildMu_;
};

// Rebuilds `map` from the library database and brings the top-level folder
// records of "Others" libraries up to date. Rebuilds of one map run one at a
// time.
void UpdateScrapItemMap(MediaMap& map);

// The map its owner bound (the live service layer's); null while none is.
MediaMap* LibraryMap();
// Makes `map` the one the functions below reach for the binding's lifetime;
// the owner keeps the binding beside the map and drops it first. Nests
// (syncx::Bound).
using MediaMapBinding = syncx::Bound<MediaMap>::Binding;
[[nodiscard]] MediaMapBinding BindMediaMap(MediaMap& map);

// The same on the bound map. While none is bound, the rebuild and the locks
// do nothing and the readers answer as an empty map does.
void UpdateScrapItemMap();
std::vector<std::string> GetPathList();
std::optional<model::MediaDBConfig> GetMediaDBConfigByGuid(const std::string& guid);
std::vector<model::MediaDBConfig> GetMediaDBConfigHavePrefixPath(const std::string& path);
void RLock();
void RUnLock();

}  // namespace zelk::service
