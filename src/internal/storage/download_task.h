// Download tasks (table download_task): a user's request to download a media
// file unchanged or transcoded by the media service, kept so that the client
// can poll its progress and the clean-up can remove old tasks and their files.
//
// None of these operations takes the package write lock. Times are Unix
// milliseconds. Ownership (only the task's user may read it) is checked by the
// callers: the operations take a task guid only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/value.h"

namespace zelk::db {
template <class R>
class Mapping;
}

namespace zelk::storage {

struct DownloadTask {
  std::string Guid{};
  std::string MediaGuid{};
  std::string UserGuid{};
  std::string Resolution{};
  std::string MediaFile{};   // the source: the media file's path or a cloud-drive direct link
  std::string OutputFile{};  // the transcoded file; empty for an unchanged download
  std::int64_t Status = 0;   // 0 transcoding, 1 done
  std::int64_t Type = 0;     // column direct_download: 1 the unchanged file, 0 a transcoding
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

inline constexpr std::int64_t DownloadTaskTranscoding = 0;
inline constexpr std::int64_t DownloadTaskDone = 1;
// One clean-up pass handles at most this many tasks.
inline constexpr std::int64_t ExpireDownloadTaskLimit = 200;

// Sets the record's create and update times to now and inserts it.
Status CreateDownloadTask(DownloadTask& task);
// The task, or none (also on any read failure).
std::optional<DownloadTask> GetDownloadTask(const std::string& guid);
// At most 200 tasks created before `beforeMillis` (a task created exactly then
// is not listed), in no defined order; empty on failure.
std::vector<DownloadTask> GetExpireDownloadTaskList(std::int64_t beforeMillis);
// A missing task is no error.
Status DelDownloadTask(const std::string& guid);
// Adds "update_time" (now) to `set` and writes those columns of the task;
// keys must be columns of download_task. A missing task is no error.
Status UpdateDownloadTask(const std::string& guid, std::map<std::string, db::Value>& set);

const db::Mapping<DownloadTask>& DownloadTaskMapping();

}  // namespace zelk::storage
