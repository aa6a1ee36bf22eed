// Deleting catalogue items and single media files through the item route.
#include <set>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/handler/mdb_admin.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/file/file.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/removal/removal.h"
#include "internal/service/scan_4_queue.h"
#include "internal/service/tag/tag.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/util/dirs.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::handler {
namespace {

using model::Result;

Result DeleteFail(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

// Tells the scan side that a file is gone, waiting while the queue is full.
void QueueRemoved(const std::string& path) {
  model::FNotifyMsg msg;
  msg.Path = path;
  msg.Event = model::fileevent::Removed;
  // A false return here is only logged. The file is already gone from disk by then, so the
  // deletion stands and no caller learns that the event was lost.
  if (!service::SendFileEvent(std::move(msg))) zlog::Warn("file event queue closed: {} not queued", path);
}

// The file side of deleting one media file whose rows are gone: from disk,
// or onto the library's removed list.
void delOneMediaFile(const storage::ItemMedia& media, const std::string& libraryGuid, std::int64_t deleteFile,
                     std::int64_t logicDelete) {
  // deleteFile wins over logicDelete: with both set to 1 the path is never recorded, not even when
  // the file lies outside the library and is left on disk.
  if (deleteFile == 1) {
    if (!cleaner::InLibraryFolders(libraryGuid, media.Path)) {
      zlog::Warn("media file {} lies outside its library, not deleted", media.Path);
      return;
    }
    zlog::Warn("detail handler: del media file {} {}", media.Guid, media.Path);
    file::DelFile(media.Path);
    // The disk is asked again instead of relying on the delete call, so a file that could not be
    // removed is not announced as gone.
    if (util::PathNotExist(media.Path)) QueueRemoved(media.Path);
  } else if (!libraryGuid.empty() && logicDelete == 1) {
    if (auto s = storage::CreateMediaDelete(libraryGuid, media.Path); !s) {
      zlog::Error("create media delete {}: {}", media.Path, s.error().Text());
    }
  }
}

// Deletes single media files of items that keep other media files.
void delItemMedia(const std::vector<storage::ItemMedia>& medias, std::int64_t deleteFile, std::int64_t logicDelete) {
  for (const auto& media : medias) {
    // Looked up before the removal, so the file step below does not depend on which rows are left
    // afterwards.
    const auto link = storage::GetItemAncestorByItemGuid(media.ItemGuid);
    // Removes the rows, thumbnails, extractions and subtitle files, and
    // rebuilds the item's tags.
    if (auto s = removal::DoDelMedia(media); !s) {
      zlog::Error("delete media {}: {}", media.Guid, s.error().Text());
      // The file is neither deleted nor recorded when removing its rows failed; the other media
      // files still get their turn.
      continue;
    }
    // Without a library link the guid passed is empty, and delOneMediaFile then records no path.
    delOneMediaFile(media, link ? link->AncestorGuid : std::string(), deleteFile, logicDelete);
  }
}

// The whole item (with its children and grandchildren when `withChildren`);
// each media file deleted from disk is queued as removed.
Status DeleteWholeItem(const std::string& guid, std::int64_t deleteFile, std::int64_t logicDelete, bool withChildren) {
  std::vector<std::string> deleted;
  auto s = withChildren ? cleaner::mediaSvc::DeleteItem(guid, deleteFile, logicDelete, &deleted)
                        : cleaner::ClearItemAllData(guid, deleteFile, logicDelete, &deleted);
  // Runs before the status is returned, on failure too, so files deleted ahead of an error are
  // still reported to the scan side.
  for (const auto& path : deleted) QueueRemoved(path);
  return s;
}

}  // namespace

Result DeleteItem(const std::string& guid, std::int64_t deleteFile, std::int64_t logicDelete,
                  const std::vector<std::string>& mediaGuids) {
  const auto item = storage::GetItem(guid);
  if (!item) return DeleteFail(zelkerror::NotFound);
  if (item->Type == itemtype::MediaDB) return DeleteFail(zelkerror::InvalidParams);
  const auto count = storage::CountByItemGuid(guid);
  if (!count) return DeleteFail(zelkerror::InternalError);
  if (!mediaGuids.empty()) {
    // Only the item's own media files may be named: a guid of another item
    // would delete a file the caller never chose.
    const std::set<std::string> named(mediaGuids.begin(), mediaGuids.end());
    std::vector<storage::ItemMedia> medias;
    for (const auto& mediaGuid : named) {
      auto media = storage::GetItemMediaByGuidAndItemGuid(mediaGuid, guid);
      // Every guid is resolved before the first deletion, so one wrong guid refuses the whole
      // request with nothing changed.
      if (!media) return DeleteFail(zelkerror::InvalidParams);
      medias.push_back(std::move(*media));
    }
    // The set has dropped duplicates, which matters here: for an item with 2 files, naming the
    // same one twice gives 1 < 2 and deletes just that file. Naming both gives 2 < 2, which is
    // false, and control falls through to deleting the whole item with its children.
    if (static_cast<std::int64_t>(medias.size()) < *count) {
      zlog::Debug("del media list {}", fmt::join(mediaGuids, ","));
      delItemMedia(medias, deleteFile, logicDelete);
      // delItemMedia returns nothing, so a media file that could not be removed shows up only in
      // the log.
      return model::Success(true);
    }
  }
  if (!storage::GetItemAncestorByItemGuid(guid)) return DeleteFail(zelkerror::NotFound);
  if (auto s = DeleteWholeItem(guid, deleteFile, logicDelete, true); !s) {
    zlog::Error("delete item {}: {}", guid, s.error().Text());
    return DeleteFail(zelkerror::InternalError);
  }
  return model::Success(true);
}

Result DeleteItemForFileView(const std::string& fvGuid, std::int64_t deleteFile, std::int64_t logicDelete,
                             const std::vector<std::string>& /*mediaGuids*/) {
  const auto found = file_view::GetMdbGuidAndPathByFileViewGuid(fvGuid);
  if (!found) return DeleteFail(zelkerror::InvalidParams);
  const std::string libraryGuid = found->first;
  const std::string folder = util::CleanPath(found->second);
  const auto library = mdbcache::Single::GetByGuid(libraryGuid);
  if (!library) return DeleteFail(zelkerror::NotFound);
  for (const auto& own : library->DirList) {
    // Both sides go through CleanPath so that they compare in the same form. Only an exact match
    // is refused: with the library folder /m/films, /m/films itself is rejected and /m/films/old
    // goes on. The loop ends before anything is changed.
    if (util::CleanPath(own) == folder) return DeleteFail(zelkerror::CantDeleteMdbPath);
  }
  if (auto s = cleaner::DelItem(fvGuid); !s) zlog::Error("delete folder item {}: {}", fvGuid, s.error().Text());
  item::FileView::Del(libraryGuid, folder);
  if (logicDelete == 1) {
    if (auto s = storage::CreateFolderDelete(libraryGuid, folder); !s) {
      zlog::Error("create folder delete {}: {}", folder, s.error().Text());
    }
  }
  const auto files = file_view::GetMediaFileInfoInAllSubLevel(libraryGuid, folder);
  if (!files) return DeleteFail(zelkerror::NotFound);
  for (const auto& f : *files) {
    // Counted afresh for each file, because earlier rounds lower the number. An item with 2 files,
    // both in this folder, first counts 2 and loses one media file, then counts 1 and is deleted
    // whole. If its second file lies elsewhere, the item stays with that file.
    const auto count = storage::CountByItemGuid(f.ItemGuid);
    if (!count) continue;
    if (*count > 1) {
      if (auto media = storage::GetItemMediaByGuid(f.MediaGuid)) delItemMedia({*media}, deleteFile, logicDelete);
    } else if (auto s = DeleteWholeItem(f.ItemGuid, deleteFile, logicDelete, false); !s) {
      zlog::Error("delete item {}: {}", f.ItemGuid, s.error().Text());
    }
  }
  // Failures on single items were logged along the way and do not change the answer.
  return model::Success(true);
}

}  // namespace zelk::handler
