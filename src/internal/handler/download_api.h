// Offline downloads: the resolutions a user may pick, download tasks (the
// unchanged file, or a transcode by the media service), their progress,
// their bytes by range, and their removal. A task belongs to its user alone.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "infra/httpserver/context.h"
#include "internal/model/model.h"

namespace zelk::handler {

struct DownloadReq {
  std::string ItemGuid;
  std::string MediaGuid;
  std::string Resolution;
  std::int64_t Type = 0;  // 1: the unchanged file; anything else a transcode
};

// The rank of a resolution ("8k" 10 ... "480p" 6); 0 for any other text.
int ResolutionRank(const std::string& resolution);

// Answers the new task's guid. -6 without media or file, -5 without access,
// -1 for a transcode to a resolution that is not one of the offered ones,
// -4 when the media service refuses the transcode or the task cannot be stored.
model::Result CreateDownloadTask(const std::string& userGuid, DownloadReq req);
// The resolutions offered for a media file, an item or a folder-view folder.
model::Result GetDownloadResolution(const std::string& guid, const std::string& userGuid);
// The task's bytes by range: a direct task's media file, a finished
// transcode's output file (409 while it is unfinished). 404 for a missing or
// another user's task, 403 without access.
void DownloadFromTask(const std::string& taskGuid, const std::string& userGuid, httpserver::Context& c,
                      std::chrono::seconds driveStall);
// true, -6 for a missing task, -5 for another user's.
model::Result DelDownloadTask(const std::string& taskGuid, const std::string& userGuid);
// Query "guid": the task's {"status", "percents"}.
void TaskProgress(httpserver::Context& c);

// "<metadata dir>/download/<media guid>.<resolution>.mkv"; empty when the
// result would leave that folder.
std::string GetDownloadOutputFilePath(const std::string& mediaGuid, const std::string& resolution);
// The media file of the item to download for `resolution`, and the
// resolution it gives (see the route's rules).
std::pair<std::string, std::string> getDownloadMediaGuidByItemGuid(const std::string& itemGuid,
                                                                   const std::string& resolution);

}  // namespace zelk::handler
