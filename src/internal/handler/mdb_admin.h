// Library administration: list, show, create, change, order, scan and remove
// media libraries, and delete catalogue items or single media files
// (optionally their files on disk).
//
// Each operation answers a Result envelope. Creation, removal and a change
// of folders go on in background jobs after the answer (the library map, the
// folder monitor, the scan task, the removal of the library's items); the
// rest is done when the answer is given. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/errors/errors.h"
#include "internal/handler/mdb_jobs.h"
#include "internal/model/model.h"

namespace zelk::handler {

// The body of a library creation or change. "posters", "last_update_time"
// and "sort_num" are accepted and ignored.
struct MdbInfoReq {
  std::string Guid{};
  std::string Name{};
  std::string Category{};
  std::vector<std::string> DirList{};
  std::string Lan{};
  std::int64_t AutoScrapSubtitle = 0;
  bool IncludeAdult = false;
  std::string SubtitleLan{};
  std::optional<std::int64_t> ViewType{};
  std::optional<std::int64_t> AutoProgressThumb{};
  std::optional<std::int64_t> SkipFilesize{};
};
// Fails when the body is no object or a key holds a value of another type.
Expected<MdbInfoReq> DecodeMdbInfoReq(const nlohmann::json& j);

struct MdbSortDetail {
  std::string Guid{};
  std::int64_t SortNum = 0;
};

// Every library the user may open in display order (data null when there is
// none), with posters, settings and the time of the newest item. Only an
// administrator is told the libraries' folders ("dir_list" empty otherwise).
model::Result GetMdbList(const std::string& userGuid);
// One library with its settings, its folders for an administrator only; -6
// for anything that is not a library and for a library the user may not open.
model::Result GetMDBDetail(const std::string& guid, const std::string& userGuid);
// -1 without folders or name, or for a folder that is not an absolute clean
// path, lies in or holds the metadata folder, or lies outside the folders the platform
// authorises this application to read (links resolved; a failed lookup of
// those answers its own error); -11 for a folder that does not exist; -9
// when a library of that name exists (letter case ignored); -1 for a skip
// size outside 0..1024 (absent: 3). Answers {"guid"} and scans the new
// library in the background.
model::Result CreateMdb(mdbadmin::LibraryJobs& jobs, const std::string& userGuid, MdbInfoReq req);
// Changes name, language, settings and folders of the library req.Guid; a
// change of folders scans the added top-level folders and drops the items
// of removed ones in the background. An added folder is judged as on
// creation (existence aside). -14 while the library's scan runs and its
// folders would change, with nothing written.
model::Result UpdateMdb(mdbadmin::LibraryJobs& jobs, MdbInfoReq req);
// Removes the library: the answer comes at once, its items, access rows and
// removed-path records go in the background.
model::Result RemoveMdb(mdbadmin::LibraryJobs& jobs, const std::string& guid);
// Scans the named folders of the library that lie in its folders (all its
// folders when none is named); -14 while its scan runs.
model::Result ScanMdb(const std::string& guid, const std::vector<std::string>& dirList);
// Stores the libraries' display order in one transaction.
model::Result SortMdb(const std::vector<MdbSortDetail>& list);

// Deletes a catalogue item with its children and grandchildren, or, when
// `mediaGuids` names some but not all of the item's media files, just those
// media files (which must belong to the item). With deleteFile 1 the media
// files are deleted from disk (only files inside the item's library);
// otherwise, with logicDelete 1, their paths are recorded so that scans
// leave them out. A library answers -1 (libraries go with RemoveMdb).
model::Result DeleteItem(const std::string& guid, std::int64_t deleteFile, std::int64_t logicDelete,
                         const std::vector<std::string>& mediaGuids);
// The same for a folder of the folder view ("fv_" id): the folder's items
// below it; -3400 for one of the library's own folders.
model::Result DeleteItemForFileView(const std::string& fvGuid, std::int64_t deleteFile, std::int64_t logicDelete,
                                    const std::vector<std::string>& mediaGuids);

// Forgets what is cached for the user about the libraries it sees (its
// library list, access list, user record and item counts); after a change of
// the user's rights.
void clearItemUserCacheByUserGuid(const std::string& userGuid);
// The same for every user with an access row on the library.
void clearItemUserCacheByAncestorGuid(const std::string& libraryGuid);

}  // namespace zelk::handler
