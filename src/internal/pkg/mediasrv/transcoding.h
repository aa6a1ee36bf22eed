// Offline transcoding tasks (the download tasks of the application API).
#pragma once

#include "infra/errors/errors.h"
#include "internal/pkg/mediasrv/task_records.h"

namespace zelk::mediasrv {

// Fills "req" and a new "reqid" in `req`. Refusal: (false, "<errno>: <errmsg>").
Expected<bool> AddTranscodingTask(TranscodingTaskReq& req);
// The answer whatever its result; an error only for a failed exchange.
Expected<MediaTaskResult> QueryTranscodingTask(TranscodingTaskReq& req);
// Anything but "succ", a failed exchange included, is "<errno>: <errmsg>" of
// the (possibly empty) answer.
Expected<bool> CancelTranscodingTask(TranscodingTaskReq& req);

}  // namespace zelk::mediasrv
