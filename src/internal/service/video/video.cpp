/*
 * Turns one video file into catalogue rows from what lies on disk, and keeps such videos grouped
 * by folder. BuildByPath hashes the file, takes the hash lock and either hands the file to the
 * item that held the path before or goes on to Build. Build fills the item, chooses its parent,
 * commits the rows together and only then sends the index message. Regroup repeats the parent
 * choice for a video that is already stored. Both ways into SetVideoParentItemLocked take the
 * folder's lock first, and a folder item is made only under that lock.
 */
#include "internal/service/video/video.h"

#include <map>
#include <utility>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/common/item_merge.h"
#include "internal/common/item_record.h"
#include "internal/common/item_tag.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/service/genre/genre.h"
#include "internal/service/person/person.h"
#include "internal/service/search/search.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/util/file.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::video {
namespace {

const zlog::Entry& Log() {
  // Built on the first call, which C++ makes thread-safe, so nothing here depends on the
  // initialization order of other translation units.
  static const zlog::Entry log = zlog::Entry().WithField("module", "videoBuilder");
  return log;
}

// A library whose videos are browsed by folder and never grouped.
constexpr const char* kOthersCategory = "Others";

// The file of `msg` added to `formerItem` when that is the plain video that
// held the path before: neither content has a metadata-service id, so the
// same path is the same title. None otherwise, or when the file could not
// be added.
std::optional<storage::ItemMedia> JoinFormerVideo(const mlog::Context& ctx, const std::string& formerItem,
                                                  const common::MediaFileMessage& msg) {
  if (formerItem.empty()) return std::nullopt;
  const auto item = storage::GetItem(formerItem);
  // Each condition guards the "same title" conclusion. If the former item lies at /v/a.mkv and the
  // message names /v/b.mkv, the answer is none and the caller builds a new item.
  if (!item || item->Type != itemtype::Video || !item->ZelkId.empty() || item->Path != msg.Path) return std::nullopt;
  mlog::GetLogger(ctx).Info("plain video {} replaced at its path, keeping item {}", msg.Path, formerItem);
  return common::MergeItemByGuid(ctx, formerItem, msg);
}

}  // namespace

Builder::Builder(Options options) : options_(std::move(options)) {
  // Empty callbacks are filled in once here, because the later sends call them unchecked and
  // calling an empty std::function throws. A closed queue costs only a warning: the rows are
  // already stored when a message is sent.
  if (!options_.sendIndexItem) {
    options_.sendIndexItem = [](search::IndexItem msg) {
      if (!search::SendIndexItem(std::move(msg))) Log().Warn("index queue closed, folder not indexed");
    };
  }
  if (!options_.sendIndexGuid) {
    options_.sendIndexGuid = [](search::IndexGuid msg) {
      if (!search::SendIndexGuid(std::move(msg))) Log().Warn("index queue closed, video not indexed");
    };
  }
}

namespace {
// Set and cleared by a Binding, never an owner.
syncx::Bound<Builder> liveVideos;
}  // namespace

Builder* Bound() {
  return liveVideos.Get();
}

Binding Bind(Builder& builder) {
  // The caller has to keep the result: a dropped Binding is destroyed at the end of the statement,
  // and the builder would be unbound again at once.
  return Binding(liveVideos, builder);
}

std::optional<storage::ItemMedia> Builder::BuildByPath(const mlog::Context& ctx, const common::MediaDBConfig& library,
                                                       const std::string& path, const std::string& formerItem) {
  // Holds a share of the default hasher for the whole call, so the reference below stays valid. It
  // is null only when options_.files is set, and then it is not dereferenced.
  const std::shared_ptr<util::File> fallback = options_.files ? nullptr : util::File::Default();
  util::File& files = options_.files ? *options_.files : *fallback;
  // Hashing comes before locking because the hash is part of the lock's name. An empty hash is
  // refused, as all files without one would share one lock and one stored hash.
  auto hashed = files.GetFileHashInLimit(path);
  if (!hashed || hashed->hash.empty()) return std::nullopt;

  // Held until the method returns, so it covers the join as well as the build. Library "lib-1" and
  // hash "abc" give "scraper_lib-1_hash_abc"; the same content in another library has another lock
  // and does not wait.
  auto lock = keylock::LockNamed("scraper_" + library.Guid + "_hash_" + hashed->hash);
  common::MediaFileMessage msg;
  msg.Path = path;
  msg.FileInfo = hashed->info;
  msg.Size = hashed->size;
  msg.FileHash = hashed->hash;
  msg.MdbGuid = library.Guid;
  msg.Lan = library.Lan;
  msg.MediaDB = library;
  // Read without a deadline: cut short, a cloud-drive file would be stored
  // as a local one.
  if (auto meta = cloudstorage::GetXattr(std::stop_token{}, path); !meta) {
    mlog::GetLogger(ctx).Debug("get xattr failed, err: {}", meta.error().Text());
  } else if (*meta) {
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether it gave a value. Without a value CloudStorage keeps its default, and a failed read
    // does not stop the build.
    msg.CloudStorage = **meta;
  }
  // The message must be complete by now, since the join stores the file from it. A join that
  // answers none falls through to a new item.
  if (auto joined = JoinFormerVideo(ctx, formerItem, msg)) return joined;
  return Build(ctx, msg);
}

