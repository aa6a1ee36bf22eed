// Read-through caches of catalogue items: item rows, the library
// information of an item, the once-per-status "MatchType" tags of shows and
// seasons (all through Item), and the folder ids of the folder view
// (FileView).
//
// Item rows and an item's library information may be up to 5 minutes old;
// folder ids live for the process cache's default lifetime. Every entry may
// vanish at any time without changing an answer, only its cost. All functions
// are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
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

}  // namespace zelk::item
