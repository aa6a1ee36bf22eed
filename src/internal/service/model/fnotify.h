// One file event of the scrape bus, from the folder monitor, the scans and
// the handlers that remove or re-scrape a file.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/model/text_enum.h"

namespace zelk::model {

struct FileEventTypeTag {};
using FileEventType = TextEnum<FileEventTypeTag>;

namespace fileevent {
inline const FileEventType Created{"CREATED"};
inline const FileEventType CreatedSlow{"CREATED_SLOW"};
inline const FileEventType CreatedBdmvDirSlow{"CREATED_BDMV_DIR_SLOW"};
inline const FileEventType CreatedBdmvDirFast{"CREATED_BDMV_DIR_FAST"};
inline const FileEventType Removed{"REMOVED"};
inline const FileEventType Moved{"MOVED"};
}  // namespace fileevent

struct FNotifyMsg {
  std::string OriginalPath;  // the former path (MOVED only)
  std::string Path;
  bool IsDir = false;
  FileEventType Event;
  std::string JobGuid;
  std::string AncestorGuid;            // the library the path was found in, when known
  std::int64_t ModTimeBefore = 0;      // Unix milliseconds, kept by the growing-file wait
  std::function<void()> CompletedFun;  // called once when the event's dispatch ends
  std::stop_token Ctx;                 // a cancelled sender's events are dropped
};

// An event with only what the folder monitor and the folder walks set: the
// kind, the path, the folder flag and, for moves, the former path.
inline FNotifyMsg NewFNotifyMsg(const FileEventType& kind, std::string path, bool isDir = false,
                                std::string originalPath = {}) {
  FNotifyMsg m;
  m.Event = kind;
  m.Path = std::move(path);
  m.IsDir = isDir;
  m.OriginalPath = std::move(originalPath);
  return m;
}

}  // namespace zelk::model