// Takes no hash lock of its own; BuildByPath calls it with that lock held. The folder lock is
// taken inside, so the order is hash first, folder second.
std::optional<storage::ItemMedia> Builder::Build(const mlog::Context& ctx, const common::MediaFileMessage& msg) {
  const auto log = mlog::GetLogger(ctx).WithField("module", "videoBuilder");
  log.Info("start to build video by path");
  // Language and library are read from MediaDB, not from the message's own Lan and MdbGuid, so a
  // caller that fills a message itself must set MediaDB.
  const std::string lan = msg.MediaDB.Lan;
  const std::string libraryGuid = msg.MediaDB.Guid;
  const std::string fileName(util::Base(msg.Path));

  auto [item, media] = common::GetDefaultItemAndItemMedia(msg);
  item.Title = fileName;
  item.Type = itemtype::Video;
  item.Lan = lan;

  std::vector<storage::Person> persons;
  std::vector<storage::ItemPerson> links;
  std::vector<storage::ItemTag> tags;
  // A video without a readable NFO file is still built: the title stays the file name, and people
  // and tags stay empty.
  if (auto info = nfo::ParseNfoInfoV2(item.Dir, fileName)) {
    item.Overview = info->Plot;
    if (!info->Title.empty()) item.Title = info->Title;
    if (!info->OriTitle.empty()) item.OriginalTitle = info->OriTitle;
    if (!info->ReleaseDate.empty()) {
      item.ReleaseDate = info->ReleaseDate;
      // This assigns the whole list, so it must run before the genres are appended below. A
      // release date of 1994-06-01 gives the tag "1990s".
      tags = common::GetDecadeTag(item.Guid, info->ReleaseDate);
    }
    std::tie(persons, links) = PersonsAndLinks(item.Guid, lan, info->Actors);
    auto genres = GenreTags(item.Guid, info->Genres);
    tags.insert(tags.end(), genres.begin(), genres.end());
  } else {
    log.Error("parse nfo file error");
  }

  // Sorting follows the file name even when the NFO sets a title: Reel.mkv titled "Reel Title"
  // sorts as "Reel.mkv".
  item.SortTitle = util::GetSortTitle(fileName);
  item.Pinyin = common::GetPinYinString(std::map<std::string, std::vector<std::string>>{{fileName, {item.SortTitle}}});

  if (auto [poster, backdrop] = nfo::GetAndCopyLocalPoster(item.Dir, fileName); !poster.empty()) {
    item.Posters = poster;
    item.Backdrops = backdrop;
  }

  // The folder's lock stays held until the video is stored, so that the
  // next video of the folder finds it as a sibling.
  std::optional<keylock::Handle> folderLock;
  if (msg.MediaDB.Category == kOthersCategory) {
    item.LogicType = 2;
    item.ParentGuid.clear();
  } else {
    const model::ItemScrapParams params{.AncestorGuid = libraryGuid, .Dir = item.Dir, .Filename = fileName, .Lan = lan};
    folderLock.emplace(keylock::LockNamed("scrap_video_" + params.Dir));
    SetVideoParentItemLocked(item, params);
  }

  auto stream = common::GetDefaultMediaStream(media);
  const auto now = clock::NowMillis();
  storage::ItemAncestor ancestor{
      .ItemGuid = item.Guid, .AncestorGuid = libraryGuid, .CreateTime = now, .UpdateTime = now};
  const std::string itemGuid = item.Guid;
  // The media row is copied in because it is returned afterwards, while people, links and tags are
  // moved, being of no further use here. On failure the folder lock is released by the return.
  if (auto s = storage::CommitItemV2({.items = {item},
                                      .media = media,
                                      .stream = stream,
                                      .persons = std::move(persons),
                                      .itemPersons = std::move(links),
                                      .ancestors = {ancestor},
                                      .tags = std::move(tags)});
      !s) {
    // Nothing was stored: announcing the item or handing back its media row
    // would send the scan after a file the catalogue does not hold.
    log.Error("commit video {} error: {}", msg.Path, s.error().Text());
    return std::nullopt;
  }
  // Released before the send, which may wait on a full queue and would otherwise hold up the other
  // videos of the folder.
  folderLock.reset();

  options_.sendIndexGuid({.Guid = itemGuid, .Type = itemtype::Video, .Lan = lan});
  return media;
}

std::vector<storage::ItemTag> Builder::GenreTags(const std::string& itemGuid,
                                                 const std::vector<std::string>& names) const {
  // NFO files name genres in English whatever the library's language.
  const auto table = genre::genresCache.GetGenresMap("en");
  std::vector<storage::ItemTag> tags;
  for (const auto& name : names) {
    // Exact key look-up: "Action" becomes the tag "28", while a name missing from the table is
    // skipped without an error.
    auto it = table.find(name);
    if (it == table.end()) continue;
    tags.push_back({.ItemGuid = itemGuid, .Tag = std::to_string(it->second.zelk_id), .Type = tagtype::Genre});
  }
  return tags;
}

