/*
 * Gives each folder of a library a lasting "fv_" id, kept in a stored record, and turns such an id
 * back into library and path. FileViewGuid finds or makes the record; the list of top-level
 * folders and the breadcrumbs both get their ids through it, so a folder has the same id wherever
 * it shows up. The opposite direction reads the record and fills the same cache. Whether a folder
 * is top-level is stored with it and brought up to date as callers ask for it in one role or the
 * other.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/model/mdb_info.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/file_view/file_view.h"
#include "internal/storage/commit.h"
#include "internal/storage/folder_view.h"
#include "internal/storage/item_library.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::file_view {
namespace {

constexpr int kCreateAttempts = 3;

// A failed update is only logged, so the caller still hands out the id.
void SetTopRole(const std::string& fvGuid, bool isTop) {
  const std::int64_t logicType = isTop ? 1 : 2;
  if (auto r = storage::UpdateItem(fvGuid, {{"logic_type", db::Value(logicType)}}); !r) {
    zlog::Error("update folder {} logic type failed: {}", fvGuid, r.error().Text());
  }
}

// Absolute form of a cleaned path; empty when the working folder cannot be read.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return {};
  return util::CleanPath(abs.string());
}

}  // namespace

// Looks in the cache, then in storage, and makes a record only if both have none. The isTop
// argument is the caller's view of the folder and is written to the record when it differs.
// Returns an empty string if no record could be made, so callers have to check for that.
std::string FileViewGuid(const model::MdbInfo& library, const std::string& path, bool isTop) {
  const std::string clean = util::CleanPath(path);
  if (auto hit = item::FileView::GetFvGuidByMdbGuidAndPath(library.Guid, clean)) {
    if (hit->IsTop != isTop) SetTopRole(hit->FvGuid, isTop);
    return hit->FvGuid;
  }
  // Two first look-ups of one folder would otherwise both make a record.
  keylock::Lock lock = keylock::Default().New("file_view_folder_" + library.Guid + "_" + clean);
  // The key holds library and path, so look-ups of different folders do not wait for each other.
  lock.Lock();
  // Storage is read only after the lock is held: a caller that waited finds the record the first
  // one made and does not add a second.
  if (auto found = storage::GetItemWithAncestorByMdbGuidAndPath(library.Guid, clean)) {
    if (found->IsTopLevel != isTop) SetTopRole(found->Guid, isTop);
    item::FileView::Set(library.Guid, clean, found->Guid, isTop);
    return found->Guid;
  }
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // Each attempt draws a new id, so a clash with an existing one does not repeat.
    const std::string fvGuid = "fv_" + util::GenerateGuid();
    auto r = storage::folderConfigDao::AddFolderConfig(fvGuid, std::string(util::Base(clean)), library.Guid,
                                                       library.Category, clean, "", isTop);
    if (r) {
      item::FileView::Set(library.Guid, clean, fvGuid, isTop);
      return fvGuid;
    }
    zlog::Error("AddFolderConfig error {}, {} error: {}", library.Guid, clean, r.error().Text());
  }
  return {};
}

// The prefix separates the two errors: "v1" is InvalidParams, while "fv_nothing" looks like a
// folder id and gives NotFound.
Expected<std::pair<std::string, std::string>> GetMdbGuidAndPathByFileViewGuid(const std::string& fvGuid) {
  if (fvGuid.size() < 3 || !fvGuid.starts_with("fv_")) return std::unexpected(zelkerror::InvalidParams);
  std::optional<storage::FolderConfig> folder = storage::GetDirItemWithAncestorByGuid(fvGuid);
  if (!folder) return std::unexpected(zelkerror::NotFound);
  item::FileView::Set(folder->MdbGuid, folder->Path, folder->Guid, folder->IsTopLevel);
  return std::pair{folder->MdbGuid, folder->Path};
}

// Returns ids in the order of the library's own folders and demotes stored top-level folders that
// are no longer among them. For the folders /m/a, /m/a/b and /n only /m/a and /n count, as /m/a/b
// lies inside the first.
std::vector<std::string> GetRootGuidList(const std::string& mdbGuid) {
  std::shared_ptr<const model::MdbInfo> library = mdbcache::Single::GetByGuid(mdbGuid);
  if (!library) return {};
  // If this read fails the list is empty, and nothing is demoted in this call.
  const std::vector<storage::FolderConfig> current =
      storage::GetOtherMdbFirstLevelFolderByMdbGuid(mdbGuid).value_or(std::vector<storage::FolderConfig>{});
  std::vector<std::string> tops;
  for (const std::string& dir : util::FilterTopLevelPaths(library->DirList)) tops.push_back(util::CleanPath(dir));
  std::vector<std::string> ids;
  for (const std::string& top : tops) {
    std::string id = FileViewGuid(*library, top, true);
    if (id.empty()) {
      zlog::Error("Get file view guid failed, mdbGuid: {}, path: {}", mdbGuid, top);
      continue;
    }
    ids.push_back(std::move(id));
  }
  // A folder that stopped being one of the library's own folders.
  for (const storage::FolderConfig& folder : current) {
    // The comparison uses the paths, not the ids, so a folder whose id could not be had above is
    // not demoted by mistake.
    if (std::find(tops.begin(), tops.end(), folder.Path) == tops.end()) SetTopRole(folder.Guid, false);
  }
  return ids;
}

// Builds the breadcrumbs from the library down to the path, making missing folder records on the
// way. The result is empty when the path is empty, the library is unknown or none of its folders
// holds the path.
std::vector<model::FileViewJump> GenFileViewItemBetween(const std::string& mdbGuid, const std::string& path) {
  if (path.empty()) return {};
  const std::string end = Absolute(util::CleanPath(path));
  if (end.empty()) {
    zlog::Error("Invalid endDir: {}", path);
    return {};
  }
  std::shared_ptr<const model::MdbInfo> library = mdbcache::Single::GetByGuid(mdbGuid);
  if (!library) return {};
  std::string start;
  for (const std::string& dir : util::FilterTopLevelPaths(library->DirList)) {
    if (util::IsParent(dir, path)) {
      start = util::CleanPath(dir);
      break;
    }
  }
  if (start.empty()) return {};
  start = Absolute(start);
  if (start.empty()) {
    zlog::Error("Invalid startDir: {}", path);
    return {};
  }
  // Tested again on the absolute forms, because the cut below relies on end beginning with start.
  if (!util::IsParent(start, end)) return {};

  std::vector<model::FileViewJump> nodes{{.FvGuid = "", .BaseName = library->Name}};
  nodes.push_back({.FvGuid = FileViewGuid(*library, start, true), .BaseName = std::string(util::Base(start))});
  // A start of "/" becomes empty, since the loop adds a slash before each component and would
  // otherwise double it.
  std::string folder = start == "/" ? "" : start;
  std::string_view rest = std::string_view(end).substr(folder.size());
  // For start /m/a and end /m/a/b/c the rest is "/b/c": the first pass adds /m/a/b, the second
  // /m/a/b/c, and then the rest is empty.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" before the next component
    // At the last component find returns npos, and the minimum turns that into the remaining
    // length.
    const std::size_t cut = std::min(rest.find('/'), rest.size());
    folder += "/";
    folder += rest.substr(0, cut);
    rest.remove_prefix(cut);
    nodes.push_back({.FvGuid = FileViewGuid(*library, folder, false), .BaseName = std::string(util::Base(folder))});
  }
  return nodes;
}

// An id that does not resolve and a failed read both give an empty list, just like a folder
// without items.
std::vector<std::string> GetChildrenGuidByFvGuid(const std::string& fvGuid) {
  auto folder = GetMdbGuidAndPathByFileViewGuid(fvGuid);
  if (!folder) return {};
  return storage::itemDao::GetAllItemGuidByMdbGuidAndStartDir(folder->first, folder->second)
      .value_or(std::vector<std::string>{});
}

}  // namespace zelk::file_view
