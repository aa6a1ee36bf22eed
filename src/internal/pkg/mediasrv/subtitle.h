// Subtitle work at the media service: batch extraction of embedded streams
// (at most 20 batches in progress in the whole process), conversion of
// subtitle files, and the queued extraction used by background tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/pkg/mediasrv/task_records.h"

namespace zelk::mediasrv {

inline constexpr std::ptrdiff_t kBatchExtractSlots = 20;

struct TaskProgress {
  bool ok = false;
  std::int64_t percent = 0;
};

// "media.getMultiSubtitle". Waits for a slot of the process-wide gate and
// frees it on every way out. Failed exchange: {false, 0}; "fail": {false,
// -1}; "succ": {true, 100}; anything else: {true, the answer's percent}.
TaskProgress BatchExtraSubtitle(const std::string& file, const std::vector<SubtitleOutputFile>& output);
// "media.cancelSubtitleExtract": true exactly when "succ".
bool BatchCancelExtraSubtitle(const std::string& file, const std::vector<SubtitleOutputFile>& output);
// "media.transcodeSubtitle" (subtitle index always 0). Failed exchange or
// "fail": {false, -1}; "succ": {true, 100}; else {true, percent}.
TaskProgress ConvertSubtitle(const std::string& file, const std::string& output);

// Queued extraction. Any answer but "succ" is the error "<errno> - <errmsg>".
Status AddSubtitleExtract(const std::string& file, const std::string& customType,
                          const std::vector<SubtitleOutputFile>& output);
// The answer whatever its result; an error only for a failed exchange.
Expected<MediaTaskResult> QuerySubtitleExtract(const std::string& file, const std::string& customType,
                                               const std::vector<SubtitleOutputFile>& output);
Status CancelAllSubtitleExtract(const std::string& customType);

}  // namespace zelk::mediasrv