// The stored Dir must already name the new folder, since both the lock and the look-up use it.
// Suppose a video whose parent is D1 moves to a folder with one other plain video: a new item D2
// becomes the parent of both, and D1 is returned. If the new folder holds no other, the parent
// becomes empty and D1 is still returned.
std::string Builder::Regroup(const std::string& itemGuid) {
  auto item = storage::GetItem(itemGuid);
  // Only grouped videos: in "Others" libraries videos stand alone.
  if (!item || item->Type != itemtype::Video || item->LogicType != 0 || item->Dir.empty()) return {};
  auto link = storage::GetItemAncestorByItemGuid(itemGuid);
  if (!link) return {};
  const model::ItemScrapParams params{
      .AncestorGuid = link->AncestorGuid, .Dir = item->Dir, .Filename = item->Filename, .Lan = item->Lan};
  auto folderLock = keylock::LockNamed("scrap_video_" + params.Dir);
  const std::string left = item->ParentGuid;
  if (!left.empty()) {
    // The parent already stands for the present folder, so there is nothing to change.
    if (auto parent = storage::GetItem(left); parent && parent->Path == params.Dir) return {};
  }
  SetVideoParentItemLocked(*item, params);
  if (item->ParentGuid == left) return {};
  if (auto s = storage::UpdateItem(itemGuid, {{"parent_guid", db::Value(item->ParentGuid)}}); !s) {
    Log().Error("set parent of moved video {} error: {}", itemGuid, s.error().Text());
    // An empty answer keeps the caller from treating the old folder as left, as the stored row
    // still points to it.
    return {};
  }
  return left;
}

// Ends in one of three ways: the folder's existing item, a new one when there are siblings, or no
// parent for a lone video. The new folder item and the siblings' parents are written at once,
// while the item itself changes only in memory and its caller stores it.
void Builder::SetVideoParentItemLocked(storage::Item& item, const model::ItemScrapParams& params) {
  std::string parent;
  if (auto dir = storage::GetItemByPathAndType(params.Dir, itemtype::Directory, params.AncestorGuid)) {
    Log().Debug("video item {} parent item not nil {}, guid {}", params.Filename, params.Dir, dir->Guid);
    parent = dir->Guid;
  } else {
    Log().Debug("video item {} parent dir item {} nil", params.Filename, params.Dir);
    // The item's own guid goes into the query because Regroup passes an item that is already
    // stored, and it must not count as its own sibling.
    auto siblings = storage::GetItemListByDirAndType(params.Dir, itemtype::Video, params.AncestorGuid, item.Guid);
    Log().Debug("video item {} silibling item count {}", params.Filename, siblings.size());
    if (!siblings.empty()) {
      // If the folder item cannot be made, the video stays without a parent, and the next video of
      // the folder tries again.
      if (auto made = CreateDirectoryItem(params)) {
        Log().Debug("video item {} create dir item : {}", params.Filename, made->Title);
        for (const auto& sibling : siblings) {
          if (auto s = storage::UpdateItemByGuid({.Guid = sibling.Guid, .ParentGuid = made->Guid}); !s)
            Log().Error("set parent of video {} error: {}", sibling.Guid, s.error().Text());
        }
        parent = made->Guid;
      }
    }
  }
  item.ParentGuid = parent;
}

std::optional<storage::Item> Builder::CreateDirectoryItem(const model::ItemScrapParams& params) {
  const auto now = clock::NowMillis();
  const std::string title(util::Base(params.Dir));
  // Path takes params.Dir unchanged, because the look-up by path and the check in Regroup compare
  // against that very string. The title is the last part of the path, so /lib/home/Trip gives
  // "Trip".
  storage::Item dir{.Guid = util::GenerateGuid(),
                    .Type = itemtype::Directory,
                    .Lan = params.Lan,
                    .Title = title,
                    .SortTitle = util::GetSortTitle(title),
                    .OriginalTitle = title,
                    .Path = params.Dir,
                    .LogicType = 0,
                    .Dir = util::CleanPath(params.Dir),
                    .Filename = title,
                    .CreateTime = now,
                    .UpdateTime = now};
  // The row and its library link go in together: a folder item without its
  // link would never be found again and the next video would make another.
  storage::ItemAncestor link{
      .ItemGuid = dir.Guid, .AncestorGuid = params.AncestorGuid, .CreateTime = now, .UpdateTime = now};
  if (auto s = storage::CommitItem({dir}, {}, {}, {link}, {}); !s) {
    Log().Error("create parent item {} error: {}", params.Dir, s.error().Text());
    return std::nullopt;
  }
  options_.sendIndexItem({.Item = dir, .Type = itemtype::Directory, .Lan = params.Lan});
  return dir;
}

}  // namespace zelk::video
