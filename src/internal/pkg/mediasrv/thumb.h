// Frame thumbnails made by the media service.
#pragma once

#include <cstdint>
#include <string>

#include "infra/errors/errors.h"
#include "internal/pkg/mediasrv/task_records.h"

namespace zelk::mediasrv {

// "media.addVideoThumbExtract" (socket, 30 s). Only a "result" of exactly
// "fail" is a refusal ("<errno> - <errmsg>"); the service answers other texts,
// the empty one included, for accepted work.
Status AddVideoThumb(const std::string& file, const std::string& output, std::int64_t timestamp,
                     const std::string& customType);
// The answer whatever its result; an error only for a failed exchange.
Expected<MediaTaskResult> QueryVideoThumb(const std::string& file, const std::string& output, std::int64_t timestamp,
                                          const std::string& customType);
// Only "fail" is a refusal.
Status CancelAllVideoThumb(const std::string& customType);

}  // namespace zelk::mediasrv
