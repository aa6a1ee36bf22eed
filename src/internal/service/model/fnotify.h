// One file event of the scrape bus, from the folder monitor, the scans and
// the handlers that remove or re-scrape a file.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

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

}  // namespace zelk::model
