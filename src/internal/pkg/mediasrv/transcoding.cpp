/*
 * Adds, queries and cancels transcoding tasks. The three functions write their command name and a
 * new request id into the caller's record before turning it into JSON, so the record is changed
 * even when the command fails. They differ in what counts as an error: a query passes on whatever
 * answer came, while adding and cancelling judge it.
 */
#include "internal/pkg/mediasrv/transcoding.h"

#include <fmt/format.h>

#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/command.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {

Expected<bool> AddTranscodingTask(TranscodingTaskReq& req) {
  req.Req = "media.addTranscodingTask";
  req.Reqid = util::GenerateGuid();
  // Built after Req and Reqid are set, and used twice: sent as it is, and logged through ForLog.
  const OrderedJson body = ToJson(req);
  const Command c{.what = "add transcoding task",
                  .timeout = kTranscodeTimeout,
                  .log = zlog::Entry().WithField("func", "AddTranscodingTask").WithField("req", ForLog(body)),
                  .refusedLog = "mediasrv add trancode task error : {1}, {2}",
                  .refusedError = "{}: {}"};
  auto res = RunCommand<MediaTaskResult>(c, body);
  if (!res) return Fail(res.error());
  c.log.Debug("create trancoding task : {}", ToJson(*res).dump());
  return true;
}

Expected<MediaTaskResult> QueryTranscodingTask(TranscodingTaskReq& req) {
  req.Req = "media.queryTranscodingTask";
  req.Reqid = util::GenerateGuid();
  MediaTaskResult res;
  // This is the timed transport, so the query goes to the socket even when a stream URL is
  // configured.
  if (auto s = RequestSocketTimeout(ToJson(req), res, kTranscodeTimeout); !s) return Fail(s.error());
  zlog::Debug("query trancode task : {}", ToJson(res).dump());
  return res;
}

Expected<bool> CancelTranscodingTask(TranscodingTaskReq& req) {
  req.Req = "media.cancelTranscodingTask";
  req.Reqid = util::GenerateGuid();
  const Command c{.what = "mediasrv cancel transcode task",
                  .timeout = std::nullopt,
                  .refusedLog = "{} error : {}, {}",
                  .refusedError = "{}: {}"};
  // A failed exchange is refused like an empty answer: errno 0, no errmsg.
  auto res = Send<MediaTaskResult>(c, ToJson(req));
  // A default MediaTaskResult has an empty Result, which is not "succ", so a failed exchange ends
  // in the error "0: " and its own error text does not reach the caller.
  auto judged = Judge(c, res ? std::move(*res) : MediaTaskResult{});
  if (!judged) return Fail(judged.error());
  return true;
}

}  // namespace zelk::mediasrv
