// Plain videos: a file that nothing identifies (or that the scan asks to
// keep as it is) becomes an item of type "Video" with its one media file,
// built from local data only: the file name, the NFO file beside it and the
// artwork in its folder. In a library of the category "Others" plain videos
// stand alone (logic type 2); elsewhere the plain videos of one folder are
// grouped: when a folder of a library holds a second plain video, a
// "Directory" item is made for the folder and its plain videos become its
// children.
//
// Named locks, in this order: "scraper_<library>_hash_<file hash>" (shared
// with the automatic recognition of the scan, so that two copies of one
// content are not built at once) and "scrap_video_<folder>" (held from the
// look-up of the folder's Directory item until the video is stored, so that
// two videos of one folder built at once make one Directory item and see
// each other).
//
// `ctx` carries the logger of the scan that asked (its fields go on every
// line). Thread-safe; the process has one, owned by the service layer and
// reached through Bound().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/mlog/mlog.h"
#include "infra/syncx/bound.h"
#include "internal/common/media_file_message.h"
#include "internal/service/model/item_scrap.h"
#include "internal/service/nfo/nfo.h"
#include "internal/storage/item.h"
#include "internal/storage/media_file.h"
#include "internal/storage/person.h"
#include "internal/storage/tag.h"

namespace zelk::search {
struct IndexItem;
struct IndexGuid;
}  // namespace zelk::search
namespace zelk::person {
class Builder;
}
namespace zelk::util {
class File;
}

namespace zelk::video {

// Zelk id prefix of a person known only by the name an NFO file gives.
inline constexpr const char* kLocalPersonPrefix = "LOCAL_PERSON_";

class Builder {
 public:
  struct Options {
    person::Builder* persons = nullptr;  // null: person::Bound() (none: NFO actors kept by name)
    util::File* files = nullptr;         // null: the process's file hasher
    // Where index messages go; empty: the process's index queues (the sends
    // wait while a queue is full). Photos go on the image queue.
    std::function<void(search::IndexItem)> sendIndexItem{};
    std::function<void(search::IndexGuid)> sendIndexGuid{};
  };

  explicit Builder(Options options);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Hashes the file (for a disc folder its largest video) and builds it
  // under the library's hash lock. None when it cannot be hashed or was not
  // stored. `formerItem` names the item whose content the file replaced at
  // its path ("" none): when that is a plain video at this same path, the
  // new content is the same title again and becomes that item's media file,
  // so the item keeps its id and what users marked on it.
  std::optional<storage::ItemMedia> BuildByPath(const mlog::Context& ctx, const common::MediaDBConfig& library,
                                                const std::string& path, const std::string& formerItem = {});

  // Builds and stores the plain video of the message's file in one
  // transaction and sends it to the index. Answers the new media row; none
  // when the rows could not be stored.
  std::optional<storage::ItemMedia> Build(const mlog::Context& ctx, const common::MediaFileMessage& msg);

  // A plain video that moved to another folder joins that folder's grouping
  // as a new video there would: the folder's item, made when the folder now
  // holds a second plain video, or none. Answers the folder item it left
  // ("" when it stayed where it was or had none); the caller deletes that
  // one when it is left empty.
  std::string Regroup(const std::string& itemGuid);

  // ---- pieces, exposed for tests ----

  // Genre tags of the NFO genre names that the English genre table holds
  // (exact names, in order, repeats kept): the genre's id as decimal text.
  std::vector<storage::ItemTag> GenreTags(const std::string& itemGuid, const std::vector<std::string>& names) const;

  // The people to store and the links of the item to the NFO's actors: a
  // person stored under the actor's public movie-database id, else one made
  // from the metadata service, else a local person by name. An actor met
  // twice gives two links to one person.
  std::pair<std::vector<storage::Person>, std::vector<storage::ItemPerson>> PersonsAndLinks(
      const std::string& itemGuid, const std::string& lan, const std::vector<nfo::Actor>& actors);

 private:
  // Sets the item's parent from the folder grouping; the caller holds the
  // folder's lock.
  void SetVideoParentItemLocked(storage::Item& item, const model::ItemScrapParams& params);
  std::optional<storage::Item> CreateDirectoryItem(const model::ItemScrapParams& params);

  Options options_;
};

// The builder that the owner of the service layer bound; null when none is.
Builder* Bound();

// Makes `builder` the one Bound() answers for the binding's lifetime; the
// owner keeps the binding beside the builder and drops it first. Nests
// (syncx::Bound).
using Binding = syncx::Bound<Builder>::Binding;
[[nodiscard]] Binding Bind(Builder& builder);

}  // namespace zelk::video
