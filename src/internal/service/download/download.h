// Download tasks: the progress of a user's offline transcoding of a media
// file, asked of the media service until it reports the transcode done.
// Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::download {

struct TaskProgress {
  std::int64_t Status = 0;  // 1 done
  std::int64_t Percents = 0;
};

// The progress of the user's task. -1 without user or task guid; -6 for an
// unknown task or another user's; a task once done answers {1, 100} without
// asking the media service again. -4 when the media service cannot be asked;
// a refusal answers its errno with "[mediasrv err]: " and its message.
std::expected<TaskProgress, zelkerror::ZelkError> GetTaskProgress(const std::string& userGuid,
                                                                  const std::string& taskGuid);

}  // namespace zelk::download
